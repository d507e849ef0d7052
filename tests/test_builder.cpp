// Runtime construction in process: the checks in their order, the core plan
// taken from the scheduler, the components, the wrapper-selection line.
#include "runtime/builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "async_recorder.hpp"
#include "logging.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/shared_data.hpp"
#include "support/graph_harness.hpp"
#include "support/recording_scheduler.hpp"

namespace {

namespace rt = ruvex_core::runtime;
using ruvex_core::logging::ScopedCapture;
using ruvex_test::GraphHarness;
using ruvex_test::RecordingScheduler;

// A conditional node, an initial one and a plain one: T counts "b" (3), C
// counts "c" (2).
constexpr const char* kGraph = R"({"nodes": [
    {"name": "a", "factor": 4, "function": "noop", "args": []},
    {"name": "b", "factor": 3, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]},
    {"name": "c", "factor": 2, "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}}]})";

// Keeps a recording scheduler, a builder and a graph harness together for one test. The
// scheduler's plan uses numbers unlike those the tests put in the config, so a test can tell which
// of the two a built runtime took its values from.
struct Built {
  std::shared_ptr<RecordingScheduler> scheduler = std::make_shared<RecordingScheduler>(
      ruvex_test::SchedulerPlan{.workers = 3, .system_core_start = 5, .system_threads = 2, .receiver_core_start = 9,
                                .receiver_threads = 1});
  rt::RuvexRtBuilder builder;

  // The body can move the compiled graph out of h although h is declared last, because members are
  // initialised before the body runs. The move leaves the harness without its graph, so one Built
  // serves one build.
  explicit Built(rt::RuntimeConfig config, const char* graph = kGraph) : h(graph) {
    builder.config = config;
    builder.scheduler.emplace(std::shared_ptr<ruvex_core::scheduler::TaskScheduler>(scheduler));
    builder.compiled = std::move(h.compiled());
  }
  GraphHarness h;
};

// Sets only the two values that decide the slot count and leaves the other fields at their
// defaults.
rt::RuntimeConfig config(std::uint64_t slots, std::uint64_t max_frames) {
  rt::RuntimeConfig c;
  c.slots = slots;
  c.max_frames = max_frames;
  return c;
}

TEST(Builder, ChecksInOrder) {
  struct Case {
    std::uint64_t slots, max_frames, capacity;
    std::string text;
  };
  // Rows can break more than one rule, and the text shows which check comes first. In the first
  // row both slots and capacity are 0, and slots is reported. In the second, 4 slots with 0 frames
  // are cut to min(4, 0) = 0. In the third, 100 frames leave 65 slots as they are, one above the
  // limit.
  const std::vector<Case> cases = {
      {0, 10, 0, "slots must be >= 1 (got 0)"},
      {4, 0, 1, "slots must be >= 1 (got 0)"},
      {65, 100, 1,
       "Ruvex supports at most 64 concurrent slots (got 65); this limit is enforced by the u64 completion bitmaps"},
      {2, 2, 0, "batch_queue_capacity must be > 0 (got 0)"},
  };
  for (const Case& c : cases) {
    Built b(config(c.slots, c.max_frames));
    b.builder.batch_queue_capacity = c.capacity;
    auto built = std::move(b.builder).build();
    ASSERT_FALSE(built) << c.text;
    EXPECT_EQ(built.error().to_string(), "invalid config: " + c.text);
  }
  // The config is valid here, so the refusal can only come from the graph.
  Built empty(config(1, 1), R"({"nodes": []})");
  auto refused = std::move(empty.builder).build();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the graph has nothing to run: it has no initial nodes and no network source");
}

TEST(Builder, TakesTheCorePlanAndMakesTheComponents) {
  Built b(config(4, 2));
  b.builder.config.workers = 99;  // provisional values the plan replaces
  b.builder.config.system_threads = 7;
  b.builder.record = true;
  b.builder.timing = true;
  auto built = std::move(b.builder).build();
  ASSERT_TRUE(built) << built.error().to_string();
  const rt::SharedData& sd = built->shared();
  // Four slots are asked for but only two frames will run, so two slots are kept: min(4, 2) = 2.
  EXPECT_EQ(sd.config.slots, 2u);
  EXPECT_FALSE(sd.config.single_slot);
  // From here to the receiver values, the plan's numbers must win over both the defaults and the
  // provisional 99 and 7.
  EXPECT_EQ(sd.config.workers, 3u);
  EXPECT_EQ(sd.config.system_threads, 2u);
  EXPECT_EQ(sd.config.system_core_start, 5u);
  EXPECT_EQ(sd.config.receiver_threads, 1u);
  EXPECT_EQ(sd.config.receiver_core_start, 9u);
  // Node a, with its factor of 4, is in neither total.
  EXPECT_EQ(sd.graph_cache.total_tasks_per_frame, 3u);
  EXPECT_EQ(sd.graph_cache.total_cond_tasks_per_frame, 2u);
  // Slot 1 is the second of the two; its counters must already hold the per-frame totals before a
  // frame runs.
  EXPECT_EQ(sd.slots.at(1).pending_tasks.load(), 3u);
  EXPECT_EQ(sd.slots.at(1).pending_cond_tasks.load(), 2u);
  ASSERT_NE(sd.exec.strategy, nullptr);
  EXPECT_EQ(sd.exec.strategy->name(), "multi-slot-batch");
  EXPECT_NE(sd.telemetry.time_buffers, nullptr);
  // Its own collector: n + system threads + receiver threads lanes.
  ASSERT_NE(sd.telemetry.recorder, nullptr);
  // The first term is 2, not the plan's 3 workers, so the sum is 5 lanes.
  EXPECT_EQ(sd.telemetry.recorder->lane_count(), 2u + 2u + 1u);
  EXPECT_EQ(sd.exec.batch_rx.capacity(), std::optional<std::size_t>(65536));
}

TEST(Builder, WithoutRecordsTheDriversCollectorIsReleased) {
  Built b(config(1, 1));
  auto collector = ruvex_core::async_recorder::AsyncRecorder::create(3, 100);
  b.builder.recorder = collector;
  auto built = std::move(b.builder).build();
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->shared().config.single_slot);
  EXPECT_EQ(built->shared().telemetry.recorder, nullptr);
  // The builder inside b is still alive at this point, so a count of 1 shows that neither it nor
  // the runtime kept a reference.
  EXPECT_EQ(collector.use_count(), 1);
}

// The variable belongs to the whole process, so each pass sets or removes it before building, and
// the test removes it at the end to leave later tests unaffected.
TEST(Builder, WrapperSelectionLine) {
  for (const bool disabled : {false, true}) {
    if (disabled) {
      ::setenv("RUVEX_DISABLE_UNCHECKED_WRAPPERS", "", 1);
    } else {
      ::unsetenv("RUVEX_DISABLE_UNCHECKED_WRAPPERS");
    }
    Built b(config(1, 1));
    // The capture must be in place before build() runs, since the line is logged during it.
    ScopedCapture capture("info");
    ASSERT_TRUE(std::move(b.builder).build());
    const auto off = capture.find("unchecked wrappers disabled via RUVEX_DISABLE_UNCHECKED_WRAPPERS");
    const auto on = capture.find("unchecked wrapper selection complete");
    // The two lines exclude each other: a build logs one of them, once.
    if (disabled) {
      EXPECT_EQ(off.size(), 1u);
      EXPECT_TRUE(on.empty());
    } else {
      ASSERT_EQ(on.size(), 1u);
      EXPECT_EQ(on[0].target, "ruvex_core::runtime::init");
      EXPECT_EQ(on[0].field("selected"), "0");
      EXPECT_EQ(on[0].field("total"), "3");
    }
  }
  ::unsetenv("RUVEX_DISABLE_UNCHECKED_WRAPPERS");
}

}  // namespace
