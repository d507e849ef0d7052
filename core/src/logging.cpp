/*
 * Decides by level and target which events pass a directive filter, then writes each as one line
 * to standard output or hands it to a capture object. The state in force hangs off one atomic
 * pointer, and its most verbose level is mirrored in an atomic byte so that most refusals need a
 * single load. An event passes the floor check and the filter first; emit then loads the state
 * again and does not filter a second time. install accepts no state already in force, a capture's
 * included, whereas a capture swaps its own state in and puts the previous one back when it ends.
 */
#include "logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "fatal.hpp"
#include "platform/fd_io.hpp"
#include "platform/spin.hpp"
#include "text_escape.hpp"

namespace ruvex_core::logging {

namespace {

// What an emitter needs, reached through one pointer. Filter, colour and floor stay as they are
// once the state is published, so readers use them without a lock; the members that change under
// emitters are atomic.
struct State {
  State(Filter f, bool c, bool capturing) : filter(std::move(f)), color(c), is_capture(capturing) {
    // Asks the member, since `f` has been moved from by now. For "warn,net=debug" the most verbose
    // level is Debug, so the floor is 1 and Trace (0) is refused without comparing targets.
    const std::optional<Level> most = filter.max_level();
    floor = most ? static_cast<std::uint8_t>(*most) : detail::kNothing;
  }

  Filter filter;
  bool color = false;
  std::uint8_t floor = detail::kNothing;  // see detail::g_floor
  // A capture's state: events go to `capture` while it is set, else nowhere.
  const bool is_capture = false;
  std::atomic<ScopedCapture*> capture{nullptr};
  // Emitters inside `capture` now; the capture's end waits for them to leave.
  std::atomic<int> users{0};
  // Link in the g_retired list, written when the capture that owns this state ends.
  State* retired_next = nullptr;
};

// Installed once and never freed: threads may log until the process ends.
std::atomic<State*> g_state{nullptr};
// Held across the whole write, so lines from different threads do not mix.
std::mutex g_write_mu;
// Capture states outlive their capture (another thread may still read one);
// they stay reachable here instead of being freed.
std::atomic<State*> g_retired{nullptr};
// Waiting for emitters still recording into an ending capture (a few
// instructions each).
constexpr platform::SpinPolicy kDrain{
    .pause_until = 64, .yield_until = platform::SpinPolicy::kNever, .park_ns = 0, .max_pause_log2 = 0};

// Level name, or "off" (out becomes empty). False when the name is unknown.
bool parse_level(std::string_view s, std::optional<Level>& out) {
  // Compared in lower case, so "WARN" and "Warn" are accepted too. The cast to unsigned char
  // matters: std::tolower is undefined for negative values.
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error},
  };
  for (const auto& [name, level] : kNames) {
    if (l == name) {
      out = level;
      return true;
    }
  }
  if (l == "off") {
    // An empty level together with a true return means "off"; a false return means the word is
    // unknown.
    out.reset();
    return true;
  }
  return false;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // Module paths: identifiers joined by "::".
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_' || t[i] == '-')) ++i;
    // An empty part is refused, which catches "::a", "a::" and "a::::b".
    if (i == start) return false;
    if (i == t.size()) return true;
    // substr stops at the end of the text, so a single trailing ':' compares unequal instead of
    // reading past it.
    if (t.substr(i, 2) != "::") return false;
    i += 2;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches whole path parts: "net" covers "net" and "net::udp" but not "network". The empty
// directive covers all targets.
bool target_matches(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}


constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// With no state to return to, the floor goes back to kNothing and the quick check refuses all
// levels again.
std::uint8_t floor_of(const State* s) noexcept { return s != nullptr ? s->floor : detail::kNothing; }

}  // namespace

namespace detail {
// kNothing is one above Error, so nothing passes before an install. Constant initialisation makes
// that hold even for code that runs in other static constructors.
constinit std::atomic<std::uint8_t> g_floor{kNothing};
}  // namespace detail

// Names are padded to five characters so that the targets line up.
std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "?????";
}

// enabled() depends on this order: shorter targets first, equal lengths in the order given.
Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() < b.target.size(); });
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    const std::size_t comma = spec.find(',', pos);
    const std::string_view piece = trim(spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // One past the end stops the loop. "info,net=debug" has 14 characters: the first piece moves
    // pos to 5, the second to 15. A trailing comma gives one more, empty piece.
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    // Split at the first '='; a second one ends up in the level text and makes it unknown.
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      std::optional<Level> lvl;
      if (!parse_level(piece, lvl)) return std::nullopt;
      out.push_back(Directive{"", lvl});
    } else {
      const std::string_view target = trim(piece.substr(0, eq));
      std::optional<Level> lvl;
      if (!parse_level(trim(piece.substr(eq + 1)), lvl) || !valid_target(target)) return std::nullopt;
      out.push_back(Directive{std::string(target), lvl});
    }
  }
  return Filter(std::move(out));
}

// A variable that is not valid UTF-8 or does not parse is passed over silently in favour of the
// default. If the default does not parse either, the result is a filter that passes nothing.
Filter Filter::from_env(std::string_view default_directive) {
  if (const char* v = std::getenv(kFilterEnvVar.data()); v != nullptr) {
    const std::string_view value(v);
    if (ruvex_types::is_valid_utf8(value)) {
      if (auto f = parse(value)) return *f;
    }
  }
  return parse(default_directive).value_or(Filter());
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Sorted by target length: the last match is the most specific one, and
  // among equal targets the later directive.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) best = &d;
  }
  // With "info,net=off" an Error event from "net::udp" is refused, because the longer directive
  // decides even though "info" alone would pass it.
  return best != nullptr && best->level.has_value() && level >= *best->level;
}

std::optional<Level> Filter::max_level() const noexcept {
  std::optional<Level> most;
  for (const auto& d : directives_) {
    // A smaller value is more verbose, and "off" directives do not count. The result is only a
    // bound: a more specific directive can still refuse a level at or above it.
    if (d.level && (!most || *d.level < *most)) most = d.level;
  }
  return most;
}

bool detail::filter_enabled(Level level, std::string_view target) noexcept {
  // The floor and the pointer are separate atomics, so a caller may get past the floor and still
  // find no state. Acquire makes the contents of the published state visible.
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // The time is cut to whole seconds and the rest becomes six digits, so 678 microseconds past the
  // second are written as ".000678".
  const auto secs = time_point_cast<seconds>(now);
  const auto micros = duration_cast<microseconds>(now - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // Fills the caller's own tm; std::gmtime would share one buffer between threads.
  gmtime_r(&tt, &tm);

  std::string line;
  line.reserve(96 + message.size());
  auto out = std::back_inserter(line);
  if (color) line += kDim;
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (color) line += kReset;
  line.push_back(' ');
  if (color) line += level_color(level);
  line += level_name(level);
  if (color) line += kReset;
  line.push_back(' ');
  if (color) line += kDim;
  line += target;
  line += ':';
  if (color) line += kReset;
  line.push_back(' ');
  line += message;
  for (const Field& f : fields) {
    line.push_back(' ');
    if (color) line += kItalic;
    line += f.name;
    if (color) {
      line += kReset;
      line += kDim;
    }
    line.push_back('=');
    if (color) line += kReset;
    // Text values alone are quoted and escaped. The message, the target and other values go in as
    // given, so keeping them on one line is up to the caller.
    if (f.kind == FieldKind::Text) {
      line.push_back('"');
      ruvex_types::append_escaped(line, f.value, '"');
      line.push_back('"');
    } else {
      line += f.value;
    }
  }
  line.push_back('\n');
  return line;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  // The state may have changed since the caller's enabled() check; the event then goes to the one
  // in force now.
  State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr) return;
  if (s->is_capture) {
    CapturedEvent ev{level, std::string(target), std::string(message), {}};
    for (const Field& f : fields) {
      // Text values are recorded in quoted form, so a test compares against the quotes as well.
      ev.fields.emplace_back(std::string(f.name), f.kind == FieldKind::Text ? ruvex_types::quoted(f.value) : f.value);
    }
    // Counted in before the sink is read, so the capture's end (which clears
    // the sink, then waits for the count) cannot free it under us; an event
    // that comes after the end is dropped.
    s->users.fetch_add(1, std::memory_order_seq_cst);
    if (ScopedCapture* cap = s->capture.load(std::memory_order_seq_cst); cap != nullptr) cap->record(std::move(ev));
    s->users.fetch_sub(1, std::memory_order_release);
    return;
  }
  // Built before the lock is taken, so formatting does not hold up other writers.
  const std::string line = format_line(level, target, message, fields, s->color);
  std::lock_guard<std::mutex> lock(g_write_mu);
  platform::write_all(STDOUT_FILENO, line);  // nowhere left to report a failing standard output
}

void install(Filter filter, bool color) {
  auto* s = new State(std::move(filter), color, false);
  State* expected = nullptr;
  // Succeeds only while no state is in force, so of two racing installs one wins and the other
  // stops the process.
  if (!g_state.compare_exchange_strong(expected, s, std::memory_order_acq_rel)) {
    delete s;
    fatal("Unable to install global subscriber");
  }
  // Stored after the state is published; until then the old floor refuses events.
  detail::g_floor.store(s->floor, std::memory_order_relaxed);
}

void install_default(bool debug, bool color) { install(Filter::from_env(debug ? "debug" : "info"), color); }

// With repeated names the first one wins. has_field() tells an absent field from an empty value.
std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return "";
}

bool CapturedEvent::has_field(std::string_view name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

ScopedCapture::ScopedCapture(std::string_view filter) {
  auto parsed = Filter::parse(filter);
  if (!parsed) fatal(fmt::format("invalid capture filter '{}'", filter));
  auto* s = new State(std::move(*parsed), false, true);
  // The sink is set before the state is published, so an emitter that finds the state also finds
  // the capture.
  s->capture.store(this, std::memory_order_release);
  previous_ = g_state.exchange(s, std::memory_order_acq_rel);
  detail::g_floor.store(s->floor, std::memory_order_relaxed);
}

ScopedCapture::~ScopedCapture() {
  auto* previous = static_cast<State*>(previous_);
  // Takes the state in force as its own, which relies on no other capture having been started
  // since and still being alive.
  State* mine = g_state.exchange(previous, std::memory_order_acq_rel);
  detail::g_floor.store(floor_of(previous), std::memory_order_relaxed);
  if (mine == nullptr) return;
  // Emitters count themselves in and then read the sink; here the sink is cleared and then the
  // count is read. Sequential consistency rules out both sides missing each other: either the
  // emitter sees null or the loop below sees its count.
  mine->capture.store(nullptr, std::memory_order_seq_cst);
  // Emitters that read the sink before it was cleared finish recording first.
  for (platform::SpinWait drain(kDrain); mine->users.load(std::memory_order_seq_cst) != 0;) drain.wait();
  // The state itself stays: another thread may have loaded it and not yet
  // counted itself in.
  mine->retired_next = g_retired.load(std::memory_order_relaxed);
  // A failed exchange writes the current list head into retired_next, so the empty body retries
  // with the right link.
  while (!g_retired.compare_exchange_weak(mine->retired_next, mine, std::memory_order_acq_rel)) {
  }
}

void ScopedCapture::record(CapturedEvent ev) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.push_back(std::move(ev));
}

// Returns a copy made under the lock, which stays valid while other threads go on recording.
std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

std::vector<CapturedEvent> ScopedCapture::find(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CapturedEvent> out;
  for (const auto& e : events_) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  events_.clear();
}

}  // namespace ruvex_core::logging
