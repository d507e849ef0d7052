// The slot check in process: frames complete exactly once, slots are
// released, restarted and activated by the start rule, on graphs from the
// harness with no thread but the test's.
#include "runtime/slot_management.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "buffers/result_map.hpp"
#include "dependency_counter.hpp"
#include "logging.hpp"
#include "runtime/resolution_loop.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slots.hpp"
#include "support/graph_harness.hpp"

namespace {

namespace rt = ruvex_core::runtime;
namespace sm = ruvex_core::runtime::slot_management;
using ruvex_core::logging::ScopedCapture;
using ruvex_test::GraphHarness;
using ruvex_types::CmTypes;

// src -> sink, and "lone", an initial node that nothing reads.
constexpr const char* kGraph = R"({"nodes": [
    {"name": "src", "function": "noop", "args": []},
    {"name": "lone", "factor": 2, "function": "noop", "args": []},
    {"name": "sink", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]}]})";

// A network source of 2 packets per frame read by "decode".
constexpr const char* kNet = R"({"nodes": [
    {"name": "decode", "factor": 2, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]}],
  "network_config": {"socket_type": "UDP", "num_sockets": 0, "packet_length": 8, "frame_packets": 2,
    "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "extract", "id_function": "id",
    "index_function": {"function": "idx", "args": []}}})";

CmTypes identity(std::span<const CmTypes> args) { return args[0]; }

struct Rig {
  explicit Rig(const char* graph, std::uint64_t slots, std::uint64_t max_frames, bool priority = false) : h(graph) {
    if (h.graph().network_config) h.set_network_functions(&identity, &identity);
    rt::RuntimeConfig cfg;
    cfg.slots = slots;
    cfg.max_frames = max_frames;
    cfg.slot_priority = priority;
    h.build(cfg);
    shared().exec.strategy = rt::make_resolution_strategy(shared());
    self = rt::ResolutionThread{0, 0, shared().config.slots};
  }
  rt::SharedData& shared() { return h.shared(); }
  void check() { sm::check_slots(h.rt(), slot_map, self, conditions, locals); }
  // Completions of `node`'s instances in `slot`, resolved as one batch.
  void complete(std::uint64_t slot, std::string_view node, std::uint64_t count = 1) {
    std::vector<rt::Completion> batch;
    const std::uint32_t gen = shared().slots.at(slot).gen32();
    for (std::uint64_t k = 0; k < count; ++k) {
      batch.push_back({rt::NodeInfo{slot, k, 1, 0, gen, h.id(node), false}, std::nullopt});
    }
    shared().exec.strategy->drive_batch(h.rt(), batch, self, conditions, slot_map, 0);
  }
  // Runs the whole frame of `slot` as the workers would have.
  void finish_frame(std::uint64_t slot) {
    complete(slot, "src");
    complete(slot, "lone", 2);
    complete(slot, "sink");
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> running() { return h.running_frames(); }
  rt::SlotState state(std::uint64_t slot) { return h.slot_state(slot); }
  std::uint64_t completed() { return shared().telemetry.frames_completed.load(); }

  GraphHarness h;
  rt::ResolutionThread self;
  rt::SlotMap slot_map;
  rt::ConditionIndexes conditions;
  sm::SlotCheckLocals locals;
};

TEST(SlotCheck, TwoSlotsThreeFramesRestartThenStop) {
  Rig r(kGraph, 2, 3);
  rt::resolution_loop::initial_preparation(r.h.rt(), r.self, r.locals.initial_tasks);
  // Frame 0 Active with its initial tasks; frame 1 waits Buffering for the
  // first check, which starts it.
  EXPECT_EQ(r.running(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 1}}));
  EXPECT_EQ(r.state(1), rt::SlotState::Buffering);
  EXPECT_EQ(r.h.scheduler().pending(), 3u);  // src, lone x2 of slot 0
  r.check();
  EXPECT_EQ(r.state(1), rt::SlotState::Active);
  EXPECT_EQ(r.shared().slots.at(1).generation.load(), 1u);
  EXPECT_EQ(r.h.scheduler().pending(), 6u);
  EXPECT_EQ(r.shared().slots.active_bitmap.load(), 3u);

  ScopedCapture capture("info");
  r.finish_frame(0);
  r.check();
  EXPECT_EQ(r.completed(), 1u);
  ASSERT_EQ(capture.find("slot completed frame, starting new").size(), 1u);
  // Frame 2 restarts slot 0 at once, with the completion's generation.
  EXPECT_EQ(r.running(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {2, 0}}));
  EXPECT_EQ(r.shared().slots.at(0).generation.load(), 2u);
  EXPECT_EQ(r.shared().slots.at(0).frame_id.load(), 2u);
  EXPECT_FALSE(r.shared().slots.at(0).needs_check.load());

  r.finish_frame(1);
  r.check();
  EXPECT_EQ(r.completed(), 2u);
  EXPECT_EQ(capture.find("slot completed, max frames reached").size(), 1u);
  EXPECT_EQ(r.state(1), rt::SlotState::Inactive);
  EXPECT_EQ(r.shared().slots.at(1).frame_id.load(), rt::kNoFrame);

  r.finish_frame(0);
  r.check();
  EXPECT_EQ(r.completed(), 3u);
  EXPECT_TRUE(r.running().empty());
  EXPECT_EQ(r.shared().slots.active_bitmap.load(), 0u);
}

TEST(SlotCheck, AFrameWaitsForItsInitialInstances) {
  Rig r(kGraph, 1, 2);
  rt::resolution_loop::initial_preparation(r.h.rt(), r.self, r.locals.initial_tasks);
  r.complete(0, "src");
  r.complete(0, "sink");
  // Every counted task ran, but "lone", which nothing waits for, did not.
  EXPECT_EQ(r.shared().slots.at(0).pending_tasks.load(), 0u);
  r.check();
  EXPECT_EQ(r.completed(), 0u);
  r.complete(0, "lone", 2);
  r.check();
  EXPECT_EQ(r.completed(), 1u);
}

TEST(SlotCheck, OnlyAFlaggedUnclaimedSlotCompletes) {
  Rig r(kGraph, 1, 5);
  rt::resolution_loop::initial_preparation(r.h.rt(), r.self, r.locals.initial_tasks);
  r.finish_frame(0);
  rt::SlotCounters& c = r.shared().slots.at(0);
  c.needs_check.store(false);
  r.check();
  EXPECT_EQ(r.completed(), 0u) << "a slot whose needs_check is false is not examined";

  // Another thread holds the claim: this one skips the slot.
  c.needs_check.store(true);
  ASSERT_TRUE(r.shared().exec.dependency_counter->try_complete_slot(0));
  r.check();
  EXPECT_EQ(r.completed(), 0u);
  r.shared().exec.dependency_counter->unmark_slot_completed(0);
  c.needs_check.store(true);
  r.check();
  EXPECT_EQ(r.completed(), 1u);
  // The claim is free again for the next frame.
  EXPECT_TRUE(r.shared().exec.dependency_counter->try_complete_slot(0));
}

TEST(SlotCheck, PriorityActivatesTheOldestBufferingSlotWithItsPackets) {
  Rig r(kNet, 3, 10, /*priority=*/true);
  rt::SharedData& sd = r.shared();
  sd.slots.last_assigned.store(1);
  ASSERT_TRUE(rt::assign_frame_to_available_slot(sd, 3)->activated);  // slot 1 Active
  ASSERT_EQ(rt::assign_frame_to_available_slot(sd, 4)->slot, 2u);     // Buffering
  ASSERT_EQ(rt::assign_frame_to_available_slot(sd, 5)->slot, 0u);     // Buffering
  {
    std::unique_lock lock(sd.slots.buffered_packets.lock);
    for (std::uint64_t k = 0; k < 2; ++k) {
      sd.slots.buffered_packets.value[2].push_back(
          {rt::NodeInfo{2, k, 1, 0, 0, 0, false}, CmTypes::U32(static_cast<std::uint32_t>(40 + k))});
    }
  }
  // Slot 1's frame has run to the end.
  rt::SlotCounters& c = sd.slots.at(1);
  c.pending_tasks.store(0);
  c.may_finish.store(true);
  c.needs_check.store(true);
  r.check();
  EXPECT_EQ(r.completed(), 1u);
  EXPECT_EQ(r.state(2), rt::SlotState::Active);
  EXPECT_EQ(r.state(0), rt::SlotState::Buffering) << "one activation per completed frame";
  EXPECT_EQ(sd.slots.last_assigned.load(), 2u);
  EXPECT_EQ(sd.slots.at(2).generation.load(), 1u);
  // The buffered packets were resolved in the same call.
  EXPECT_EQ(sd.exec.result_map->get(rt::NodeInfo{2, 1, 1, 0, 0, 0, false}), CmTypes::U32(41));
  EXPECT_EQ(sd.slots.at(2).pending_tasks.load(), sd.graph_cache.total_tasks_per_frame - 2);
  {
    std::shared_lock lock(sd.slots.buffered_packets.lock);
    EXPECT_TRUE(sd.slots.buffered_packets.value[2].empty());
  }
}

TEST(SlotCheck, WithoutPriorityABufferingSlotStartsAtTheNextCheck) {
  Rig r(kNet, 2, 10);
  rt::SharedData& sd = r.shared();
  ASSERT_TRUE(rt::assign_frame_to_available_slot(sd, 0)->activated);
  r.check();  // the candidates are taken now: slot 0 alone
  ASSERT_FALSE(rt::assign_frame_to_available_slot(sd, 1)->activated);
  ASSERT_EQ(r.state(1), rt::SlotState::Buffering);
  // Admission raised no flag for the Buffering frame; the cursor moved.
  r.locals.refresh = false;
  r.check();
  EXPECT_EQ(r.state(1), rt::SlotState::Active);
  EXPECT_EQ(sd.slots.active_bitmap.load(), 3u);
}

}  // namespace
