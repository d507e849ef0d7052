// Whole runs, end to end: the real binary streams frames of real graph files
// through its slots on both schedulers and ends.

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace fs = std::filesystem;
using namespace ruvex_test;

namespace {

const std::string kBin = RUVEX_CORE_BIN;
// Run::run hands this plugin to the binary as --dylib on each start, so the tests here share one
// set of plugin functions.
const std::string kPlain = std::string(RUVEX_PLUGIN_DIR) + "/libruvex_plugin_plain.so";

// A completed slot logs one of two messages, depending on whether it takes another frame, so the
// sum counts completed frames. With 10 frames on 4 slots that is 6 restarts plus 4 final
// completions.
std::size_t completion_lines(const std::string& out) {
  return count_of(out, "slot completed frame, starting new") + count_of(out, "slot completed, max frames reached");
}

// 1 -> 64 -> 1.
std::string fan_out_graph() {
  // The range 0-63 is inclusive and has to cover the whole factor of mid: if the factor changes,
  // the range and the 65 expected by the dump test change with it.
  return R"({"nodes": [
      {"name": "src", "function": "noop", "args": []},
      {"name": "mid", "factor": 64, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]},
      {"name": "sink", "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "mid", "indexes": "0-63"}}]}]})";
}

// Each node waits for the one before it, so a frame has no parallel work and every step depends on
// a completion being passed on. A length of 3 gives n0, n1 and n2; a length below 1 still gives
// n0.
std::string chain_graph(int length) {
  std::string nodes = R"({"name": "n0", "function": "noop", "args": []})";
  for (int i = 1; i < length; ++i) {
    // Doubled braces are literal braces to fmt. The leading comma keeps the JSON valid because n0
    // is already in the string; i = 1 appends n1 with predecessor n0.
    nodes += fmt::format(
        R"(, {{"name": "n{}", "function": "noop", "args": [{{"type": "$res", "predecessor": {{"name": "n{}", "indexes": "0"}}}}]}})",
        i, i - 1);
  }
  return R"({"nodes": [)" + nodes + "]}";
}

class Run : public ::testing::Test {
 protected:
  // The directory is emptied before a test, not after it, so a state.json from an earlier run
  // can't pass for a new one and the files of a failed test stay for a look.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    // Parameterised test names hold a slash, which would otherwise split the name into two path
    // levels. The suite name keeps its own, as in Schedulers/RunStress, and create_directories
    // makes that extra level.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::path(RUVEX_BINARY_DIR) / "test_run_tmp" / (std::string(info->test_suite_name()) + "." + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Writes the graph, runs the binary to its end or the deadline and returns status and output.
  // Calls within one test share the same graph.json path, so they must follow one another.
  RunResult run(const std::string& graph, std::vector<std::string> extra, EnvChanges env = {},
                std::chrono::seconds deadline = std::chrono::seconds(60)) {
    const std::string graph_path = (dir_ / "graph.json").string();
    write_file(graph_path, graph);
    std::vector<std::string> args{"--json", graph_path, "--dylib", kPlain};
    args.insert(args.end(), extra.begin(), extra.end());
    // emplace leaves a key that is already there alone: the RUVEX_LOG=warn of the stress test
    // survives, and a variable the caller didn't name gets nullopt.
    env.emplace("RUVEX_LOG", std::nullopt);
    env.emplace("RUVEX_DISABLE_ARG_TEMPLATES", std::nullopt);
    RunResult r = run_process(kBin, args, dir_, env, std::nullopt, deadline);
    // Colour codes inside a line would break the plain substring searches, such as the one for
    // active=0. The error text is left as it came, and ConfigErrors compares it whole.
    r.out = strip_colour(r.out);
    return r;
  }

  fs::path dir_;
};

TEST_F(Run, EveryFrameCompletesOnce) {
  // The pairs cover a single frame, a remainder after the first round of slots, several restarts
  // per slot, and one frame per slot with no restart at all.
  for (const auto& [frames, slots] : std::vector<std::pair<int, int>>{{1, 1}, {3, 2}, {10, 4}, {64, 64}}) {
    SCOPED_TRACE(fmt::format("{} frames, {} slots", frames, slots));
    const RunResult r = run(fan_out_graph(), {"--max-frames", std::to_string(frames), "--slots", std::to_string(slots),
                                              "--workers", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(completion_lines(r.out), static_cast<std::size_t>(frames)) << r.out;
    // Each slot that ran stops once, when no frame is left for it. With 10 frames on 4 slots, 4 of
    // the 10 completions carry this message; with 64 on 64, all of them do.
    EXPECT_EQ(count_of(r.out, "slot completed, max frames reached"), static_cast<std::size_t>(std::min(frames, slots)))
        << r.out;
    // Nothing watches a run without a maximum run time.
    EXPECT_EQ(r.out.find("exiting"), std::string::npos) << r.out;
  }
  // With --slot-priority and no network source the frames run one by one,
  // each released slot restarting with the next.
  const RunResult r = run(fan_out_graph(), {"--max-frames", "10", "--slots", "4", "--slot-priority"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(completion_lines(r.out), 10u) << r.out;
  // One completion line per frame must report no other active slot. Frames overlapping in the 4
  // slots would leave some lines with a higher count.
  EXPECT_EQ(count_of(r.out, "active=0"), 10u) << r.out;
}

TEST_F(Run, ConfigErrors) {
  // err is compared with the whole error output, so an empty string demands that the run prints
  // nothing there.
  struct Case {
    std::vector<std::string> args;
    std::string graph;
    int status;
    std::string err;
  };
  const std::string slots0 = "Config error: invalid config: slots must be >= 1 (got 0)\n";
  // The slot rows show that the limit applies to the smaller of slots and max-frames: 4 and 0
  // fails as 0, 65 and 100 fails as 65, while 65 and 64 passes. The row with two bad values pins
  // the order of the checks, since only the slots error may appear.
  const std::vector<Case> cases = {
      {{"--slots", "0"}, fan_out_graph(), 1, slots0},
      {{"--slots", "4", "--max-frames", "0"}, fan_out_graph(), 1, slots0},
      {{"--slots", "65", "--max-frames", "100"},
       fan_out_graph(),
       1,
       "Config error: invalid config: Ruvex supports at most 64 concurrent slots (got 65); this limit is enforced by "
       "the u64 completion bitmaps\n"},
      {{"--slots", "0", "--batch-queue-capacity", "0"}, fan_out_graph(), 1, slots0},
      {{"--batch-queue-capacity", "0"},
       fan_out_graph(),
       1,
       "Config error: invalid config: batch_queue_capacity must be > 0 (got 0)\n"},
      {{},
       R"({"nodes": []})",
       1,
       "Config error: invalid config: the graph has nothing to run: it has no initial nodes and no network source\n"},
      {{"--slots", "4", "--max-frames", "2"}, fan_out_graph(), 0, ""},
      {{"--slots", "65", "--max-frames", "64"}, fan_out_graph(), 0, ""},
      {{"--slots", "64", "--max-frames", "100"}, fan_out_graph(), 0, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    const RunResult r = run(c.graph, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Run, MaxRuntimeEndsAtTheFirstCheckAfterIt) {
  // The clock starts before the process does, so its start-up is part of the measured time and
  // can't make the lower bound fail.
  const auto start = std::chrono::steady_clock::now();
  // The 90 s deadline lies above the 60 s bound checked below, so a late end shows up as a failed
  // time check before the process is given up.
  const RunResult r = run(fan_out_graph(), {"--max-runtime", "5", "--workers", "2"}, {}, std::chrono::seconds(90));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Max runtime reached, exiting"), std::string::npos) << r.out;
  // The frames are long done at the first look, yet the elapsed runtime must be the reason given.
  EXPECT_EQ(r.out.find("All frames completed, exiting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Shutdown flag set - signaling resolution threads to exit"), std::string::npos) << r.out;
  // The watch looks once every 10 s; the frame itself took a moment.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(Run, DumpStateAfterThreeFrames) {
  const fs::path dump = dir_ / "state.json";
  const RunResult r = run(fan_out_graph(), {"--max-frames", "3", "--slots", "2", "--dump-state", dump.string()});
  // Without a clean end there may be no dump to read, so the test stops here.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("runtime state dumped path=\"" + dump.string() + "\""), std::string::npos) << r.out;
  const std::string text = read_file(dump);
  // Sorted keys, two spaces per level, no line break at the end.
  EXPECT_EQ(text.rfind("{\n  \"config\": {\n    \"max_frames\": 3,\n    \"slots\": 2,\n", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  const nlohmann::json doc = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so this list proves which keys exist, not their order
  // in the file. The text prefix above covers the order.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "graph", "network", "progress", "scheduler", "slot_data"}));
  // The 65 is one less than the 1 + 64 + 1 tasks of the graph, and a slot's pending_tasks below
  // shows the same number.
  EXPECT_EQ(doc["graph"], nlohmann::json::parse(R"({"nodes": 3, "total_cond_tasks_per_frame": 0,
      "total_tasks_per_frame": 65})"));
  EXPECT_EQ(doc["network"], nlohmann::json::parse(R"({"dropped_frames": 0, "frames_received": 0,
      "parked_frames": [], "parked_packets": 0, "receive_finished": false})"));
  EXPECT_EQ(doc["progress"]["frames_completed"], 3);
  EXPECT_EQ(doc["progress"]["shutdown"], false);
  // The command line doesn't set this value, so the check pins the default.
  EXPECT_EQ(doc["config"]["system_threads"], 1);
  EXPECT_EQ(doc["slot_data"]["active_bitmap"], "0x0");
  EXPECT_EQ(doc["slot_data"]["running_frames"], nlohmann::json::array());
  EXPECT_EQ(doc["scheduler"]["batch_queue_len"], 0);
  const auto& slots = doc["slot_data"]["slots"];
  ASSERT_EQ(slots.size(), 2u);
  // Which slot takes the third frame depends on timing, so only the sum over both slots is fixed:
  // 2 first starts plus 3 completions.
  std::uint64_t generations = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    std::vector<std::string> slot_keys;
    for (const auto& [k, v] : slots[s].items()) slot_keys.push_back(k);
    EXPECT_EQ(slot_keys, (std::vector<std::string>{"frame_id", "generation", "needs_check", "packet_complete",
                                                   "packet_count", "pending_cond_tasks", "pending_tasks",
                                                   "processing_count", "slot", "state"}));
    EXPECT_EQ(slots[s]["slot"], s);
    EXPECT_EQ(slots[s]["state"], "inactive");
    EXPECT_TRUE(slots[s]["frame_id"].is_null());
    // An inactive slot holds the full count again, not 0: its counters are already set for a next
    // frame.
    EXPECT_EQ(slots[s]["pending_tasks"], 65);
    EXPECT_EQ(slots[s]["processing_count"], 0);
    generations += slots[s]["generation"].get<std::uint64_t>();
  }
  // Each frame: a new generation when its slot becomes Active (the restart
  // shares the completion's), one when it completes.
  EXPECT_EQ(generations, 5u);
}

// Many frames on every scheduler and resolution-thread count, again and
// again: a lost completion or a frame started twice hangs or miscounts.
using StressParam = std::tuple<std::string, std::string, int>;  // graph, scheduler, resolution threads

// Run is a testing::Test already, so the parameter comes from WithParamInterface; TestWithParam
// would bring in a second Test base.
class RunStress : public Run, public ::testing::WithParamInterface<StressParam> {};

// GoogleTest wants unique names of letters, digits and underscores. substr(2) drops the dashes, so
// "--fifo" with 2 threads on the fan-out graph becomes fanout_fifo_2, and the empty flag becomes
// pool.
std::string stress_name(const ::testing::TestParamInfo<StressParam>& info) {
  const auto& [graph, scheduler, threads] = info.param;
  return fmt::format("{}_{}_{}", graph, scheduler.empty() ? "pool" : scheduler.substr(2), threads);
}

TEST_P(RunStress, TenThousandFramesTwentyTimes) {
  const auto& [graph_name, scheduler, threads] = GetParam();
  const std::string graph = graph_name == "fanout" ? fan_out_graph() : chain_graph(16);
  const fs::path dump = dir_ / "state.json";
  std::vector<std::string> args{"--max-frames", "10000", "--slots", "8", "--workers", "4", "--system-threads",
                                std::to_string(threads), "--dump-state", dump.string()};
  // The empty string stands for the default scheduler and must not reach the binary as an empty
  // argument.
  if (!scheduler.empty()) args.push_back(scheduler);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // With the log level at warn the frames are counted from the dump, not from completion lines.
    // Each round writes the same dump path.
    const RunResult r = run(graph, args, {{"RUVEX_LOG", "warn"}});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    const nlohmann::json doc = nlohmann::json::parse(read_file(dump));
    ASSERT_EQ(doc["progress"]["frames_completed"], 10000);
  }
}

// 2 graphs, 3 schedulers and 2 thread counts give 12 tests, each starting the binary 20 times.
INSTANTIATE_TEST_SUITE_P(Schedulers, RunStress,
                         ::testing::Combine(::testing::Values("fanout", "chain"),
                                            ::testing::Values("", "--fifo", "--custom"), ::testing::Values(2, 4)),
                         stress_name);

}  // namespace
