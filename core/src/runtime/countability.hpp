#pragma once
// Graphs the dependency counter cannot count are refused when they are
// compiled: with them some frame would wait forever for an instance that
// never becomes ready, or for a result that no instance has.
#include <cstdint>
#include <span>

#include "runtime/successor_arena.hpp"

namespace ruvex_core::graph {
class Graph;
}  // namespace ruvex_core::graph

namespace ruvex_core::runtime {

// A fatal stop naming the nodes for the first node (in id order) that waits
// for predecessors and
// - names one producer in two arguments with different offsets or group_by
//   (the count comes from the first, the window from the last);
// - groups a producer with a group_by over offsets that repeat or leave gaps;
// - groups a producer into a number of groups other than its own, or by a
//   group_by that does not divide what a counted argument reads;
// - has a factor that its group size does not divide;
// - waits for no completion at all in a group, or for more than a counter
//   word holds (2^32 - 1);
// - reads a `Res` through its group size at an instance outside the
//   predecessor's instances.
// `totals` are the dependency counts, `pred_group_by` the compiled table.
void refuse_uncountable(const graph::Graph& graph, std::span<const std::uint64_t> totals,
                        const PairTable<std::uint64_t>& pred_group_by);

}  // namespace ruvex_core::runtime
