#pragma once
// Slots: the state of each of the n frame slots, giving a frame its slot, and
// the tasks of the initial nodes of slots.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "runtime/node_info.hpp"

namespace ruvex_core::graph {
class Graph;
}  // namespace ruvex_core::graph

namespace ruvex_core::runtime {

class SharedData;
class SlotData;

enum class SlotState : std::uint8_t {
  Active,     // runs its frame; its bit of active_bitmap is set
  Buffering,  // reserved for a frame whose packets wait in the slot's buffer
  Inactive,   // free
};

// "Active", "Buffering", "Inactive" (log lines).
std::string_view slot_state_name(SlotState state) noexcept;

struct SlotAssignment {
  std::uint64_t slot = 0;
  bool activated = false;  // this call made the slot Active
  friend bool operator==(const SlotAssignment&, const SlotAssignment&) = default;
};

// The slot of `frame`: the one already holding it (activated false, whatever
// its state), else the slot under the cursor when it is free (made Active),
// else the next free slot after the cursor (made Buffering; the cursor moves
// to it). Nothing, with every table unchanged, when no slot is free or when
// the frame holds none and is done (network.done_flags). Takes
// running_frames, then the slot states, both for writing.
std::optional<SlotAssignment> assign_frame_to_available_slot(SharedData& shared, std::uint64_t frame);

// Makes `slot` Active for a new frame: raises its generation first, then
// publishes the state, its active_bitmap bit and needs_check, so no thread
// that sees the slot Active stamps work with the old generation. The caller
// holds the slot states for writing.
void publish_active_locked(SlotData& slots, std::uint64_t slot);

// For each slot in order, one task per instance of each initial node in
// list order (slot, instance, count 1, gen 0). A node id beyond the node list
// is a fatal stop.
std::vector<NodeInfo> initial_nodes(const graph::Graph& graph, std::vector<std::uint64_t> slots);
// The same, appended to `out` (which keeps its capacity across frames).
void initial_nodes_into(const graph::Graph& graph, std::span<const std::uint64_t> slots, std::vector<NodeInfo>& out);

}  // namespace ruvex_core::runtime

template <>
struct fmt::formatter<ruvex_core::runtime::SlotState> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ruvex_core::runtime::SlotState s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ruvex_core::runtime::slot_state_name(s), ctx);
  }
};
