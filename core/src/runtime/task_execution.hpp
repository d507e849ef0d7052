#pragma once
// Running a task on a worker: record, argument assembly (waiting for
// predecessor results), the call, its timing, the store, and the completion
// (worker-side successor resolution or the batch queue); bulk tasks run a
// run of instances in one call and always resolve on the worker.
//
// A task whose slot moved on to a new frame while it ran is dropped before
// its result is stored: its frame's row may already belong to the next frame.
// Post-node tasks store their results and send nothing: the resolution
// threads may have left (post nodes run at shutdown) and drop such
// completions anyway.
#include <cstdint>
#include <optional>

#include "cm_types.hpp"
#include "runtime/node_info.hpp"
#include "runtime/thread_locals.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

namespace task_execution {

// The record task_id of a node's executions: 65535 - (3 x id mod 65536).
constexpr std::uint16_t record_task_id(std::uint16_t node_id) noexcept {
  return static_cast<std::uint16_t>(65535u - ((3u * node_id) & 0xFFFFu));
}

// Whether records are made for `task`: always without record_frame, else
// only while its slot holds that frame. Post-node tasks belong to no frame:
// with record_frame they are not recorded.
bool record_flag(const SharedData& shared, const NodeInfo& task);

// One instance (count 1). `prepared` is present only for post-node tasks;
// `spawn_ns` is the dispatch time (for a continuation, its first task's).
// Returns the inline continuation, if any.
std::optional<NodeInfo> execute_single_task(const RuvexRt& rt, ruvex_types::NodeFn function, const NodeInfo& task,
                                            PreparedArgs prepared, unsigned __int128 spawn_ns);

// Instances index .. index + count - 1 of one node, without timing or records.
std::optional<NodeInfo> execute_bulk_task(const RuvexRt& rt, ruvex_types::NodeFn function, const NodeInfo& task);

// Worker-side successor resolution of a finished task (worker_resolution.cpp):
// lowers the pending counts, decreases the successors' counters by the task's
// instances, submits what became ready and returns one ready task as the
// inline continuation (with inline_continuation).
std::optional<NodeInfo> worker_resolve_successors(const RuvexRt& rt, const NodeInfo& task);

}  // namespace task_execution
}  // namespace ruvex_core::runtime
