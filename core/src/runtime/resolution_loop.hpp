#pragma once
// The resolution thread: initial preparation (thread 0), then passes of
// packet intake, batch-queue drain, batch resolution and slot check until
// shutdown or max_frames frames are complete. It never blocks on a queue.
#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"
#include "runtime/slot_management.hpp"

namespace ruvex_core::runtime {

class RuvexRt;

namespace resolution_loop {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::resolution_loop";

// What one resolution thread keeps across passes.
struct ResolutionLocals {
  ConditionIndexes conditions;
  SlotMap slot_map;
  std::vector<NodeInfo> drained;         // completions taken from the batch queue
  std::vector<Completion> packet_batch;  // packet completions of Active slots in this pass
  slot_management::SlotCheckLocals check;
};

// The thread body, under its thread root: enters its thread context (kind
// Resolution, named "resolution-{i}", WORKER_ID the time slot, pinned to the
// core with a warning when that fails, record lane i) and runs the loop.
// Holds its own handle.
void resolution_thread_main(RuvexRt rt, ResolutionThread self);

// The loop, from the record lane and the initial preparation to the exit.
void resolution(const RuvexRt& rt, const ResolutionThread& self);

// The first frames, once per run: frame 0 (with slot_priority) or frames
// 0 .. n - 1 get their slots, and the slots that became Active their initial
// nodes (Buffering ones get theirs when they are activated). Nothing when
// the graph has no initial nodes.
void initial_preparation(const RuvexRt& rt, const ResolutionThread& self, std::vector<NodeInfo>& scratch);

// One drain of the batch queue (at most batching_size completions, spinning
// spin_iterations pauses when empty) and its batch. False when nothing came.
bool drain_and_process_batch_queue(const RuvexRt& rt, const ResolutionThread& self, ResolutionLocals& locals);

}  // namespace resolution_loop
}  // namespace ruvex_core::runtime
