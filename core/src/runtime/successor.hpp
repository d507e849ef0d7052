#pragma once
// What batch resolution and worker-side resolution share when a completion
// reaches a successor: the fan-out of a one-to-one successor as bulk tasks,
// splitting a run of instances into pieces, the argument-condition check of
// a conditional successor and the comparison of a condition.
#include <cstdint>
#include <span>
#include <vector>

#include "cm_types.hpp"
#include "graph_struct.hpp"
#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"
#include "runtime/successor_arena.hpp"

namespace ruvex_core::runtime {

struct RuntimeConfig;
class SharedData;

namespace arg_resolution {
class BeforeWait;
}  // namespace arg_resolution

namespace successor {

// Whether the ready instances of the edge's successor are gathered until all
// of them are ready and then dispatched as at most `workers` bulk tasks.
bool fanout_applies(const SuccEdge& edge, const RuntimeConfig& config) noexcept;

// Adds `ready` instances to fanout_ready of (slot, succ) for `gen` (a word of
// another generation counts 0; saturating) and returns true for the caller
// whose addition completed the successor's `factor` instances.
bool add_fanout_ready(SharedData& shared, std::uint64_t slot, std::uint16_t succ, std::uint32_t gen,
                      std::uint64_t ready, std::uint64_t factor);

// Appends `pieces` tasks of node `succ` covering instances first ..
// first + count - 1 in consecutive runs, the first (count mod pieces) one
// instance longer (pieces is at least 1 and at most count).
void append_split(std::vector<NodeInfo>& out, std::uint64_t slot, std::uint16_t succ, std::uint64_t first,
                  std::uint64_t count, std::uint64_t pieces, std::uint64_t trigger_index, std::uint32_t gen);

// The fan-out bulk tasks of a one-to-one successor of `factor` instances:
// min(factor, workers) pieces (at least 1), stamped with `gen`.
void append_fanout(std::vector<NodeInfo>& out, std::uint64_t slot, std::uint16_t succ, std::uint64_t factor,
                   std::uint64_t workers, std::uint64_t trigger_index, std::uint32_t gen);

// Whether a run of ready instances becomes `workers` bulk tasks under
// coalescing: more instances than workers, consecutive and ascending.
bool coalescible(std::span<const std::uint64_t> ready, std::uint64_t workers) noexcept;

// Whether `result` satisfies a condition (`op`, `value`): Eq and Neq by value
// equality; Gt and Lt order values of one numeric variant, and texts by their
// bytes; anything else fails.
bool condition_holds(const ruvex_types::CmTypes& result, graph_struct::ConditionOp op,
                     const ruvex_types::CmTypes& value) noexcept;

// True when every conditional argument of `task`'s node holds for the
// instance: each argument is resolved in order and its first value compared;
// the first failing argument ends the check (later ones are not resolved).
// An argument that gives no value fails.
bool arg_conditions_pass(SharedData& shared, const NodeInfo& task, const ConditionIndexes& conditions,
                         arg_resolution::BeforeWait* before_wait = nullptr);

}  // namespace successor
}  // namespace ruvex_core::runtime
