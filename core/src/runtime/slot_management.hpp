#pragma once
// The slot check: finds slots whose frame has no work left, completes each
// such frame exactly once, releases the slot and then activates a Buffering
// slot or restarts the released one with the next frame.
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/resolution_context.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

namespace slot_management {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::slot_management";

// One check over the candidate cache (rebuilt from running_frames when
// `refresh` is raised or the cache is empty).
void check_slots(const RuvexRt& rt, SlotMap& slot_map, const ResolutionThread& self,
                 const ConditionIndexes& conditions, std::vector<std::uint64_t>& candidates, bool& refresh);

// The steps of a check, on a slot whose completion this thread claimed.
// Completion: resets the slot's counters, closes its timing, counts the frame
// and empties its result row while frames remain; returns completed + active.
std::uint64_t complete_slot(const RuvexRt& rt, std::uint64_t slot, const ResolutionThread& self);
// Makes the slot Inactive and removes its frame from running_frames.
void release_slot(SharedData& shared, std::uint64_t slot);
// With slot_priority: the first Buffering slot in running_frames becomes
// Active, gets its initial nodes and has its buffered packets resolved.
void activate_buffering_slot(const RuvexRt& rt, std::uint64_t completed_slot, const ResolutionThread& self,
                             const ConditionIndexes& conditions, SlotMap& slot_map);
// Without slot_priority and network source: the slot takes the next frame.
void restart_slot(const RuvexRt& rt, std::uint64_t slot, const ResolutionThread& self);

}  // namespace slot_management
}  // namespace ruvex_core::runtime
