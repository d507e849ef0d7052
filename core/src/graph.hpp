#pragma once
// The read graph and its small operations.
//
// Invariants, kept by add_node / add_post_node:
// - nodes[i].id == i; post_nodes[i].id == i.
// - initial_nodes: ids of the main nodes whose `args` name no predecessor, in
//   insertion (ascending) order; a node named "$network" is never listed.
// - successors[p]: ascending, distinct ids of the main nodes whose `args` name
//   node p. The outer list has 1 + (largest id any node's `args` names)
//   entries, so it may be SHORTER than `nodes` and is empty when no node names
//   a predecessor: read it through successors_of(), which checks bounds.
// - conditional_nodes: ids of the main nodes with a node condition or at least
//   one argument with a condition. Iterated in ascending order, the same every
//   time (get_condition_indexes and compilation's condition_index rely on it).
// Only `args` count for the three lists above: predecessors named in
// `loop_args` or a node condition's `args` do not. Post nodes take part in
// none of them.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cm_types.hpp"
#include "graph_struct.hpp"
#include "runtime/compile_options.hpp"

// --- graph compilation (defined in graph_depcount.cpp and runtime/init.cpp) ---
namespace ruvex_core::runtime {
struct GraphCompiled;
}
namespace ruvex_core::scheduler {
class SchedulerImpl;
}
// --- end graph compilation ---

namespace ruvex_core::graph {

using graph_struct::Arg;
using graph_struct::ArgCondition;
using graph_struct::ArgPredecessor;
using graph_struct::ConditionOp;
using graph_struct::GraphNetworkConfig;
using graph_struct::Node;
using graph_struct::NodeCondition;
using graph_struct::NodePriority;
using ruvex_types::CmTypes;

// Name of the implicit node of the network source (id 0 when present).
inline constexpr std::string_view kNetworkNode = "$network";

using ConditionalNodeSet = std::set<std::uint16_t>;

class Graph {
 public:
  std::vector<Node> nodes;
  std::vector<std::uint16_t> initial_nodes;
  std::vector<std::vector<std::uint16_t>> successors;
  std::optional<std::vector<Node>> post_nodes;  // absent when the file gives none
  ConditionalNodeSet conditional_nodes;
  std::shared_ptr<GraphNetworkConfig> network_config;  // shared with the runtime

  // Appends a main node; the caller has set node.id to nodes.size() (else a
  // fatal stop). Emits the "Adding initial node" debug trace for initial nodes.
  void add_node(Node node);
  // Appends a post node; node.id must equal the number of post nodes.
  void add_post_node(Node node);
  // Replaces network_config by a new shared copy of `config`.
  void set_network_config(const GraphNetworkConfig& config);

  // For each conditional node (set order) with at least one conditional
  // argument: the positions of its conditional arguments, ascending. A node
  // with only a node condition contributes no list.
  std::vector<std::vector<std::uint64_t>> get_condition_indexes() const;

  // successors[id], or an empty list when the entry does not exist.
  std::span<const std::uint16_t> successors_of(std::size_t id) const noexcept;

  // The listing that print_graph writes:
  //   Graph:
  //     0: "a" (4)
  //   No post nodes.            (or "Post Nodes:" and one line per post node)
  //   Initial Nodes: [0]
  //   Successors: [[1], []]
  std::string graph_text() const;
  // Writes graph_text() to standard output.
  void print_graph() const;

  // --- graph compilation (graph_depcount.cpp) ---
  // Predecessor completions each main node waits for per frame, by id.
  std::vector<std::uint64_t> dependency_count_vec() const;
};

// The graph and its initial objects. init_objects[0] and [1] are the
// placeholders of "$index" and "$workers"; every later position is one
// initialization of the file, in file order.
struct GraphSpec {
  Graph graph;
  std::vector<std::vector<CmTypes>> init_objects;

  // --- graph compilation (runtime/init.cpp) ---
  // Consumes the spec; every fault is a fatal stop.
  static runtime::GraphCompiled compile(GraphSpec spec, const scheduler::SchedulerImpl& scheduler,
                                        const runtime::CompileOptions& options = {});
};

// The predecessor instance that consumer `instance` reads through one offset:
// (instance + offset) mod pred_factor, non-negative. pred_factor 0 is a fatal
// stop ("Predecessor factor is 0 - check your graph configuration").
std::int64_t find_pred_index(std::int64_t instance, std::int64_t offset, std::int64_t pred_factor);
// The same rule over the whole unsigned range of instances and factors (the
// runtime's instances are unsigned 64-bit). Inline: the task path calls it
// per argument, and nearly always the sum fits 64 bits and needs no division.
std::uint64_t find_pred_instance_wide(std::uint64_t instance, std::int64_t offset, std::uint64_t pred_factor);
inline std::uint64_t find_pred_instance(std::uint64_t instance, std::int64_t offset, std::uint64_t pred_factor) {
  std::uint64_t sum = 0;
  const bool fits = offset >= 0 ? !__builtin_add_overflow(instance, static_cast<std::uint64_t>(offset), &sum)
                                : !__builtin_sub_overflow(instance, 0 - static_cast<std::uint64_t>(offset), &sum);
  if (fits && sum < pred_factor) return sum;
  return find_pred_instance_wide(instance, offset, pred_factor);
}

}  // namespace ruvex_core::graph
