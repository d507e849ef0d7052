#pragma once
// The slot check: finds slots whose frame has no work left, completes each
// such frame exactly once, releases the slot, and starts the next frames.
//
// How frames start (the rule the README states):
// - without --slot-priority, every slot check activates each Buffering slot it
//   finds, so up to n frames run at once;
// - with --slot-priority, one Buffering slot (the oldest in running_frames)
//   is activated per completed frame, so frames run one after another;
// - without a network source, a released slot restarts with the next frame
//   while fewer than max_frames frames were started (with either option).
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

namespace slot_management {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::slot_management";

// What one resolution thread keeps for its slot checks.
struct SlotCheckLocals {
  std::vector<std::uint64_t> candidates;  // slots of running_frames at the last refresh
  // Raised initially, by admission when it activates a slot, and after every
  // release or activation: the next check rebuilds the candidates.
  bool refresh = true;
  // last_assigned at the last refresh: a Buffering assignment moves it, so a
  // change asks for a refresh too.
  std::uint64_t seen_cursor = std::numeric_limits<std::uint64_t>::max();
  std::vector<NodeInfo> initial_tasks;  // reused for every start of a slot
};

// One check over the candidates.
void check_slots(const RuvexRt& rt, SlotMap& slot_map, const ResolutionThread& self,
                 const ConditionIndexes& conditions, SlotCheckLocals& locals);

// Makes Buffering slot `slot` Active (a new generation first), dispatches its
// initial nodes and resolves its buffered packets at once. False, with
// nothing changed, when the slot is not Buffering (any more). With
// `completed_slot` none, the first Buffering slot of running_frames is taken.
bool activate_buffering_slot(const RuvexRt& rt, std::optional<std::uint64_t> slot,
                             std::optional<std::uint64_t> completed_slot, const ResolutionThread& self,
                             const ConditionIndexes& conditions, SlotMap& slot_map, SlotCheckLocals& locals);

// Dispatches the initial nodes of `slot` (nothing when the graph has none).
void dispatch_initial_nodes(const RuvexRt& rt, std::uint64_t slot, const ResolutionThread& self,
                            std::vector<NodeInfo>& scratch);

}  // namespace slot_management
}  // namespace ruvex_core::runtime
