#pragma once
// The command line of ruvex-core: one option table drives the parse, the
// Args record and the help text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "expected.hpp"
#include "process_exit.hpp"

namespace ruvex_driver {

inline constexpr std::string_view kCommandName = "ruvex-core";
inline constexpr std::string_view kVersion = "1.2.0";
inline constexpr std::string_view kAbout =
    "Low-latency streaming task-graph runtime for MIMO consumer-producer pipelines";

struct Args {
  std::string json;
  std::string dylib;
  std::uint64_t workers = 0;
  std::uint64_t core_offset = 0;
  std::uint64_t system_threads = 0;
  std::uint64_t receiver_threads = 0;
  std::uint64_t max_runtime = 0;
  std::string output;
  bool fifo = false;
  bool custom = false;
  bool inits = false;
  bool debug = false;
  std::uint64_t slots = 0;
  std::uint64_t max_frames = 0;
  std::optional<std::string> timing;
  std::optional<std::string> dump_state;
  bool record = false;
  std::optional<std::uint64_t> record_frame;
  bool use_rdtsc = false;
  std::uint64_t batching_size = 0;
  std::uint64_t batching_limit = 0;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  std::uint64_t exclude_frames = 0;
  std::optional<std::string> report;
  std::uint64_t batch_queue_capacity = 0;
  std::uint32_t spin_iterations = 0;
  std::uint64_t sched_flush_threshold = 0;
  std::uint64_t socket_recv_buf_bytes = 0;
  std::uint64_t recv_pool_size = 0;
  std::uint32_t spin_wait_spin_iters = 0;
  std::uint32_t spin_wait_yield_iters = 0;
  std::uint64_t spin_wait_park_ns = 0;
  std::string resolution_strategy;
};

enum class ValueKind : std::uint8_t {
  Text,          // any valid UTF-8
  OptionalText,  // empty unless given
  Count,         // unsigned 64-bit, decimal digits with an optional '+'
  OptionalCount,
  U64,  // same syntax as Count
  U32,  // a decimal integer, rejected when outside 0..=4294967295
  Flag,
};

using ArgsField = std::variant<std::string Args::*, std::optional<std::string> Args::*, std::uint64_t Args::*,
                               std::optional<std::uint64_t> Args::*, std::uint32_t Args::*, bool Args::*>;

struct OptionSpec {
  std::string_view name;        // long name without the dashes
  std::string_view alias;       // hidden alias, or empty
  std::string_view value_name;  // empty for a flag
  ValueKind kind;
  bool required;
  std::optional<std::string_view> default_value;  // declared as text, parsed like a given value
  std::string_view help;                          // may be empty
  ArgsField field;
};

// The declared options, in declaration (and help) order.
std::span<const OptionSpec> option_table() noexcept;

// The parsed record, or how the process ends instead (help, version, usage
// error) with what it writes.
using ParseResult = ruvex_types::Expected<Args, ProcessExit>;

// argv[0] names the program (its base name is used in the usage line).
ParseResult parse_args(std::span<const std::string_view> argv);
ParseResult parse_args(int argc, char** argv);

std::string help_text(std::string_view program);
std::string usage_line(std::string_view program);

}  // namespace ruvex_driver
