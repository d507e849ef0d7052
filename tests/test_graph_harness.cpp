// The test harness itself: test node functions, the recording scheduler
// double and the graph harness, since every runtime test builds on them.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fatal.hpp"
#include "scheduler.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using namespace ruvex_test;
using ruvex_core::runtime::RuntimeConfig;
using ruvex_types::CmTypes;

namespace {

// The network section gives the compiled graph a node named $network with id 0, so a becomes 1 and
// b becomes 2; later tests index node_cache with these numbers. Only b carries a condition, so a
// serves as the node on which setting a condition function must fail.
constexpr const char* kGraph = R"({
  "nodes": [
    {"name": "a", "factor": 2, "function": "noop", "args": []},
    {"name": "b", "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0-1"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}}],
  "network_config": {"socket_type": "UDP", "num_sockets": 0, "packet_length": 8, "frame_packets": 2,
    "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "extract", "id_function": "id",
    "index_function": {"function": "idx", "args": []}}})";

// Passed by address to compute(). An empty argument list gives I32(0), since the loop then adds
// nothing to the starting value.
CmTypes sum_i32(std::span<const CmTypes> args) {
  std::int32_t s = 0;
  for (const CmTypes& a : args) s += a.get_i32();
  return CmTypes::I32(s);
}

TEST(TestFunctions, Behaviours) {
  TestFunctions fns;
  const std::vector<CmTypes> args{CmTypes::I32(2), CmTypes::I32(5)};
  const TestFn seven = fns.returns(CmTypes::I32(7));
  const TestFn second = fns.echo(1);
  // echo(n) returns the argument at index n. Index 9 lies past the two arguments in args, and the
  // result is None instead of a failure.
  const TestFn missing = fns.echo(9);
  const TestFn sum = fns.compute(&sum_i32);
  const TestFn failing = fns.fails("node failed");
  const TestFn slow = fns.sleeps(std::chrono::microseconds(1), CmTypes::U8(1));
  const TestFn recorder = fns.recording(CmTypes::Bool(true));

  EXPECT_NE(seven.fn(), second.fn()) << "each test function is its own function";
  EXPECT_EQ(seven.fn()(args), CmTypes::I32(7));
  EXPECT_EQ(seven.fn()({}), CmTypes::I32(7));
  // The two calls just above went through the plain function pointer, so the count is kept behind
  // fn() and not by the TestFn handle.
  EXPECT_EQ(seven.calls(), 2u);
  EXPECT_EQ(second.fn()(args), CmTypes::I32(5));
  EXPECT_EQ(missing.fn()(args), CmTypes::None());
  EXPECT_EQ(sum.fn()(args), CmTypes::I32(7));
  // A failing function stops by throwing FatalStop. The call is still counted, which means the
  // count goes up before the throw.
  try {
    failing.fn()(args);
    ADD_FAILURE() << "no fatal stop";
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "node failed");
  }
  EXPECT_EQ(failing.calls(), 1u);
  EXPECT_EQ(slow.fn()(args), CmTypes::U8(1));
  recorder.fn()(args);
  recorder.fn()({});
  // A call without arguments leaves an empty entry, so the list has one entry per call. Functions
  // not made with recording() keep no arguments, as seven shows after its two calls.
  EXPECT_EQ(recorder.recorded_args(), (std::vector<std::vector<CmTypes>>{args, {}}));
  EXPECT_TRUE(seven.recorded_args().empty());
}

TEST(TestFunctions, GateHoldsCallsUntilOpened) {
  TestFunctions fns;
  const TestFn gate = fns.gated(CmTypes::I64(3));
  // Atomic because the new thread writes it while the test thread reads it before the join.
  std::atomic<bool> returned{false};
  std::thread t([&] {
    EXPECT_EQ(gate.fn()({}), CmTypes::I64(3));
    returned = true;
  });
  // A call is counted on entry, before it waits at the gate, so the counter tells when the thread
  // has arrived. The outcome is stored and checked after the join: the gate must be opened first,
  // and leaving the test with t still joinable would end the process through std::terminate.
  const bool reached = ruvex_test::eventually([&] { return gate.calls() != 0; }) && gate.calls() == 1;
  EXPECT_FALSE(returned.load());
  gate.open_gate();
  t.join();
  EXPECT_TRUE(reached) << "the call never reached the gate";
  EXPECT_TRUE(returned.load());
}

TEST(TestFunctions, PoolSharedAndResetByTheLastOwner) {
  NodeFn first = nullptr;
  {
    TestFunctions one;
    TestFunctions two;
    const TestFn a = one.returns(CmTypes::I32(1));
    const TestFn b = two.returns(CmTypes::I32(2));
    EXPECT_NE(a.fn(), b.fn());
    EXPECT_EQ(a.fn()({}), CmTypes::I32(1));
    EXPECT_EQ(b.fn()({}), CmTypes::I32(2));
    // Saved as a plain pointer because a and its owner are gone when it is compared below.
    first = a.fn();
  }
  TestFunctions again;
  const TestFn c = again.returns(CmTypes::I32(3));
  EXPECT_EQ(c.fn(), first) << "the pool starts over";
  // The same function is handed out again, but the call made through a no longer counts.
  EXPECT_EQ(c.calls(), 0u);
}

TEST(RecordingScheduler, RecordsAndRunsOnDemand) {
  // The test keeps the concrete pointer to drive the queue, while impl shares the same object
  // through its base class and submits to it.
  auto sched = std::make_shared<RecordingScheduler>(RecordingScheduler::Plan{.workers = 3, .system_threads = 2});
  ruvex_core::scheduler::SchedulerImpl impl{std::shared_ptr<ruvex_core::scheduler::TaskScheduler>(sched)};
  EXPECT_EQ(impl.worker_threads(), 3u);
  EXPECT_EQ(impl.system_threads(), 2u);

  std::vector<int> ran;
  int submitted = 0;
  sched->set_on_submit([&](const RecordingScheduler::Submission&) { ++submitted; });
  sched->set_worker_id(42);
  std::size_t seen_worker = 0;
  // The first argument is the group, where 0 means none, and the second is the priority; the log
  // entries checked below show both.
  impl.spawn(0, 2, std::nullopt, [&] { ran.push_back(1); });
  // This task submits another one while it runs. run_all() picks that up too, so it returns 2:
  // this task and its child.
  impl.spawn(5, 0, std::nullopt, [&] {
    ran.push_back(2);
    seen_worker = ruvex_core::scheduler::WORKER_ID;
    impl.spawn(0, 1, std::nullopt, [&] { ran.push_back(3); });
  });
  EXPECT_EQ(sched->pending(), 2u);
  EXPECT_TRUE(ran.empty()) << "nothing runs until the test says";
  EXPECT_TRUE(sched->run_one());
  EXPECT_EQ(ran, (std::vector<int>{1}));
  EXPECT_EQ(sched->run_all(), 2u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(seen_worker, 42u);
  EXPECT_EQ(ruvex_core::scheduler::WORKER_ID, ruvex_core::scheduler::kUnset) << "restored after the task";
  EXPECT_FALSE(sched->run_one());
  EXPECT_EQ(submitted, 3);
  // The log keeps submissions after their tasks have run; the queue is empty by now, yet three
  // entries remain.
  const auto log = sched->submissions();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].priority, 2);
  EXPECT_FALSE(log[0].in_group);
  EXPECT_EQ(log[1].group, 5u);
  EXPECT_TRUE(log[1].in_group);

  // Discarded tasks are destroyed unrun.
  auto held = std::make_shared<int>(0);
  impl.spawn(0, 1, std::nullopt, [held] { *held = 1; });
  // One owner is the local variable, the other the copy captured by the queued task. A count of 1
  // after discarding proves that the task object was destroyed.
  EXPECT_EQ(held.use_count(), 2);
  sched->discard_pending();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);

  // A chain that never ends fails instead of hanging.
  std::function<void()> forever = [&] { impl.spawn(0, 1, std::nullopt, forever); };
  impl.spawn(0, 1, std::nullopt, forever);
  EXPECT_THROW(sched->run_all(100), std::runtime_error);
  // Each task queues its successor, so the limit can be hit with work still waiting. Those tasks
  // refer to locals of this test and are dropped before the locals go.
  sched->discard_pending();
}

TEST(GraphHarness, CompilesAndPlacesTestFunctions) {
  GraphHarness h(kGraph, 4);
  EXPECT_EQ(h.id("$network"), 0u);
  EXPECT_EQ(h.id("a"), 1u);
  EXPECT_THROW(h.id("nope"), std::invalid_argument);

  const TestFn f = h.fns().returns(CmTypes::I32(1));
  const TestFn cond = h.fns().returns(CmTypes::Bool(true));
  const TestFn extract = h.fns().echo(0);
  h.set_function("a", f).set_condition_function("b", cond).set_network_functions(extract.fn(), f.fn());
  EXPECT_EQ(h.compiled().node_cache[1].function, f.fn());
  EXPECT_EQ(h.compiled().node_cache[2].condition->function, cond.fn());
  // Node a has no condition in kGraph, so there is nothing to replace.
  EXPECT_THROW(h.set_condition_function("a", cond), std::invalid_argument);
  EXPECT_EQ(h.graph().network_config->extract_packet_func, std::optional<NodeFn>(extract.fn()));
  // Two functions were passed, so the index function ends up unset although kGraph names one.
  EXPECT_EQ(h.graph().network_config->index_function, std::nullopt);

  RuntimeConfig cfg;
  cfg.slots = 8;
  cfg.max_frames = 3;
  cfg.workers = 4;
  cfg.system_threads = 2;
  auto& rt = h.build(cfg);
  EXPECT_EQ(rt->config.slots, 3u) << "n = min(slots, max_frames)";
  EXPECT_FALSE(rt->config.single_slot);
  EXPECT_EQ(rt->exec.scheduler->worker_threads(), 4u);
  EXPECT_EQ(rt->exec.scheduler->system_threads(), 2u);
  EXPECT_EQ(rt->graph_cache.node_cache[1].function, f.fn()) << "the functions moved in with the graph";
  const TestFn g = h.fns().returns(CmTypes::I32(2));
  h.set_function("b", g);
  EXPECT_EQ(rt->graph_cache.node_cache[2].function, g.fn()) << "also after build";
  // build() moves the compiled graph into the runtime. From then on set_function() changes the
  // runtime's copy, while compiled() and a second build() throw.
  EXPECT_THROW(h.compiled(), std::logic_error);
  EXPECT_THROW(h.build(cfg), std::logic_error);
}

TEST(GraphHarness, ErrorsAndRelease) {
  // Malformed JSON raises runtime_error; well-formed JSON naming an unregistered function raises
  // FatalStop instead.
  EXPECT_THROW(GraphHarness(R"({"nodes": [}")"), std::runtime_error);
  try {
    GraphHarness h(R"({"nodes": [{"name": "a", "function": "fft", "args": []}]})");
    ADD_FAILURE() << "compiled";
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "Function 'fft' not found in registry");
  }

  // Queued tasks holding the runtime do not keep it alive past the harness.
  std::weak_ptr<ruvex_core::runtime::SharedData> weak;
  {
    GraphHarness h(kGraph);
    ruvex_core::runtime::RuvexRt rt = h.build();
    weak = rt.weak();
    // The queued task holds a copy of rt, and rt owns the scheduler that holds the task. This
    // ownership cycle would keep the runtime alive forever unless the harness breaks it when
    // destroyed. As rt is declared after h, it goes first and leaves the queued copy as a
    // remaining owner.
    rt->exec.scheduler->spawn(0, 1, std::nullopt, [rt] { (void)rt; });
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
