// ctest-labels: concurrency
// Whole runs in process: graphs of the harness with test functions, built by
// the runtime builder on real schedulers and run by run_impl.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "buffers/result_map.hpp"
#include "logging.hpp"
#include "network.hpp"
#include "runtime/dump.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/shared_data.hpp"
#include "scheduler.hpp"
#include "support/graph_harness.hpp"
#include "support/network_graph.hpp"
#include "support/runtime_run.hpp"
#include "support/sync.hpp"

namespace {

namespace rt = ruvex_core::runtime;
namespace net = ruvex_core::network;
using ruvex_core::logging::ScopedCapture;
using ruvex_test::build_runtime;
using ruvex_test::packets::copy_bytes;
using ruvex_test::packets::datagram;
using ruvex_test::packets::frame_u32;
using ruvex_test::packets::index_u16;
using ruvex_test::GraphHarness;
using ruvex_test::hang_limit;
using ruvex_test::SchedulerKind;
using ruvex_types::CmTypes;
using Clock = std::chrono::steady_clock;

// 2 packets per frame, read by "decode" (2), and an initial node "setup".
constexpr const char* kNet = R"({"nodes": [
    {"name": "decode", "factor": 2, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]},
    {"name": "setup", "factor": 2, "function": "noop", "args": []}],
  "network_config": {"socket_type": "UDP", "num_sockets": 0, "packet_length": 8, "frame_packets": 2,
    "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "extract", "id_function": "id",
    "index_function": {"function": "idx", "args": []}}})";

// The parameter is the slot_priority setting, which selects the start rule.
class NetworkRun : public ::testing::TestWithParam<bool> {};

// Every admitted frame becomes Active, gets its initial nodes and has its
// packets resolved, by either start rule.
TEST_P(NetworkRun, EveryFrameRunsToMaxFrames) {
  constexpr std::uint64_t kFrames = 60;
  GraphHarness h(kNet);
  h.set_network_functions(&copy_bytes, &frame_u32, &index_u16);
  const auto decode = h.fns().returns(CmTypes::I32(1));
  const auto setup = h.fns().returns(CmTypes::I32(2));
  h.set_function("decode", decode);
  h.set_function("setup", setup);
  rt::RuntimeConfig cfg;
  // The feeder's window of 4 frames below has to match this number.
  cfg.slots = 4;
  cfg.max_frames = kFrames;
  cfg.slot_priority = GetParam();
  cfg.system_threads = 2;
  rt::RuvexRt runtime = build_runtime(h, cfg, SchedulerKind::Pool);
  rt::SharedData& sd = runtime.shared();

  // Frames are sent as the window admits them, in reverse packet order, so
  // nothing is dropped from a full pending-frame buffer.
  std::thread feeder([&] {
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      // Frame f goes out once fewer than 4 frames before it are unfinished: 0 to 3 go at once, and
      // frame 4 waits for the first completion. The shutdown test lets the feeder leave when the
      // run ends early, so that it can still be joined.
      ruvex_test::wait_until([&] { return f < sd.telemetry.frames_completed.load() + 4 || sd.is_shutdown(); },
                             "the admission window");
      // The test runs before the decrement, so the unsigned index yields 1, then 0, and the loop
      // ends.
      for (std::uint16_t i = 2; i-- > 0;) {
        (void)sd.network.packet_tx.try_send(net::PacketMessage{datagram(f, i), Clock::now(), 0, 0});
      }
    }
  });
  ASSERT_TRUE(runtime.run_impl(hang_limit()));
  // The feeder uses sd by reference and must end before the runtime that owns it goes out of
  // scope.
  feeder.join();
  EXPECT_EQ(sd.telemetry.frames_completed.load(), kFrames);
  EXPECT_EQ(sd.network.dropped_frames.load(), 0u);
  // Both nodes have factor 2, so 60 frames make 120 calls each. More calls would mean a frame
  // started or resolved twice, fewer a lost packet or start.
  EXPECT_EQ(decode.calls(), 2 * kFrames);
  EXPECT_EQ(setup.calls(), 2 * kFrames);
}

INSTANTIATE_TEST_SUITE_P(StartRules, NetworkRun, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "slot_priority" : "concurrent"; });

// src (2) -> q (2, with a node condition that a test function decides).
constexpr const char* kConditional = R"({"nodes": [
    {"name": "src", "factor": 2, "function": "noop", "args": []},
    {"name": "q", "factor": 2, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}}]})";

// A failed condition must still count its tasks as done, or the frame would wait for them until
// the hang limit. So all 300 frames complete either way, while q runs 2 * 300 = 600 times or not
// at all.
TEST(ConditionalRun, PassingAndFailingConditionsBothEndTheFrames) {
  for (const bool passes : {true, false}) {
    for (const SchedulerKind kind : {SchedulerKind::Pool, SchedulerKind::Custom}) {
      SCOPED_TRACE(fmt::format("passes {} scheduler {}", passes, static_cast<int>(kind)));
      GraphHarness h(kConditional);
      const auto q = h.fns().returns(CmTypes::I32(3));
      h.set_function("q", q);
      h.set_condition_function("q", h.fns().returns(CmTypes::Bool(passes)));
      rt::RuntimeConfig cfg;
      cfg.slots = 8;
      cfg.max_frames = 300;
      cfg.system_threads = 2;
      rt::RuvexRt runtime = build_runtime(h, cfg, kind);
      ASSERT_TRUE(runtime.run_impl(hang_limit()));
      EXPECT_EQ(runtime->telemetry.frames_completed.load(), 300u);
      EXPECT_EQ(q.calls(), passes ? 600u : 0u);
    }
  }
}

// z has factor 0 and so produces no task: it is still logged as added, but the wait for post nodes
// must not hang on it.
constexpr const char* kWithPostNodes = R"({"nodes": [{"name": "a", "function": "noop", "args": []}],
  "post_nodes": [{"name": "p", "factor": 3, "function": "noop", "args": []},
                 {"name": "z", "factor": 0, "function": "noop", "args": []}]})";

TEST(PostNodes, RunAfterTheWatchAndAreWaitedFor) {
  GraphHarness h(kWithPostNodes);
  rt::RuntimeConfig cfg;
  cfg.slots = 2;
  cfg.max_frames = 5;
  rt::RuvexRt runtime = build_runtime(h, cfg, SchedulerKind::Pool);
  // Starts after the build, so the counts below cover the run alone.
  ScopedCapture capture("debug");
  ASSERT_TRUE(runtime.run_impl(hang_limit()));
  EXPECT_EQ(capture.find("All frames completed, exiting").size(), 1u);
  EXPECT_EQ(capture.find("Shutdown flag set - signaling resolution threads to exit").size(), 1u);
  EXPECT_EQ(capture.find("Added post node: p").size(), 1u);
  EXPECT_EQ(capture.find("Added post node: z").size(), 1u);
  EXPECT_EQ(capture.find("All post-nodes completed").size(), 1u);
  // p is the first post node, hence id 0 together with is_post, and its factor of 3 gives the
  // indexes 0 to 2. Post results sit in a slot of their own, apart from the frame slots.
  for (std::uint64_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(runtime->exec.result_map->is_filled(
        rt::NodeInfo{.slot = runtime->config.post_slot(), .index = k, .count = 1, .id = 0, .is_post = true}));
  }
  // The watch sets the flag at its end; the next test shows that it stays unset without one.
  EXPECT_TRUE(runtime.shared().is_shutdown());
}

// run_impl without an argument has no watch. It still completes its 3 frames and returns, but
// neither adds the post nodes nor sets the shutdown flag.
TEST(PostNodes, NotRunWithoutAWatch) {
  GraphHarness h(kWithPostNodes);
  rt::RuntimeConfig cfg;
  cfg.max_frames = 3;
  rt::RuvexRt runtime = build_runtime(h, cfg, SchedulerKind::Pool);
  ScopedCapture capture("debug");
  ASSERT_TRUE(runtime.run_impl());
  EXPECT_EQ(capture.find("Max runtime check started").size(), 1u);
  EXPECT_TRUE(capture.find("Added post node: p").empty());
  EXPECT_FALSE(runtime.shared().is_shutdown());
  EXPECT_EQ(runtime->telemetry.frames_completed.load(), 3u);
}

// Stops resolution thread 1 (WORKER_ID = its time slot n + 1) the first time
// it evaluates a condition.
std::atomic<std::uint64_t> g_thread_one_slot{0};
// Used as the condition of q. On other threads it returns true, so the run goes on until thread 1
// gets a condition to evaluate. With 4 slots that thread has the number 5.
CmTypes fatal_on_thread_one(std::span<const CmTypes>) {
  if (ruvex_core::scheduler::WORKER_ID == g_thread_one_slot.load()) ruvex_core::fatal("stop on resolution thread 1");
  return CmTypes::Bool(true);
}

// The threadsafe style starts the test binary afresh for the child instead of only forking, which
// matters because earlier tests may have left threads in this process.
TEST(FatalStop, OnResolutionThreadOneEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = Clock::now();
  // The child must end with status 101 and the thread's message. If the stop doesn't end the
  // process, run_impl comes back at the hang limit and _Exit(0) gives the wrong status.
  EXPECT_EXIT(
      {
        GraphHarness h(kConditional);
        h.set_condition_function("q", &fatal_on_thread_one);
        rt::RuntimeConfig cfg;
        cfg.slots = 4;
        cfg.max_frames = 100'000'000;
        cfg.system_threads = 2;
        rt::RuvexRt runtime = build_runtime(h, cfg, SchedulerKind::Pool);
        g_thread_one_slot.store(runtime->config.slots + 1);
        // Without the stop this run would go on for minutes.
        (void)runtime.run_impl(hang_limit(std::chrono::seconds(120)));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "thread 'resolution-1' stopped: stop on resolution thread 1");
  // Well below the child's hang limit of 120 s, so a stop that merely waits for the run to give up
  // fails here.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// A boxed task that holds the last handle ends on a custom worker: releasing
// the state there stops the scheduler without joining that worker itself.
TEST(Release, LastHandleOnACustomWorker) {
  GraphHarness h(kWithPostNodes);
  rt::RuntimeConfig cfg;
  cfg.max_frames = 1;
  rt::RuvexRt runtime = build_runtime(h, cfg, SchedulerKind::Custom);
  ASSERT_TRUE(runtime.run_impl());
  // Watches the state without keeping it alive; a shared handle here would stop the worker's from
  // being the last.
  const std::weak_ptr<rt::SharedData> weak = runtime.handle();
  std::atomic<bool> go{false};
  // Taken before the runtime is moved away, as the spawn below still needs it.
  rt::SharedData& sd = runtime.shared();
  // The task holds its own copy of the handle and blocks until go is set, so it is certain to
  // outlive the handle of the test.
  sd.exec.scheduler->spawn(0, 0, std::nullopt, [keep = runtime, &go]() {
    ruvex_test::wait_until([&] { return go.load(); }, "the test's release");
  });
  { const rt::RuvexRt dropped = std::move(runtime); }
  // Must come after the drop above: a task released earlier could finish first and leave the last
  // handle to this thread, and the case under test would not occur.
  go.store(true);
  // Expiry proves that the task's copy was destroyed too, since the test has given up its own.
  ruvex_test::wait_until([&] { return weak.expired(); }, "the state released on the worker");
}

}  // namespace
