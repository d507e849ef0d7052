#pragma once
// The parts of a read graph: nodes, arguments, conditions and the network
// source. Built once by the graph reader on the main thread, read-only after.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cm_types.hpp"
#include "worker_range.hpp"

namespace ruvex_core::graph_struct {

using ruvex_types::CmTypes;
using ruvex_types::NodeFn;

// Comparison of a condition; the file texts are "Eq", "Neq", "Gt", "Lt".
enum class ConditionOp : std::uint8_t { Eq = 0, Neq = 1, Gt = 2, Lt = 3 };

// Channel of the custom scheduler; the pool ignores it. File texts: "high"
// gives High, "low" gives Low, anything else (or none) Normal.
enum class NodePriority : std::uint8_t { High = 0, Normal = 1, Low = 2 };

// The predecessor part of an argument.
struct ArgPredecessor {
  std::uint16_t node_id = 0;          // an earlier main node ("$network" is 0)
  std::vector<std::int64_t> indexes;  // instance offsets, possibly empty
  std::optional<std::uint64_t> group_by;
};

// The condition part of an argument.
struct ArgCondition {
  CmTypes value;
  ConditionOp operation = ConditionOp::Eq;
};

// One argument. `value` is a literal, an object reference (`Ref`), or, with a
// predecessor, what the type makes of the predecessor's id (`Res`, `Dep`,
// `Barrier`, ...).
struct Arg {
  std::optional<ArgPredecessor> predecessor;
  std::optional<ArgCondition> condition;
  CmTypes value;
};

struct NodeCondition {
  std::string function;  // looked up in the registry at compilation
  std::vector<Arg> args;
  CmTypes value;         // compared with the function's result
  ConditionOp operation = ConditionOp::Eq;
};

// One node, main or post. `id` is the position in Graph::nodes (main) or in
// Graph::post_nodes (post).
struct Node {
  std::uint16_t id = 0;
  std::string name;
  std::string function;  // looked up in the registry at compilation
  std::vector<Arg> args;  // in call order
  std::optional<std::vector<Arg>> loop_args;  // kept, unused by later stages
  std::optional<std::string> loop_name;       // present together with loop_factor
  std::optional<std::uint64_t> loop_factor;   // the loop's factor, 1 when it gives none
  std::uint64_t factor = 1;                   // parallel instances per frame
  std::optional<std::uint64_t> group_size;    // instances per dependency group
  std::optional<NodeCondition> condition;
  NodePriority priority = NodePriority::Normal;
  std::optional<worker_range::WorkerRangeSpec> use_workers;
};

// The UDP source. Socket s listens on start_port + s. A function name that is
// not in the registry leaves its function absent.
struct GraphNetworkConfig {
  std::string address;
  std::uint64_t num_sockets = 0;
  std::uint64_t packet_length = 0;
  std::uint64_t frame_packets = 0;  // also the factor of node "$network"
  std::uint64_t buffer_depth = 128;
  std::uint64_t start_port = 0;
  std::optional<NodeFn> extract_packet_func;
  std::optional<NodeFn> id_function;
  std::optional<NodeFn> index_function;
  std::vector<Arg> index_args;
};

}  // namespace ruvex_core::graph_struct
