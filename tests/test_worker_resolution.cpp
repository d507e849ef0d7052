// Worker-side successor resolution: fan-out of one-to-one successors as bulk
// tasks, coalescing, inline continuation, the stale check, the
// processing_count bracket, and bulk tasks applying every edge rule per
// instance.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "runtime/scheduling.hpp"
#include "runtime/slots.hpp"
#include "runtime/successor.hpp"
#include "runtime/task_execution.hpp"
#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using namespace ruvex_test;
using namespace ruvex_core::runtime;
using ruvex_types::CmTypes;

namespace {

using Runs = std::vector<std::vector<std::uint64_t>>;

// With one slot, all the counts that the tests check sit in slots.at(0). Tests set further flags
// on the returned copy, and must do so before passing it to build().
RuntimeConfig config(std::uint64_t workers) {
  RuntimeConfig cfg;
  cfg.slots = 1;
  cfg.max_frames = 4;
  cfg.workers = workers;
  return cfg;
}

// Submits the graph's starting tasks from the test thread before any of them has run, so these
// submissions lie outside worker-side resolution. The default slot 0 is the single slot that
// config() asks for.
void dispatch_initial(GraphHarness& h, std::uint64_t slot = 0) {
  const std::vector<NodeInfo> tasks = initial_nodes(h.shared().graph, {slot});
  scheduling::dispatch_nodes(h.rt(), tasks, 0, h.shared().config.slots);
}

// Runs the double's queue one task at a time; for every task that called
// `fn`, the instances it called it for (argument `index_arg` is "$index").
Runs runs_of(GraphHarness& h, const TestFn& fn, std::size_t index_arg) {
  Runs runs;
  // Counts the calls already assigned to a run. It starts at 0, so `fn` must not have been called
  // before; earlier calls would be lumped into the first run.
  std::size_t seen = 0;
  while (h.scheduler().run_one()) {
    const auto calls = fn.recorded_args();
    // A task that did not reach `fn`, such as a plain src task, adds no run. A src task that
    // continues inline into mid does add one, because both happen within a single run_one().
    if (calls.size() == seen) continue;
    std::vector<std::uint64_t> run;
    // Since one task runs at a time, the calls beyond `seen` all belong to the task just run. A
    // bulk task over three instances therefore gives one run such as {0, 1, 2}.
    for (std::size_t k = seen; k < calls.size(); ++k) run.push_back(calls[k].at(index_arg).get_usize());
    seen = calls.size();
    runs.push_back(run);
  }
  return runs;
}

// The expected result when no instances are grouped: singles(3) is {{0}, {1}, {2}}, one task per
// instance in index order.
Runs singles(std::uint64_t n) {
  Runs r;
  for (std::uint64_t k = 0; k < n; ++k) r.push_back({k});
  return r;
}

// src (10) -> mid (10), one-to-one.
constexpr const char* kFanout = R"({"nodes": [
  {"name": "src", "factor": 10, "function": "noop", "args": []},
  {"name": "mid", "factor": 10, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}, {"type": "$ref", "value": "$index"}]}]})";

// Checks both how mid is grouped and how many tasks reach the scheduler, since grouping alone
// cannot tell a submitted task from one continued inline.
TEST(WorkerResolution, FanoutOfAOneToOneSuccessor) {
  struct Case {
    std::string name;
    std::uint64_t workers;
    bool no_fanout_bulk, inline_continuation;
    Runs runs;
    std::size_t submissions;  // the ten initial tasks included
  };
  // The submission count is the ten src tasks plus the mid tasks queued after them: 4 pieces give
  // 14 and ten singles give 20. Inline continuation queues nothing more, so it stays at 10 whether
  // mid runs as one bulk task or as ten singles.
  const Case cases[] = {
      {"4 workers", 4, false, false, {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}, 14},
      {"16 workers", 16, false, false, singles(10), 20},
      {"no fan-out bulk", 4, true, false, singles(10), 20},
      {"inline, 1 worker: one bulk task run inline", 1, false, true, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, 10},
      {"inline, 2 workers: no fan-out, each continued", 2, false, true, singles(10), 10},
  };
  for (const Case& c : cases) {
    GraphHarness h(kFanout);
    RuntimeConfig cfg = config(c.workers);
    cfg.no_fanout_bulk = c.no_fanout_bulk;
    cfg.inline_continuation = c.inline_continuation;
    h.build(cfg);
    h.set_function("src", h.fns().returns(CmTypes::I32(1)));
    const TestFn mid = h.fns().recording();
    h.set_function("mid", mid);
    // Submissions from worker-side resolution happen inside its bracket.
    std::vector<std::uint64_t> processing;
    // The count is sampled at the moment of each submission because it is back at 0 once
    // resolution returns; reading it afterwards could not show that the bracket was open.
    h.scheduler().set_on_submit(
        [&](const RecordingScheduler::Submission&) { processing.push_back(h.shared().slots.at(0).processing_count); });
    dispatch_initial(h);
    // One src task has run, leaving nine queued, and mid 0 makes ten again. The mid task stays in
    // the queue, so runs_of() below still sees it.
    if (c.no_fanout_bulk) {
      h.scheduler().run_one();
      EXPECT_EQ(h.scheduler().pending(), 10u) << "mid 0 is submitted as soon as it is ready";
    }
    // Argument 1 of mid is "$index"; argument 0 is the result taken from src.
    const Runs runs = runs_of(h, mid, 1);
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(h.scheduler().submissions().size(), c.submissions) << c.name;
    ASSERT_EQ(processing.size(), c.submissions);
    // The first ten submissions come from dispatch_initial(), where no resolution is open, so they
    // must see 0. Later ones are made by a worker resolving a completion and must see 1.
    for (std::size_t k = 0; k < processing.size(); ++k) {
      EXPECT_EQ(processing[k], k < 10 ? 0u : 1u) << c.name << ": submission " << k;
    }
    EXPECT_EQ(h.shared().slots.at(0).processing_count.load(), 0u);
    EXPECT_EQ(h.shared().slots.at(0).pending_tasks.load(), 0u) << c.name << ": every mid instance counted off";
  }
}

TEST(WorkerResolution, CoalescibleRuns) {
  struct Case {
    std::vector<std::uint64_t> ready;
    std::uint64_t workers;
    bool coalesced;
  };
  // Ready indexes must be contiguous and outnumber the workers. The run may start above 0, as
  // {3..7} does; the gap after 2 rules out the second case, four for four workers rules out the
  // third, and zero workers is refused rather than divided by.
  const Case cases[] = {{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4, true},
                        {{0, 1, 2, 5, 6}, 4, false},
                        {{0, 1, 2, 3}, 4, false},
                        {{3, 4, 5, 6, 7}, 4, true},
                        {{0, 1}, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(successor::coalescible(c.ready, c.workers), c.coalesced);
  std::vector<NodeInfo> out;
  // Ten instances over four workers give 2 each with 2 left over, and the first two pieces take
  // the extras: sizes 3, 3, 2, 2 starting at 0, 3, 6, 8.
  successor::append_split(out, 0, 1, 0, 10, 4, 0, 0);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  for (const NodeInfo& t : out) pieces.emplace_back(t.index, t.count);
  EXPECT_EQ(pieces, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {3, 3}, {6, 2}, {8, 2}}));
}

// p -> q (a barrier: all of q is ready at once) -> z.
std::string barrier_graph(std::uint64_t factor, bool conditional_successor) {
  // The text starts with a comma so that it can follow q in the "nodes" array. Without the
  // conditional successor it is empty and q closes the list.
  std::string z = conditional_successor ? R"(, {"name": "z", "function": "noop",
     "args": [{"type": "$dep", "predecessor": {"name": "q", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}})"
                                        : "";
  return R"({"nodes": [{"name": "p", "function": "noop", "args": []},
    {"name": "q", "factor": )" +
         std::to_string(factor) + R"(, "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "p", "indexes": "0"}}, {"type": "$ref", "value": "$index"}]})" +
         z + "]}";
}

TEST(WorkerResolution, CoalescingBarrierInstances) {
  struct Case {
    std::string name;
    std::uint64_t factor;
    bool conditional_successor;
    Runs runs;
  };
  // The expected runs are the same split as for fan-out, but here a single completion of p makes
  // all of q ready at once, so the pieces are cut from a ready list.
  const Case cases[] = {
      {"ten ready with 4 workers", 10, false, {{0, 1, 2}, {3, 4, 5}, {6, 7}, {8, 9}}},
      {"no more pieces than workers", 4, false, singles(4)},
      // Regression: bulk tasks evaluate no condition, so a node whose
      // successor has a node condition must not be coalesced.
      {"successor with a node condition", 10, true, singles(10)},
  };
  for (const Case& c : cases) {
    GraphHarness h(barrier_graph(c.factor, c.conditional_successor));
    RuntimeConfig cfg = config(4);
    cfg.coalesce_barriers = true;
    h.build(cfg);
    const TestFn q = h.fns().recording();
    h.set_function("q", q);
    dispatch_initial(h);
    EXPECT_EQ(runs_of(h, q, 1), c.runs) << c.name;
    if (c.conditional_successor) {
      // Ten matches q's factor: the queue still holds the completions because nothing in this test
      // takes them out.
      EXPECT_EQ(h.shared().exec.batch_rx.len(), 10u) << "every completion goes to the resolution threads";
    }
  }
}

// p -> q (3, all ready at once), p -> r (1).
constexpr const char* kFanIn = R"({"nodes": [
  {"name": "p", "function": "noop", "args": []},
  {"name": "q", "factor": 3, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "p", "indexes": "0"}}]},
  {"name": "p4", "factor": 4, "function": "noop", "args": []},
  {"name": "sum", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "p4", "indexes": "0-3"}}]}]})";

// Calls the resolver directly, with no task body run. Completing p readies q 0, 1 and 2; the first
// two are submitted and q 2 is handed back for the calling worker to run itself.
TEST(WorkerResolution, InlineContinuationTakesTheLastReadyTask) {
  GraphHarness h(kFanIn);
  RuntimeConfig cfg = config(4);
  cfg.inline_continuation = true;
  h.build(cfg);
  // The slot's generation must equal the 5 in the NodeInfo below, otherwise the completion would
  // count as stale. A value other than the initial one also shows that the returned task carries
  // it on.
  h.shared().slots.at(0).generation.store(5);
  const auto next = task_execution::worker_resolve_successors(h.rt(), NodeInfo{0, 0, 1, 0, 5, h.id("p"), false});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, (NodeInfo{0, 2, 1, 0, 5, h.id("q"), false})) << "stamped with the verified generation";
  EXPECT_EQ(h.scheduler().submissions().size(), 2u);
  EXPECT_EQ(h.shared().slots.at(0).processing_count.load(), 0u);
  // The frame goes on: nothing for the slot check to look at.
  EXPECT_FALSE(h.shared().slots.at(0).needs_check.load());
  EXPECT_FALSE(h.shared().slots.at(0).may_finish.load());
}

// sum needs instances 0-3 of p4, and one completion with a count of 4 covers them all. Inline
// continuation is off, so sum is submitted and nothing is returned.
TEST(WorkerResolution, BulkTaskDecreasesByItsInstanceCount) {
  GraphHarness h(kFanIn);
  h.build(config(4));
  const auto g = h.shared().slots.at(0).gen32();
  EXPECT_EQ(task_execution::worker_resolve_successors(h.rt(), NodeInfo{0, 0, 4, 0, g, h.id("p4"), false}),
            std::nullopt);
  EXPECT_EQ(h.scheduler().submissions().size(), 1u) << "sum waited for 4 and got them in one step";
}

TEST(WorkerResolution, StaleCompletionChangesNothing) {
  GraphHarness h(kFanIn);
  h.build(config(4));
  SlotCounters& sc = h.shared().slots.at(0);
  // The slot is at generation 3 while the completion carries 2, so it belongs to an earlier frame.
  // It must neither lower this frame's counts nor submit tasks.
  sc.generation.store(3);
  const std::uint64_t pending = sc.pending_tasks.load();
  EXPECT_EQ(task_execution::worker_resolve_successors(h.rt(), NodeInfo{0, 0, 1, 0, 2, h.id("q"), false}),
            std::nullopt);
  EXPECT_EQ(sc.pending_tasks.load(), pending);
  EXPECT_EQ(sc.processing_count.load(), 0u);
  EXPECT_FALSE(sc.needs_check.load()) << "the frame's counts are not all 0";
  EXPECT_TRUE(h.scheduler().submissions().empty());
}

TEST(WorkerResolution, PendingCountNeverWraps) {
  GraphHarness h(kFanIn);
  h.build(config(4));
  SlotCounters& sc = h.shared().slots.at(0);
  // One instance is left but the completion reports three. Subtracting would wrap the unsigned
  // counter to a huge value, and the frame could then not finish.
  sc.pending_tasks.store(1);
  const auto g = sc.gen32();
  EXPECT_EQ(ruvex_test::fatal_message([&] {
              task_execution::worker_resolve_successors(h.rt(), NodeInfo{0, 0, 3, 0, g, h.id("q"), false});
            }),
            "pending_tasks of slot 0 would fall below 0: node 1 ('q') completed 3 instance(s) with 1 left");
  // Still 1, so the check comes before the subtraction and the counter is left untouched by the
  // failure.
  EXPECT_EQ(sc.pending_tasks.load(), 1u);
}

// Regression: bulk tasks took the window, group and mapping of their first
// instance only, so decrements went missing and the frame hung. W (8) ->
// X (8, one-to-one: bulk tasks of 8 / workers) -> Z reading X at offset 5,
// and G (2 groups of 4) waiting for X by group.
constexpr const char* kBulkEdges = R"({"nodes": [
  {"name": "W", "factor": 8, "function": "noop", "args": []},
  {"name": "X", "factor": 8, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "W", "indexes": "0"}}]},
  {"name": "Z", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "X", "indexes": "5"}}]},
  {"name": "G", "factor": 2, "group_size": 1, "function": "noop",
   "args": [{"type": "$dep", "predecessor": {"name": "X", "indexes": "0-7", "group_by": 4}}, {"type": "$ref", "value": "$index"}]}]})";

TEST(WorkerResolution, BulkTasksApplyEdgeRulesPerInstance) {
  // X is cut into 4+4, 3+3+2 or 2+2+2+2. X 5 is not the first instance of a piece in any of these,
  // and with 3 workers the piece 3-5 spans both groups of G, so rules applied only to a first
  // instance would fail here.
  for (const std::uint64_t workers : {2u, 3u, 4u}) {
    GraphHarness h(kBulkEdges);
    h.build(config(workers));
    h.set_function("W", h.fns().returns(CmTypes::I32(0)));
    const TestFn x = h.fns().returns(CmTypes::I64(50));
    const TestFn z = h.fns().recording();
    const TestFn g = h.fns().recording();
    h.set_function("X", x);
    h.set_function("Z", z);
    h.set_function("G", g);
    dispatch_initial(h);
    // A task fed too early would wait on this thread for a result never made.
    auto run = std::async(std::launch::async, [&] { return h.scheduler().run_all(); });
    wait_ready(run, "the frame's tasks");
    // get() rethrows an exception from run_all(), and ensures the tasks' effects are visible
    // before the counts are read.
    run.get();
    EXPECT_EQ(x.calls(), 8u) << workers << " workers";
    EXPECT_EQ(z.calls(), 1u) << workers << " workers: Z is fed by the bulk task holding X 5";
    EXPECT_EQ(g.calls(), 2u) << workers << " workers: both groups of G fill up";
    EXPECT_EQ(h.shared().slots.at(0).pending_tasks.load(), 0u) << workers << " workers";
  }
}

}  // namespace
