#pragma once
// The argument-condition check of a conditional successor instance.
#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"

namespace ruvex_core::runtime {

class SharedData;

namespace successor {

// True when every conditional argument of `task`'s node holds for the
// instance: each argument is resolved in order and its first value compared;
// the first failing argument ends the check (later ones are not resolved).
bool arg_conditions_pass(SharedData& shared, const NodeInfo& task, const ConditionIndexes& conditions);

}  // namespace successor
}  // namespace ruvex_core::runtime
