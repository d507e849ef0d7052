#pragma once
// The resolution thread: initial preparation (thread 0), then passes of
// packet intake, batch-queue drain, batch resolution and slot check until
// shutdown or max_frames frames are complete. It never blocks on a queue.
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"

namespace ruvex_core::runtime {

class RuvexRt;

namespace resolution_loop {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::resolution_loop";

// What one resolution thread keeps across passes.
struct ResolutionLocals {
  ConditionIndexes conditions;
  SlotMap slot_map;
  std::vector<NodeInfo> drained;          // completions taken from the batch queue, capacity batching_size
  std::vector<Completion> packet_batch;   // packet completions of Active slots in this pass
  std::vector<std::uint64_t> candidates;  // the slot check's candidate cache
  bool refresh_candidates = true;
};

// The thread body: enters its thread context through run_thread_root with a
// ThreadStart (kind Resolution, WORKER_ID the time slot, pinned to the core,
// a warning when the pin fails) and runs the loop. Holds its own handle.
void resolution_thread_main(RuvexRt rt, ResolutionThread self);

// The loop, from the record lane and the initial preparation to the exit.
void resolution(const RuvexRt& rt, const ResolutionThread& self);

// One drain of the batch queue (at most batching_size completions, spinning
// spin_iterations pauses when empty) and its batch. False when nothing came.
bool drain_and_process_batch_queue(const RuvexRt& rt, const ResolutionThread& self, ResolutionLocals& locals);

}  // namespace resolution_loop
}  // namespace ruvex_core::runtime
