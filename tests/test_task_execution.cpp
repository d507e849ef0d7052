// Task execution: the record made before the arguments, argument assembly,
// the stale drop, the store (and its generation re-check), the completion to
// the batch queue or the worker, bulk tasks and post-node tasks.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include "buffers/result_map.hpp"
#include "logging.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/task_execution.hpp"
#include "runtime/thread_locals.hpp"
#include "support/graph_harness.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"
#include "time_buffer/time_buffer.hpp"

using namespace ruvex_test;
using namespace ruvex_core::runtime;
using namespace ruvex_core::runtime::task_execution;
using ruvex_core::Record;
using ruvex_core::logging::ScopedCapture;
using ruvex_types::CmTag;
using ruvex_types::CmTypes;

namespace {

// src (3) -> mid (3, one-to-one) -> gate (node condition): mid sends its
// completions to the batch queue and stores nothing; src's results are read.
// x -> c (4): c waits for x. k (2) takes a literal and its instance.
constexpr const char* kGraph = R"({
  "nodes": [
    {"name": "src", "factor": 3, "function": "noop", "args": []},
    {"name": "mid", "factor": 3, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]},
    {"name": "x", "function": "noop", "args": []},
    {"name": "c", "factor": 4, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "x", "indexes": "0"}}]},
    {"name": "gate", "function": "noop",
     "args": [{"type": "$dep", "predecessor": {"name": "mid", "indexes": "0-2"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}},
    {"name": "k", "factor": 2, "function": "noop",
     "args": [{"type": "i32", "value": "1"}, {"type": "$ref", "value": "$index"}]}
  ],
  "post_nodes": [{"name": "flush", "factor": 2, "function": "noop", "args": []}]
})";

// Builds a task for a frame node: the trailing false marks it as no post-node task. A count above
// 1 makes it a bulk task covering the instances index to index + count - 1, so index 0 with count
// 3 means instances 0, 1 and 2.
NodeInfo task_of(std::uint64_t slot, std::uint16_t id, std::uint64_t index, std::uint32_t gen,
                 std::uint64_t count = 1) {
  return NodeInfo{slot, index, count, 0, gen, id, false};
}

// Shared setup on one graph. Each test calls build() before it uses the other helpers, because
// they read the shared data of the built runtime.
struct TaskFixture : ::testing::Test {
  // Slots, frame limit and system threads are overwritten whatever the caller passes; other
  // settings, such as record_frame, come through. A small batch_capacity lets a test fill the
  // batch queue with a single send.
  RuvexRt& build(RuntimeConfig cfg = {}, std::uint64_t batch_capacity = 65536) {
    cfg.slots = 2;
    cfg.max_frames = 8;
    cfg.system_threads = 1;
    return h.build(cfg, batch_capacity);
  }
  // Reads the slot's generation at the moment of the call. A task built from it is current when it
  // starts and turns stale only if the slot moves on afterwards.
  std::uint32_t gen(std::uint64_t slot) { return h.shared().slots.at(slot).gen32(); }
  // The key holds slot, node and instance but no generation. A late store would therefore land in
  // the row of whichever frame holds the slot now, which is why the tests check that stale tasks
  // leave the cell empty.
  bool stored(std::uint64_t slot, const char* node, std::uint64_t index) {
    return h.shared().exec.result_map->is_filled(arg_resolution::result_key(slot, h.id(node), index));
  }
  std::size_t queued() { return h.shared().exec.batch_rx.len(); }

  GraphHarness h{kGraph};
};

TEST(TaskExecution, RecordTaskIds) {
  struct Case {
    std::uint16_t id, task_id;
  };
  // The pairs fit 65535 - 3 * id taken modulo 65536. Id 1 gives 65532; id 21845 gives exactly 0;
  // id 21846 wraps round to 65533, since 3 * 21846 is 65538, or 2 after the wrap.
  for (const Case c : {Case{0, 65535}, Case{1, 65532}, Case{21846, 65533}, Case{21845, 0}, Case{65535, 2}}) {
    EXPECT_EQ(record_task_id(c.id), c.task_id) << c.id;
  }
}

TEST_F(TaskFixture, StaleTaskIsDroppedAfterItsRecord) {
  build();
  RecordLane lane(h.shared());
  const TestFn c = h.fns().recording();
  h.set_function("c", c);
  // Dispatched at generation 7; the slot has moved to 8 when it waits.
  h.shared().slots.at(0).generation.store(8);
  ScopedCapture capture;
  // No prepared arguments are passed, so the task has to collect them itself. Nothing ever stores
  // x's result here, so only the generation mismatch can end the wait. The last argument, 41,
  // comes back as the record's start_ns.
  const auto next = execute_single_task(h.rt(), c.fn(), task_of(0, h.id("c"), 2, 7), std::nullopt, 41);
  EXPECT_EQ(next, std::nullopt);
  EXPECT_EQ(c.calls(), 0u);
  EXPECT_EQ(capture.find("Stale task dropped during arg collection: node 3 slot 0 index 2 gen 7").size(), 1u);
  EXPECT_FALSE(stored(0, "c", 2));
  EXPECT_EQ(queued(), 0u);
  // A dropped task must not count down: the slot's counter now belongs to a newer frame, which
  // still has all its tasks to run.
  EXPECT_EQ(h.shared().slots.at(0).pending_tasks.load(), h.shared().graph_cache.total_tasks_per_frame);
  // The argument buffer must be left empty even on the early exit, or values from the dropped task
  // could reach the next user of the buffer.
  EXPECT_TRUE(arg_buf().take()->empty());
  const auto records = lane.take();
  ASSERT_EQ(records.size(), 1u) << "the dispatch-to-start record comes before the arguments";
  EXPECT_EQ(records[0].slot, 0u);
  EXPECT_EQ(records[0].index, 2u);
  EXPECT_EQ(records[0].task_id, record_task_id(3));
  EXPECT_EQ(records[0].start_ns, 41u);
}

TEST_F(TaskFixture, RecordOnlyForTheRecordedFrame) {
  RuntimeConfig cfg;
  cfg.record_frame = 5;
  build(cfg);
  RecordLane lane(h.shared());
  h.set_function("k", h.fns().returns(CmTypes::I32(0)));
  const std::uint16_t k = h.id("k");
  // A task names a slot, not a frame, so whether it is recorded depends on the frame_id the slot
  // holds. With record_frame 5, the same node and instance is skipped in slot 0 and recorded in
  // slot 1.
  h.shared().slots.at(0).frame_id.store(4);
  h.shared().slots.at(1).frame_id.store(5);
  execute_single_task(h.rt(), h.shared().graph_cache.node(k).function, task_of(0, k, 0, gen(0)), std::nullopt, 0);
  EXPECT_TRUE(lane.take().empty()) << "frame 4 is not recorded";
  execute_single_task(h.rt(), h.shared().graph_cache.node(k).function, task_of(1, k, 0, gen(1)), std::nullopt, 0);
  EXPECT_EQ(lane.take().size(), 1u);
}

TEST_F(TaskFixture, ResultStoredAndResolvedOnTheWorker) {
  build();
  h.set_function("src", h.fns().returns(CmTypes::I64(9)));
  const std::uint16_t src = h.id("src");
  const std::uint64_t before = h.shared().slots.at(0).pending_tasks.load();
  execute_single_task(h.rt(), h.shared().graph_cache.node(src).function, task_of(0, src, 1, gen(0)), std::nullopt, 0);
  EXPECT_EQ(h.shared().exec.result_map->get(arg_resolution::result_key(0, src, 1)),
            std::optional<CmTypes>(CmTypes::I64(9)));
  EXPECT_EQ(queued(), 0u) << "src's successors are resolved on the worker";
  // The edge is one-to-one, so finishing src 1 readies mid 1 alone and not all three instances of
  // mid.
  EXPECT_EQ(h.scheduler().pending(), 1u) << "mid 1 became ready";
  EXPECT_EQ(h.shared().slots.at(0).pending_tasks.load(), before) << "src is initial: not counted";
}

// The task function is a plain function without captures, so it reaches the slots through this
// pointer. It must be set before the task runs.
SharedData* g_shared = nullptr;
// Moves slot 0 to the next generation while the task is running. The task starts as current, and
// only the check made after the function returns can notice the change from 0 to 1.
CmTypes bump_generation(std::span<const CmTypes>) {
  g_shared->slots.at(0).generation.fetch_add(1);
  return CmTypes::I64(1);
}

TEST_F(TaskFixture, TaskThatOutlivedItsFrameStoresNothing) {
  build();
  g_shared = &h.shared();
  const TestFn f = h.fns().compute(&bump_generation);
  const std::uint16_t src = h.id("src");
  const std::uint64_t pending = h.shared().slots.at(0).pending_tasks.load();
  ScopedCapture capture;
  // The generation is read before the call, so the task carries 0. The function does run; what is
  // dropped is its result, along with the follow-up work of readying mid 1 or queueing a
  // completion.
  EXPECT_EQ(execute_single_task(h.rt(), f.fn(), task_of(0, src, 1, gen(0)), std::nullopt, 0), std::nullopt);
  EXPECT_FALSE(stored(0, "src", 1)) << "the next frame's row stays untouched";
  EXPECT_EQ(h.scheduler().pending(), 0u);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(h.shared().slots.at(0).pending_tasks.load(), pending);
  EXPECT_EQ(capture.find("Stale task result dropped: node 0 slot 0 index 1 gen 0 (current 1)").size(), 1u);
}

TEST_F(TaskFixture, FullBatchQueueHoldsTheWorkerUntilDrained) {
  build({}, 1);
  const TestFn mid = h.fns().returns(CmTypes::I32(3));
  h.set_function("mid", mid);
  const std::uint16_t id = h.id("mid");
  const NodeInfo filler = task_of(0, id, 0, gen(0));
  // mid 2 reads src 2. Storing that result beforehand means the worker cannot be waiting for an
  // argument, which leaves the full queue as the thing that holds it.
  h.shared().exec.result_map->set(arg_resolution::result_key(0, h.id("src"), 2), CmTypes::I32(0));
  // Takes the queue's only place, so the completion of mid 2 has nowhere to go until the filler is
  // received.
  ASSERT_TRUE(h.shared().exec.batch_tx.send(filler));
  auto worker = std::async(std::launch::async, [&] {
    return execute_single_task(h.rt(), mid.fn(), task_of(0, id, 2, gen(0)), std::nullopt, 0);
  });
  // Cannot finish while the queue is full (a bug would end it at once).
  EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  NodeInfo got;
  ASSERT_EQ(h.shared().exec.batch_rx.try_recv(got), ruvex_core::channel::RecvStatus::Ok);
  EXPECT_EQ(got, filler);
  wait_ready(worker, "the worker's send");
  EXPECT_EQ(worker.get(), std::nullopt);
  ASSERT_EQ(h.shared().exec.batch_rx.try_recv(got), ruvex_core::channel::RecvStatus::Ok);
  EXPECT_EQ(got.index, 2u);
  EXPECT_FALSE(stored(0, "mid", 2)) << "mid's result is read by nobody";
}

TEST_F(TaskFixture, BulkTaskStoresEveryCellAndHandsOutAnyHeld) {
  build();
  h.set_function("src", h.fns().returns(CmTypes::I64(5)));
  const std::uint16_t src = h.id("src");
  // One call runs instances 0 to 2 and must store a result for each, not just for the index named
  // in the task.
  execute_bulk_task(h.rt(), h.shared().graph_cache.node(src).function, task_of(0, src, 0, gen(0), 3));
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(stored(0, "src", i)) << i;
  EXPECT_EQ(h.scheduler().pending(), 3u) << "mid 0 to 2, each fed by its own instance";

  // A CustomType among the template values reaches the function as AnyHeld,
  // the same payload for every instance.
  const TestFn k = h.fns().recording(CmTypes::None());
  const std::uint16_t kid = h.id("k");
  // Replaces the literal, the first of k's two arguments, in the cached template. The second stays
  // the instance index, so the calls should differ in that argument alone.
  h.shared().graph_cache.node_cache[kid].arg_cache.template_values[0] = CmTypes::CustomType(std::any(17));
  execute_bulk_task(h.rt(), k.fn(), task_of(0, kid, 0, gen(0), 2));
  const auto calls = k.recorded_args();
  ASSERT_EQ(calls.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(calls[i].size(), 2u);
    EXPECT_EQ(calls[i][0].tag(), CmTag::AnyHeld);
    EXPECT_EQ(std::any_cast<int>(*calls[i][0].get_any_held()), 17);
    EXPECT_EQ(calls[i][1], CmTypes::Usize(i));
  }
  // Compares the handles, not the numbers behind them: two separate copies of 17 would pass the
  // checks above but fail here.
  EXPECT_EQ(calls[0][0].get_any_held(), calls[1][0].get_any_held());
  EXPECT_TRUE(arg_buf().take()->empty());
}

TEST_F(TaskFixture, StaleBulkTaskStopsWithoutResolving) {
  build();
  const TestFn c = h.fns().recording();
  h.shared().slots.at(0).generation.store(3);
  execute_bulk_task(h.rt(), c.fn(), task_of(0, h.id("c"), 0, 2, 4));
  EXPECT_EQ(c.calls(), 0u);
  EXPECT_EQ(h.scheduler().pending(), 0u);
  // The processing count must return to zero even when the task is stale. The slot check in the
  // stress test treats a slot as idle only at zero, so a leftover count would keep its frame from
  // completing.
  EXPECT_EQ(h.shared().slots.at(0).processing_count.load(), 0u);
}

// Post-node tasks: prepared arguments, always stored, never timed, nothing
// sent. The fixtures below failed before: the timing call went to slot
// n + S, which is no time slot and stopped the timing controller; record
// frame reads went past the frame slots; and a full batch queue held the
// worker for ever at shutdown.
TEST_F(TaskFixture, PostNodeTaskStoresAndSendsNothing) {
  RuntimeConfig cfg;
  cfg.record_frame = 0;
  build(cfg, 1);
  ASSERT_TRUE(h.shared().exec.batch_tx.send(NodeInfo{}));  // the queue is full
  auto manager = ruvex_core::time_buffer::TimeBufferManager::new_async(3, 1, false);
  h.shared().telemetry.time_buffers = manager;
  RecordLane lane(h.shared());
  // Opens slot 0 so that the finish call at the end has something to close. Its answer shows that
  // the post-node task did not disturb the timing.
  manager->start_slot_processing(0);

  const TestFn flush = h.fns().recording(CmTypes::I32(11));
  const std::uint64_t post_slot = h.shared().config.post_slot();
  // Id 0 also belongs to src among the frame's nodes, so it is the post slot and the true flag
  // that mark this as a post-node task.
  const NodeInfo post{post_slot, 1, 1, 0, 0, 0, true};
  // Runs on a second thread so that a send blocked on the full queue shows up in the wait below
  // instead of holding the test's own thread.
  auto run = std::async(std::launch::async, [&] {
    return execute_single_task(h.rt(), flush.fn(), post, std::vector<CmTypes>{CmTypes::U8(4)}, 0);
  });
  wait_ready(run, "the post-node task");
  EXPECT_EQ(run.get(), std::nullopt);
  EXPECT_EQ(flush.recorded_args(), (std::vector<std::vector<CmTypes>>{{CmTypes::U8(4)}}));
  EXPECT_EQ(h.shared().exec.result_map->get(post), std::optional<CmTypes>(CmTypes::I32(11)));
  EXPECT_EQ(queued(), 1u) << "only the filler";
  EXPECT_TRUE(lane.take().empty()) << "a post-node task holds no frame";
  EXPECT_TRUE(manager->finish_slot_processing(0).has_value()) << "the timing controller still answers";
  // The shared data belongs to the fixture and outlives this test body. Giving up its reference
  // here leaves the local one as the test's last hold on the manager.
  h.shared().telemetry.time_buffers.reset();
}

}  // namespace
