/*
 * Assembles a graph specification in memory, one node at a time. Calls to the builder append init
 * objects and nodes to one shared spec and return 16-bit numbers. A node's number goes into the
 * argument helpers of later nodes, which refer to predecessors by number rather than by name. Node
 * settings beyond name, factor and arguments travel in a chained options value.
 */
#pragma once
// Small builders for graphs used by the compilation tests.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cm_types.hpp"
#include "graph.hpp"

namespace compile_test {

using ruvex_core::graph::Arg;
using ruvex_core::graph::ArgCondition;
using ruvex_core::graph::ArgPredecessor;
using ruvex_core::graph::Graph;
using ruvex_core::graph::GraphSpec;
using ruvex_core::graph::Node;
using ruvex_core::graph::NodeCondition;
using ruvex_types::CmTypes;

// The value and the predecessor link are set independently, so callers must pass a value that
// names the same `p`.
inline Arg pred_arg(CmTypes value, std::uint16_t p, std::vector<std::int64_t> idx = {},
                    std::optional<std::uint64_t> group_by = std::nullopt) {
  Arg a;
  a.predecessor = ArgPredecessor{p, std::move(idx), group_by};
  a.value = std::move(value);
  return a;
}
inline Arg res(std::uint16_t p, std::vector<std::int64_t> idx = {}, std::optional<std::uint64_t> gb = std::nullopt) {
  return pred_arg(CmTypes::Res(p), p, std::move(idx), gb);
}
inline Arg dep(std::uint16_t p, std::vector<std::int64_t> idx = {}, std::optional<std::uint64_t> gb = std::nullopt) {
  return pred_arg(CmTypes::Dep(p), p, std::move(idx), gb);
}
// The value carries the number as text: barrier(3) pairs Barrier("3") with predecessor 3.
inline Arg barrier(std::uint16_t p, std::vector<std::int64_t> idx = {},
                   std::optional<std::uint64_t> gb = std::nullopt) {
  return pred_arg(CmTypes::Barrier(std::to_string(p)), p, std::move(idx), gb);
}
// Leaves the predecessor unset.
inline Arg lit(CmTypes v) {
  Arg a;
  a.value = std::move(v);
  return a;
}
inline Arg ref(std::uint64_t k) { return lit(CmTypes::Ref(k)); }
// The same argument with a condition (value == I32 1).
inline Arg when(Arg a) {
  // Creates the condition before its fields are written, replacing one set earlier.
  a.condition.emplace();
  a.condition->value = CmTypes::I32(1);
  a.condition->operation = ruvex_core::graph::ConditionOp::Eq;
  return a;
}

// Setters return the object itself, so calls chain on a temporary, as in opts().gs(4).prio(2);
// pass the result straight to node(), which copies it.
struct NodeOpts {
  std::optional<std::uint64_t> group_size;
  std::string function = "noop";
  std::optional<std::vector<Arg>> condition_args;  // a node condition with these arguments
  std::string condition_function = "noop";
  std::uint8_t priority = 1;

  NodeOpts& gs(std::uint64_t g) { group_size = g; return *this; }
  NodeOpts& fn(std::string f) { function = std::move(f); return *this; }
  NodeOpts& cond(std::vector<Arg> args, std::string f = "noop") {
    condition_args = std::move(args);
    condition_function = std::move(f);
    return *this;
  }
  NodeOpts& prio(std::uint8_t p) { priority = p; return *this; }
};
inline NodeOpts opts() { return NodeOpts{}; }

struct Builder {
  GraphSpec spec;
  // These two entries take indexes 0 and 1, so the first object() call returns 2.
  Builder() {
    spec.init_objects.push_back({CmTypes::Usize(0)});
    spec.init_objects.push_back({CmTypes::Usize(0)});
  }
  std::uint16_t object(std::vector<CmTypes> values) {
    spec.init_objects.push_back(std::move(values));
    return static_cast<std::uint16_t>(spec.init_objects.size() - 1);
  }
  std::uint16_t node(std::string name, std::uint64_t factor, std::vector<Arg> args, NodeOpts o = {}) {
    Node n;
    // The id is the node count before the add, so a graph holding 3 nodes gives id 3.
    n.id = static_cast<std::uint16_t>(spec.graph.nodes.size());
    n.name = std::move(name);
    n.function = o.function;
    n.args = std::move(args);
    n.factor = factor;
    n.group_size = o.group_size;
    n.priority = static_cast<ruvex_core::graph::NodePriority>(o.priority);
    // Tests presence, not content: cond({}) still creates a condition, with no arguments.
    if (o.condition_args) {
      NodeCondition c;
      c.function = o.condition_function;
      c.args = std::move(*o.condition_args);
      c.value = CmTypes::Bool(true);
      n.condition = std::move(c);
    }
    // Saved first because `n` is moved from on the next line.
    const std::uint16_t id = n.id;
    spec.graph.add_node(std::move(n));
    return id;
  }
  const Graph& graph() const { return spec.graph; }
};

}  // namespace compile_test
