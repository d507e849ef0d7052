// Batch resolution on a resolution thread: pending accounting, the
// processing_count bracket, edge filters, flushes, the batch record, and the
// evaluation of conditional successors with their accounting.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "buffers/gen_word.hpp"
#include "buffers/result_map.hpp"
#include "dependency_counter.hpp"
#include "logging.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/successor.hpp"
#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

using namespace ruvex_test;
using namespace ruvex_core::runtime;
using ruvex_core::graph_struct::ConditionOp;
using ruvex_core::logging::ScopedCapture;
using ruvex_core::scheduler::SchedulerKind;
using ruvex_types::CmTypes;

namespace {

RuntimeConfig config(std::uint64_t slots) {
  RuntimeConfig cfg;
  cfg.slots = slots;
  cfg.max_frames = 8;
  cfg.workers = 4;
  return cfg;
}

// One resolution thread's batch.
struct Resolver {
  explicit Resolver(GraphHarness& h)
      : h(h), self{7, 0, h.shared().config.slots}, conditions(h.shared().graph.get_condition_indexes()) {}
  bool drive(std::vector<Completion> batch) {
    // The last argument is the start time of the batch: BatchRecord expects the same 11 back as
    // start_ns. conditions and slot_map are members, so they carry over from one batch to the next
    // as they would on a running thread.
    return h.shared().exec.strategy->drive_batch(h.rt(), batch, self, conditions, slot_map, 11);
  }
  bool done(std::uint64_t slot, std::uint16_t node, std::uint64_t index) {
    // Reports one instance as finished without a result. The generation is read from the slot at
    // the moment of the call, so the completion belongs to the frame the slot holds now.
    const NodeInfo t{slot, index, 1, 0, h.shared().slots.at(slot).gen32(), node, false};
    return drive({Completion{t, std::nullopt}});
  }
  GraphHarness& h;
  ResolutionThread self;
  ConditionIndexes conditions;
  SlotMap slot_map;
};

// With a network section the packets are node 0, and frame_packets 2 gives them the indexes 0 and
// 1. 'after' reads both, so it becomes ready only once both packets have completed.
constexpr const char* kNet = R"({"nodes": [
    {"name": "init", "function": "noop", "args": []},
    {"name": "ic", "function": "noop", "args": [],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}},
    {"name": "after", "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0-1"}}]}],
  "network_config": {"socket_type": "UDP", "num_sockets": 0, "packet_length": 8, "frame_packets": 2,
    "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "extract", "id_function": "id",
    "index_function": {"function": "idx", "args": []}},
  "post_nodes": [{"name": "flush", "function": "noop", "args": []}]})";

TEST(BatchResolution, PendingAccounting) {
  GraphHarness h(kNet);
  h.build(config(4));
  Resolver r(h);
  SlotCounters& s0 = h.shared().slots.at(0);
  // The starting counts are kept so that each step below can be checked as a difference. Of the
  // nodes, 'init' appears in neither count and 'ic' only in the conditional one.
  const std::uint64_t t = s0.pending_tasks.load();
  const std::uint64_t c = s0.pending_cond_tasks.load();
  EXPECT_EQ(t, 3u) << "two packets and 'after'";
  EXPECT_EQ(c, 1u);

  EXPECT_TRUE(r.drive({})) << "an empty list does nothing";
  EXPECT_FALSE(s0.needs_check.load());

  r.done(0, h.id("init"), 0);
  EXPECT_EQ(s0.pending_tasks.load(), t) << "initial nodes are not counted";
  EXPECT_EQ(s0.pending_cond_tasks.load(), c);
  r.done(0, h.id("ic"), 0);
  EXPECT_EQ(s0.pending_tasks.load(), t);
  EXPECT_EQ(s0.pending_cond_tasks.load(), c - 1) << "a conditional node lowers the conditional count only";

  // This is packet 1 of slot 0. Unlike the completions from done() it carries a value, which
  // resolution must store in the result map.
  const NodeInfo packet{0, 1, 1, 0, s0.gen32(), 0, false};
  r.drive({Completion{packet, CmTypes::U32(99)}});
  EXPECT_EQ(s0.pending_tasks.load(), t - 1);
  EXPECT_EQ(h.shared().exec.result_map->get(packet), std::optional<CmTypes>(CmTypes::U32(99)));

  // Post nodes live in a slot of their own past the frame slots. Their result is stored too, but
  // the counts of slot 0 must not move.
  const NodeInfo post{h.shared().config.post_slot(), 0, 1, 0, 0, 0, true};
  r.drive({Completion{post, CmTypes::I8(-1)}});
  EXPECT_EQ(h.shared().exec.result_map->get(post), std::optional<CmTypes>(CmTypes::I8(-1)));
  EXPECT_EQ(s0.pending_tasks.load(), t - 1);
  // Only one of the two packets has arrived, so 'after' is still waiting and nothing may have been
  // handed to the scheduler.
  EXPECT_TRUE(h.scheduler().submissions().empty());
  EXPECT_TRUE(r.slot_map.contains(0));
}

TEST(BatchResolution, ProcessingCountBracketsEverySlotOfTheBatch) {
  GraphHarness h(kNet);
  h.build(config(4));
  Resolver r(h);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // The hook runs while drive_batch is submitting, which is the only time the raised counts can be
  // seen; after the call they are back at zero.
  h.scheduler().set_on_submit([&](const RecordingScheduler::Submission&) {
    seen.emplace_back(h.shared().slots.at(0).processing_count.load(), h.shared().slots.at(3).processing_count.load());
  });
  std::vector<Completion> batch;
  for (const std::uint64_t s : {0u, 3u}) {
    for (const std::uint64_t k : {0u, 1u}) {
      // Each slot gets both of its packets in one batch. The count seen in the hook must still be
      // 1, since it goes up once per slot and batch and not once per completion.
      batch.push_back(Completion{NodeInfo{s, k, 1, 0, h.shared().slots.at(s).gen32(), 0, false}, CmTypes::U8(1)});
    }
  }
  EXPECT_FALSE(r.drive(batch));
  ASSERT_EQ(seen.size(), 2u) << "'after' in both slots";
  // Both slots read 1 at either submission, so every slot of the batch is marked before the first
  // task goes out and none is released until the last one has.
  for (const auto& [p0, p3] : seen) {
    EXPECT_EQ(p0, 1u);
    EXPECT_EQ(p3, 1u);
  }
  for (const std::uint64_t s : {0u, 3u}) {
    EXPECT_EQ(h.shared().slots.at(s).processing_count.load(), 0u);
    // 'after' still runs: the frames go on, nothing for the slot check yet.
    EXPECT_FALSE(h.shared().slots.at(s).needs_check.load());
  }
  EXPECT_FALSE(h.shared().slots.at(1).needs_check.load());
}

TEST(BatchResolution, BatchRecord) {
  GraphHarness h(kNet);
  RuntimeConfig cfg = config(4);
  cfg.record_frame = 5;
  h.build(cfg);
  // The lane has to be in place before the first batch, or the records made by drive_batch would
  // have nowhere to go.
  RecordLane lane(h.shared());
  Resolver r(h);
  // Recording is limited to frame 5. The first batch touches slots holding frames 4 and 6 and
  // leaves no record; once slot 1 holds frame 5, a batch touching that slot leaves exactly one.
  h.shared().slots.at(0).frame_id.store(4);
  h.shared().slots.at(1).frame_id.store(6);
  r.drive({Completion{NodeInfo{0, 0, 1, 0, 0, h.id("init"), false}, std::nullopt},
           Completion{NodeInfo{1, 0, 1, 0, 0, h.id("init"), false}, std::nullopt}});
  EXPECT_TRUE(lane.take().empty()) << "neither slot holds frame 5";
  h.shared().slots.at(1).frame_id.store(5);
  r.done(1, h.id("ic"), 0);
  const auto records = lane.take();
  ASSERT_EQ(records.size(), 1u);
  // Task id 0xFFFF marks the record of a whole batch. Its slot and worker are those of the
  // resolution thread, not the data slot 1 that was resolved.
  EXPECT_EQ(records[0].task_id, 0xFFFF);
  EXPECT_EQ(records[0].slot, r.self.time_slot);
  EXPECT_EQ(records[0].worker, r.self.core);
  EXPECT_EQ(records[0].start_ns, 11u);
  EXPECT_EQ(records[0].index, 0u);
}

// p (8) -> w (2) reading p 2..3: a window.
constexpr const char* kWindow = R"({"nodes": [
  {"name": "p", "factor": 8, "function": "noop", "args": []},
  {"name": "w", "factor": 2, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "p", "indexes": "2-3"}}]}]})";

TEST(BatchResolution, EdgeWindowAndFlushes) {
  for (const std::uint64_t threshold : {1u, 100u}) {
    GraphHarness h(kWindow);
    RuntimeConfig cfg = config(1);
    // The threshold decides how many ready tasks may pile up before they are dispatched. At 1
    // every ready task goes out at once; at 100 the two tasks here never reach it and leave at the
    // end of the batch.
    cfg.sched_flush_threshold = threshold;
    h.build(cfg);
    RecordLane lane(h.shared());
    Resolver r(h);
    ScopedCapture capture;
    std::vector<Completion> batch;
    // All eight instances of p complete in one batch. The range "2-3" includes both ends, so p 0,
    // 1 and 4 to 7 are filtered, and p 2 and p 3 each make one instance of w ready.
    for (std::uint64_t i = 0; i < 8; ++i) batch.push_back(Completion{NodeInfo{0, i, 1, 0, 0, 0, false}, std::nullopt});
    r.drive(batch);
    std::size_t filtered = 0;
    for (const auto& e : capture.events()) filtered += e.message.find("FILTERED") != std::string::npos;
    EXPECT_EQ(filtered, 6u) << "instances 2 and 3 pass the window [2, 4)";
    EXPECT_EQ(h.scheduler().submissions().size(), 2u);
    std::size_t dispatches = 0;
    // Task id 0xFFFE marks a dispatch record, so this counts how often tasks were handed over and
    // not how many there were.
    for (const auto& rec : lane.take()) dispatches += rec.task_id == 0xFFFE;
    // Threshold 1: p 2 and p 3 each dispatch what they made ready at once;
    // 100: one dispatch at the end of the batch.
    EXPECT_EQ(dispatches, threshold == 1 ? 2u : 1u) << threshold;
  }
}

TEST(Conditions, Comparisons) {
  struct Case {
    CmTypes result;
    ConditionOp op;
    CmTypes value;
    bool holds;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values of different types do not satisfy Eq or Gt even when the numbers would: I32 0 does not
  // equal I64 0, and I32 3 is not greater than I64 2. NaN, Bool and None have no order here, so Lt
  // and Gt are false for them. Strings compare by character code, which puts "B" before "a".
  const Case cases[] = {
      {CmTypes::I32(1), ConditionOp::Neq, CmTypes::I32(0), true},
      {CmTypes::I32(0), ConditionOp::Neq, CmTypes::I32(0), false},
      {CmTypes::I32(0), ConditionOp::Eq, CmTypes::I32(0), true},
      {CmTypes::I32(0), ConditionOp::Eq, CmTypes::I64(0), false},
      {CmTypes::I32(3), ConditionOp::Gt, CmTypes::I32(2), true},
      {CmTypes::I32(2), ConditionOp::Gt, CmTypes::I32(2), false},
      {CmTypes::I32(3), ConditionOp::Gt, CmTypes::I64(2), false},
      {CmTypes::U8(1), ConditionOp::Lt, CmTypes::U8(200), true},
      {CmTypes::F64(nan), ConditionOp::Lt, CmTypes::F64(1.0), false},
      {CmTypes::F64(nan), ConditionOp::Gt, CmTypes::F64(1.0), false},
      {CmTypes::String("b"), ConditionOp::Gt, CmTypes::String("a"), true},
      {CmTypes::String("B"), ConditionOp::Gt, CmTypes::String("a"), false},
      {CmTypes::Bool(true), ConditionOp::Gt, CmTypes::Bool(false), false},
      {CmTypes::None(), ConditionOp::Lt, CmTypes::None(), false},
      {CmTypes::U128(5), ConditionOp::Lt, CmTypes::U128(7), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(successor::condition_holds(c.result, c.op, c.value), c.holds)
        << c.result.debug_string() << " op " << static_cast<int>(c.op) << " " << c.value.debug_string();
  }
}

// src (1) -> q (factor 2, node condition: Neq 0 on its function's result).
constexpr const char* kNeq = R"({"nodes": [
  {"name": "src", "function": "noop", "args": []},
  {"name": "q", "factor": 2, "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "src", "indexes": "0"}}],
   "condition": {"function": "noop", "value_type": "i32", "value": "0", "operation": "Neq", "args": []}}]})";

TEST(Conditions, NodeConditionPassesOrIsRearmed) {
  for (const int result : {1, 0}) {
    GraphHarness h(kNeq);
    h.build(config(1));
    h.set_condition_function("q", h.fns().returns(CmTypes::I32(result)));
    Resolver r(h);
    SlotCounters& sc = h.shared().slots.at(0);
    // Both instances of q depend on src 0 alone, so this one completion makes both ready and
    // evaluates the condition for each.
    r.done(0, h.id("src"), 0);
    const std::uint32_t g = sc.gen32();
    // The stored word carries a generation along with the count, so it has to be read against the
    // generation the slot has now. The 2 is the factor of q.
    const std::uint64_t spawns =
        ruvex_core::buffers::count_for(h.shared().slots.remaining_spawns.find(0, h.id("q"))->load(), g, 2);
    if (result == 1) {
      // A passed condition uses up the spawn at once, but the pending count stays at 2 until the
      // tasks have run. The two counters therefore move at different times.
      EXPECT_EQ(h.scheduler().submissions().size(), 2u);
      EXPECT_EQ(sc.pending_cond_tasks.load(), 2u) << "they still have to run";
      EXPECT_EQ(spawns, 0u);
      continue;
    }
    EXPECT_TRUE(h.scheduler().submissions().empty());
    // A failed condition works the other way round: the pending count drops because no task will
    // come to lower it, while the spawns stay at 2 because nothing was submitted.
    EXPECT_EQ(sc.pending_cond_tasks.load(), 0u) << "both decided; nothing can make them ready again";
    EXPECT_EQ(spawns, 2u);
    // Unclaimed again: one more delivery reports both for a new evaluation.
    std::vector<std::uint64_t> out;
    h.shared().exec.dependency_counter->decrease_and_get_ready_into(0, h.id("q"), g, std::nullopt, 1, false, 0, out);
    EXPECT_EQ(out, (std::vector<std::uint64_t>{0, 1}));
  }
}

// q waits for src and 'never' (conditional arguments count as
// dependencies) and has two conditional arguments.
constexpr const char* kArgConditions = R"({"nodes": [
  {"name": "src", "function": "noop", "args": []},
  {"name": "never", "function": "noop", "args": []},
  {"name": "q", "function": "noop",
   "args": [{"type": "$dep", "predecessor": {"name": "src", "indexes": "0"}},
            {"type": "i32", "value": "1", "condition": {"operation": "Eq", "value": "2", "value_type": "i32"}},
            {"type": "$res", "predecessor": {"name": "never", "indexes": "0"},
             "condition": {"operation": "Eq", "value": "2", "value_type": "i32"}}]}]})";

TEST(Conditions, FirstFailingArgumentEndsTheEvaluation) {
  GraphHarness h(kArgConditions);
  h.build(config(1));
  Resolver r(h);
  // q also waits for 'never', so this first completion evaluates nothing yet. The second one makes
  // q ready; its first conditional argument compares 1 with 2, fails, and ends the evaluation.
  r.done(0, h.id("src"), 0);
  // 'never' completes without a stored result: resolving q's second
  // argument would wait for ever. The first one fails, so it never is.
  auto batch = std::async(std::launch::async, [&] { return r.done(0, h.id("never"), 0); });
  wait_ready(batch, "the batch");
  batch.get();
  EXPECT_TRUE(h.scheduler().submissions().empty());
  EXPECT_EQ(h.shared().slots.at(0).pending_cond_tasks.load(), 0u);
}

TEST(Conditions, ShutdownDuringAConditionWait) {
  GraphHarness h(R"({"nodes": [
    {"name": "src", "function": "noop", "args": []},
    {"name": "never", "function": "noop", "args": []},
    {"name": "z", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "src", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq",
                   "args": [{"type": "$res", "predecessor": {"name": "never", "indexes": "0"}}]}}]})");
  h.build(config(1));
  Resolver r(h);
  ScopedCapture capture;
  // Completing src makes z ready, and its condition then waits for the result of 'never', which
  // nobody delivers. The batch needs its own thread so that this one can raise the shutdown flag
  // in the meantime.
  auto batch = std::async(std::launch::async, [&] { return r.done(0, h.id("src"), 0); });
  h.shared().shutdown->store(true);
  wait_ready(batch, "the batch");
  batch.get();
  // Nodes are numbered in the order they are declared, so z is node 2. The wait that was cut short
  // must be logged once and counted as a failed condition, so nothing is submitted and the pending
  // count still reaches 0.
  EXPECT_EQ(capture.find("EVAL_COND stale: node=2 index=0 slot=0").size(), 1u);
  EXPECT_TRUE(h.scheduler().submissions().empty());
  EXPECT_EQ(h.shared().slots.at(0).pending_cond_tasks.load(), 0u) << "the failed path";
}

TEST(Conditions, AnArgumentWithoutAValueFails) {
  GraphHarness h(R"({"nodes": [
    {"name": "src", "function": "noop", "args": []},
    {"name": "q", "function": "noop",
     "args": [{"type": "$barrier", "predecessor": {"name": "src", "indexes": "0"},
               "condition": {"operation": "Neq", "value": "2", "value_type": "i32"}}]}]})");
  h.build(config(1));
  Resolver r(h);
  // A barrier argument only orders tasks and brings no value to compare. The operation is Neq, so
  // treating the absent value as simply different from 2 would wrongly let q run.
  r.done(0, h.id("src"), 0);
  EXPECT_TRUE(h.scheduler().submissions().empty());
  EXPECT_EQ(h.shared().slots.at(0).pending_cond_tasks.load(), 0u);
}

TEST(Conditions, EdgeSkippedOnceEveryInstancePassed) {
  GraphHarness h(R"({"nodes": [
    {"name": "src", "factor": 2, "function": "noop", "args": []},
    {"name": "q", "factor": 2, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}}]})");
  h.build(config(1));
  h.set_condition_function("q", h.fns().returns(CmTypes::Bool(true)));
  Resolver r(h);
  r.done(0, h.id("src"), 0);
  // Each q instance reads the src instance of its own index, so after both completions both
  // instances have passed and no spawns remain.
  r.done(0, h.id("src"), 1);
  EXPECT_EQ(h.scheduler().submissions().size(), 2u);
  // The capture begins only now, so the DECREMENT messages of the two regular completions above
  // are not in it.
  ScopedCapture capture;
  // One completion more than a frame runs: the initial count must allow it.
  h.shared().slots.at(0).pending_initial.fetch_add(1);
  r.done(0, h.id("src"), 1);
  EXPECT_EQ(capture.find("COND_CHECK: pred=0 index=1 succ=1 (q) remaining_spawns=0 slot_gen=0 stored_gen=0").size(), 1u);
  // With no spawns left the edge must be dropped before its dependency count is touched; the
  // absence of any DECREMENT message shows that the check comes first.
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("DECREMENT"), std::string::npos) << e.message;
}

TEST(Conditions, ReadingAConditionalResultIsRefused) {
  // The graph is refused while the harness is being constructed, before build() is called. The
  // $dep on c does not help: it orders the two nodes but does not promise that c ever leaves a
  // result.
  EXPECT_EQ(fatal_message([] {
              GraphHarness h(R"({"nodes": [
      {"name": "c", "function": "noop", "args": [],
       "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}},
      {"name": "q", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "c", "indexes": "0"}}],
       "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq",
                     "args": [{"type": "$res", "predecessor": {"name": "c", "indexes": "0"}}]}}]})");
            }),
            "the condition of node 'q' reads the result of node 'c', which is conditional: that result exists only "
            "once a resolution thread has evaluated 'c' (and never when its condition fails), so the resolution "
            "thread evaluating 'q' could wait for it forever");
}

// Regression: pending_cond_tasks was lowered at every failed evaluation and
// again when a re-armed instance ran, and the dependency given back to a
// streaming group kept its last instance from ever becoming ready. Y (2,
// conditional) reads X (4) at offsets 0..3: Y 0 is due after two of X, Y 1
// after all four.
constexpr const char* kRearm = R"({"nodes": [
  {"name": "X", "factor": 4, "function": "noop", "args": []},
  {"name": "Y", "factor": 2, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "X", "indexes": "0-3"}}],
   "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}}]})";

// fails_first is passed as a plain function and cannot capture anything, so its count is global
// and has to be set back to zero for every case.
std::atomic<int> g_evaluations{0};
// fetch_add returns the value before the addition, so the first call sees 0 and returns false, and
// every later call returns true.
CmTypes fails_first(std::span<const CmTypes>) { return CmTypes::Bool(g_evaluations.fetch_add(1) > 0); }

TEST(Conditions, ConditionalAccountingWithRearming) {
  struct Case {
    std::string name;
    int condition;  // 0 always fails, 1 fails then passes, 2 always passes
    // The expected list is the same in all cases: X 0 changes nothing, X 1 settles one instance, X
    // 2 changes nothing and X 3 settles the other. Whatever the condition does, each instance of Y
    // must lower the count exactly once.
    std::vector<std::uint64_t> pending;  // after each completion of X and the tasks it made ready
    std::uint64_t y_runs;
  };
  const Case cases[] = {
      {"always failing", 0, {2, 1, 1, 0}, 0},
      {"failing then passing", 1, {2, 1, 1, 0}, 2},
      {"always passing", 2, {2, 1, 1, 0}, 2},
  };
  for (const Case& c : cases) {
    GraphHarness h(kRearm);
    h.build(config(1));
    g_evaluations = 0;
    if (c.condition == 0) h.set_condition_function("Y", h.fns().returns(CmTypes::Bool(false)));
    if (c.condition == 1) h.set_condition_function("Y", &fails_first);
    if (c.condition == 2) h.set_condition_function("Y", h.fns().returns(CmTypes::Bool(true)));
    for (std::uint64_t i = 0; i < 4; ++i) {
      // done() reports completions without a value, so the results of X are stored beforehand; Y
      // reads them as its argument when it runs.
      h.shared().exec.result_map->set(arg_resolution::result_key(0, h.id("X"), i), CmTypes::I32(1));
    }
    const TestFn y = h.fns().returns(CmTypes::I32(2));
    h.set_function("Y", y);
    Resolver r(h);
    SlotCounters& sc = h.shared().slots.at(0);
    std::vector<std::uint64_t> pending;
    for (std::uint64_t i = 0; i < 4; ++i) {
      auto batch = std::async(std::launch::async, [&] { return r.done(0, h.id("X"), i); });
      wait_ready(batch, "the batch");
      batch.get();
      // The tasks made ready by this completion are run before the count is read, because an
      // instance that passed lowers the count only when it runs.
      h.scheduler().run_all();
      pending.push_back(sc.pending_cond_tasks.load());
      // The count is unsigned, so lowering it once too often would wrap around to a huge number,
      // which this limit catches at the step where it happens.
      EXPECT_LE(pending.back(), 2u) << c.name << ": never above C";
    }
    EXPECT_EQ(pending, c.pending) << c.name;
    // In the second case two runs are expected although the first evaluation failed, so the
    // instance that failed must have been evaluated again and passed.
    EXPECT_EQ(y.calls(), c.y_runs) << c.name;
  }
}

// Regression: a resolution thread evaluating q's condition waited for r's
// result while r's task still sat in its own undispatched list. On the pool
// r runs once it is dispatched, before the wait.
TEST(Conditions, ResolutionThreadDispatchesWhatItHoldsBeforeWaiting) {
  GraphHarness h(R"({"nodes": [
    {"name": "p", "function": "noop", "args": []},
    {"name": "r", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "p", "indexes": "0"}}]},
    {"name": "q", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "p", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "i32", "value": "8", "operation": "Eq",
                   "args": [{"type": "$res", "predecessor": {"name": "r", "indexes": "0"}}]}}]})",
                 GraphHarness::make_scheduler(SchedulerKind::PoolFifo, 2));
  RuntimeConfig cfg = config(1);
  // With one completion the list of ready tasks never gets near 100, so reaching the threshold
  // cannot send r out. It leaves only if the resolver dispatches what it holds before it starts to
  // wait.
  cfg.sched_flush_threshold = 100;
  h.build(cfg);
  h.set_function("r", h.fns().returns(CmTypes::I32(8)));
  // The condition function returns its first argument, which is the result of r. r returns 8 and
  // the condition asks for 8, so q passes only if the real result of r was read.
  h.set_condition_function("q", h.fns().echo(0));
  const TestFn q = h.fns().returns(CmTypes::None());
  h.set_function("q", q);
  // r takes the result of p as its argument, and the completion below carries none, so the value
  // has to be stored first.
  h.shared().exec.result_map->set(arg_resolution::result_key(0, h.id("p"), 0), CmTypes::I32(1));
  Resolver r(h);
  auto batch = std::async(std::launch::async, [&] { return r.done(0, h.id("p"), 0); });
  wait_ready(batch, "the batch whose condition waits for r");
  batch.get();
  // The batch only hands q to the pool, so q may run after get() has returned and has to be waited
  // for separately.
  wait_until([&] { return q.calls() == 1; }, "q, whose condition passed");
  // Completions of tasks on the pool are resolved outside this thread. Waiting for the count to
  // fall to zero keeps the harness from being torn down while slot 0 is still being worked on.
  wait_until([&] { return h.shared().slots.at(0).processing_count.load() == 0; }, "the last resolution");
}

}  // namespace
