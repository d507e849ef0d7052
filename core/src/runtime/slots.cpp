/*
 * Gives frames their slots and lists the tasks that start a slot. An assignment takes the
 * running_frames lock, then the slot states lock, and writes the frame into running_frames,
 * frame_id and the state before it lets go of either. last_assigned works as a ring cursor: it
 * stays put when its own slot is taken and moves only with a Buffering assignment. The task lists
 * come from the graph alone and touch no shared state.
 */
#include "runtime/slots.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "debug.hpp"
#include "fatal.hpp"
#include "graph.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/timing.hpp"

namespace ruvex_core::runtime {

std::string_view slot_state_name(SlotState state) noexcept {
  switch (state) {
    case SlotState::Active: return "Active";
    case SlotState::Buffering: return "Buffering";
    case SlotState::Inactive: return "Inactive";
  }
  return "Inactive";
}

void publish_active_locked(SlotData& slots, std::uint64_t slot) {
  SlotCounters& c = slots.at(slot);
  c.generation.fetch_add(1, std::memory_order_seq_cst);
  slots.slot_states.value[slot] = SlotState::Active;
  // The bitmap is one 64-bit word, so slot must be below 64 for the shift to be defined.
  slots.active_bitmap.fetch_or(std::uint64_t{1} << slot, std::memory_order_seq_cst);
  c.needs_check.store(true, std::memory_order_seq_cst);
}

std::optional<SlotAssignment> assign_frame_to_available_slot(SharedData& shared, std::uint64_t frame) {
  SlotData& slots = shared.slots;
  std::unique_lock frames_lock(slots.running_frames.lock);
  auto& frames = slots.running_frames.value;
  // The lookup comes first so that further packets of a running frame find its slot and
  // running_frames never gains a second entry for it.
  for (const auto& [f, s] : frames) {
    if (f == frame) return SlotAssignment{s, false};
  }
  // A frame that is done (all its packets taken, or dropped) gets no new
  // slot: its late packets must not start it again. It is marked done
  // before its slot is released, which takes this lock.
  if (shared.network.done_flags.is_set(frame)) return std::nullopt;

  const std::uint64_t n = slots.slot_count();
  const std::uint64_t cursor = slots.last_assigned.load(std::memory_order_seq_cst);
  std::unique_lock states_lock(slots.slot_states.lock);
  std::vector<SlotState>& states = slots.slot_states.value;

  if (states[cursor] == SlotState::Inactive) {
    frames.emplace_back(frame, cursor);
    slots.counters[cursor].frame_id.store(frame, std::memory_order_seq_cst);
    publish_active_locked(slots, cursor);
    debug::print_debug([&] {
      return fmt::format("Assigned frame {} to slot {} (Inactive) -> Active (last assigned)", frame, cursor);
    });
    // The frame's entry, id and state are all written by now, so a thread waiting for
    // running_frames finds the frame and does not assign it again.
    frames_lock.unlock();
    start_slot_timing(shared.telemetry, cursor);
    return SlotAssignment{cursor, true};
  }

  // k starts at 1 because the slot under the cursor was just found taken: with n = 4 and cursor 2
  // the order is 3, 0, 1. A slot taken here gets no new generation and no active bit.
  for (std::uint64_t k = 1; k < n; ++k) {
    const std::uint64_t s = (cursor + k) % n;
    if (states[s] != SlotState::Inactive) continue;
    states[s] = SlotState::Buffering;
    frames.emplace_back(frame, s);
    slots.counters[s].frame_id.store(frame, std::memory_order_seq_cst);
    slots.last_assigned.store(s, std::memory_order_seq_cst);
    debug::print_debug([&] { return fmt::format("Assigned frame {} to slot {} (Inactive) -> Buffering", frame, s); });
    frames_lock.unlock();
    start_slot_timing(shared.telemetry, s);
    return SlotAssignment{s, false};
  }
  return std::nullopt;
}

// Slots {0, 1} and one initial node of factor 3 give six tasks, instances 0 to 2 of slot 0 before
// those of slot 1; a factor of 0 gives none. The gen of 0 is not the slot's generation, and task
// execution drops a result whose gen differs from the slot's.
void initial_nodes_into(const graph::Graph& graph, std::span<const std::uint64_t> slots, std::vector<NodeInfo>& out) {
  for (const std::uint64_t slot : slots) {
    for (const std::uint16_t id : graph.initial_nodes) {
      if (id >= graph.nodes.size()) {
        fatalf("index out of range: initial node {} but the graph has {} nodes", id, graph.nodes.size());
      }
      const std::uint64_t factor = graph.nodes[id].factor;
      for (std::uint64_t k = 0; k < factor; ++k) {
        out.push_back(NodeInfo{.slot = slot, .index = k, .count = 1, .trigger_index = 0, .gen = 0, .id = id,
                               .is_post = false});
      }
    }
  }
}

std::vector<NodeInfo> initial_nodes(const graph::Graph& graph, std::vector<std::uint64_t> slots) {
  std::vector<NodeInfo> out;
  initial_nodes_into(graph, slots, out);
  return out;
}

}  // namespace ruvex_core::runtime
