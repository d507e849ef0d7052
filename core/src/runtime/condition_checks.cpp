/*
 * Looks up the producer of each result that a condition reads in the graph's set of conditional
 * nodes and stops fatally on a match.
 */
#include "runtime/condition_checks.hpp"

#include "fatal.hpp"
#include "graph.hpp"

namespace ruvex_core::runtime {

namespace {

void check_reader(const graph::Graph& g, const graph::Node& reader, const graph_struct::Arg& arg) {
  if (!arg.value.is(ruvex_types::CmTag::Res)) return;
  const std::uint64_t r = arg.value.get_res();
  // The range test comes before the cast to 16 bits, which would turn 65539 into node 3.
  if (r >= g.nodes.size() || !g.conditional_nodes.contains(static_cast<std::uint16_t>(r))) return;
  fatalf(
      "the condition of node '{}' reads the result of node '{}', which is conditional: that result exists only "
      "once a resolution thread has evaluated '{}' (and never when its condition fails), so the resolution thread "
      "evaluating '{}' could wait for it forever",
      reader.name, g.nodes[r].name, g.nodes[r].name, reader.name);
}

}  // namespace

void refuse_unending_condition_waits(const graph::Graph& graph) {
  for (const graph::Node& node : graph.nodes) {
    if (node.condition) {
      for (const graph_struct::Arg& a : node.condition->args) check_reader(graph, node, a);
    }
    for (const graph_struct::Arg& a : node.args) {
      // Arguments without a condition may read a conditional node's result; only reads that decide
      // a condition are refused.
      if (a.condition) check_reader(graph, node, a);
    }
  }
}

}  // namespace ruvex_core::runtime
