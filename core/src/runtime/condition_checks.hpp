#pragma once
// Conditions are evaluated on resolution threads, which wait in place for
// the results that a condition reads. A wait there must be able to end
// without the waiting thread's own progress, so graphs whose conditions read
// results that only a resolution thread can bring about are refused when
// they are compiled.
namespace ruvex_core::graph {
class Graph;
}  // namespace ruvex_core::graph

namespace ruvex_core::runtime {

// A fatal stop naming both nodes for the first node (in id order) whose node
// condition, or one of whose conditional arguments, reads the result of a
// conditional node: that result exists only once a resolution thread has
// evaluated its condition (and never when it fails), so the thread could be
// waiting for its own work.
void refuse_unending_condition_waits(const graph::Graph& graph);

}  // namespace ruvex_core::runtime
