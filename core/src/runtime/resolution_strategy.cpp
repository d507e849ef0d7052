/*
 * Drives one batch of completions through resolution and keeps the slot check away from the
 * affected frames meanwhile. It reduces the batch to a bit mask of touched slots, raises
 * processing_count on each, lets process_batch_inner do the work, optionally writes a record, and
 * then ends the resolution on the same slots. The single strategy made here serves the whole
 * runtime, so its failed-condition marks are shared by the threads that call drive_batch.
 */
#include "runtime/resolution_strategy.hpp"

#include <bit>

#include "async_recorder.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/task_execution.hpp"
#include "scheduler.hpp"

namespace ruvex_core::runtime {

namespace {

// Marks batch records; dispatch_nodes marks its own with 0xFFFE, so the two can be told apart.
constexpr std::uint16_t kBatchRecordTask = 0xFFFF;

// The frame slots of a batch, one bit each (post-node completions hold no
// frame slot).
std::uint64_t touched_slots(const std::vector<Completion>& completions) noexcept {
  // Completions of slots 1, 1 and 3 give binary 1010. Duplicates fall together, so a slot is
  // raised once per batch however many completions it has.
  std::uint64_t mask = 0;
  for (const Completion& c : completions) {
    if (!c.task.is_post) mask |= std::uint64_t{1} << (c.task.slot % 64);
  }
  return mask;
}

template <class F>
void for_each_slot(std::uint64_t mask, F&& f) {
  // Visits set bits from the lowest up: 1010 calls f(1), becomes 1000, calls f(3), becomes 0.
  while (mask != 0) {
    f(static_cast<std::uint64_t>(std::countr_zero(mask)));
    mask &= mask - 1;
  }
}

}  // namespace

MultiSlotBatchStrategy::MultiSlotBatchStrategy(const SharedData& shared)
    : failed_(shared.slots.slot_count(), shared.graph_cache.node_cache) {}

bool MultiSlotBatchStrategy::drive_batch(const RuvexRt& rt, std::vector<Completion>& completions,
                                         const ResolutionThread& self, const ConditionIndexes& conditions,
                                         SlotMap& slot_map, unsigned __int128 batch_start) {
  if (completions.empty()) return true;
  SharedData& shared = rt.shared();
  // Raised before any completion is counted off, lowered after its tasks
  // were dispatched: the slot check never sees these frames finished in
  // between (sequentially consistent, as the check's reads).
  const std::uint64_t mask = touched_slots(completions);
  // The mask is reused below because the completion list comes back emptied.
  for_each_slot(mask, [&](std::uint64_t s) { shared.slots.at(s).processing_count.fetch_add(1); });
  {
    auto buffers = batch_inner_bufs().take();
    batch_resolution::process_batch_inner(rt, completions, self, conditions, slot_map, *buffers, failed_);
  }
  if (shared.telemetry.recorder) {
    bool record = true;
    // With record_frame set, the batch is recorded only if a touched slot holds that frame. The
    // frame numbers are read before end_resolution, while the raised counts still keep the slots
    // from being finished.
    if (const auto& frame = shared.config.record_frame) {
      record = false;
      for_each_slot(mask, [&](std::uint64_t s) { record = record || shared.slots.at(s).frame_id.load() == *frame; });
    }
    if (record) {
      const unsigned __int128 end_ns = scheduler::detail::nanos_since(shared.telemetry.run_start);
      async_recorder::submit_record(Record{self.time_slot, shared.telemetry.jobs_recorded.fetch_add(1), batch_start,
                                           end_ns, self.core, kBatchRecordTask, 0});
    }
  }
  for_each_slot(mask, [&](std::uint64_t s) {
    shared.slots.at(s).end_resolution();
  });
  return false;
}

std::optional<NodeInfo> MultiSlotBatchStrategy::worker_resolve(const RuvexRt& rt, const NodeInfo& task) {
  return task_execution::worker_resolve_successors(rt, task);
}

std::shared_ptr<ResolutionStrategy> make_resolution_strategy(const SharedData& shared) {
  return std::make_shared<MultiSlotBatchStrategy>(shared);
}

}  // namespace ruvex_core::runtime
