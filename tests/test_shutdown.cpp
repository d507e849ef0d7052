// ctest-labels: concurrency
// The end of a run and the state-dump watcher: output names and the
// watcher's step in process, then the real binary end to end (the outputs in
// their order, the fatal text report, signals during a run, UDP receivers
// under a signal storm).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shutdown.hpp"
#include "state_dump_watcher.hpp"
#include "support/process.hpp"
#include "support/sync.hpp"

namespace fs = std::filesystem;
using namespace ruvex_test;
using ruvex_driver::record_file_name;
using ruvex_driver::StateDumpWatcher;
using ruvex_driver::timing_title;

namespace {

const std::string kBin = RUVEX_CORE_BIN;
const std::string kPlain = std::string(RUVEX_PLUGIN_DIR) + "/libruvex_plugin_plain.so";

// Deletes what an earlier run left before creating the directory, so a check for a file's presence
// or absence speaks about this run. Two tests using one name would delete each other's files.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::path(RUVEX_BINARY_DIR) / "test_shutdown" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// getline drops the line ends, and a final newline adds no empty entry: "a\nb\n" gives two lines.
// The counts and positions taken from the result rely on that.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Position of the first line holding `what`, or -1.
long line_index(const std::vector<std::string>& lines, const std::string& what) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(what) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

// Seconds of the day of a log line's time stamp ("2026-01-02T03:04:05.123456Z ...").
double stamp_seconds(const std::string& line) {
  // Works by fixed columns: hours at 11, minutes at 14, seconds with their fraction at 17. The
  // example above gives 3 * 3600 + 4 * 60 + 5.123456 = 11045.123456. Colour codes must be stripped
  // first, because they would shift the columns. The date is ignored, so a caller has to handle
  // midnight.
  return std::stoi(line.substr(11, 2)) * 3600.0 + std::stoi(line.substr(14, 2)) * 60.0 + std::stod(line.substr(17, 9));
}

// accept reports malformed text as false, where parse would throw.
bool valid_json(const std::string& text) { return nlohmann::json::accept(text); }

// A fan-out of noop nodes: one source, four workers, one sink.
constexpr const char* kFanOut = R"({
  "initializations": [{"name": "lanes", "args": [{"type": "usize", "value": "4"}]}],
  "nodes": [
    {"name": "src", "factor": 1, "function": "noop", "args": []},
    {"name": "work", "factor": "lanes", "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]},
    {"name": "sink", "factor": 1, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "work", "indexes": "0-3"}}]}
  ]
})";

// Info lines, plus the watch's lines and the runtime's record line.
const EnvChanges kLog{{"RUVEX_LOG", "info,ruvex_core::runtime=debug"}};

// Gives each test its own directory, which is also the working directory of the processes it
// starts. Relative output paths on the command line therefore land in dir_, where the test looks
// for them. Tests use run for a process that ends by itself, or Child with args when they must act
// while it runs.
class ShutdownRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The directory is named after the test, which keeps the tests of this fixture apart.
    dir_ = fresh_dir(std::string(info->name()));
    graph_ = (dir_ / "graph.json").string();
    write_file(graph_, kFanOut);
  }

  // Common options come first and the test's own follow. The graph is passed by path, so a test
  // may overwrite the file before it starts the process.
  std::vector<std::string> args(std::vector<std::string> extra) const {
    std::vector<std::string> a{"--json", graph_, "--dylib", kPlain, "--workers", "2", "--slots", "4"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Standard output without colour codes.
  RunResult run(std::vector<std::string> extra, std::optional<int> stdout_fd = std::nullopt) const {
    RunResult r = run_process(kBin, args(std::move(extra)), dir_, kLog, stdout_fd);
    // Colour codes would split the text that tests search for. Standard error is left as it came,
    // since several tests compare it whole.
    r.out = strip_colour(r.out);
    return r;
  }

  fs::path dir_;
  std::string graph_;
};

}  // namespace

// ---------------------------------------------------------------- in process

TEST(OutputNames, RecordFileComesFromTheTimingText) {
  // Each case holds the --timing text, the title of the text report and the name of the record
  // file.
  struct Case {
    std::optional<std::string> timing;
    std::string title;
    std::string records;
  };
  // The record name keeps the directory and cuts the file name at its first dot, then adds
  // _sched.csv: out/run.final.txt becomes out/run and then out/run_sched.csv. A name that starts
  // with a dot leaves an empty stem. The title is the whole file name, without the directory.
  const std::vector<Case> cases{
      {"out/run.final.txt", "run.final.txt", "out/run_sched.csv"},
      {"timing.txt", "timing.txt", "timing_sched.csv"},
      {".hidden", ".hidden", "_sched.csv"},
      {"out/.hidden.txt", ".hidden.txt", "out/_sched.csv"},
      {"report", "report", "report_sched.csv"},
      {"/abs/dir.d/t.txt", "t.txt", "/abs/dir.d/t_sched.csv"},  // a dot in a directory is not the stem's
      {"/t.txt", "t.txt", "/t_sched.csv"},
      {"./a.b.c", "a.b.c", "./a_sched.csv"},
      {std::nullopt, "", "scheduler_record.csv"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_file_name(c.timing), c.records) << c.timing.value_or("(none)");
    // A title exists just for a given --timing; the last case has none and checks the default
    // record name alone.
    if (c.timing) {
      EXPECT_EQ(timing_title(*c.timing), c.title) << *c.timing;
    }
  }
}

// Drives poll by hand, without the watcher's thread or real signals, so that each look happens at
// a known point.
TEST(StateDumpWatcherStep, NumbersSnapshotsAndReportsEachOnce) {
  const fs::path dir = fresh_dir("watcher_step");
  const std::string path = (dir / "state.json").string();
  int renders = 0;
  // The render counts its own calls and writes the count into the text, so a file's content tells
  // which render made it.
  StateDumpWatcher watcher(path, [&] { return fmt::format("{{\"n\": {}}}", ++renders); });
  // At 4096 bytes the old file is far longer than the new text, so a write that did not truncate
  // would leave a tail of x behind.
  write_file(path + ".1", std::string(4096, 'x'));  // left over from an earlier run

  // The request flag is shared by the whole process, and a request left by another test would
  // trigger a snapshot here.
  ruvex_driver::DUMP_REQUESTED.store(false);
  // Without a request, poll returns nothing and does not render, so an idle look costs no
  // snapshot.
  EXPECT_EQ(watcher.poll(), std::nullopt);
  EXPECT_EQ(renders, 0);

  // Two requests before one look: one snapshot, replacing the old file whole.
  ruvex_driver::on_sigusr1(SIGUSR1);
  ruvex_driver::on_sigusr1(SIGUSR1);
  EXPECT_EQ(watcher.poll(), "[ruvex] state snapshot written to " + path + ".1\n");
  // The first poll consumed both requests, so nothing is left for this one.
  EXPECT_EQ(watcher.poll(), std::nullopt);
  EXPECT_EQ(read_file(path + ".1"), "{\"n\": 1}");

  ruvex_driver::on_sigusr1(SIGUSR1);
  EXPECT_EQ(watcher.poll(), "[ruvex] state snapshot written to " + path + ".2\n");
  EXPECT_EQ(read_file(path + ".2"), "{\"n\": 2}");
}

// The failed attempt uses up number 1, and the next success is written as 2. A number in the
// messages thus stands for one attempt.
TEST(StateDumpWatcherStep, AFailedSnapshotKeepsItsNumber) {
  // fresh_dir creates the parent, and "missing" is left out on purpose so that opening the file
  // fails.
  const fs::path dir = fresh_dir("watcher_fail") / "missing";
  const std::string path = (dir / "state.json").string();
  StateDumpWatcher watcher(path, [] { return std::string("{}"); });

  ruvex_driver::on_sigusr1(SIGUSR1);
  EXPECT_EQ(watcher.poll(), "[ruvex] state snapshot failed: No such file or directory (os error 2)\n");
  // With the directory in place the same watcher succeeds, which shows that a failure does not
  // disable it.
  fs::create_directories(dir);
  ruvex_driver::on_sigusr1(SIGUSR1);
  EXPECT_EQ(watcher.poll(), "[ruvex] state snapshot written to " + path + ".2\n");
  EXPECT_FALSE(fs::exists(path + ".1"));
  EXPECT_EQ(read_file(path + ".2"), "{}");
}

// ---------------------------------------------------------------- end to end: outputs

TEST_F(ShutdownRun, AllOutputsInOrderWithTheirNames) {
  // Both schedulers must produce the same files and the same order of log lines.
  for (const std::string scheduler : {"--fifo", "--custom"}) {
    SCOPED_TRACE(scheduler);
    // Clears the outputs of the previous pass, which could otherwise satisfy the checks of this
    // one.
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "out");
    // --record takes no name of its own; the file is named after --timing, giving
    // out/run_sched.csv.
    const RunResult r = run({scheduler, "--max-frames", "20", "--timing", "out/run.final.txt", "--record", "--report",
                             "out/report.json", "--dump-state", "out/state.json", "--output", "out/log.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");  // the log went to the output file, the text report to its own

    const nlohmann::json state = nlohmann::json::parse(read_file(dir_ / "out/state.json"));
    EXPECT_EQ(state["progress"]["frames_completed"], 20u);
    EXPECT_EQ(state["config"]["max_frames"], 20u);

    const std::string report = read_file(dir_ / "out/run.final.txt");
    // rfind with position 0 can match at the very start and nowhere else, so this is a test for a
    // prefix.
    EXPECT_EQ(report.rfind("Time Statistics for run.final.txt\n", 0), 0u) << report.substr(0, 200);
    EXPECT_NE(report.find("  Total Frames Processed: 20\n"), std::string::npos);

    const std::string csv = read_file(dir_ / "out/run_sched.csv");
    EXPECT_EQ(csv.rfind("slot,job_id,start_ns,end_ns,worker,task_id,index\n", 0), 0u) << csv.substr(0, 200);
    // More than 20 lines means the header and at least 20 records, one for each frame on average.
    EXPECT_GT(lines_of(csv).size(), 20u);

    const nlohmann::json json_report = nlohmann::json::parse(read_file(dir_ / "out/report.json"));
    EXPECT_TRUE(json_report.contains("summary"));
    // Neither of the other possible names may appear: one cut at the last dot, or the default used
    // without --timing.
    EXPECT_FALSE(fs::exists(dir_ / "out/run.final_sched.csv"));
    EXPECT_FALSE(fs::exists(dir_ / "scheduler_record.csv"));

    // Snapshot, (text report,) records, the runtime's record line, JSON report.
    const auto log = lines_of(read_file(dir_ / "out/log.txt"));
    const long dumped = line_index(log, "main: runtime state dumped path=\"out/state.json\"");
    const long records = line_index(log, "records written total_written=");
    const long runtime_records =
        line_index(log, "ruvex_core::runtime::reporting: async_recorder records already written via scheduler");
    const long json = line_index(log, "report written path=\"out/report.json\"");
    // Checking the first position is enough. A line that is missing gives -1, and the chain of
    // strict comparisons below then fails.
    ASSERT_GE(dumped, 0) << read_file(dir_ / "out/log.txt");
    EXPECT_LT(dumped, records);
    EXPECT_LT(records, runtime_records);
    EXPECT_LT(runtime_records, json);
    EXPECT_NE(log[static_cast<std::size_t>(records)].find("path=\"out/run_sched.csv\""), std::string::npos);
  }
}

// Three runs share one directory, so each later check has to account for the files that the
// earlier runs left.
TEST_F(ShutdownRun, RecordNamesWithAndWithoutTiming) {
  fs::create_directories(dir_ / "out");
  // The name .hidden has an empty stem before its first dot, which leaves _sched.csv for the
  // records.
  const RunResult hidden = run({"--max-frames", "3", "--timing", ".hidden", "--record"});
  ASSERT_EQ(hidden.status, 0) << hidden.err;
  EXPECT_TRUE(fs::exists(dir_ / ".hidden"));
  EXPECT_TRUE(fs::exists(dir_ / "_sched.csv"));

  // Without --timing: the working directory's scheduler_record.csv, and a
  // --report that writes nothing and says nothing.
  const RunResult plain = run({"--max-frames", "3", "--record", "--report", "out/report.json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(fs::exists(dir_ / "scheduler_record.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "out/report.json"));
  EXPECT_EQ(plain.out.find("ruvex_core::time_buffer"), std::string::npos) << plain.out;

  // Nothing asked for: nothing written besides the captured streams.
  fs::remove_all(dir_ / "out");
  // Removes the second run's output, so it would show up in the listing if the third run wrote it
  // again. The first run's two files stay and are expected there.
  fs::remove(dir_ / "scheduler_record.csv");
  const RunResult none = run({"--max-frames", "3"});
  ASSERT_EQ(none.status, 0) << none.err;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename().string());
  // A directory iterator gives no particular order, so the names are sorted before the comparison.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{".hidden", "_sched.csv", "captured.stderr", "captured.stdout",
                                              "graph.json"}));
}

// The text report comes after the snapshot and before the records and the JSON report. When it
// cannot be written the process stops there, so the snapshot exists and the later files do not.
TEST_F(ShutdownRun, UnwritableTextReportStopsBeforeTheRecordsAndTheJsonReport) {
  fs::create_directories(dir_ / "out" / "t.txt");  // a directory where the report should go
  const RunResult r = run({"--max-frames", "5", "--timing", "out/t.txt", "--record", "--report", "out/report.json",
                           "--dump-state", "out/state.json"});
  // Error 21 is EISDIR, and the failed write ends the process with status 101.
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("Unable to write file: Is a directory (os error 21)"), std::string::npos) << r.err;
  EXPECT_TRUE(valid_json(read_file(dir_ / "out/state.json")));  // written before
  EXPECT_FALSE(fs::exists(dir_ / "out/t_sched.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "scheduler_record.csv"));
  EXPECT_FALSE(fs::exists(dir_ / "out/report.json"));
}

// Unlike the text report, a snapshot that cannot be written is no reason to stop: the status stays
// 0 and the outputs after it are still made.
TEST_F(ShutdownRun, FinalSnapshotToAMissingDirectoryIsReportedAndTheRunGoesOn) {
  const RunResult r = run({"--max-frames", "5", "--dump-state", "missing/state.json", "--timing", "t.txt", "--record"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard error is compared whole, so a second message or a repeat would fail the test too.
  EXPECT_EQ(r.err, "state dump to missing/state.json failed: No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out.find("runtime state dumped"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "t.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "t_sched.csv"));
}

// No --output is given, so the log goes to a pipe whose read end is already closed. Writes to it
// fail with EPIPE or raise SIGPIPE, and neither may change the exit status or cost an output file.
TEST_F(ShutdownRun, ClosedStandardOutputStillEndsWithZero) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  const RunResult r = run({"--max-frames", "10", "--timing", "t.txt", "--record", "--report", "r.json", "--dump-state",
                           "s.json"},
                          fds[1]);
  ::close(fds[1]);
  // A signal here would mean that SIGPIPE had killed the process at its default action.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* f : {"s.json", "t.txt", "t_sched.csv", "r.json"}) EXPECT_TRUE(fs::exists(dir_ / f)) << f;
}

// ---------------------------------------------------------------- end to end: signals

namespace {

// A run kept alive by the maximum run time: its first check comes after 10 s.
constexpr const char* kWatchStarted = "ruvex_core::runtime: Max runtime check started";
// Logged at the check that ends the run. Its absence shows that a process ended earlier, and its
// time stamp shows how long the watch slept.
constexpr const char* kWatchEnded = "ruvex_core::runtime: Max runtime reached, exiting";

}  // namespace

// The five frames are done quickly, and the process then waits for its first run time check. All
// the signals below have to fit into those ten seconds.
TEST_F(ShutdownRun, SignalsGiveNumberedSnapshots) {
  Child child(kBin, args({"--max-frames", "5", "--max-runtime", "1", "--dump-state", "state.json"}), dir_, kLog);
  // No signal is sent before this line appears. Until the handler is installed, SIGUSR1 has its
  // default action and would end the process.
  ASSERT_TRUE(child.wait_for_output(kWatchStarted)) << child.err_so_far();

  child.send(SIGUSR1);
  // The newline in the search text keeps state.json.1 from matching a longer number such as
  // state.json.10.
  ASSERT_TRUE(child.wait_until([&] { return child.err_so_far().find("state.json.1\n") != std::string::npos; }));
  // The pause puts the second signal into a later look of the watcher, so it gets a snapshot of
  // its own.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  child.send(SIGUSR1);
  ASSERT_TRUE(child.wait_until([&] { return child.err_so_far().find("state.json.2\n") != std::string::npos; }));

  // Two signals 5 ms apart fall into one look of the watcher (unless a look
  // falls between them, which a later pair will not repeat): one snapshot.
  bool one_snapshot = false;
  // Numbers 1 and 2 were used above, so the first pair starts at 3.
  std::uint64_t next = 3;
  for (int attempt = 0; attempt < 3 && !one_snapshot; ++attempt) {
    child.send(SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    child.send(SIGUSR1);
    const std::string first = fmt::format("state.json.{}\n", next);
    ASSERT_TRUE(child.wait_until([&] { return child.err_so_far().find(first) != std::string::npos; }))
        << child.err_so_far();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three looks of the watcher
    // A second file means that a look fell between the two signals. The pair then used two numbers
    // and is tried again, up to three times in all.
    const bool second = child.err_so_far().find(fmt::format("state.json.{}\n", next + 1)) != std::string::npos;
    one_snapshot = !second;
    // Keeps next at the first unused number. If the pair gave just state.json.3, next becomes 4;
    // if it also gave state.json.4, next becomes 5.
    next += second ? 2 : 1;
  }
  EXPECT_TRUE(one_snapshot) << child.err_so_far();

  RunResult r = child.wait();
  r.out = strip_colour(r.out);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string state = (dir_ / "state.json").string();
  for (const char* n : {".1", ".2"}) {
    EXPECT_NE(r.err.find(std::string("[ruvex] state snapshot written to state.json") + n + "\n"), std::string::npos)
        << r.err;
    const std::string text = read_file(state + n);
    EXPECT_TRUE(valid_json(text)) << text;
    EXPECT_EQ(nlohmann::json::parse(text)["config"]["max_frames"], 5u);
  }
  // No file may exist past the last number announced, which would be a snapshot nobody asked for.
  EXPECT_FALSE(fs::exists(state + "." + std::to_string(next)));
  EXPECT_TRUE(valid_json(read_file(state)));  // the final snapshot
}

// Both watcher snapshots and the final one fail on the same absent directory, and the run still
// has to end with status 0.
TEST_F(ShutdownRun, SnapshotsToAMissingDirectoryFailAndTheRunGoesOn) {
  Child child(kBin, args({"--max-frames", "5", "--max-runtime", "1", "--dump-state", "missing/state.json"}), dir_, kLog);
  ASSERT_TRUE(child.wait_for_output(kWatchStarted)) << child.err_so_far();
  const std::string failed = "[ruvex] state snapshot failed: No such file or directory (os error 2)\n";
  child.send(SIGUSR1);
  ASSERT_TRUE(child.wait_until([&] { return count_of(child.err_so_far(), failed) == 1; }));
  // Separates the two requests, which would count as one if the watcher saw them in a single look.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.send(SIGUSR1);
  ASSERT_TRUE(child.wait_until([&] { return count_of(child.err_so_far(), failed) == 2; }));
  RunResult r = child.wait();
  r.out = strip_colour(r.out);
  EXPECT_EQ(r.status, 0) << r.err;
  // The exact text shows two watcher failures followed by the final dump's own message, with
  // nothing between or after them.
  EXPECT_EQ(r.err, failed + failed + "state dump to missing/state.json failed: No such file or directory (os error 2)\n");
  // The program reports the absent directory and does not create it.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Without --dump-state the signal keeps its default action, which for SIGUSR1 is to terminate the
// process.
TEST_F(ShutdownRun, SignalWithoutDumpStateEndsTheProcess) {
  Child child(kBin, args({"--max-frames", "5", "--max-runtime", "1"}), dir_, kLog);
  ASSERT_TRUE(child.wait_for_output(kWatchStarted)) << child.err_so_far();
  child.send(SIGUSR1);
  RunResult r = child.wait();
  r.out = strip_colour(r.out);
  // Being ended by a signal differs from exiting with a status, so the signal number itself is
  // checked.
  EXPECT_EQ(r.signal, SIGUSR1) << "status " << r.status << ": " << r.err;
  EXPECT_EQ(r.out.find(kWatchEnded), std::string::npos);
}

namespace {

// Two consecutive UDP ports that were free a moment ago.
std::uint16_t free_port_pair() {
  // Each try takes a port from the kernel and then tests its neighbour. A taken neighbour costs
  // one try, and 50 are allowed.
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, which lets the kernel choose a free one; getsockname then reads
    // back which it was.
    if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(a);
      continue;
    }
    const std::uint16_t port = ntohs(addr.sin_port);
    const int b = ::socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_port = htons(static_cast<std::uint16_t>(port + 1));
    // The test against 65535 comes first because port + 1 would wrap to 0 there, and binding to 0
    // succeeds with some unrelated port.
    const bool pair = port < 65535 && ::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(a);
    ::close(b);
    if (pair) return port;
  }
  ADD_FAILURE() << "no free pair of UDP ports";
  // ADD_FAILURE records the failure but does not stop the test, so the caller has to check for 0.
  return 0;
}

// The names of the process's threads, and a signal sent to each of them.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  // With an error code, opening the directory of a process that has gone gives an empty list
  // instead of an exception.
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::string name = read_file(t.path() / "comm");
    // The kernel ends the comm file with a newline, which would spoil comparison with a plain
    // name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// tgkill addresses one thread, while kill would let the kernel pick a single thread of the
// process. The directory names under task are the thread ids.
void signal_every_thread(pid_t pid, int sig) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    ::syscall(SYS_tgkill, pid, std::stoi(t.path().filename().string()), sig);
  }
}

// Sends from a fresh socket and ignores the result. UDP gives no word of delivery, so the caller
// repeats the call until it sees an effect.
void send_datagram(std::uint16_t port, std::size_t bytes) {
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const std::string payload(bytes, 'p');
  ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(s);
}

}  // namespace

// A signal may land on any thread. Receivers treat an interrupted receive as
// a time-out, and the main thread's 10-second watch sleeps on for the time
// left: ten signals to every thread neither end a receiver nor the run before
// its check.
TEST_F(ShutdownRun, UdpReceiversOutliveASignalStorm) {
  const std::uint16_t port = free_port_pair();
  ASSERT_NE(port, 0);
  // Replaces the fixture's graph before the process starts. The doubled braces are fmt's escape
  // for single ones, and the one plain pair takes the port. Two sockets from that start port use
  // port and port + 1, which is why a consecutive pair was needed.
  write_file(graph_, fmt::format(R"({{
  "initializations": [
    {{"name": "addr", "args": [{{"type": "String", "value": "127.0.0.1"}}]}},
    {{"name": "packets", "args": [{{"type": "u32", "value": "4"}}]}},
    {{"name": "port", "args": [{{"type": "u16", "value": "{}"}}]}}
  ],
  "nodes": [
    {{"name": "decode", "factor": "packets", "function": "noop",
      "args": [{{"type": "$res", "predecessor": {{"name": "$network", "indexes": "0"}}}}]}}
  ],
  "network_config": {{
    "socket_type": "UDP", "num_sockets": 2, "packet_length": 256, "stream_packets": "packets",
    "address": "addr", "start_port": "port", "extract_packet_func": "noop",
    "id_function": "noop", "index_function": {{"function": "noop", "args": []}}
  }}
}})",
                                 port));
  // --dump-state is needed for more than the snapshots: it is what keeps SIGUSR1 from ending the
  // process. Two receiver threads give each socket its own.
  Child child(kBin,
              args({"--max-frames", "5", "--max-runtime", "1", "--receiver-threads", "2", "--socket-recv-buf-bytes",
                    "262144", "--dump-state", "state.json"}),
              dir_, kLog);
  ASSERT_TRUE(child.wait_for_output(kWatchStarted)) << child.err_so_far();
  const auto has = [](const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // The receivers have to exist before the storm, or the signals would miss the threads under
  // test.
  ASSERT_TRUE(child.wait_until([&] {
    const auto names = thread_names(child.pid());
    return has(names, "rx-0") && has(names, "rx-1");
  })) << child.out_so_far();

  // Past the maximum run time: a watch sleep cut short now would end the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  for (int i = 0; i < 10; ++i) {
    signal_every_thread(child.pid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Signals that arrive between two looks merge, so the number of snapshots depends on timing and
  // one is enough.
  ASSERT_TRUE(child.wait_until([&] { return count_of(child.err_so_far(), "[ruvex] state snapshot written to ") >= 1; }))
      << "the run ended early:\n" << strip_colour(child.out_so_far());
  const auto names = thread_names(child.pid());
  EXPECT_TRUE(has(names, "rx-0") && has(names, "rx-1")) << fmt::format("{}", fmt::join(names, ", "));

  // Both receivers still read: a short datagram to each socket is seen and
  // refused by its receiver (a full one would reach the ID function).
  for (std::uint16_t s = 0; s < 2; ++s) {
    // Thread and socket carry the same number because each receiver serves one socket. The 8 bytes
    // sent are well short of the packet length of 256.
    const std::string seen = fmt::format("unexpected packet size thread_id={} socket_id={}", s, s);
    // A datagram can be lost, so another is sent on each round until the receiver's message
    // appears.
    ASSERT_TRUE(child.wait_until([&] {
      send_datagram(static_cast<std::uint16_t>(port + s), 8);
      return child.wait_for_output(seen, std::chrono::seconds(1));
    })) << child.out_so_far();
  }

  RunResult r = child.wait();
  r.out = strip_colour(r.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("recv error, exiting"), std::string::npos) << r.out;
  // Two shutdown lines mean that both receivers lived to the orderly end of the run.
  EXPECT_EQ(count_of(r.out, "multi-socket receiver shutting down"), 2u) << r.out;
  const auto lines = lines_of(r.out);
  const long started = line_index(lines, kWatchStarted);
  const long ended = line_index(lines, kWatchEnded);
  ASSERT_GE(started, 0);
  ASSERT_GE(ended, 0) << r.out;
  // For a run from 23:59:55 to 00:00:05 this gives 5 - 86395 = -86390, and adding a day makes it
  // 10.
  double watched = stamp_seconds(lines[static_cast<std::size_t>(ended)]) -
                   stamp_seconds(lines[static_cast<std::size_t>(started)]);
  if (watched < 0) watched += 86400;  // across midnight
  // The watch sleeps 10 seconds, and a hundredth is allowed for the moments at which the two lines
  // are stamped. A sleep cut short by the storm would give a value close to 3.
  EXPECT_GE(watched, 9.99) << "the watch's first check came early";
}
