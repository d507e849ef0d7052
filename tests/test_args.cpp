// The option parser in process: defaults, accepted values, every declared
// option and alias, help and version.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "args.hpp"

namespace {

using ruvex_driver::Args;
using ruvex_driver::OptionSpec;
using ruvex_driver::ParseResult;
using ruvex_driver::ValueKind;

ParseResult parse(std::vector<std::string_view> argv) {
  // parse_args expects the program name as its first element, so it goes in front here and the
  // tests list only options. The vector is taken by value, which keeps the insertion away from the
  // caller's list.
  argv.insert(argv.begin(), "ruvex-core");
  return ruvex_driver::parse_args(std::span<const std::string_view>(argv));
}

// The views point into the strings of args, which only have to live through this call. Callers
// pass a temporary and read the result after it is gone; that works for the text fields because
// they are std::string and hold their own characters.
ParseResult parse(const std::vector<std::string>& args) { return parse(std::vector<std::string_view>(args.begin(), args.end())); }

Args parse_ok(std::vector<std::string_view> argv) {
  auto r = parse(std::move(argv));
  if (!r) {
    // ASSERT_* needs a function returning void, so a failed parse is recorded as a non-fatal
    // failure and a default Args comes back. The checks that follow in the calling test then still
    // run and may fail as well.
    ADD_FAILURE() << "parse failed: " << r.error().err;
    return Args{};
  }
  return std::move(r).value();
}

// The field an option stores into, as text ("" when unset).
std::string field_text(const Args& a, const OptionSpec& o) {
  // The field of an OptionSpec is a variant of pointers to members of Args, so the visitor gets
  // the right member type for each option. The "some:" prefix keeps an optional that is set to an
  // empty string ("some:") apart from one that is unset ("").
  return std::visit(
      [&](auto member) -> std::string {
        const auto& v = a.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
          return v ? "some:" + *v : "";
        } else if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) {
          return v ? "some:" + std::to_string(*v) : "";
        } else {
          // Numbers and flags both end here. A bool is promoted to int, so a flag that was given
          // reads "1" and one that was not reads "0".
          return std::to_string(v);
        }
      },
      o.field);
}

// A value the option's kind accepts and that differs from its default.
std::string_view sample_value(const OptionSpec& o) {
  switch (o.kind) {
    case ValueKind::Text:
    case ValueKind::OptionalText:
      return "sample";
    case ValueKind::Count:
    case ValueKind::OptionalCount:
    case ValueKind::U64:
    case ValueKind::U32:
      // The value must fit 32 bits and differ from the default of every numeric option in the
      // table, because the table test also checks that the default is not the expected text.
      return "4242";
    case ValueKind::Flag:
      break;
  }
  return "";
}

// Every declared option is accepted under its name and its alias, stores into
// its own field, and may be given only once, an alias counting as the option.
TEST(ArgsParse, EveryDeclaredOptionAndAliasStoresItsFieldOnce) {
  const Args defaults = parse_ok({"--json", "g.json", "--dylib", "p.so"});
  std::size_t aliases = 0;
  for (const OptionSpec& o : ruvex_driver::option_table()) {
    SCOPED_TRACE(std::string(o.name));
    const std::string value(sample_value(o));
    const std::string name_flag = "--" + std::string(o.name);
    std::vector<std::string> flags{name_flag};
    if (!o.alias.empty()) {
      flags.push_back("--" + std::string(o.alias));
      ++aliases;
    }
    // The option given alone, with the required ones.
    auto args_with = [&](const std::vector<std::string>& given) {
      std::vector<std::string> argv;
      // The option under test is left out of the required ones, since giving it again would be a
      // repeat. For json the result is --dylib p.so --json sample.
      if (o.name != "json") argv.insert(argv.end(), {"--json", "g.json"});
      if (o.name != "dylib") argv.insert(argv.end(), {"--dylib", "p.so"});
      for (const std::string& flag : given) {
        argv.push_back(flag);
        // A flag stands alone, while every other kind is followed by its value as a separate
        // element.
        if (o.kind != ValueKind::Flag) argv.push_back(value);
      }
      return argv;
    };
    const bool optional = o.kind == ValueKind::OptionalText || o.kind == ValueKind::OptionalCount;
    // This must mirror what field_text prints: "1" for a flag, "some:4242" for an optional count
    // and plain "4242" for a count.
    const std::string expected = o.kind == ValueKind::Flag ? "1" : optional ? "some:" + value : value;
    for (const std::string& flag : flags) {
      const auto r = parse(args_with({flag}));
      ASSERT_TRUE(r.has_value()) << flag << ": " << r.error().err;
      EXPECT_EQ(field_text(*r, o), expected) << flag;
      // Without this check an option whose default equals the sample would pass even if the parser
      // dropped the value.
      EXPECT_NE(field_text(defaults, o), expected) << flag;
    }
    // Twice, or once under each spelling: a usage error naming the option.
    std::vector<std::vector<std::string>> repeats{{name_flag, name_flag}};
    if (flags.size() > 1) repeats.push_back({name_flag, flags[1]});
    for (const auto& given : repeats) {
      const auto r = parse(args_with(given));
      ASSERT_FALSE(r.has_value()) << given.back();
      EXPECT_EQ(r.error().status, 2);
      EXPECT_NE(r.error().err.find("cannot be used multiple times"), std::string::npos) << r.error().err;
      // The message has to carry the main name even when the second use was the alias, as in the
      // repeat pushed just above.
      EXPECT_NE(r.error().err.find(name_flag), std::string::npos) << r.error().err;
    }
  }
  // This pins the number of aliases in the table, so adding or removing one means changing it. It
  // also fails if the table is empty and the loop above checks nothing.
  EXPECT_EQ(aliases, 3u);
}

TEST(ArgsParse, DefaultsFillEveryNonOptionalField) {
  const Args a = parse_ok({"--json", "g.json", "--dylib", "p.so"});
  EXPECT_EQ(a.json, "g.json");
  EXPECT_EQ(a.dylib, "p.so");
  EXPECT_EQ(a.workers, 1u);
  EXPECT_EQ(a.core_offset, 1u);
  EXPECT_EQ(a.system_threads, 1u);
  EXPECT_EQ(a.receiver_threads, 1u);
  EXPECT_EQ(a.max_runtime, 0u);
  EXPECT_EQ(a.output, "stdout");
  EXPECT_FALSE(a.fifo || a.custom || a.inits || a.debug || a.record || a.use_rdtsc || a.slot_priority ||
               a.coalesce_barriers || a.inline_continuation || a.no_fanout_bulk);
  EXPECT_EQ(a.slots, 1u);
  EXPECT_EQ(a.max_frames, 1u);
  EXPECT_FALSE(a.timing || a.dump_state || a.report || a.record_frame);
  EXPECT_EQ(a.batching_size, 1u);
  EXPECT_EQ(a.batching_limit, 10u);
  EXPECT_EQ(a.exclude_frames, 0u);
  EXPECT_EQ(a.batch_queue_capacity, 65536u);
  EXPECT_EQ(a.spin_iterations, 32u);
  EXPECT_EQ(a.sched_flush_threshold, 32u);
  EXPECT_EQ(a.socket_recv_buf_bytes, 16777216u);
  EXPECT_EQ(a.recv_pool_size, 1024u);
  EXPECT_EQ(a.spin_wait_spin_iters, 64u);
  EXPECT_EQ(a.spin_wait_yield_iters, 256u);
  EXPECT_EQ(a.spin_wait_park_ns, 100u);
  EXPECT_EQ(a.resolution_strategy, "multi-slot-batch");
}

TEST(ArgsParse, AcceptedEdgeValues) {
  // Some options are spelled differently from their fields: --max-streams sets max_frames,
  // --record-stream sets record_frame and --exclude-streams sets exclude_frames. Both "--name
  // value" and "--name=value" are used, and "+3" tests a leading plus sign.
  const Args a = parse_ok({"--dylib=p.so", "--json", "g.json", "--spin-iterations", "4294967295",
                           "--spin-wait-park-ns", "18446744073709551615", "--workers", "+3", "--max-streams", "8",
                           "--record-stream", "0", "--exclude-streams=2", "--output", "STDOUT", "--slots=0",
                           "--batch-queue-capacity", "0", "--timing", "t.txt", "--report=", "--fifo", "--custom",
                           "--spin-wait-yield-iters=0", "--resolution-strategy", "Multi-Slot-Batch"});
  EXPECT_EQ(a.spin_iterations, 4294967295u);
  EXPECT_EQ(a.spin_wait_park_ns, 18446744073709551615ULL);
  EXPECT_EQ(a.workers, 3u);
  EXPECT_EQ(a.max_frames, 8u);
  // Zero is a real value here: the optional must be set and hold 0, which differs from the unset
  // default.
  EXPECT_EQ(a.record_frame, std::optional<std::uint64_t>(0));
  EXPECT_EQ(a.exclude_frames, 2u);
  EXPECT_EQ(a.output, "STDOUT");
  EXPECT_EQ(a.slots, 0u);
  EXPECT_EQ(a.batch_queue_capacity, 0u);
  EXPECT_EQ(a.timing, std::optional<std::string>("t.txt"));
  // "--report=" sets the option to an empty string, which is not the same as leaving it out.
  EXPECT_EQ(a.report, std::optional<std::string>(""));
  EXPECT_TRUE(a.fifo && a.custom);
  EXPECT_EQ(a.spin_wait_yield_iters, 0u);
  EXPECT_EQ(a.resolution_strategy, "Multi-Slot-Batch");
  // After '=' anything is the value; "-" alone is a value too.
  const Args b = parse_ok({"--json=--dylib=x", "--dylib", "-", "--output", ""});
  // Only the first '=' splits the argument. If the embedded --dylib counted as an option, the real
  // one after it would be rejected as a repeat.
  EXPECT_EQ(b.json, "--dylib=x");
  EXPECT_EQ(b.dylib, "-");
  EXPECT_EQ(b.output, "");
}

TEST(ArgsParse, HelpAndVersionWinOverLaterProblems) {
  for (std::string_view flag : {"--help", "-h"}) {
    std::vector<std::string_view> argv{"/usr/local/bin/ruvex-core", flag, "--bogus"};
    // The vector already holds a program name, so parse_args is called directly. The name is a
    // full path, yet the usage text is expected to say plain "ruvex-core".
    auto r = ruvex_driver::parse_args(std::span<const std::string_view>(argv));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 0);
    EXPECT_NE(r.error().out.find("Usage: ruvex-core --json <FILE> --dylib <FILE>"), std::string::npos);
  }
  // With the order reversed the unknown option is met first, so the result is usage status 2 and
  // the later --help does not rescue it.
  std::vector<std::string_view> argv{"ruvex-core", "--bogus", "--help"};
  auto r = ruvex_driver::parse_args(std::span<const std::string_view>(argv));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 2);
}

}  // namespace
