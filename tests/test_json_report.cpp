// The JSON performance report: critical path, hints, overhead diagnostic,
// suggestions, the document and its file.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "support/process.hpp"
#include "support/time_buffer.hpp"
#include "time_buffer/analysis.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/json_report.hpp"
#include "time_buffer/suggestions.hpp"

namespace {

namespace tb = ruvex_core::time_buffer;
namespace fs = std::filesystem;
using nlohmann::json;
using ruvex_core::logging::ScopedCapture;
using tb::Duration;
using tb::EdgeList;
using tb::NodeStatsMap;
using tb::ReportCriticalPath;

// Statistics with only the mean set.
NodeStatsMap means(std::initializer_list<std::pair<const char*, double>> m) {
  // Fields other than the mean keep their defaults, so these maps suit the path search, which
  // weighs nodes by mean time.
  NodeStatsMap out;
  for (const auto& [name, mean] : m) out[name].mean_exec_us = mean;
  return out;
}

TEST(CriticalPath, Table) {
  struct Case {
    const char* what;
    // Order matters in this list: ties and duplicate names are settled by position.
    EdgeList edges;
    NodeStatsMap stats;
    std::vector<std::string> path;
    double latency;
  };
  // A path's latency is the sum of its nodes' means: 10 + 20 + 30 = 60 for the chain. Two tie
  // rules run in opposite directions. In the diamond b and c both reach 15 before d, and the first
  // one stays as predecessor, but between equal end nodes the later one wins. A cycle has no order
  // to follow, so the result falls back to one node with the largest mean. The duplicate x takes
  // the edge at its second entry, giving 1 + 3 = 4.
  const std::vector<Case> cases = {
      {"chain", {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}}, means({{"a", 10}, {"b", 20}, {"c", 30}}), {"a", "b", "c"}, 60},
      {"diamond: the first equal candidate keeps the predecessor",
       {{"a", {"b", "c"}}, {"b", {"d"}}, {"c", {"d"}}, {"d", {}}},
       means({{"a", 5}, {"b", 10}, {"c", 10}, {"d", 5}}),
       {"a", "b", "d"},
       20},
      {"two unconnected nodes with equal means: the later", {{"x", {}}, {"y", {}}}, means({{"x", 7}, {"y", 7}}), {"y"}, 7},
      {"cycle: the single node with the larger mean", {{"a", {"b"}}, {"b", {"a"}}}, means({{"a", 9}, {"b", 4}}), {"a"}, 9},
      {"cycle on a tie: the later", {{"a", {"b"}}, {"b", {"a"}}}, means({{"a", 4}, {"b", 4}}), {"b"}, 4},
      {"duplicate name: edges go to the later entry",
       {{"x", {}}, {"s", {"x"}}, {"x", {}}},
       means({{"x", 3}, {"s", 1}}),
       {"s", "x"},
       4},
      {"unknown successor adds no edge; an untimed node weighs 0",
       {{"a", {"ghost", "u"}}, {"u", {}}},
       means({{"a", 2}}),
       {"a", "u"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ReportCriticalPath> p = tb::compute_critical_path(c.edges, c.stats);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->nodes, c.path);
    EXPECT_EQ(p->length_nodes, c.path.size());
    EXPECT_DOUBLE_EQ(p->estimated_latency_us, c.latency);
  }
  // Without edges there is no path, even when statistics exist; the result is empty rather than a
  // path of length 0.
  EXPECT_FALSE(tb::compute_critical_path({}, means({{"a", 1}})).has_value());
}

TEST(CriticalPath, NodeFactorOverPathNamesWithStatistics) {
  NodeStatsMap stats;
  stats["a"].invocations = 80;
  stats["b"].invocations = 15;
  stats["off"].invocations = 1000;
  // The factor is invocations divided by frames, rounded down: 80 / 10 = 8 for a and 15 / 10 = 1
  // for b. The node off the path would give 100 but is not looked at, and a path name without
  // statistics is skipped.
  EXPECT_EQ(tb::max_node_factor({"a", "b", "untimed"}, stats, 10), 8u);
  EXPECT_EQ(tb::max_node_factor({"b"}, stats, 10), 1u);
  EXPECT_EQ(tb::max_node_factor({}, stats, 10), 0u);
}

TEST(BottleneckHints, Table) {
  // One node with an estimated latency of 85 us. The blocks below vary the other inputs around it.
  const ReportCriticalPath path{{"n"}, 1, 85.0};
  {
    SCOPED_TRACE("node share: 20 exactly is no hint, 20.04 prints 20.0");
    NodeStatsMap stats;
    stats["n"].pct_of_total = 20.0;
    // Zero utilisation for a single worker and a mean latency of 0 keep the other two kinds of
    // hint quiet, so just the node share is under test.
    EXPECT_TRUE(tb::generate_bottleneck_hints(stats, {"n"}, {0.0}, 0.0, path).empty());
    // The limit is compared with the unrounded share: 20.04 is above 20 and gives a hint, though
    // the text shows 20.0.
    stats["n"].pct_of_total = 20.04;
    // A large share alone is not enough; a node outside the critical path gives no hint.
    stats["off path"].pct_of_total = 90.0;
    EXPECT_EQ(tb::generate_bottleneck_hints(stats, {"n"}, {0.0}, 0.0, path),
              std::vector<std::string>{
                  "node 'n' is on the critical path and accounts for 20.0% of total compute time"});
  }
  {
    SCOPED_TRACE("utilisation [80, 80, 0, 0]");
    // The average is 40, so workers 2 and 3 lie 40 points below it. Workers 0 and 1 lie above the
    // average and are not reported. The order follows the worker index.
    EXPECT_EQ(tb::generate_bottleneck_hints({}, {}, {80, 80, 0, 0}, 0.0, std::nullopt),
              (std::vector<std::string>{
                  "worker 2 utilization (0.0%) is 40.0% below average — possible load imbalance",
                  "worker 3 utilization (0.0%) is 40.0% below average — possible load imbalance"}));
    EXPECT_TRUE(tb::generate_bottleneck_hints({}, {}, {20, 10}, 0.0, std::nullopt).empty());  // 5 below
  }
  {
    SCOPED_TRACE("critical-path share above 0.8 of the mean latency");
    // 85 of 100 us is a share of 0.85, above the limit. With a mean of 106.25 us the share is
    // exactly 0.8, which does not count.
    EXPECT_EQ(tb::generate_bottleneck_hints({}, {}, {0.0}, 100.0, path),
              std::vector<std::string>{"critical path accounts for 85.0% of average frame latency — limited "
                                       "parallelism gains from adding workers"});
    EXPECT_TRUE(tb::generate_bottleneck_hints({}, {}, {0.0}, 106.25, path).empty());  // exactly 0.8
    EXPECT_TRUE(tb::generate_bottleneck_hints({}, {}, {0.0}, 100.0, std::nullopt).empty());
    // A mean latency of 0 gives no hint instead of a division by zero.
    EXPECT_TRUE(tb::generate_bottleneck_hints({}, {}, {0.0}, 0.0, path).empty());
  }
}

TEST(OverheadDiagnostic, Table) {
  // The tails leave out the leading number, which each row puts in front. The rows place 80
  // percent in this band, 50 in the next, 20 in the mixed one and 15 in the compute-bound one.
  const std::string tail_high =
      "% of latency is scheduling overhead — reducing task count via graph coarsening will have high impact; try "
      "larger tile_size or group_size in your graph builder, or enable coalesce_barriers=True";
  const std::string tail_flags =
      "% of latency is scheduling overhead — consider coalesce_barriers=True, batching_size tuning, or "
      "inline_continuation=True";
  const std::string tail_mixed =
      "% of latency is scheduling overhead — mixed profile; try both kernel optimization and scheduling knobs";
  const std::string tail_compute =
      "% of latency is scheduling overhead — compute-bound; focus on kernel optimization rather than graph structure";
  const std::string unavailable = "critical path unavailable — pass graph edges to enable diagnostics";
  struct Row {
    double mean;
    std::optional<double> path;
    double cp, us, pct;
    std::string text;
  };
  // Overhead is the mean latency minus the path latency: 100 - 85 = 15 us, or 15 percent. A path
  // longer than the mean gives 0, not a negative figure, and its latency 120.004 is reported as
  // 120.0. Without a path the whole mean counts as overhead, but the text reports the path as
  // unavailable. A mean of 0 gives 0 percent, so nothing is divided by it.
  const std::vector<Row> rows = {
      {100, 85, 85, 15, 15, "15" + tail_compute},
      {100, 20, 20, 80, 80, "80" + tail_high},
      {100, 50, 50, 50, 50, "50" + tail_flags},
      {100, 80, 80, 20, 20, "20" + tail_mixed},
      {100, 120.004, 120.0, 0, 0, "0" + tail_compute},  // path longer than the mean
      {100, std::nullopt, 0, 100, 100, unavailable},
      {0, std::nullopt, 0, 0, 0, unavailable},
  };
  for (const Row& r : rows) {
    std::optional<ReportCriticalPath> p;
    // Just the latency matters here; the single node name is a filler for the diagnosis.
    if (r.path) p = ReportCriticalPath{{"x"}, 1, *r.path};
    const tb::OverheadDiagnostic d = tb::diagnose_scheduling_overhead(r.mean, p);
    EXPECT_DOUBLE_EQ(d.critical_path_exec_us, r.cp);
    EXPECT_DOUBLE_EQ(d.overhead_us, r.us);
    EXPECT_DOUBLE_EQ(d.overhead_pct, r.pct);
    EXPECT_EQ(d.interpretation, r.text);
  }
}

// Rule numbers that fire, found by their (priority, knob).
std::vector<int> fired(std::uint64_t f, std::uint64_t t, std::optional<std::uint64_t> l, std::vector<double> busy,
                       double o) {
  std::optional<ReportCriticalPath> p;
  // The length is given apart from the node names, which stay empty. An empty l means there is no
  // path at all, which differs from a path of length 0.
  if (l) p = ReportCriticalPath{{}, *l, 1.0};
  std::vector<int> rules;
  // Rules are collected in the order in which the suggestions come, so comparing the vectors in
  // the table also checks that order.
  for (const json& s : tb::generate_optimization_suggestions(f, t, p, busy, o)) {
    const std::string knob = s["knob"];
    const int priority = s["priority"];
    // Two rules share this knob, one asking for larger tiles and one for smaller. Priority 1 marks
    // the first; another priority is taken as rule 6.
    if (knob == "tile_size") rules.push_back(priority == 1 ? 1 : 6);
    if (knob == "graph_structure") rules.push_back(2);
    if (knob == "factor") rules.push_back(3);
    if (knob == "coalesce_barriers") rules.push_back(4);
    if (knob == "batching_size") rules.push_back(5);
  }
  return rules;
}

TEST(Suggestions, BoundaryTable) {
  struct Case {
    const char* what;
    // The largest factor on the critical path and the number of tasks per frame.
    std::uint64_t f, t;
    std::optional<std::uint64_t> l;
    // Busy percentages, one per worker. Rule 6 looks at the highest of them.
    std::vector<double> busy;
    // Scheduling overhead in percent, passed unrounded.
    double o;
    std::vector<int> rules;
  };
  // Checks that one undefined busy value does not hide the real peak: with 49, NaN and 10 the peak
  // is still 49, and rule 6 fires.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Neighbouring rows sit on either side of a limit. Rule 1 starts at factor 64 with overhead
  // above 60. Rule 4 starts at factor 8 and rule 5 above 10000 tasks, both with overhead above 40,
  // and neither needs a path. Rule 3 takes factors from 1 up to but not including 8, a path of at
  // least 4 nodes and overhead above 20. Rule 6 wants a peak under 50, a path longer than 10 and
  // overhead below 60; factor 8 is still too small for it.
  const std::vector<Case> cases = {
      {"nothing holds", 0, 0, 1, {0}, 0, {}},
      {"O 60 silences 1", 64, 0, 5, {0}, 60, {4}},
      {"O 60.04 counts as above 60", 64, 0, 5, {0}, 60.04, {1, 4}},
      {"F 63", 63, 0, 5, {0}, 61, {4}},
      {"F 64", 64, 0, 5, {0}, 61, {1, 4}},
      {"F 100 with T above 10000", 100, 10001, 5, {0}, 61, {1, 4, 5}},
      {"rule 1 needs a path", 64, 0, std::nullopt, {0}, 61, {4}},
      {"rule 2", 15, 201, 51, {0}, 61, {2, 4}},
      {"rule 2, F 7", 7, 201, 51, {0}, 61, {2}},
      {"rule 2, T 200", 7, 200, 51, {0}, 61, {}},
      {"rule 2, L 50", 7, 201, 50, {0}, 61, {}},
      {"rule 2, F 16", 16, 201, 51, {0}, 61, {4}},
      {"T 10000", 0, 10000, std::nullopt, {0}, 41, {}},
      {"T 10001 without a path", 0, 10001, std::nullopt, {0}, 41, {5}},
      {"O 40 silences 4 and 5", 8, 20000, 5, {0}, 40, {}},
      {"rule 3", 4, 0, 4, {0}, 21, {3}},
      {"rule 3, O 20", 4, 0, 4, {0}, 20, {}},
      {"rule 3, F 0", 0, 0, 4, {0}, 30, {}},
      {"rule 3, L 3", 4, 0, 3, {0}, 30, {}},
      {"rule 3 with 5", 7, 20000, 4, {0}, 59, {3, 5}},
      {"F 8 between 40 and 60", 8, 0, 20, {0}, 50, {4}},
      {"rule 6", 9, 0, 11, {49, nan, 10}, 40, {6}},
      {"rule 6 with 4 and 5", 9, 20000, 11, {49}, 59, {4, 5, 6}},
      {"rule 6, peak 50", 9, 0, 11, {50, 10}, 10, {}},
      {"rule 6, L 10", 9, 0, 10, {10}, 10, {}},
      {"rule 6, empty list", 9, 0, 11, {}, 10, {}},
      {"rule 6, O 60", 9, 0, 11, {10}, 60, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fired(c.f, c.t, c.l, c.busy, c.o), c.rules);
  }
}

TEST(Suggestions, ObjectsByteForByte) {
  // Twelve nodes without names, since the suggestion texts quote the count and not the names.
  const std::optional<ReportCriticalPath> path = ReportCriticalPath{{}, 12, 1.0};
  // The tile size is the factor divided by 8: 64 / 8 = 8. The speedup range runs from half of that
  // to all of it, 4 to 8. With 300 tasks the batching rule stays quiet, leaving rules 1 and 4.
  const auto f64 = tb::generate_optimization_suggestions(64, 300, path, {0.0}, 61.0);
  ASSERT_EQ(f64.size(), 2u);
  // Keys come out sorted because the JSON library keeps objects in key order. The last argument
  // leaves non-ASCII characters such as the dash in the range unescaped, so they compare as raw
  // UTF-8.
  EXPECT_EQ(f64[0].dump(2, ' ', false),
            R"js({
  "action": "In your graph builder, reduce the per-node factor from 64 to ~8 by increasing tile_size from 1 to 8.",
  "category": "graph_topology",
  "confidence": "high",
  "description": "Critical path has 12 nodes; highest-factor critical-path node has factor 64 (300 total tasks/frame). Graph coarsening will cut scheduling overhead by ~8x.",
  "estimated_speedup": "4–8x",
  "knob": "tile_size",
  "priority": 1,
  "suggested_value": 8
})js");
  EXPECT_EQ(f64[1].dump(),
            R"js({"action":"Set coalesce_barriers=True in graph.run()","category":"runtime_flags","confidence":"medium",)js"
            R"js("description":"Barrier fan-out overhead is likely significant with max critical-path factor 64. )js"
            R"js(coalesce_barriers groups simultaneous completions into bulk tasks.","estimated_speedup":"1.2–2x",)js"
            R"js("knob":"coalesce_barriers","priority":2,"suggested_value":true})js");
  // A factor that 8 does not divide: 100 / 8 is cut to 12, and half of 12 gives the lower speedup
  // bound of 6.
  const auto f100 = tb::generate_optimization_suggestions(100, 300, path, {0.0}, 61.0);
  EXPECT_EQ(f100[0].dump(),
            R"js({"action":"In your graph builder, reduce the per-node factor from 100 to ~12 by increasing tile_size )js"
            R"js(from 1 to 12.","category":"graph_topology","confidence":"high","description":"Critical path has 12 )js"
            R"js(nodes; highest-factor critical-path node has factor 100 (300 total tasks/frame). Graph coarsening will )js"
            R"js(cut scheduling overhead by ~12x.","estimated_speedup":"6–12x","knob":"tile_size","priority":1,)js"
            R"js("suggested_value":12})js");

  // Each input is just past its limit: 201 tasks and 51 nodes. Factor 2 keeps rule 4 out, so one
  // suggestion remains. The overhead of 62.5 appears in the text as 62, not 63.
  const auto r2 = tb::generate_optimization_suggestions(2, 201, ReportCriticalPath{{}, 51, 1.0}, {0.0}, 62.5);
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0]["description"],
            "Critical path has 51 nodes with max per-node factor 2 (62% overhead). The graph is too sequential: the "
            "critical path is long but each node does little parallel work. Restructure so each node covers one "
            "parallel work unit with a large factor (e.g. one node per diagonal, factor = cells_in_diagonal).");
  EXPECT_EQ(r2[0]["action"],
            "Rewrite your graph builder to create one node per parallel work unit with factor = "
            "number_of_parallel_items. For a wavefront sweep: loop over anti-diagonals (d in 0..2N-1), one node per "
            "diagonal with factor = min(d+1, N, 2N-1-d), then apply coarsening as shown in AGENT.md § Graph "
            "Coarsening Recipe. Do NOT simply change tile_size — the graph loop structure itself needs to change.");
  // The key is present with a null value, because changing the structure of the graph has no
  // single number to suggest.
  EXPECT_TRUE(r2[0]["suggested_value"].is_null());
  EXPECT_EQ(r2[0]["estimated_speedup"], "3–10x");

  // Rule 3 doubles the factor, 7 to 14. Overhead 30 is too low for the rules that need more than
  // 40.
  const auto r3 = tb::generate_optimization_suggestions(7, 0, ReportCriticalPath{{}, 4, 1.0}, {0.0}, 30.0);
  EXPECT_EQ(r3[0]["suggested_value"], 14);
  EXPECT_EQ(r3[0]["description"],
            "Overhead is 30% (mixed profile) with only 7 tasks per CP node. The graph may be over-coarsened: too few "
            "parallel tasks per node to keep all workers busy. Increasing factor to ~14 exposes more parallel work "
            "per node.");

  // Fires without a critical path, since the batching rule depends on task count and overhead
  // alone; both inputs are one above their limits.
  const auto r5 = tb::generate_optimization_suggestions(0, 10001, std::nullopt, {0.0}, 41.0);
  EXPECT_EQ(r5[0]["description"],
            "10001 tasks/frame creates high scheduler-submission pressure. Larger batching_size amortizes per-batch "
            "overhead.");
  EXPECT_EQ(r5[0]["action"], "Try batching_size=64 (or 16, 256) in graph.run()");
  EXPECT_EQ(r5[0]["estimated_speedup"], "1.1–1.5x");

  // The suggested value is the factor divided by 4 and rounded down, 13 / 4 = 3. The peak is the
  // larger of the two busy figures, and 12.5 is shown as 12.
  const auto r6 = tb::generate_optimization_suggestions(13, 0, ReportCriticalPath{{}, 11, 1.0}, {12.5, 2.0}, 10.0);
  ASSERT_EQ(r6.size(), 1u);
  // Taken from the same constants that the report uses, so a change of wording there does not
  // break this comparison.
  const std::string pool(tb::kPoolWording.pool_name);
  EXPECT_EQ(r6[0]["description"],
            "Peak worker utilization is only 12% — workers are mostly idle because the critical path serialises "
            "execution. Ruvex workers are " + pool + " threads that consume graph tasks; intra-task thread parallelism "
            "(e.g. adding " + pool + " inside a kernel function) is NOT the fix and will not compile due to " +
            std::string(tb::kPoolWording.thread_safety_term) + " constraints.");
  EXPECT_EQ(r6[0]["action"],
            "Reduce tile_size to create more parallel tasks per diagonal (e.g. tile_size = max_node_factor / 4). Do NOT "
            "add " + pool + " or threads inside kernel functions.");
  EXPECT_EQ(r6[0]["suggested_value"], 3);
  EXPECT_EQ(r6[0]["estimated_speedup"], "1.5–3x");
}

// --- The document and its file ---

using ruvex_test::frame;
using ruvex_test::us;
using tb::TimeBuffer;
// Marks steps done by the runtime itself. They appear among the nodes of the report but add no
// worker to the utilisation list.
constexpr tb::WorkerId kRuntime = tb::kRuntimeWorker;

// Gives each test an empty directory of its own and removes it afterwards, so a report found there
// was written by the test or put there by it.
class JsonReport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test processes running side by side out of
    // each other's files.
    dir_ = fs::temp_directory_path() / ("ruvex_json_report_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so that no old file can
    // pass for a new report.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the report and reads it back.
  json report(const TimeBuffer& b, const EdgeList& edges, std::uint64_t exclude) {
    const fs::path out = dir_ / "report.json";
    b.write_json_report(edges, out.string(), exclude);
    return json::parse(ruvex_test::read_file(out));
  }

  fs::path dir_;
};

// Frame slot 0 with a warm-up frame, then frames of 100 us and 300 us; a
// resolution thread's slot that the report never reads.
TimeBuffer golden_run() {
  TimeBuffer b(2, 1, false);
  // Callers drop this frame by excluding 1. Left in, its 999 us would swamp the later 40 and 60 us
  // of a.
  frame(b, 0, us(1000), {{"a", {0, us(999)}}});
  frame(b, 0, us(100), {{"a", {0, us(40)}}, {"b", {1, us(30)}}});
  // Worker 3 is used while 1 is busy in another frame and 2 never appears; the preparation step
  // belongs to no worker.
  frame(b, 0, us(300), {{"a", {0, us(60)}}, {"b", {3, us(90)}}, {"prep", {kRuntime, us(10)}}});
  frame(b, 1, us(5000), {{"Batch Resolution", {kRuntime, us(20)}}});
  return b;
}

TEST_F(JsonReport, GoldenReportByteForByte) {
  // Declared before the report is written, so the success message is caught.
  ScopedCapture capture("trace");
  const TimeBuffer b = golden_run();
  const fs::path out = dir_ / "perf.json";
  // c and d are in the graph but have no timings, and zzz is named as a successor without being a
  // node. Such entries must not stop the report.
  b.write_json_report({{"a", {"b"}}, {"b", {"c", "zzz"}}, {"c", {"d"}}, {"d", {}}}, out.string(), 1);
  // The comparison covers key order, rounding and wording, so a deliberate change to one of these
  // needs a new fixture.
  EXPECT_EQ(ruvex_test::read_file(out),
            ruvex_test::read_file(fs::path(RUVEX_TEST_DIR) / "fixtures/time_buffer/perf_report.json"));
  const auto written = capture.find("report written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].level, ruvex_core::logging::Level::Info);
  EXPECT_EQ(written[0].target, "ruvex_core::time_buffer::buffer");
  // The path is logged in quotes, unlike a plain string field.
  EXPECT_EQ(written[0].field("path"), fmt::format("\"{}\"", out.string()));
}

TEST_F(JsonReport, NothingLeftAfterExclusionLeavesTheFileAlone) {
  ScopedCapture capture("trace");
  const fs::path out = dir_ / "keep.json";
  // The old content must survive, which it could not if the file were opened for writing before
  // the frames are counted.
  ruvex_test::write_file(out, "previous");
  // The run has three frames in its frame slot, so excluding 3 leaves none.
  golden_run().write_json_report({}, out.string(), 3);
  // The second argument sets how many slots are reserved for system threads. With both reserved,
  // the frame in slot 0 is not counted although nothing is excluded.
  TimeBuffer only_system(2, 2, false);
  frame(only_system, 0, us(1), {});
  only_system.write_json_report({}, out.string(), 0);
  EXPECT_EQ(ruvex_test::read_file(out), "previous");
  const auto warned = capture.find("no frames to report after exclusion");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].level, ruvex_core::logging::Level::Warn);
  // Two warnings and nothing else, so no success message follows the early return.
  EXPECT_EQ(capture.events().size(), 2u);
}

TEST_F(JsonReport, FileFailuresAreLoggedAndTheRunGoesOn) {
  ScopedCapture capture("trace");
  // The parent directory does not exist, and the report does not create it.
  const fs::path missing = dir_ / "missing" / "r.json";
  golden_run().write_json_report({}, missing.string(), 0);
  const auto created = capture.find("failed to create report file");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].level, ruvex_core::logging::Level::Error);
  EXPECT_EQ(created[0].field("path"), fmt::format("\"{}\"", missing.string()));
  EXPECT_EQ(created[0].field("error"), "No such file or directory (os error 2)");
  // The error is the only event: writing stops there, and the call returns normally instead of
  // throwing.
  EXPECT_EQ(capture.events().size(), 1u);

  // A name that is not UTF-8 cannot be written as JSON text.
  capture.clear();
  TimeBuffer bad(2, 1, false);
  // The byte 0xff never occurs in UTF-8, and the JSON library throws on such a string when it
  // turns the document into text. The report turns that into a logged error.
  frame(bad, 0, us(10), {{"bad\xff", {0, us(1)}}});
  bad.write_json_report({}, (dir_ / "bad.json").string(), 0);
  const auto failed = capture.find("failed to write JSON report");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, ruvex_core::logging::Level::Error);
  EXPECT_TRUE(failed[0].has_field("error"));
  EXPECT_TRUE(capture.find("report written").empty());
}

TEST_F(JsonReport, EmptyEdgeListHasNoCriticalPath) {
  // Excluding the warm-up leaves frames of 100 and 300 us, so there is a mean latency for the
  // diagnostic to work on.
  const json r = report(golden_run(), {}, 1);
  EXPECT_TRUE(r["critical_path"].is_null());
  for (const json& node : r["per_node"]) EXPECT_FALSE(node["on_critical_path"].get<bool>());
  const json& d = r["summary"]["scheduling_overhead_diagnostic"];
  // Comparing the dumped text checks that whole numbers are written with a decimal point;
  // comparing values would accept 0 as well as 0.0.
  EXPECT_EQ(d["critical_path_exec_us"].dump(), "0.0");
  EXPECT_EQ(d["overhead_pct"].dump(), "100.0");
  EXPECT_EQ(d["interpretation"], "critical path unavailable — pass graph edges to enable diagnostics");
  // Without a path only the submission rule could fire.
  EXPECT_TRUE(r["optimization_suggestions"].empty());
}

TEST_F(JsonReport, FrameSelectionAndFigures) {
  {
    SCOPED_TRACE("exclusion is slot-major: the steady frame is slot 1's second");
    // Three slots with one reserved leave slots 0 and 1 for frames.
    TimeBuffer b(3, 1, false);
    // Four frames of 10 to 13 us. Excluding 5 removes these and then the 50 us frame of slot 1,
    // leaving the 70 us one. Dropping 5 from each slot would leave nothing.
    for (int i = 0; i < 4; ++i) frame(b, 0, us(10 + i), {});
    frame(b, 1, us(50), {});
    frame(b, 1, us(70), {});
    const json r = report(b, {}, 5);
    EXPECT_EQ(r["summary"]["total_frames"], 1);
    // With one frame left, each percentile is that frame's latency.
    EXPECT_EQ(r["summary"]["p50_latency_us"], 70.0);
    EXPECT_EQ(r["summary"]["p99_latency_us"], 70.0);
  }
  {
    SCOPED_TRACE("workers 4 to 7: eight entries; factor and tasks per frame by integer division");
    TimeBuffer b(2, 1, false);
    for (int f = 0; f < 10; ++f) {
      ruvex_test::Samples s;
      // Eight runs spread over workers 4 to 7, two on each, so every one of them gets 20 us per
      // frame.
      for (int k = 0; k < 8; ++k) s.push_back({"wide", {static_cast<tb::WorkerId>(4 + k % 4), us(10)}});
      s.push_back({"odd", {5, us(1)}});
      // Present in half of the frames, which gives odd 15 runs in 10 frames and makes the integer
      // division visible.
      if (f < 5) s.push_back({"odd", {6, us(1)}});
      frame(b, 0, us(100), s);
    }
    const json r = report(b, {}, 0);
    // The list reaches up to the highest worker seen, so idle workers 0 to 3 are included. Over
    // 1000 us of frames, workers 4 to 7 are busy for 200 us each with wide; odd adds 10 us to
    // worker 5 and 5 us to worker 6, giving 21.0 and 20.5.
    EXPECT_EQ(r["resource_utilization"]["worker_busy_pct"].dump(), "[0.0,0.0,0.0,0.0,20.0,21.0,20.5,20.0]");
    // First although odd comes earlier by name; wide has 800 us in total against 15.
    const json& wide = r["per_node"][0];
    EXPECT_EQ(wide["name"], "wide");
    EXPECT_EQ(wide["invocations"], 80);
    EXPECT_EQ(wide["factor"], 8);
    EXPECT_EQ(wide["pct_of_total"], 10.0);  // 800 us over 8 workers x 1000 us
    EXPECT_EQ(r["per_node"][1]["factor"], 1);  // 15 executions over 10 frames
    // 95 executions over 10 frames, rounded down from 9.5.
    EXPECT_EQ(r["summary"]["total_tasks_per_frame"], 9);
  }
  {
    SCOPED_TRACE("only the runtime's steps: no worker");
    TimeBuffer b(2, 1, false);
    frame(b, 0, us(10), {{"Preparation", {kRuntime, us(3)}}});
    const json r = report(b, {}, 0);
    // With no worker seen, the list still holds one idle entry and is not empty.
    EXPECT_EQ(r["resource_utilization"]["worker_busy_pct"].dump(), "[0.0]");
    EXPECT_EQ(r["per_node"][0]["name"], "Preparation");
    EXPECT_EQ(r["per_node"][0]["pct_of_total"], 30.0);  // one worker assumed
  }
  {
    SCOPED_TRACE("a single execution; frames of 0 us");
    TimeBuffer b(2, 1, false);
    // A frame of 0 us makes every share of frame time a division by zero, and those figures must
    // come out as 0.0. The 1234 ns are 1.234 us and are reported with two decimals; with a single
    // run the mean, the percentile and the total agree.
    frame(b, 0, Duration{}, {{"once", {2, Duration::from_nanos(1234)}}});
    const json r = report(b, {}, 0);
    EXPECT_EQ(r["per_node"][0]["p99_exec_us"], 1.23);
    EXPECT_EQ(r["per_node"][0]["mean_exec_us"], 1.23);
    EXPECT_EQ(r["per_node"][0]["total_exec_us"], 1.23);
    EXPECT_EQ(r["per_node"][0]["pct_of_total"].dump(), "0.0");
    EXPECT_EQ(r["summary"]["throughput_frames_per_sec"].dump(), "0.0");
    // Worker 2 did the work, so the list has three entries; its share is 0.0 because there is no
    // frame time to compare with.
    EXPECT_EQ(r["resource_utilization"]["worker_busy_pct"].dump(), "[0.0,0.0,0.0]");
  }
  {
    SCOPED_TRACE("nodes_sample of 6 and of 5 nodes");
    // A single chain, so the critical path runs through all the nodes and its length is known.
    const EdgeList six = {{"n1", {"n2"}}, {"n2", {"n3"}}, {"n3", {"n4"}}, {"n4", {"n5"}}, {"n5", {"n6"}}, {"n6", {}}};
    TimeBuffer b(2, 1, false);
    ruvex_test::Samples s;
    for (const auto& [name, next] : six) s.push_back({name, {0, us(1)}});
    frame(b, 0, us(10), s);
    const json r6 = report(b, six, 0);
    // The sample holds the first five names and then a text with the number left out, while
    // length_nodes still gives the full 6.
    EXPECT_EQ(r6["critical_path"]["nodes_sample"].dump(), R"js(["n1","n2","n3","n4","n5","... (1 more)"])js");
    EXPECT_EQ(r6["critical_path"]["length_nodes"], 6);
    // Cutting the list leaves n5 pointing to n6, which is no longer an entry. That edge is
    // ignored, so the path ends at n5 and the sample needs no closing text, even though n6 still
    // has timings in the buffer.
    const EdgeList five(six.begin(), six.begin() + 5);
    const json r5 = report(b, five, 0);
    EXPECT_EQ(r5["critical_path"]["nodes_sample"].dump(), R"js(["n1","n2","n3","n4","n5"])js");
  }
}

}  // namespace
