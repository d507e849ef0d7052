#pragma once
// The process-wide structured logger: levels, targets, typed fields, a
// directive filter, one line per event written with a single write(2).
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ruvex_core::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level) noexcept;  // "TRACE", "DEBUG", " INFO", " WARN", "ERROR"

enum class FieldKind : std::uint8_t {
  Plain,    // integers and booleans
  Display,  // a value's display text, unquoted
  Text,     // a text, written quoted and escaped
  Debug,    // a value's debug text, as given
};

struct Field {
  std::string_view name;
  FieldKind kind;
  std::string value;  // unquoted; Text fields are quoted when the line is written
};

template <std::integral T>
Field num(std::string_view name, T value) {
  if constexpr (std::same_as<T, bool>) {
    return Field{name, FieldKind::Plain, value ? "true" : "false"};
  } else {
    return Field{name, FieldKind::Plain, fmt::to_string(value)};
  }
}
inline Field flag(std::string_view name, bool value) { return num(name, value); }
inline Field text(std::string_view name, std::string_view value) {
  return Field{name, FieldKind::Text, std::string(value)};
}
template <class T>
Field display(std::string_view name, const T& value) {
  return Field{name, FieldKind::Display, fmt::to_string(value)};
}
inline Field debug(std::string_view name, std::string debug_text) {
  return Field{name, FieldKind::Debug, std::move(debug_text)};
}

// One filter directive: a bare level (empty target) or target=level.
// `level` empty means "off".
struct Directive {
  std::string target;
  std::optional<Level> level;
};

class Filter {
 public:
  Filter() = default;  // no directive: nothing passes
  explicit Filter(std::vector<Directive> directives);

  // Comma-separated directives; empty pieces are skipped. Nothing when any
  // piece does not parse.
  static std::optional<Filter> parse(std::string_view spec);
  // The default directive, replaced by RUVEX_LOG when it is set, valid UTF-8
  // and every directive parses (set but empty: a filter that passes nothing).
  static Filter from_env(std::string_view default_directive);

  // The most specific matching target decides (later wins among equals); an
  // event that no directive matches does not pass.
  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through, or nothing.
  std::optional<Level> max_level() const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // sorted by target length, stable
};

inline constexpr std::string_view kFilterEnvVar = "RUVEX_LOG";

namespace detail {
// The most verbose level that the installed filter (or capture) lets through
// for some target; kNothing when nothing passes or nothing is installed.
inline constexpr std::uint8_t kNothing = static_cast<std::uint8_t>(Level::Error) + 1;
extern std::atomic<std::uint8_t> g_floor;
bool filter_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether an event would be written; lock-free. A level below every
// directive costs one relaxed load; only the rest match the directives.
// False before install.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) < detail::g_floor.load(std::memory_order_relaxed)) return false;
  return detail::filter_enabled(level, target);
}

// Writes one event (the caller checked enabled()).
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);
template <class... F>
void emit(Level level, std::string_view target, std::string_view message, F&&... fields) {
  const std::array<Field, sizeof...(F)> arr{std::forward<F>(fields)...};
  emit(level, target, message, std::span<const Field>(arr.data(), arr.size()));
}

// Installs the process-wide logger writing to descriptor 1. A second call is a
// fatal stop ("Unable to install global subscriber").
void install(Filter filter, bool color);
// The driver's form: default "debug" or "info", RUVEX_LOG, colour as told.
void install_default(bool debug, bool color);

// The whole line of an event, newline included (what emit writes).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color);

// A recorded event, for tests.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value as written
  std::string field(std::string_view name) const;            // "" when absent
  bool has_field(std::string_view name) const;
};

// While alive, events that pass `filter` are recorded here instead of being
// written. Not nestable.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message`.
  std::vector<CapturedEvent> find(std::string_view message) const;
  void clear();

  void record(CapturedEvent ev);

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
  void* previous_;
};

}  // namespace ruvex_core::logging

// Fields are evaluated only when the event passes the filter.
#define RVX_LOG(level, target, ...)                                        \
  do {                                                                     \
    if (::ruvex_core::logging::enabled((level), (target)))                 \
      ::ruvex_core::logging::emit((level), (target), __VA_ARGS__);         \
  } while (0)
#define RVX_ERROR(target, ...) RVX_LOG(::ruvex_core::logging::Level::Error, target, __VA_ARGS__)
#define RVX_WARN(target, ...) RVX_LOG(::ruvex_core::logging::Level::Warn, target, __VA_ARGS__)
#define RVX_INFO(target, ...) RVX_LOG(::ruvex_core::logging::Level::Info, target, __VA_ARGS__)
#define RVX_DEBUG(target, ...) RVX_LOG(::ruvex_core::logging::Level::Debug, target, __VA_ARGS__)
#define RVX_TRACE(target, ...) RVX_LOG(::ruvex_core::logging::Level::Trace, target, __VA_ARGS__)
