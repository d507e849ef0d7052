/*
 * Turns the command line into an Args record, or into a ProcessExit holding help, version or error
 * text. Each row of kOptions ties an option's names and kind to a pointer to the Args field it
 * fills, so the parse loop, the defaults and the help text read one table. parse_args finds the
 * row for an argument and hands the value text to store, which converts it by kind and writes the
 * field. Once all arguments are read, rows not seen go through store with their default text, and
 * the required ones among them are gathered into one error.
 */
#include "args.hpp"

#include <array>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "text_escape.hpp"

namespace ruvex_driver {

namespace {

using K = ValueKind;
using ruvex_types::unexpected;
using ruvex_types::Unexpected;

// clang-format off
const std::array<OptionSpec, 36> kOptions{{
    {"json", "", "FILE", K::Text, true, std::nullopt, "", &Args::json},
    {"dylib", "", "FILE", K::Text, true, std::nullopt, "", &Args::dylib},
    {"workers", "", "CORES", K::Count, false, "1", "", &Args::workers},
    {"core-offset", "", "CORE_OFFSET", K::Count, false, "1", "", &Args::core_offset},
    {"system-threads", "", "SYSTEM_THREADS", K::Count, false, "1", "Number of threads for resolution operation", &Args::system_threads},
    {"receiver-threads", "", "RECEIVER_THREADS", K::Count, false, "1", "Number of threads for resolution operation", &Args::receiver_threads},
    {"max-runtime", "", "MAX_RUNTIME", K::U64, false, "0", "", &Args::max_runtime},
    {"output", "", "FILE", K::Text, false, "stdout", "", &Args::output},
    {"fifo", "", "", K::Flag, false, std::nullopt, "Enable fifo scheduler", &Args::fifo},
    {"custom", "", "", K::Flag, false, std::nullopt, "Enable custom lock-free priority scheduler", &Args::custom},
    {"inits", "", "", K::Flag, false, std::nullopt, "Print Initializations to stdout", &Args::inits},
    {"debug", "", "", K::Flag, false, std::nullopt, "Enable Debug Printing", &Args::debug},
    {"slots", "", "SLOTS", K::Count, false, "1", "Concurrent in-flight frames", &Args::slots},
    {"max-frames", "max-streams", "MAX_FRAMES", K::Count, false, "1", "Total frames to process", &Args::max_frames},
    {"timing", "", "FILE", K::OptionalText, false, std::nullopt, "Enable timing", &Args::timing},
    {"dump-state", "", "FILE", K::OptionalText, false, std::nullopt,
     "Write a runtime state snapshot (JSON) to FILE at shutdown; on Unix, SIGUSR1 additionally writes numbered "
     "snapshots (FILE.1, FILE.2, ...) while the run is live \u2014 useful for diagnosing wedged runs",
     &Args::dump_state},
    {"record", "", "", K::Flag, false, std::nullopt, "Enable scheduler recording", &Args::record},
    {"record-frame", "record-stream", "FRAME_ID", K::OptionalCount, false, std::nullopt,
     "Record only a specific frame (memory optimization)", &Args::record_frame},
    {"use-rdtsc", "", "", K::Flag, false, std::nullopt, "Use rdtsc for timing", &Args::use_rdtsc},
    {"batching-size", "", "BATCHING_SIZE", K::Count, false, "1", "Number of completed tasks to batch before processing", &Args::batching_size},
    {"batching-limit", "", "BATCHING_LIMIT", K::U64, false, "10", "Maximum time to wait for batch in microseconds", &Args::batching_limit},
    {"slot-priority", "", "", K::Flag, false, std::nullopt,
     "Enable slot-priority processing (process slots sequentially with automatic round-robin for better cache locality)",
     &Args::slot_priority},
    {"coalesce-barriers", "", "", K::Flag, false, std::nullopt,
     "Coalesce barrier fan-outs into bulk tasks (min(N, workers) tasks instead of N). Only enable for fine-grained "
     "workloads where per-task compute << spawn overhead (e.g. wavefront). Disabled by default to avoid serialising "
     "coarse-grained tasks (MIMO, PageRank).",
     &Args::coalesce_barriers},
    {"inline-continuation", "", "", K::Flag, false, std::nullopt,
     "Reserve one ready successor for inline execution on the completing worker thread instead of spawning via the "
     "scheduler. Eliminates scheduler round-trip for chain-dominant graphs (factor=1 chains). Disabled by default; "
     "must NOT enable for coarse-grained workloads (MIMO) where serialising a successor increases latency.",
     &Args::inline_continuation},
    {"no-fanout-bulk", "", "", K::Flag, false, std::nullopt,
     "Disable 1:1 fanout-bulk dispatch (Upgrade 5). Produces bit-identical output to the per-cell path. Use for "
     "correctness verification.",
     &Args::no_fanout_bulk},
    {"exclude-frames", "exclude-streams", "EXCLUDE_FRAMES", K::Count, false, "0",
     "Number of initial frames to exclude from timing statistics (for steady-state measurement)", &Args::exclude_frames},
    {"report", "", "FILE", K::OptionalText, false, std::nullopt, "Write JSON performance report to FILE", &Args::report},
    {"batch-queue-capacity", "", "N", K::Count, false, "65536", "Capacity of the lock-free task-completion ring-buffer",
     &Args::batch_queue_capacity},
    {"spin-iterations", "", "N", K::U32, false, "32", "Spin iterations before blocking recv in resolution threads",
     &Args::spin_iterations},
    {"sched-flush-threshold", "", "N", K::Count, false, "32",
     "Flush accumulated successors to workers every N items during batch processing", &Args::sched_flush_threshold},
    {"socket-recv-buf-bytes", "", "BYTES", K::Count, false, "16777216", "UDP socket kernel receive buffer size in bytes",
     &Args::socket_recv_buf_bytes},
    {"recv-pool-size", "", "N", K::Count, false, "1024", "Pre-allocated packet buffer pool size per receiver thread",
     &Args::recv_pool_size},
    {"spin-wait-spin-iters", "", "N", K::U32, false, "64",
     "spin_wait: iterations of spin_loop() before switching to yield_now()", &Args::spin_wait_spin_iters},
    {"spin-wait-yield-iters", "", "N", K::U32, false, "256",
     "spin_wait: iterations of yield_now() before switching to park_timeout()", &Args::spin_wait_yield_iters},
    {"spin-wait-park-ns", "", "NS", K::U64, false, "100", "spin_wait: park_timeout duration in nanoseconds",
     &Args::spin_wait_park_ns},
    {"resolution-strategy", "", "STRATEGY", K::Text, false, "multi-slot-batch",
     "Resolution strategy to use. Available: multi-slot-batch", &Args::resolution_strategy},
}};
// clang-format on

constexpr std::uint64_t kU32Max = 4294967295ULL;

// Cuts after the last slash: "/opt/bin/tool" gives "tool", and a path that ends in a slash gives
// an empty name.
std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The form used in usage, help and errors, such as "--workers <CORES>". The alias is not shown, so
// an error about --max-streams speaks of --max-frames.
std::string option_display(const OptionSpec& o) {
  if (o.kind == K::Flag) return fmt::format("--{}", o.name);
  return fmt::format("--{} <{}>", o.name, o.value_name);
}

using Checked = ruvex_types::Expected<void, std::string>;

// Digits only, at least one.
Checked check_digits(std::string_view digits) {
  // Reached for an empty value and also for a lone sign, because the callers strip the sign first.
  if (digits.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
  }
  return {};
}

// Decimal digits with an optional '+'; nothing else (no spaces, no '-').
ruvex_types::Expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  std::string_view digits = text;
  // One sign at most is removed, so "++5" still holds a '+' and fails the digit check.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars alone would read "12x" as 12 and report success, so the whole text is checked
  // first.
  if (auto ok = check_digits(digits); !ok) return unexpected(std::move(ok).error());
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The largest accepted value is 18446744073709551615; one more ends here.
  if (ec == std::errc::result_out_of_range) return unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return unexpected(std::string("invalid digit found in string"));
  }
  return v;
}

// A decimal integer of either sign; anything outside 0..=4294967295 is out of range.
ruvex_types::Expected<std::uint32_t, std::string> parse_u32(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    // A minus is remembered rather than refused at once, so "-5" is reported as out of range while
    // "-x" is an invalid digit.
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (auto ok = check_digits(digits); !ok) return unexpected(std::move(ok).error());
  // Parsed in 64 bits so that a value just past the 32-bit limit can still be compared: 4294967296
  // fits in v and then fails the test against kU32Max. Numbers too long even for 64 bits arrive as
  // result_out_of_range and get the same message.
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // v also stays 0 when from_chars fails, so ec has to be tested too. This is what lets "-0"
  // through as 0.
  const bool zero = ec == std::errc() && v == 0;
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && v > kU32Max) || (negative && !zero)) {
    return unexpected(fmt::format("{} is not in 0..={}", text, kU32Max));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return unexpected(std::string("invalid digit found in string"));
  }
  // The range test above leaves v at or below kU32Max, so the cast loses nothing.
  return static_cast<std::uint32_t>(v);
}

// Stores `value` into the option's field.
Checked store(Args& args, const OptionSpec& o, std::string_view value) {
  // The kind decides which pointer type is taken out of the field variant. std::get throws when
  // the variant holds another type, so kind and field must agree in each row of kOptions: a U32
  // row needs a std::uint32_t member, a Count or U64 row a std::uint64_t one.
  switch (o.kind) {
    case K::Text:
    case K::OptionalText:
      if (!ruvex_types::is_valid_utf8(value)) return unexpected(std::string("invalid UTF-8"));
      if (o.kind == K::Text) {
        args.*std::get<std::string Args::*>(o.field) = std::string(value);
      } else {
        // Assigning gives the optional a value, which is how a reader of Args tells a given option
        // from an absent one.
        args.*std::get<std::optional<std::string> Args::*>(o.field) = std::string(value);
      }
      return {};
    case K::Count:
    case K::U64:
    case K::OptionalCount: {
      auto v = parse_u64(value);
      if (!v) return unexpected(std::move(v).error());
      // The three 64-bit kinds share one parser and differ only in whether the field is an
      // optional.
      if (o.kind == K::OptionalCount) {
        args.*std::get<std::optional<std::uint64_t> Args::*>(o.field) = *v;
      } else {
        args.*std::get<std::uint64_t Args::*>(o.field) = *v;
      }
      return {};
    }
    case K::U32: {
      auto v = parse_u32(value);
      if (!v) return unexpected(std::move(v).error());
      args.*std::get<std::uint32_t Args::*>(o.field) = *v;
      return {};
    }
    case K::Flag:
      // The value is ignored; parse_args has already turned away a flag written with '='.
      args.*std::get<bool Args::*>(o.field) = true;
      return {};
  }
  // Reached only when kind holds a value outside the enumerators.
  return unexpected(std::string("unsupported option kind"));
}

// An argument shown in a message: as given when it is valid UTF-8, else escaped.
std::string shown(std::string_view arg) {
  if (ruvex_types::is_valid_utf8(arg)) return std::string(arg);
  std::string out;
  // The byte is read as unsigned so that 0xff prints as "\xff" and not as a negative number.
  for (unsigned char c : arg) {
    // Printable ASCII passes unchanged, while control bytes and those from 0x80 up are escaped one
    // by one.
    if (c < 0x80 && c >= 0x20) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

// Bad usage ends with status 2, nothing for standard output, and the message, usage line and hint
// for standard error.
Unexpected<ProcessExit> usage_error(std::string_view program, std::string_view message) {
  return unexpected(ProcessExit{2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                                      usage_line(program))});
}

}  // namespace

// The span refers to the table itself, which lives as long as the program.
std::span<const OptionSpec> option_table() noexcept { return kOptions; }

// Spells out the required rows and sums up the rest, for example "Usage: ruvex-core --json <FILE>
// --dylib <FILE> [OPTIONS]".
std::string usage_line(std::string_view program) {
  std::string line = fmt::format("Usage: {}", program);
  for (const auto& o : kOptions) {
    // Appended piece by piece: `" " + std::string` inlines into a copy that
    // g++ 12 flags with a false -Wrestrict in Release builds.
    if (o.required) {
      line.push_back(' ');
      line += option_display(o);
    }
  }
  line += " [OPTIONS]";
  return line;
}

std::string help_text(std::string_view program) {
  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kAbout, usage_line(program));
  for (const auto& o : kOptions) {
    out += "  " + option_display(o) + "\n";
    std::string detail(o.help);
    // A row with no help text can still get a detail line from its default: workers shows just
    // "[default: 1]". A row with neither, such as json, prints its name line alone.
    if (o.kind != K::Flag && o.default_value) {
      if (!detail.empty()) detail += ' ';
      detail += fmt::format("[default: {}]", *o.default_value);
    }
    if (!detail.empty()) out += "          " + detail + "\n";
  }
  // These two are not rows of kOptions; parse_args matches them by hand, so their help is added by
  // hand as well.
  out += "  -h, --help\n          Print help\n";
  out += "  -V, --version\n          Print version\n";
  return out;
}

ParseResult parse_args(std::span<const std::string_view> argv) {
  // An empty argv has no program name, so the fixed command name stands in.
  const std::string program(argv.empty() ? kCommandName : base_name(argv[0]));
  Args args;
  // One entry per row, at the same index as in kOptions. It catches repeats in the loop and
  // afterwards tells which rows still need a default or are missing.
  std::array<bool, kOptions.size()> seen{};

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Returns at once, so later arguments are not looked at and missing required options do not
    // matter. A bad argument before it has already returned its own error.
    if (arg == "--help" || arg == "-h") return unexpected(ProcessExit{0, help_text(program), ""});
    if (arg == "--version" || arg == "-V") {
      return unexpected(ProcessExit{0, fmt::format("{} {}\n", kCommandName, kVersion), ""});
    }

    // Turns away plain words, single-dash forms and a bare "--", which has exactly two characters.
    if (arg.size() <= 2 || arg.substr(0, 2) != "--") {
      return usage_error(program, fmt::format("unexpected argument '{}' found", shown(arg)));
    }
    const std::string_view body = arg.substr(2);
    // Splits at the first '=', so "--json=a=b" has the name "json" and the value "a=b". Without
    // one, eq is npos and substr takes the whole body as the name.
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> inline_value;
    // "--output=" yields a value that is present but empty, which is not the same as no value.
    if (eq != std::string_view::npos) inline_value = body.substr(eq + 1);

    // The bare forms returned above, so a match here must have contained '='; that is why
    // inline_value can be read without a test.
    if (name == "help" || name == "version") {
      return usage_error(program, fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                              shown(*inline_value), name));
    }
    // The table size is no valid index and so marks "not found".
    std::size_t idx = kOptions.size();
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
      // The test for an empty alias matters for "--=x", whose name is empty and would otherwise
      // match the first row without an alias.
      if (kOptions[k].name == name || (!kOptions[k].alias.empty() && kOptions[k].alias == name)) {
        idx = k;
        break;
      }
    }
    if (idx == kOptions.size()) {
      return usage_error(program, fmt::format("unexpected argument '{}' found", shown(arg)));
    }
    const OptionSpec& o = kOptions[idx];
    // Repeats are counted by row, not by spelling, so --max-frames followed by --max-streams is
    // refused too.
    if (seen[idx]) {
      return usage_error(program, fmt::format("the argument '{}' cannot be used multiple times", option_display(o)));
    }
    seen[idx] = true;

    if (o.kind == K::Flag) {
      if (inline_value) {
        return usage_error(program, fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                                shown(*inline_value), o.name));
      }
      (void)store(args, o, "");
      // A flag takes no value, so the next argument is read as a new option.
      continue;
    }
    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // The next argument is the value unless it is missing or looks like an option.
      const bool has_next = i + 1 < argv.size();
      // A lone "-" counts as a value, but "-5" looks like an option. "--spin-iterations -5"
      // therefore lacks a value, while "--spin-iterations=-5" reaches parse_u32 and fails its
      // range check.
      const bool next_is_option = has_next && argv[i + 1].size() > 1 && argv[i + 1].front() == '-';
      // This holds for OptionalText and OptionalCount as well: the option may be left out, but
      // once given it needs a value.
      if (!has_next || next_is_option) {
        return usage_error(program,
                           fmt::format("a value is required for '{}' but none was supplied", option_display(o)));
      }
      // Moves i past the value so that the loop does not read it as an option.
      value = argv[++i];
    }
    if (auto stored = store(args, o, value); !stored) {
      return usage_error(program, fmt::format("invalid value '{}' for '{}': {}", shown(value), option_display(o),
                                              stored.error()));
    }
  }

  // Collected in table order, so a single error names every missing option.
  std::vector<const OptionSpec*> missing;
  for (std::size_t k = 0; k < kOptions.size(); ++k) {
    const OptionSpec& o = kOptions[k];
    // Skipping given options keeps a default from overwriting the user's value.
    if (seen[k]) continue;
    if (o.required) {
      missing.push_back(&o);
    } else if (o.default_value) {
      // The initial zeros in Args are not the defaults; those arrive only here. workers, for
      // example, goes from 0 to 1 when it is not given.
      if (auto stored = store(args, o, *o.default_value); !stored) {
        // The faulty text would come from the table and not from the user, so this message carries
        // no usage line.
        return unexpected(ProcessExit{
            2, "", fmt::format("error: invalid default for '{}': {}\n", option_display(o), stored.error())});
      }
    }
  }
  if (!missing.empty()) {
    std::string msg = "the following required arguments were not provided:";
    for (const auto* o : missing) msg += "\n  " + option_display(*o);
    return usage_error(program, msg);
  }
  return args;
}

// The views point into argv, which need only last for the call, because store copies text into the
// std::string fields of Args.
ParseResult parse_args(int argc, char** argv) {
  std::vector<std::string_view> v;
  v.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) v.emplace_back(argv[i]);
  return parse_args(std::span<const std::string_view>(v));
}

}  // namespace ruvex_driver
