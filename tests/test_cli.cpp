// The ruvex-core command end to end: the real binary (status, standard
// output, standard error, files). The units in process: test_args,
// test_bridge_check, test_output_redirect.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <Python.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "args.hpp"
#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace ruvex_test;

namespace {

// The build passes this path and the plug-in directory in as macros, so the tests start the binary
// that was just built and don't search PATH for it.
const std::string kBin = RUVEX_CORE_BIN;
// Must stay above kPlain and kMatch: their initializers call plugin(), which reads this string,
// and namespace-scope objects of one source file are initialized in the order they are written.
const std::string kPlugins = RUVEX_PLUGIN_DIR;

// Turns a library's base name into its full path: "ruvex_plugin_plain" becomes kPlugins +
// "/libruvex_plugin_plain.so".
std::string plugin(const std::string& name) { return kPlugins + "/lib" + name + ".so"; }
// The plug-in without a bridge version symbol; it passes the check silently, which is why base()
// uses it for the tests that are not about the bridge.
const std::string kPlain = plugin("ruvex_plugin_plain");
// Reports the same Python version as the binary, so it exercises the accepting side of the bridge
// check.
const std::string kMatch = plugin("ruvex_bridge_match");

// Splits at newlines. A final newline adds no extra element, but blank lines in between are kept
// as empty strings: "a\n\nb\n" gives "a", "", "b", and empty text gives nothing. The listing
// comparisons rely on those blank entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The level and the rest of a log line after its time stamp, or nothing when
// the line is not a log line.
struct LogLine {
  // Without the padding of the printed column, so " INFO" is stored as "INFO".
  std::string level;  // "DEBUG", "INFO", ...
  std::string rest;   // "main: message fields"
};
std::optional<LogLine> parse_log_line(const std::string& line) {
  // 2026-01-02T03:04:05.123456Z LEVEL target: ...
  if (line.size() < 34 || line[4] != '-' || line[10] != 'T' || line[26] != 'Z' || line[27] != ' ') return std::nullopt;
  // The time stamp fills columns 0 to 26 and a blank follows at 27. The level is right-aligned in
  // the next five columns, 28 to 32, so the message part begins at 34.
  std::string level = line.substr(28, 5);
  level.erase(0, level.find_first_not_of(' '));
  // A line of exactly 34 characters passes the length test above and gives an empty rest; substr
  // accepts a start equal to the size.
  return LogLine{level, line.substr(34)};
}

// Gives each test a directory of its own and a small valid graph file, and starts the real binary
// as a child process through run(). Tests replace the graph's content when they need another one.
class CliTest : public ::testing::Test {
 protected:
  // The directory name joins suite and test name, for example "CliTest.VersionIsOneLine", so tests
  // running at the same time in separate processes don't share files.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(RUVEX_BINARY_DIR) / "test_cli_tmp" / fmt::format("{}.{}", info->test_suite_name(), info->name());
    // Clears what an earlier run left behind. There is no clean-up after a test, and a stale
    // output file would break the checks that a file was not created.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    graph_ = (dir_ / "graph.json").string();
    // One initialization and one node without arguments: enough for a complete run that ends with
    // status 0.
    write_file(graph_, R"({"initializations": [{"name": "n", "args": [{"type": "i32", "value": "7"}]}],
                           "nodes": [{"name": "a", "function": "noop", "args": []}]})");
  }

  // Runs the binary with `args`; `env` entries replace (or, with a null value, remove) variables.
  RunResult run(const std::vector<std::string>& args, const EnvChanges& env = {},
                std::optional<int> stdout_fd = std::nullopt) {
    // RUVEX_LOG is removed from the child's environment by default, because a value set in the
    // developer's shell would change which log lines appear and break the exact comparisons.
    EnvChanges changes{{"RUVEX_LOG", std::nullopt}};
    // Applied after the default, so a test that passes its own RUVEX_LOG replaces the removal.
    for (const auto& [k, v] : env) changes[k] = v;
    // The child runs in dir_, so a relative file name on its command line ends up inside the
    // test's directory; the "STDOUT" output case depends on this.
    return run_process(kBin, args, dir_, changes, stdout_fd);
  }

  // The required options with a graph file and the bridge-less plug-in.
  std::vector<std::string> base(std::vector<std::string> extra = {}) const {
    // The extra options follow the required ones. Don't pass --json again through extra: a
    // repeated option is a usage error with status 2.
    std::vector<std::string> a{"--json", graph_, "--dylib", kPlain};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  fs::path dir_;
  std::string graph_;
};

// "LEVEL target: message fields" of every log line, colour codes removed.
std::vector<std::string> log_messages(const std::string& out) {
  std::vector<std::string> msgs;
  // Colour codes go first, since parse_log_line looks at fixed columns and an escape sequence
  // would shift them.
  for (const auto& l : lines_of(strip_colour(out))) {
    // Lines that don't parse are dropped here. Several tests compare the size of this result with
    // the plain line count to prove that nothing but log lines was written.
    if (auto p = parse_log_line(l)) msgs.push_back(p->level + " " + p->rest);
  }
  return msgs;
}

// Only the driver's own lines ("main" target).
std::vector<std::string> main_messages(const std::string& out) {
  std::vector<std::string> msgs;
  for (const auto& m : log_messages(out)) {
    // log_messages puts one blank between level and rest, so the first blank marks where the
    // target starts: at index 5 in "INFO main: Strategy", at 6 in "DEBUG main: ...".
    const auto sp = m.find(' ');
    // Whether the main thread gets a core of its own depends on the machine.
    if (m.find("main: pinned main thread") != std::string::npos) continue;
    // Compares the target together with its colon and blank, so neither a longer target that
    // begins with "main" nor a message that merely mentions it is taken.
    if (m.compare(sp + 1, 6, "main: ") == 0) msgs.push_back(m);
  }
  return msgs;
}

// The targets other than "main" that logged.
std::set<std::string> other_targets(const std::string& out) {
  // A set, so how often a target logged and in which order doesn't matter to the comparison.
  std::set<std::string> targets;
  for (const auto& m : log_messages(out)) {
    const auto sp = m.find(' ');
    // Searches for a colon followed by a blank, because targets contain "::" themselves. In "DEBUG
    // ruvex_core::debug: x" the two inner colons are passed over and the target comes out as
    // "ruvex_core::debug".
    const auto colon = m.find(": ", sp);
    const std::string target = m.substr(sp + 1, colon - sp - 1);
    // Start-up creates the scheduler and the run follows, whose own lines
    // their tests check.
    if (target == "main" || target == "ruvex_core::scheduler" || target.starts_with("ruvex_core::runtime")) continue;
    targets.insert(target);
  }
  return targets;
}

// The text without the dependency counter's debug text, whose lines are
// not log lines of their own.
std::string without_counter_text(const std::string& out) {
  std::string text = out;
  // The heading counts only at the start of a line with nothing else on it. Text without it is
  // returned unchanged, so callers can use this function whether or not debug output was on.
  const auto start = text.find("\nDependencyCounter initialized:\n");
  if (start == std::string::npos) return text;
  const auto end = text.find("\n\n", start + 1);
  text.erase(start, end == std::string::npos ? std::string::npos : end + 2 - start);
  return text;
}

// ---------------------------------------------------------------- help, version, usage errors

TEST_F(CliTest, HelpListsEveryOptionInOrderWithoutAliases) {
  // Both spellings must give the same result, so the whole check runs once for each.
  for (const char* flag : {"--help", "-h"}) {
    const RunResult r = run({flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::string(ruvex_driver::kAbout)), std::string::npos);
    EXPECT_NE(r.out.find("Usage: ruvex-core --json <FILE> --dylib <FILE>"), std::string::npos);
    // Moves forward through the help text as options are found. Each search starts behind the
    // previous heading, so an option printed out of table order is not found and the test fails.
    std::size_t pos = 0;
    for (const auto& o : ruvex_driver::option_table()) {
      // A switch is shown by name alone, an option with a value as in "--workers <CORES>". The
      // newline belongs to the pattern, so a longer name that merely starts the same way doesn't
      // match.
      const std::string shown =
          o.value_name.empty() ? fmt::format("--{}\n", o.name) : fmt::format("--{} <{}>\n", o.name, o.value_name);
      const std::size_t at = r.out.find(shown, pos);
      // Stops the test at once, since pos could not be moved on from a heading that was not found.
      ASSERT_NE(at, std::string::npos) << shown;
      pos = at + shown.size();
      if (!o.help.empty()) {
        EXPECT_NE(r.out.find(std::string(o.help), at), std::string::npos) << o.name;
      }
      if (o.default_value) {
        EXPECT_NE(r.out.find(fmt::format("[default: {}]", *o.default_value), at), std::string::npos) << o.name;
      }
    }
    // These two are searched for behind the last option of the table, so they have to close the
    // list.
    EXPECT_NE(r.out.find("--help", pos), std::string::npos);
    EXPECT_NE(r.out.find("--version", pos), std::string::npos);
    // The parser accepts alternative names such as --max-streams, as other tests here show, but
    // the help must not mention them.
    for (const char* alias : {"max-streams", "record-stream", "exclude-streams"}) {
      EXPECT_EQ(r.out.find(alias), std::string::npos) << alias;
    }
  }
}

TEST_F(CliTest, VersionIsOneLine) {
  for (const char* flag : {"--version", "-V"}) {
    const RunResult r = run({flag});
    EXPECT_EQ(r.status, 0);
    // Compared whole, so a new program version needs this string changed too.
    EXPECT_EQ(r.out, "ruvex-core 1.2.0\n");
    EXPECT_EQ(r.err, "");
  }
}

// Each bad command line must end with status 2, a message on standard error and silent standard
// output. Most cases also name an output file, and its absence afterwards shows that the error
// came before the output was redirected.
TEST_F(CliTest, UsageErrorsExitTwoBeforeAnythingRuns) {
  const std::string out_file = (dir_ / "out.txt").string();
  const std::string g = graph_;
  const std::string d = kPlain;
  // In the table below, "--workers -1" and "--workers=-1" fail differently: as a separate word,
  // "-1" is taken for an option, so the message says the value of --workers is missing; after the
  // equals sign it reaches the number parser, which quotes '-1'. Conflicts between an option and
  // its alias are reported under the main name, so two --max-streams are expected to mention
  // --max-frames.
  struct Case {
    std::vector<std::string> args;
    std::string expect;  // a piece of the message
  };
  // The large numbers are each one past the range: 18446744073709551616 is 2^64, one more than a
  // 64-bit unsigned value holds, and 4294967296 is 2^32, one more than fits --spin-iterations.
  // AcceptedEdgeValuesRun uses the largest values that still fit.
  const std::vector<Case> cases = {
      // The usage line names both required options too: match the list of missing ones.
      {{}, "not provided:\n  --json <FILE>\n  --dylib <FILE>\n\n"},
      {{"--dylib", d, "--output", out_file}, "not provided:\n  --json <FILE>\n\n"},
      {{"--json", g, "--output", out_file}, "not provided:\n  --dylib <FILE>\n\n"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--bogus"}, "'--bogus'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "graph.json"}, "'graph.json'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "-x"}, "'-x'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--"}, "'--'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--max"}, "'--max'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--timing"}, "--timing <FILE>"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--timing", "--report", "r.json"}, "--timing <FILE>"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--dump-state"}, "--dump-state <FILE>"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--report"}, "--report <FILE>"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--record-frame"}, "--record-frame <FRAME_ID>"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--fifo=yes"}, "'yes'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--help=1"}, "'1'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--workers", "-1"}, "--workers <CORES>"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--workers=-1"}, "'-1'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--workers", "4x"}, "'4x'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--workers", " 3"}, "' 3'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--workers", ""}, "''"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--workers", "18446744073709551616"}, "18446744073709551616"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--max-runtime", "1.5"}, "'1.5'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--spin-iterations", "4294967296"}, "4294967296"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--spin-iterations=-1"}, "'-1'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--record-frame=+"}, "'+'"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--fifo", "--fifo"}, "--fifo"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--max-frames", "1", "--max-streams", "2"}, "--max-frames"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--max-streams", "1", "--max-streams", "2"}, "--max-frames"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--json", g}, "--json"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--exclude-frames", "1", "--exclude-streams", "1"},
       "--exclude-frames"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--timing", "\xff\xfe"}, "UTF-8"},
      {{"--json", g, "--dylib", d, "--output", out_file, "--Fifo"}, "'--Fifo'"},
  };
  for (const auto& c : cases) {
    // Joins the arguments for the failure message; without it a failing row of this table could
    // not be told from its neighbours.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: ruvex-core --json <FILE> --dylib <FILE>"), std::string::npos) << r.err;
    // The file is shared by the whole table and not removed between rows, so once a row creates it
    // the later rows report it as well. Look at the first failure.
    EXPECT_FALSE(fs::exists(out_file));
  }
}

TEST_F(CliTest, AcceptedEdgeValuesRun) {
  // The counterpart of the usage table: 4294967295 is 2^32 - 1 and 18446744073709551615 is 2^64 -
  // 1, the largest values of their widths. A leading plus sign is fine before digits, though "+"
  // alone is refused. Values are given both as a separate word and after an equals sign.
  const RunResult ok = run(base({"--spin-wait-spin-iters", "4294967295", "--spin-wait-park-ns=18446744073709551615",
                                 "--workers", "+3", "--max-streams", "8", "--record-frame", "0",
                                 "--resolution-strategy", "multi-slot-batch", "--fifo", "--custom"}));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(main_messages(ok.out), (std::vector<std::string>{"INFO main: Strategy: multi-slot-batch (default)"}));
}

// ---------------------------------------------------------------- logging

TEST_F(CliTest, LogFilterTable) {
  using Targets = std::set<std::string>;
  // What the driver logs at the default level, with neither --debug nor RUVEX_LOG.
  const std::vector<std::string> info_only{"INFO main: Strategy: multi-slot-batch (default)"};
  const std::vector<std::string> with_debug{
      "DEBUG main: starting graph initialization", "DEBUG main: graph initialized",
      "DEBUG main: objects initialized", "INFO main: Strategy: multi-slot-batch (default)"};
  // The targets that add lines while the graph is read at debug level. Scheduler and runtime log
  // too, but other_targets leaves them out.
  const Targets reader{"ruvex_core::debug", "ruvex_core::graph_gen"};
  // `main` is compared as an exact ordered list, `others` as a set.
  struct Case {
    std::string name;
    bool debug;
    EnvChanges env;
    std::vector<std::string> main;
    Targets others;
  };
  // A valid RUVEX_LOG takes precedence over --debug. If one piece is malformed the whole variable
  // is ignored, so "warn,main=loud" with --debug logs like --debug alone, and "error,=debug"
  // without it falls back to info. A directive covers the targets below it, so "ruvex_core=trace"
  // lets ruvex_core::debug through, and the more specific of two directives decides:
  // "debug,main=info" quiets only the driver.
  const std::vector<Case> cases = {
      {"default", false, {}, info_only, {}},
      {"--debug", true, {}, with_debug, reader},
      {"warn wins over --debug", true, {{"RUVEX_LOG", "warn"}}, {}, {}},
      {"empty value logs nothing", true, {{"RUVEX_LOG", ""}}, {}, {}},
      {"only commas log nothing", false, {{"RUVEX_LOG", ",,"}}, {}, {}},
      {"a bad piece is ignored whole", true, {{"RUVEX_LOG", "warn,main=loud"}}, with_debug, reader},
      {"a bad piece keeps info", false, {{"RUVEX_LOG", "error,=debug"}}, info_only, {}},
      {"target directive", false, {{"RUVEX_LOG", "main=debug"}}, with_debug, {}},
      {"other target only", true, {{"RUVEX_LOG", "ruvex_core=trace"}}, {}, reader},
      // Traces made through print_debug carry their own target, not the module's.
      {"module target misses debug traces", false, {{"RUVEX_LOG", "ruvex_core::graph_gen=debug"}}, {},
       {"ruvex_core::graph_gen"}},
      {"most specific wins", false, {{"RUVEX_LOG", "debug,main=info"}}, info_only, reader},
      {"main off", true, {{"RUVEX_LOG", "trace,main=off"}}, {}, reader},
      {"invalid UTF-8 is ignored", false, {{"RUVEX_LOG", "warn\xff"}}, info_only, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector type is spelled out on both sides because a braced list cannot be an operand of
    // the conditional operator.
    const RunResult r = run(base(c.debug ? std::vector<std::string>{"--debug"} : std::vector<std::string>{}), c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(main_messages(r.out), c.main) << r.out;
    EXPECT_EQ(other_targets(r.out), c.others) << r.out;
    // Nothing but log lines.
    const std::string logged = without_counter_text(r.out);
    // Equal counts mean that each line parsed as a log line, so no stray print slipped into the
    // output.
    EXPECT_EQ(lines_of(logged).size(), log_messages(logged).size()) << r.out;
  }
}

TEST_F(CliTest, ColourOnlyWithDefaultOutput) {
  // The output is captured here and still has to be coloured: the choice follows from the --output
  // option, not from whether a terminal is attached.
  const RunResult coloured = run(base());
  EXPECT_EQ(coloured.status, 0);
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.out.find("Strategy: multi-slot-batch (default)"), std::string::npos);

  // Naming "stdout" explicitly means the same as leaving the option out.
  const RunResult explicit_stdout = run(base({"--output", "stdout"}));
  EXPECT_NE(explicit_stdout.out.find("\x1b["), std::string::npos);

  // A path that leads back to standard output still means "a file": no colour.
  const RunResult via_dev = run(base({"--output", "/dev/stdout"}));
  EXPECT_EQ(via_dev.status, 0) << via_dev.err;
  EXPECT_NE(via_dev.out.find("Strategy: multi-slot-batch (default)"), std::string::npos);
  EXPECT_EQ(via_dev.out.find('\x1b'), std::string::npos);

  const std::string file = (dir_ / "log.txt").string();
  const RunResult to_file = run(base({"--output", file, "--debug"}));
  EXPECT_EQ(to_file.status, 0);
  EXPECT_EQ(read_file(file).find('\x1b'), std::string::npos);
  // Not even the one line written to the console before the redirect.
  EXPECT_NE(to_file.out.find("output file opened"), std::string::npos);
  EXPECT_EQ(to_file.out.find('\x1b'), std::string::npos);
}

// ---------------------------------------------------------------- output redirect

TEST_F(CliTest, OutputFileIsTruncatedAndReceivesTheLogLines) {
  const fs::path file = dir_ / "run.log";
  // Filler that no log line contains. If the file were opened for appending, or without
  // truncation, some '#' would survive and the check below would find it.
  write_file(file, std::string(10000, '#') + "\n");
  const RunResult r = run(base({"--output", file.string(), "--debug"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Before the redirect: the single "output file opened" line on the console.
  EXPECT_EQ(log_messages(r.out), (std::vector<std::string>{"DEBUG main: output file opened"}));
  const std::string content = read_file(file);
  EXPECT_EQ(content.find('#'), std::string::npos);
  EXPECT_EQ(main_messages(content),
            (std::vector<std::string>{"DEBUG main: starting graph initialization", "DEBUG main: graph initialized",
                                      "DEBUG main: objects initialized",
                                      "INFO main: Strategy: multi-slot-batch (default)"}));
  const std::string logged = without_counter_text(content);
  EXPECT_EQ(lines_of(logged).size(), log_messages(logged).size());

  // "STDOUT" is a file name like any other.
  const RunResult upper = run(base({"--output", "STDOUT"}));
  EXPECT_EQ(upper.status, 0);
  // Without --debug the "output file opened" line is not logged either, so the console stays
  // empty.
  EXPECT_EQ(upper.out, "");
  EXPECT_NE(read_file(dir_ / "STDOUT").find("Strategy: multi-slot-batch (default)"), std::string::npos);
}

TEST_F(CliTest, OutputFileThatCannotBeCreatedStopsBeforeThePlugin) {
  // The plug-in does not exist: had it been opened, the status would be 1.
  const std::string absent = (dir_ / "absent.so").string();
  // The reason texts carry the Linux error numbers: 2 for a missing parent directory, 21 for
  // opening a directory to write.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir_ / "no-such-dir" / "out.txt").string(), "No such file or directory (os error 2)"},
      {dir_.string(), "Is a directory (os error 21)"},
  };
  for (const auto& [path, why] : cases) {
    SCOPED_TRACE(path);
    const RunResult r = run({"--json", graph_, "--dylib", absent, "--output", path, "--debug"});
    // The statuses tell the kinds of failure apart: 101 is a fatal stop, 1 a refused plug-in or
    // strategy, 2 a usage error.
    EXPECT_EQ(r.status, 101);
    EXPECT_NE(r.err.find("Failed to create output file: " + why + "\n"), std::string::npos) << r.err;
    // "pre-load" comes from the message for a plug-in that cannot be opened, so its absence shows
    // that the output file was tried first.
    EXPECT_EQ(r.err.find("pre-load"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliTest, ClosedStandardOutputDoesNotKillTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ::close(fds[0]);  // every write to the pipe now raises SIGPIPE unless ignored
  // --debug gives the child several lines to write, each into a pipe nobody reads. The write end
  // stays open in this process until the child has ended.
  const RunResult r = run(base({"--debug"}), {}, fds[1]);
  ::close(fds[1]);
  // Zero means that no signal ended the child. The status check that follows also requires the
  // failed writes not to count as an error of the run.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
}

// ---------------------------------------------------------------- plug-in bridge check

TEST_F(CliTest, BridgeTable) {
  // Taken from the Python headers this test is compiled with, so the expected texts hold only if
  // the binary was built against the same Python version.
  const unsigned maj = PY_MAJOR_VERSION;
  const unsigned min = PY_MINOR_VERSION;
  const std::string expected_line = fmt::format("  Binary expects: Python {}.{} (GIL_DISABLED=0)\n", maj, min);
  // Builds the whole error text for a given reported version. The expectation line stays the same,
  // so a case differs only in what its bridge claims.
  auto report = [&](unsigned rmaj, unsigned rmin, unsigned gil) {
    return fmt::format(
        "ruvex: Python bridge ABI mismatch!\n{}  Bridge reports: Python {}.{} (GIL_DISABLED={})\n"
        "Rebuild the bridge with the same Python interpreter used to build this binary,\n"
        "or pass python_interpreter= matching the bridge's Python version to app.build().\n",
        expected_line, rmaj, rmin, gil);
  };
  // Exists and can be read but is no shared library, which tells a load failure apart from a
  // missing file.
  const fs::path not_a_library = dir_ / "not-a-library.so";
  write_file(not_a_library, "just text\n");
  const std::string absent = (dir_ / "absent.so").string();
  // With a graph file that does not exist, status 1 also shows the graph was never read.
  const std::string no_graph = (dir_ / "no-graph.json").string();

  struct Case {
    std::string name;
    std::string dylib;
    int status;
    std::string err;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  };
  // The low-bits bridge reports the same version and the same GIL flag as expected and is refused
  // all the same: the check takes in bits that the message doesn't show, so both version lines
  // read alike.
  const std::vector<Case> cases = {
      {"free-threaded", plugin("ruvex_bridge_freethreaded"), 1, report(maj, min, 1)},
      {"other minor", plugin("ruvex_bridge_otherminor"), 1, report(maj, min + 1, 0)},
      {"low bits set", plugin("ruvex_bridge_lowbits"), 1, report(maj, min, 0)},
      {"missing file", absent, 1, "ruvex: failed to pre-load bridge dylib for ABI check: " + absent, true},
      {"not a library", not_a_library.string(), 1,
       "ruvex: failed to pre-load bridge dylib for ABI check: " + not_a_library.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the absent graph would be a fatal stop with status 101, so status 1 places the
    // bridge check before it.
    const RunResult r = run({"--json", no_graph, "--dylib", c.dylib, "--debug"});
    EXPECT_EQ(r.status, c.status);
    // For libraries that cannot be opened only the start is fixed; what follows is the system
    // loader's own wording, which varies between machines. It still has to fit on one line.
    if (c.prefix) {
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.err.back(), '\n');
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(log_messages(r.out).empty()) << r.out;
  }

  // The matching word passes and says so at DEBUG; a library without the symbol passes silently.
  const RunResult match = run({"--json", graph_, "--dylib", kMatch, "--debug", "--output", (dir_ / "m.log").string()});
  EXPECT_EQ(match.status, 0) << match.err;
  EXPECT_EQ(match.err, "");
  const auto match_log = log_messages(read_file(dir_ / "m.log"));
  // Needed before front(), which must not be called on an empty vector.
  ASSERT_FALSE(match_log.empty());
  // The first two bytes of the word are the major and minor version in hexadecimal: Python 3.12
  // shows as 0x030C0000. This has to be the very first line in the redirected log.
  EXPECT_EQ(match_log.front(), fmt::format("DEBUG main: Python bridge ABI verified abi=\"0x{:02X}{:02X}0000\"", maj, min));

  const RunResult plain = run(base({"--debug", "--output", (dir_ / "p.log").string()}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  const std::string plain_log = read_file(dir_ / "p.log");
  EXPECT_EQ(plain_log.find("ABI"), std::string::npos);
  // Shows that debug lines did reach this file, so the missing "ABI" text means the check stayed
  // silent and was not merely filtered out.
  EXPECT_NE(plain_log.find("starting graph initialization"), std::string::npos);
}

// ---------------------------------------------------------------- strategy, calibration

TEST_F(CliTest, UnknownStrategyIsStatusOne) {
  // Names are compared with their case.
  const RunResult r = run(base({"--resolution-strategy", "Multi-Slot-Batch"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unknown resolution strategy 'Multi-Slot-Batch'. Available: multi-slot-batch\n");
  EXPECT_EQ(r.out.find("Strategy:"), std::string::npos);

  // The trailing blank belongs to the value: it is not trimmed, and the message repeats it inside
  // the quotes.
  const RunResult padded = run(base({"--resolution-strategy=multi-slot-batch "}));
  EXPECT_EQ(padded.status, 1);
  EXPECT_EQ(padded.err, "Unknown resolution strategy 'multi-slot-batch '. Available: multi-slot-batch\n");

  const RunResult given = run(base({"--resolution-strategy", "multi-slot-batch"}));
  EXPECT_EQ(given.status, 0);
  // The log line says "(default)" even when the strategy was named on the command line.
  EXPECT_NE(given.out.find("Strategy: multi-slot-batch (default)"), std::string::npos);
}

// Start-up measures the counter; on a machine whose counter runs outside the
// accepted band that is the fatal stop with its exact message.
TEST_F(CliTest, RdtscCalibrationRunsAtStartUp) {
  const RunResult r = run(base({"--use-rdtsc"}));
  // Either outcome is valid, depending on the machine. A successful start must look like one
  // without the option; anything else must be the exact fatal stop checked below.
  if (r.status == 0) {
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Strategy: multi-slot-batch (default)"), std::string::npos);
    return;
  }
  EXPECT_EQ(r.status, 101);
  std::smatch m;
  // Matched against the whole of standard error, so extra text fails. The number has two decimals
  // and may be negative, and a division gone wrong may show as inf or nan.
  const std::regex stop(R"(thread 'main' stopped: Invalid RDTSC frequency (-?\d+\.\d\d|-?inf|nan)\n)");
  ASSERT_TRUE(std::regex_match(r.err, m, stop)) << r.err;
  const double shown = std::strtod(m[1].str().c_str(), nullptr);  // "inf" and "nan" too
  // The rejected value must lie outside the open range from 1.0 to 4.0. Written as a negated range
  // test so that nan passes, since comparisons with nan are false.
  EXPECT_FALSE(shown > 1.0 && shown < 4.0) << r.err;  // 4.004 shows as 4.00
  EXPECT_EQ(r.out.find("Strategy:"), std::string::npos);
}

}  // namespace

namespace {

// ---------------------------------------------------------------- graph reading and the listing

TEST_F(CliTest, ReaderErrorsAreFatal) {
  // One path serves all cases; each case decides whether it is absent, a file or a directory.
  const fs::path missing = dir_ / "missing.json";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: the file does not exist
    std::string err;                  // the whole standard error after the fatal prefix
    bool directory = false;           // the path names a directory
  };
  // Positions count from 1. In {"nodes": [,]} the bracket is column 11 and the comma, where a
  // value should stand, column 12; in {} the closing brace is column 2.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt,
       fmt::format("\"Cannot open graph file '{}': No such file or directory (os error 2)\"", missing.string())},
      {"directory", std::nullopt,
       fmt::format("\"Cannot open graph file '{}': Is a directory (os error 21)\"", missing.string()), true},
      {"no nodes", "{}", "Error(\"missing field `nodes`\", line: 1, column: 2)"},
      {"syntax", "{\"nodes\": [,]}", "Error(\"expected value\", line: 1, column: 12)"},
      {"unknown predecessor",
       R"({"nodes": [{"name": "b", "function": "noop",
                     "args": [{"type": "$res", "predecessor": {"name": "zz", "indexes": "0"}}]}]})",
       "\"Unknown predecessor node 'zz'\""},
      {"value parser error",
       R"({"nodes": [{"name": "a", "function": "noop", "args": [{"type": "i32", "value": "x"}]}]})",
       "CustomError { details: \"invalid i32: 'x'\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case put there, be it a file or a directory, so the absent-file
    // case doesn't depend on its place in the table.
    fs::remove_all(missing);
    if (c.text) write_file(missing, *c.text);
    if (c.directory) fs::create_directory(missing);
    // A wrong strategy is noticed only after the graph was read.
    const RunResult r = run({"--json", missing.string(), "--dylib", kPlain, "--resolution-strategy", "x"});
    EXPECT_EQ(r.status, 101);
    const std::string prefix = "Failed to parse graph from JSON file: ";
    // Searched for rather than expected at the start, because the fatal stop puts its own text in
    // front. From here on the message has to match to the last character.
    const auto at = r.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at + prefix.size()), c.err + "\n");
    EXPECT_EQ(r.err.find("Unknown resolution strategy"), std::string::npos);
    EXPECT_TRUE(main_messages(r.out).empty()) << r.out;
  }
}

// Small, but it touches each part of the listing: an explicit factor beside a node without one, a
// dependency, a post node, and a string whose quote must be escaped again when printed.
const char* const kListingGraph = R"({
  "initializations": [{"name": "n", "args": [{"type": "i32", "value": "7"}]},
                      {"name": "s", "args": [{"type": "String", "value": "a\"b"}]}],
  "nodes": [{"name": "a", "factor": 2, "function": "noop", "args": []},
            {"name": "b", "function": "noop",
             "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}],
  "post_nodes": [{"name": "p", "function": "noop", "args": []}]})";

// Objects 0 and 1 are the Usize values 0 and 1, placed before the graph's own initializations, so
// the 7 becomes object 2 and the string object 3. Node b waits for a, so only 0 is initial, and
// 0's successors are [1]. A node without a factor shows (1). The blank entries at both ends are
// part of the block.
const std::vector<std::string> kListing = {
    "",
    "Graph:",
    "  0: \"a\" (2)",
    "  1: \"b\" (1)",
    "Post Nodes:",
    "  0: \"p\" (1)",
    "Initial Nodes: [0]",
    "Successors: [[1]]",
    "",
    "Initialized Objects:",
    "  0: [Usize(0)]",
    "  1: [Usize(1)]",
    "  2: [I32(7)]",
    "  3: [String(\"a\\\"b\")]",
    "",
};

// The lines that are not log lines, in order.
std::vector<std::string> listing_part(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Colour is removed only for the test; the line is kept as printed. Any other text that isn't
    // a log line is kept as well and would make the comparison with kListing fail.
    if (!parse_log_line(strip_colour(l))) out.push_back(l);
  }
  return out;
}

TEST_F(CliTest, ListingLandsInOrderWithTheLogLinesInTheOutputFile) {
  // Replaces the graph that SetUp wrote; base() passes the same path, so the next run reads this
  // one.
  write_file(graph_, kListingGraph);
  const fs::path file = dir_ / "listing.txt";
  const RunResult r = run(base({"--inits", "--debug", "--output", file.string()}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(main_messages(r.out), (std::vector<std::string>{"DEBUG main: output file opened"}));
  // At debug level the counter's text is in the file too, and listing_part would take its lines
  // for part of the listing.
  const std::vector<std::string> lines = lines_of(without_counter_text(read_file(file)));
  EXPECT_EQ(listing_part(lines), kListing);
  // The listing sits between "graph initialized" and "objects initialized", as one block.
  std::size_t graph_done = lines.size();
  // If the line is missing, graph_done keeps the value lines.size() and the bound check below
  // stops the test before anything is indexed.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("DEBUG main: graph initialized") != std::string::npos) graph_done = i;
  }
  // The same as graph_done + 1 + kListing.size() < lines.size(): the whole block and the "objects
  // initialized" line after it must exist before they are indexed. With 15 listing lines, index
  // graph_done + 16 has to be valid.
  ASSERT_LT(graph_done + kListing.size() + 2, lines.size() + 1);
  for (std::size_t k = 0; k < kListing.size(); ++k) EXPECT_EQ(lines[graph_done + 1 + k], kListing[k]) << k;
  EXPECT_NE(lines[graph_done + 1 + kListing.size()].find("DEBUG main: objects initialized"), std::string::npos);
  // Start-up goes on after the strategy line (scheduler, compilation).
  EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(graph_done), lines.end(), [](const auto& l) {
    return l.find("INFO main: Strategy: multi-slot-batch (default)") != std::string::npos;
  }));
}

TEST_F(CliTest, ListingOnTheConsoleAndBeforeTheStrategyTest) {
  write_file(graph_, kListingGraph);
  // Without --debug the counter's text is not printed, so the console output can be compared
  // without cutting it out.
  const RunResult plain = run(base({"--inits"}));
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(listing_part(lines_of(plain.out)), kListing);

  // The listing is complete although the run then fails, so it is printed before the strategy name
  // is looked at.
  const RunResult wrong = run(base({"--inits", "--resolution-strategy", "Multi-Slot-Batch"}));
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "Unknown resolution strategy 'Multi-Slot-Batch'. Available: multi-slot-batch\n");
  EXPECT_EQ(listing_part(lines_of(wrong.out)), kListing);

  // Without --inits there is no listing.
  const RunResult none = run(base());
  EXPECT_TRUE(listing_part(lines_of(none.out)).empty()) << none.out;
}

}  // namespace
