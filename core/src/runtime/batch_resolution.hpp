#pragma once
// Batch resolution on a resolution thread: store carried values, count the
// completed instances off their slots, walk the successor edges, decrease the
// successors' counters, evaluate the conditions of conditional successors and
// dispatch what became ready in flushes of sched_flush_threshold tasks.
//
// Conditional accounting. pending_cond_tasks counts, per frame, the
// conditional instances that may still need work: each starts counted; its
// first failed evaluation uncounts it (it may never be ready again); a later
// evaluation of it that passes counts it again, and its completion after
// running uncounts it for good. So the count never exceeds C nor wraps, and
// it reaches 0 exactly when every conditional instance has run or failed
// with no delivery left that could make it ready again (while deliveries are
// outstanding, their producers' counts hold the frame open).
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/cache_line.hpp"
#include "runtime/node_cache.hpp"
#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"
#include "runtime/thread_locals.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

namespace arg_resolution {
class BeforeWait;
}  // namespace arg_resolution

namespace batch_resolution {

// Per slot, conditional node and instance: whether the instance's condition
// has failed in the slot's current frame. Generation-tagged words, so a slot
// that takes a new frame needs no sweep.
class FailedConditions {
 public:
  FailedConditions() = default;
  FailedConditions(std::uint64_t slots, std::span<const NodeCacheEntry> nodes);

  // Marks the instance failed for `gen`; true when it was not marked yet.
  bool mark(std::uint64_t slot, std::uint16_t node, std::uint64_t instance, std::uint32_t gen);
  // Clears the mark; true when the instance had failed before in `gen`.
  bool clear(std::uint64_t slot, std::uint16_t node, std::uint64_t instance, std::uint32_t gen);

 private:
  std::atomic<std::uint64_t>& word(std::uint64_t slot, std::uint16_t node, std::uint64_t instance);

  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::vector<std::uint64_t> first_;  // per node: its first word in a slot's run, kNone if not conditional
  std::vector<std::uint64_t> factor_;
  std::uint64_t per_slot_ = 0;
  std::uint64_t slots_ = 0;
  platform::AlignedArray<std::atomic<std::uint64_t>> words_;
};

// Resolves every completion of `completions` in order (emptying it), using
// the calling thread's buffers. Called by drive_batch only.
void process_batch_inner(const RuvexRt& rt, std::vector<Completion>& completions, const ResolutionThread& self,
                         const ConditionIndexes& conditions, SlotMap& slot_map, BatchInnerBuffers& buffers,
                         FailedConditions& failed);

// The remaining-spawn check of a conditional successor `succ` (factor
// `succ_factor`) reached from instance `pred_index` of `pred`: false when
// every instance of it has passed in this frame, so the edge is skipped.
bool remaining_spawns_allow(SharedData& shared, std::uint64_t slot, std::uint32_t gen, std::uint16_t pred,
                            std::uint64_t pred_index, std::uint16_t succ, std::uint64_t succ_factor);

// Evaluates the condition of ready instance `task` of a conditional node:
// appends it to `ready` when it passes; otherwise counts it as decided and
// re-arms it (its claim is cleared, so that the next delivery to its group
// makes it ready again). `before_wait` is told before any wait for a
// missing argument.
void evaluate_ready_instance(const RuvexRt& rt, const NodeInfo& task, std::uint32_t gen,
                             const ConditionIndexes& conditions, std::vector<NodeInfo>& ready,
                             FailedConditions& failed, arg_resolution::BeforeWait* before_wait);

}  // namespace batch_resolution
}  // namespace ruvex_core::runtime
