// Dispatch and submission on every scheduler: typed and boxed tasks, the
// generation stamp and the stale drop where a task starts, inline
// continuations on one worker, the dispatch record, post-node submission,
// and the node executor once the runtime is gone.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "buffers/result_map.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "logging.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/task_execution.hpp"
#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/records.hpp"
#include "support/sync.hpp"

using namespace ruvex_test;
using namespace ruvex_core::runtime;
using namespace ruvex_core::runtime::scheduling;
using ruvex_core::logging::ScopedCapture;
using ruvex_core::scheduler::SchedulerKind;
using ruvex_types::CmTypes;

namespace {

// A chain of four single-instance nodes and one post node.
constexpr const char* kChain = R"({
  "nodes": [
    {"name": "a", "function": "noop", "args": []},
    {"name": "b", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]},
    {"name": "c", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "b", "indexes": "0"}}]},
    {"name": "d", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "c", "indexes": "0"}}]}
  ],
  "post_nodes": [{"name": "flush", "function": "noop", "args": []}]
})";

// Two slots let a test use slot 0 or slot 1. The flag decides whether a finished node's successor
// runs on the same worker straight away or is submitted as a new task.
RuntimeConfig chain_config(bool inline_continuation) {
  RuntimeConfig cfg;
  cfg.slots = 2;
  cfg.max_frames = 4;
  cfg.inline_continuation = inline_continuation;
  return cfg;
}

// The first node of the chain in the given slot. The last field is false for a main node; the
// post-node tasks below set it to true.
NodeInfo initial(std::uint64_t slot) { return NodeInfo{slot, 0, 1, 0, 0, 0, false}; }

// Which thread ran each node of the chain.
struct ThreadLog {
  std::mutex mu;
  std::vector<std::thread::id> ids;
  void add() {
    std::lock_guard<std::mutex> lock(mu);
    ids.push_back(std::this_thread::get_id());
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return ids.size();
  }
};
// Global because logged is installed as a plain function and cannot capture anything. Its entries
// outlive a test, so a user must clear it first.
ThreadLog g_threads;
CmTypes logged(std::span<const CmTypes>) {
  g_threads.add();
  return CmTypes::I32(1);
}

TEST(Scheduling, ContinuationChainRunsOnOneWorkerWithTheFirstDispatchTime) {
  GraphHarness h(kChain);
  h.build(chain_config(true));
  RecordLane lane(h.shared());
  // Worker 6 differs from the dispatching core 3 used below, so the records tell who dispatched
  // from who ran.
  h.scheduler().set_worker_id(6);
  const TestFn f = h.fns().returns(CmTypes::I32(1));
  for (const char* n : {"a", "b", "c", "d"}) h.set_function(n, f);
  const NodeInfo a = initial(0);
  // Core 3 and time slot 2 belong to the dispatching thread and come back in the dispatch record
  // as worker and slot.
  dispatch_nodes(h.rt(), std::span<const NodeInfo>(&a, 1), 3, 2);
  EXPECT_EQ(h.scheduler().run_all(), 1u) << "b, c and d ran as continuations, unsubmitted";
  EXPECT_EQ(f.calls(), 4u);
  const auto records = lane.take();
  // One dispatch record, then one record for each of the four nodes.
  ASSERT_EQ(records.size(), 5u);
  const ruvex_core::Record& dispatch = records[0];
  EXPECT_EQ(dispatch.task_id, 0xFFFE);
  EXPECT_EQ(dispatch.slot, 2u) << "the dispatching thread's time slot";
  EXPECT_EQ(dispatch.worker, 3u) << "its core";
  EXPECT_EQ(dispatch.index, 0u);
  // Record k belongs to node k - 1, so records[1] is node a. Its start time is the reference for
  // the nodes that follow it.
  for (std::size_t k = 1; k < records.size(); ++k) {
    EXPECT_EQ(records[k].task_id, task_execution::record_task_id(static_cast<std::uint16_t>(k - 1)));
    EXPECT_EQ(records[k].start_ns, records[1].start_ns) << "every continuation keeps the first dispatch time";
    EXPECT_GE(records[k].start_ns, dispatch.start_ns);
    EXPECT_EQ(records[k].worker, 6u);
  }
}

TEST(Scheduling, ContinuationChainOnThePool) {
  GraphHarness h(kChain, GraphHarness::make_scheduler(SchedulerKind::Pool, 2));
  h.build(chain_config(true));
  for (const char* n : {"a", "b", "c", "d"}) h.set_function(n, &logged);
  // Cleared before anything is submitted, while no worker can be adding to it.
  g_threads.ids.clear();
  const NodeInfo a = initial(0);
  // The prepared list has one entry per task, empty here, and no function list is given.
  send_to_scheduler(h.rt(), std::span<const NodeInfo>(&a, 1), std::vector<PreparedArgs>(1), std::nullopt);
  wait_until([] { return g_threads.size() == 4; }, "the chain on the pool");
  // With two workers either may take the chain; what matters is that all four nodes ran on the
  // thread that ran the first.
  for (const auto& id : g_threads.ids) EXPECT_EQ(id, g_threads.ids[0]);
  // The last body has returned, but its worker may still be resolving the node in the shared slot,
  // so the harness must not be torn down before the count is zero.
  wait_until([&] { return h.shared().slots.at(0).processing_count.load() == 0; }, "the last resolution");
}

TEST(Scheduling, StaleTaskIsDroppedWhereItStarts) {
  GraphHarness h(kChain);
  h.build(chain_config(false));
  const TestFn f = h.fns().returns(CmTypes::I32(1));
  h.set_function("a", f);
  const NodeInfo a = initial(1);
  send_to_scheduler(h.rt(), std::span<const NodeInfo>(&a, 1), std::vector<PreparedArgs>(1), std::nullopt);
  // Stamped with generation 0; the slot moves on before a worker starts it.
  h.shared().slots.at(1).generation.store(8);
  ScopedCapture capture;
  // Submitted tasks wait here until run_all, which leaves room for the generation change between
  // submission and start. The stamp 0 no longer equals 8, so the function is not called.
  h.scheduler().run_all();
  EXPECT_EQ(f.calls(), 0u);
  EXPECT_EQ(capture.find("Stale task dropped: node 0 slot 1 index 0 gen 0 (current 8)").size(), 1u);

  // Stamped with the generation read at submission: 8 now.
  send_to_scheduler(h.rt(), std::span<const NodeInfo>(&a, 1), std::vector<PreparedArgs>(1), std::nullopt);
  // Stamp and slot both hold 8 this time, so the same task runs and the call count goes from 0 to
  // 1.
  h.scheduler().run_all();
  EXPECT_EQ(f.calls(), 1u);
}

TEST(Scheduling, PostNodeTasks) {
  GraphHarness h(kChain);
  h.build(chain_config(false));
  const TestFn flush = h.fns().recording(CmTypes::I32(2));
  // Post-node tasks use a slot index of their own, taken from the config, and not one of the frame
  // slots.
  const NodeInfo post{h.shared().config.post_slot(), 0, 1, 0, 0, 0, true};
  std::vector<PreparedArgs> args{PreparedArgs(std::vector<CmTypes>{CmTypes::Bool(true)})};
  const ruvex_types::NodeFn fn = flush.fn();
  h.shared().slots.at(0).generation.store(5);  // no frame slot concerns a post-node task
  // The function list runs parallel to the tasks, so the function comes from there and not from
  // the registry. The prepared argument reaches it even though the node itself declares none.
  send_to_scheduler(h.rt(), std::span<const NodeInfo>(&post, 1), args, std::span<const ruvex_types::NodeFn>(&fn, 1));
  h.scheduler().run_all();
  EXPECT_EQ(flush.recorded_args(), (std::vector<std::vector<CmTypes>>{{CmTypes::Bool(true)}}));
  EXPECT_EQ(h.shared().exec.result_map->get(post), std::optional<CmTypes>(CmTypes::I32(2)));

  // Without a function list the name must be the registry's.
  auto& posts = *h.shared().graph.post_nodes;
  // The name is looked up at submission, so the fatal stop is raised on the calling thread with no
  // task run.
  posts[0].function = "fft";
  std::vector<PreparedArgs> none(1);
  EXPECT_EQ(fatal_message([&] { send_to_scheduler(h.rt(), std::span<const NodeInfo>(&post, 1), none, std::nullopt); }),
            "Post-node function 'fft' not found in registry");
  // This destroys the list that posts refers to, so posts must not be used from here on.
  h.shared().graph.post_nodes.reset();
  EXPECT_EQ(fatal_message([&] { send_to_scheduler(h.rt(), std::span<const NodeInfo>(&post, 1), none, std::nullopt); }),
            "Post nodes not initialized");
}

TEST(Scheduling, PriorityAndGroupOfEachSubmission) {
  GraphHarness h(kChain);
  h.build(chain_config(false));
  // Changed after the build because submission reads a main node's priority and group from this
  // cache. The post node's priority is set in the graph itself.
  auto& entry = h.shared().graph_cache.node_cache[h.id("a")];
  entry.priority = 0;
  entry.worker_group = 3;
  (*h.shared().graph.post_nodes)[0].priority = ruvex_core::graph_struct::NodePriority::Low;
  const NodeInfo tasks[] = {initial(0), NodeInfo{h.shared().config.post_slot(), 0, 1, 0, 0, 0, true}};
  // The first entry means nothing was prepared; the second is a prepared list that happens to be
  // empty.
  std::vector<PreparedArgs> prepared{std::nullopt, PreparedArgs(std::vector<CmTypes>{})};
  send_to_scheduler(h.rt(), tasks, prepared, std::nullopt);
  // The tasks are inspected as submitted and are not run, so the two entries are in the order they
  // were sent.
  const auto subs = h.scheduler().submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].priority, 0);
  EXPECT_EQ(subs[0].group, 3u);
  EXPECT_TRUE(subs[0].in_group);
  EXPECT_EQ(subs[1].priority, 2) << "the post node's own priority";
  EXPECT_FALSE(subs[1].in_group) << "the double's affinity group for the post node is 0";
}

TEST(Scheduling, DispatchRecordOnlyForWork) {
  GraphHarness h(kChain);
  RuntimeConfig cfg = chain_config(false);
  cfg.record_frame = 3;
  h.build(cfg);
  RecordLane lane(h.shared());
  dispatch_nodes(h.rt(), {}, 0, 2);
  EXPECT_TRUE(lane.take().empty()) << "an empty dispatch makes no record";
  // No task is run in this test, so the lane can receive nothing but dispatch records, and the
  // final size of 1 is the dispatch for frame 3.
  const NodeInfo a = initial(0);
  h.shared().slots.at(0).frame_id.store(2);
  dispatch_nodes(h.rt(), std::span<const NodeInfo>(&a, 1), 0, 2);
  EXPECT_TRUE(lane.take().empty()) << "slot 0 holds frame 2, not 3";
  h.shared().slots.at(0).frame_id.store(3);
  dispatch_nodes(h.rt(), std::span<const NodeInfo>(&a, 1), 0, 2);
  EXPECT_EQ(lane.take().size(), 1u);
}

// On the custom scheduler main-node tasks travel typed (through the node
// executor), post-node tasks boxed.
TEST(Scheduling, CustomSchedulerTypedAndBoxed) {
  auto sched = GraphHarness::make_scheduler(SchedulerKind::Custom, 2);
  std::atomic<int> typed{0};
  // Starts out empty because the real executor needs a runtime, which does not exist yet, while
  // ours must be registered before the harness offers its own.
  auto runtime_executor = std::make_shared<ruvex_core::custom_scheduler::NodeExecutor>();
  std::atomic<bool> ready{false};
  sched->custom()->set_node_executor([&typed, &ready, runtime_executor](ruvex_core::custom_scheduler::NodeTaskDesc d) {
    // Calling the empty function would throw, so a task waits until the real executor has been put
    // in.
    wait_until([&] { return ready.load(); }, "the executor");
    typed.fetch_add(1);
    (*runtime_executor)(std::move(d));
  });
  GraphHarness h(kChain, sched);
  h.build(chain_config(false));  // its own executor is refused: this one was first
  *runtime_executor = make_node_executor(h.rt().weak());
  // Must follow the assignment above: a worker that sees true also sees the finished executor.
  ready = true;
  const TestFn a = h.fns().returns(CmTypes::I32(1));
  const TestFn flush = h.fns().returns(CmTypes::I32(2));
  for (const char* n : {"a", "b", "c", "d"}) h.set_function(n, a);
  const NodeInfo main_task = initial(0);
  dispatch_nodes(h.rt(), std::span<const NodeInfo>(&main_task, 1), 0, 2);
  // Continuations are off in this config, so b, c and d are submitted one by one, and each passes
  // through the counting executor.
  wait_until([&] { return a.calls() == 4; }, "the chain of typed tasks");
  EXPECT_EQ(typed.load(), 4) << "the first one and the three its workers submitted";

  const NodeInfo post{h.shared().config.post_slot(), 0, 1, 0, 0, 0, true};
  const ruvex_types::NodeFn fn = flush.fn();
  std::vector<PreparedArgs> args{PreparedArgs(std::vector<CmTypes>{})};
  send_to_scheduler(h.rt(), std::span<const NodeInfo>(&post, 1), args, std::span<const ruvex_types::NodeFn>(&fn, 1));
  // The typed count does not move for a boxed task, so the stored result is the sign that it has
  // run.
  wait_until([&] { return h.shared().exec.result_map->is_filled(post); }, "the post-node task");
  EXPECT_EQ(typed.load(), 4) << "the post-node task was boxed";
  wait_until([&] { return h.shared().slots.at(0).processing_count.load() == 0; }, "the last resolution");
}

TEST(Scheduling, NodeExecutorAfterTheRuntimeIsGone) {
  std::weak_ptr<SharedData> weak;
  // Kept outside the harness so that the function and its call count survive the runtime.
  TestFunctions fns;
  const TestFn f = fns.returns(CmTypes::I32(1));
  {
    GraphHarness h(kChain);
    h.build(chain_config(false));
    weak = h.rt().weak();
  }
  // The case depends on this: a strong reference left over would let the executor find a live
  // runtime.
  ASSERT_TRUE(weak.expired());
  const auto executor = make_node_executor(weak);
  ruvex_core::custom_scheduler::NodeTaskDesc desc;
  desc.node_fn = f.fn();
  desc.task_info = initial(0);
  // The descriptor carries a callable function, so a call would be counted. With the runtime gone
  // the executor must return without calling it and without a fatal stop.
  executor(desc);
  EXPECT_EQ(f.calls(), 0u);
}

}  // namespace
