// Slot assignment (both paths, the cursor scan, full slots, one slot) and the
// initial-node tasks, on the shared state of a harness graph; many threads
// admitting one frame at once.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fatal.hpp"
#include "logging.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slots.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using namespace ruvex_core::runtime;
using ruvex_test::GraphHarness;

namespace {

// A and B take no arguments, which makes them the initial nodes, while C waits for both instances
// of A. The expectations below use ids in list order (A 0, B 1, C 2), so one slot yields three
// initial tasks: A twice and B once.
constexpr const char* kTwoInitialNodes = R"({"nodes": [
    {"name": "A", "factor": 2, "function": "noop", "args": []},
    {"name": "B", "function": "noop", "args": []},
    {"name": "C", "function": "noop", "args": [{"type": "$dep", "predecessor": {"name": "A", "indexes": "0-1"}}]}]})";

using Frames = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

SharedData& build(GraphHarness& h, std::uint64_t slots) {
  RuntimeConfig cfg;
  cfg.slots = slots;
  // Assignment itself does not stop at this number: the stress test below gets slots for frames up
  // to 9999 with it.
  cfg.max_frames = 100;
  return h.build(cfg).shared();
}

// Returns a copy made under the shared lock, so a test can compare the vector from before a call
// with the one after it.
std::vector<SlotState> states(const SharedData& sd) {
  std::shared_lock lock(sd.slots.slot_states.lock);
  return sd.slots.slot_states.value;
}
// Pairs are (frame, slot) in the order they were added, not sorted by slot; the expected lists
// below rely on that.
Frames frames(const SharedData& sd) {
  std::shared_lock lock(sd.slots.running_frames.lock);
  return sd.slots.running_frames.value;
}
// Puts `frame` in slot `s` with `state`, as earlier assignments would have.
void hold(SharedData& sd, std::uint64_t s, SlotState state, std::uint64_t frame) {
  // Both locks are held together, running_frames first, and the two release blocks below take them
  // in the same order. Taking them the other way round in one place could deadlock with a thread
  // that holds the first. Generation, active_bitmap and the cursor stay as they were, which
  // explains the bitmap values expected after a hold().
  std::unique_lock frames_lock(sd.slots.running_frames.lock);
  std::unique_lock states_lock(sd.slots.slot_states.lock);
  sd.slots.slot_states.value[s] = state;
  sd.slots.running_frames.value.emplace_back(frame, s);
  sd.slots.counters[s].frame_id = frame;
}

// Empty when no slot is free. Otherwise `activated` tells whether this very call made the slot
// Active, not what state the slot is in.
std::optional<SlotAssignment> assign(SharedData& sd, std::uint64_t frame) {
  return assign_frame_to_available_slot(sd, frame);
}

TEST(SlotAssignment, ActiveThenBufferingAndASecondPacket) {
  ruvex_core::logging::ScopedCapture capture("ruvex_core::debug=debug");
  GraphHarness h(kTwoInitialNodes);
  SharedData& sd = build(h, 4);

  // The cursor starts at slot 0, which is Inactive, so the frame skips Buffering.
  EXPECT_EQ(assign(sd, 0), (SlotAssignment{0, true}));
  EXPECT_EQ(states(sd)[0], SlotState::Active);
  EXPECT_EQ(sd.slots.active_bitmap.load(), 0b1u);
  EXPECT_TRUE(sd.slots.counters[0].needs_check.load());
  EXPECT_EQ(sd.slots.counters[0].generation.load(), 1u);
  EXPECT_EQ(sd.slots.counters[0].frame_id.load(), 0u);
  EXPECT_EQ(sd.slots.last_assigned.load(), 0u) << "an activation leaves the cursor";

  // The cursor's slot is now Active, so the scan goes on to slot 1, takes it as Buffering and
  // moves the cursor there.
  EXPECT_EQ(assign(sd, 1), (SlotAssignment{1, false}));
  EXPECT_EQ(states(sd), (std::vector<SlotState>{SlotState::Active, SlotState::Buffering, SlotState::Inactive,
                                                SlotState::Inactive}));
  EXPECT_EQ(sd.slots.last_assigned.load(), 1u);
  EXPECT_EQ(sd.slots.counters[1].frame_id.load(), 1u);
  EXPECT_EQ(sd.slots.counters[1].generation.load(), 0u) << "Buffering takes no generation";
  EXPECT_FALSE(sd.slots.counters[1].needs_check.load());
  EXPECT_EQ(sd.slots.active_bitmap.load(), 0b1u);

  // A second packet of either frame gets its slot back, changing nothing.
  EXPECT_EQ(assign(sd, 1), (SlotAssignment{1, false}));
  // False although slot 0 is Active: the first packet's call did the activation, and reporting it
  // twice would start the frame's work twice.
  EXPECT_EQ(assign(sd, 0), (SlotAssignment{0, false}));
  EXPECT_EQ(frames(sd), (Frames{{0, 0}, {1, 1}}));
  EXPECT_EQ(sd.slots.counters[0].generation.load(), 1u);

  EXPECT_EQ(capture.find("Assigned frame 0 to slot 0 (Inactive) -> Active (last assigned)").size(), 1u);
  EXPECT_EQ(capture.find("Assigned frame 1 to slot 1 (Inactive) -> Buffering").size(), 1u);
}

TEST(SlotAssignment, StateTexts) {
  EXPECT_EQ(fmt::format("{} {} {}", SlotState::Active, SlotState::Buffering, SlotState::Inactive),
            "Active Buffering Inactive");
}

TEST(SlotAssignment, CursorScanAndFullSlots) {
  GraphHarness h(kTwoInitialNodes);
  SharedData& sd = build(h, 4);
  hold(sd, 2, SlotState::Active, 10);
  sd.slots.last_assigned = 2;

  // With the cursor on Active slot 2: slot 3, then 0, then 1, as Buffering.
  EXPECT_EQ(assign(sd, 11), (SlotAssignment{3, false}));
  EXPECT_EQ(sd.slots.last_assigned.load(), 3u);
  // Put back so that the next scan starts from the same place. From 2 it passes slot 3, now held
  // by frame 11, and wraps to slot 0.
  sd.slots.last_assigned = 2;
  EXPECT_EQ(assign(sd, 12), (SlotAssignment{0, false}));
  sd.slots.last_assigned = 2;
  EXPECT_EQ(assign(sd, 13), (SlotAssignment{1, false}));
  EXPECT_EQ(sd.slots.last_assigned.load(), 1u);

  const auto states_before = states(sd);
  const auto frames_before = frames(sd);
  EXPECT_EQ(assign(sd, 14), std::nullopt) << "every slot is held";
  EXPECT_EQ(states(sd), states_before);
  EXPECT_EQ(frames(sd), frames_before);
  EXPECT_EQ(sd.slots.last_assigned.load(), 1u);
  // Slot 2 is Active, but hold() sets no bit and the three assignments were Buffering, so neither
  // the bitmap nor a generation has moved.
  EXPECT_EQ(sd.slots.active_bitmap.load(), 0u);
  for (std::uint64_t s = 0; s < 4; ++s) EXPECT_EQ(sd.slots.counters[s].generation.load(), 0u);
}

TEST(SlotAssignment, CursorSlotFreeIsActivatedDirectly) {
  GraphHarness h(kTwoInitialNodes);
  SharedData& sd = build(h, 3);
  hold(sd, 0, SlotState::Active, 5);
  hold(sd, 2, SlotState::Buffering, 6);
  sd.slots.last_assigned = 1;
  // Active and Buffering slots elsewhere do not matter when the cursor's own slot is free. The
  // bitmap shows bit 1 alone because hold() set none for slot 0.
  EXPECT_EQ(assign(sd, 7), (SlotAssignment{1, true}));
  EXPECT_EQ(sd.slots.active_bitmap.load(), 0b10u);
  EXPECT_EQ(sd.slots.last_assigned.load(), 1u);
  EXPECT_EQ(frames(sd), (Frames{{5, 0}, {6, 2}, {7, 1}}));
}

TEST(SlotAssignment, OneSlot) {
  GraphHarness h(kTwoInitialNodes);
  SharedData& sd = build(h, 1);
  EXPECT_EQ(assign(sd, 0), (SlotAssignment{0, true}));
  EXPECT_EQ(assign(sd, 1), std::nullopt);
  EXPECT_EQ(frames(sd), (Frames{{0, 0}}));
  // Released (as the slot check does), the frame number is new again.
  {
    std::unique_lock frames_lock(sd.slots.running_frames.lock);
    std::unique_lock states_lock(sd.slots.slot_states.lock);
    sd.slots.running_frames.value.clear();
    sd.slots.slot_states.value[0] = SlotState::Inactive;
  }
  EXPECT_EQ(assign(sd, 0), (SlotAssignment{0, true}));
  // Release does not reset the generation, so reusing the slot for the same frame number still
  // gives a new value, 2 after 1.
  EXPECT_EQ(sd.slots.counters[0].generation.load(), 2u);
}

TEST(InitialNodes, TasksPerSlotNodeAndInstance) {
  GraphHarness h(kTwoInitialNodes);
  const auto& g = h.graph();
  auto task = [](std::uint64_t slot, std::uint16_t id, std::uint64_t index) {
    return NodeInfo{.slot = slot, .index = index, .count = 1, .trigger_index = 0, .gen = 0, .id = id};
  };
  // Slots come in the order given, 3 before 1, then nodes by id, then instances. C is absent
  // because it has a predecessor.
  EXPECT_EQ(initial_nodes(g, {3, 1}),
            (std::vector<NodeInfo>{task(3, 0, 0), task(3, 0, 1), task(3, 1, 0), task(1, 0, 0), task(1, 0, 1),
                                   task(1, 1, 0)}));
  EXPECT_TRUE(initial_nodes(g, {}).empty());
  // The placeholder must survive: one existing entry plus three tasks for slot 2 makes 4.
  std::vector<NodeInfo> out{task(9, 9, 9)};
  initial_nodes_into(g, std::vector<std::uint64_t>{2}, out);
  EXPECT_EQ(out.size(), 4u) << "appended";

  GraphHarness none(R"({"nodes": []})");
  EXPECT_TRUE(initial_nodes(none.graph(), {0, 1}).empty());

  // Changed on a copy, so the harness keeps its valid graph. Id 7 lies past the three nodes and
  // must stop before it is used as an index.
  ruvex_core::graph::Graph broken = g;
  broken.initial_nodes.push_back(7);
  try {
    initial_nodes(broken, {0});
    ADD_FAILURE() << "no fatal stop";
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "index out of range: initial node 7 but the graph has 3 nodes");
  }
}

// 8 threads admit packets of the same new frame at once, 10,000 times: one
// of them activates the slot, all get the same slot, and whoever sees the
// slot Active sees its new generation.
TEST(SlotAssignmentStress, OneActivationPerFrame) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kRounds = 10000;
  GraphHarness h(kTwoInitialNodes);
  SharedData& sd = build(h, 4);
  std::atomic<int> activations{0};
  std::atomic<int> failures{0};
  std::uint64_t round = 0;
  // Runs on one thread while the others are blocked in the barrier, so `round` needs no atomic.
  // std::barrier requires a completion function that cannot throw, hence noexcept.
  auto finish_round = [&]() noexcept {
    // The exchange checks this round's count and clears it for the next one in a single step.
    if (activations.exchange(0) != 1) failures.fetch_add(1);
    // Release the slot as the slot check does (the generation stays raised).
    std::unique_lock frames_lock(sd.slots.running_frames.lock);
    std::unique_lock states_lock(sd.slots.slot_states.lock);
    for (auto& st : sd.slots.slot_states.value) st = SlotState::Inactive;
    sd.slots.running_frames.value.clear();
    sd.slots.active_bitmap = 0;
    ++round;
    // An activation leaves the cursor in place, so it is moved by hand to the slot the workers
    // expect next. After round 5, `round` is 6 and the cursor is 2, matching r % 4 for r = 6.
    sd.slots.last_assigned = round % 4;
  };
  std::barrier sync(kThreads, finish_round);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t r = 0; r < kRounds; ++r) {
        const std::uint64_t slot = r % 4;
        // A slot comes up once in four rounds and gains one generation each time. Slot 1 is used
        // in rounds 1, 5 and 9, so at r = 9 the value is 9 / 4 + 1 = 3.
        const std::uint64_t want_gen = r / 4 + 1;
        const auto got = assign_frame_to_available_slot(sd, r);
        if (!got || got->slot != slot) failures.fetch_add(1);
        if (got && got->activated) activations.fetch_add(1);
        // Checked by the threads that merely found the frame as well: the bit and the generation
        // must be visible before any caller gets the slot back.
        if ((sd.slots.active_bitmap.load() >> slot & 1) == 0 ||
            sd.slots.counters[slot].generation.load() != want_gen) {
          failures.fetch_add(1);
        }
        // Reached after a failure too. A thread that left the loop early would keep the other
        // seven waiting here forever.
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
