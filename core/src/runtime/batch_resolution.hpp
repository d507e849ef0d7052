#pragma once
// Batch resolution on a resolution thread: store carried values, count the
// completed instances off their slots, walk the successor edges, decrease the
// successors' counters, evaluate the conditions of conditional successors and
// dispatch what became ready in flushes of sched_flush_threshold tasks.
#include <cstdint>
#include <vector>

#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"
#include "runtime/thread_locals.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

namespace batch_resolution {

// Resolves every completion of `completions` in order (emptying it), using
// the calling thread's buffers. Called by drive_batch only.
void process_batch_inner(const RuvexRt& rt, std::vector<Completion>& completions, const ResolutionThread& self,
                         const ConditionIndexes& conditions, SlotMap& slot_map, BatchInnerBuffers& buffers);

// The remaining-spawn check of a conditional successor `succ` (factor
// `succ_factor`) reached from instance `pred_index` of `pred`: false when
// every instance of it has passed in this frame, so the edge is skipped.
bool remaining_spawns_allow(SharedData& shared, std::uint64_t slot, std::uint32_t gen, std::uint16_t pred,
                            std::uint64_t pred_index, std::uint16_t succ, std::uint64_t succ_factor);

// Evaluates the condition of ready instance `task` of a conditional node:
// appends it to `ready` when it passes; otherwise counts it as decided and
// re-arms it (its group gets a dependency back, its claim is cleared).
void evaluate_ready_instance(const RuvexRt& rt, const NodeInfo& task, std::uint32_t gen,
                             const ConditionIndexes& conditions, std::vector<NodeInfo>& ready);

}  // namespace batch_resolution
}  // namespace ruvex_core::runtime
