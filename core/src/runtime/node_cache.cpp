/*
 * Builds one entry per graph node in two passes. The first resolves functions, argument caches and
 * conditions; the second derives flags that depend on other nodes, such as who resolves successors
 * and whether a result must be stored. The split matters because the second pass looks at entries
 * of successors that may come later in the graph. Unknown functions and out-of-range node
 * references are fatal stops.
 */
#include "runtime/node_cache.hpp"

#include <limits>

#include <fmt/format.h>

#include "debug.hpp"
#include "fatal.hpp"
#include "func_reg.hpp"
#include "graph.hpp"
#include "runtime/init.hpp"

namespace ruvex_core::runtime {

using ruvex_types::CmTag;

namespace {

// Looks at the node's arguments alone; a condition on the node itself does not count.
bool has_conditional_arg(const graph::Node& n) {
  for (const graph::Arg& a : n.args) {
    if (a.condition) return true;
  }
  return false;
}

NodeFn lookup_or_stop(const std::string& name) {
  const auto f = func_reg::lookup_function(name);
  if (!f) fatalf("Function '{}' not found in registry", name);
  return *f;
}

// Checks an id taken from the graph before it is used as an index, and names the node that holds
// the bad reference.
std::size_t checked_node(const graph::Graph& g, std::uint64_t id, const graph::Node& from) {
  if (id >= g.nodes.size()) {
    fatalf("index out of range: node '{}' names node {} but the graph has {} nodes", from.name, id, g.nodes.size());
  }
  return static_cast<std::size_t>(id);
}

}  // namespace

std::vector<NodeCacheEntry> build_node_cache(const graph::Graph& g,
                                             const std::vector<std::vector<CmTypes>>& objects,
                                             const AffinityLookup& affinity_group, const CompileOptions& options) {
  const std::size_t n = g.nodes.size();

  // The numbering of get_condition_indexes: members with a conditional
  // argument, in the set's own order.
  std::vector<std::uint64_t> condition_index(n, 0);
  {
    std::uint64_t next = 0;
    for (const auto id : g.conditional_nodes) {
      // Members without a conditional argument use up no number and keep 0. If the set yields 2,
      // 5, 7 and node 5 has none, node 2 gets 0 and node 7 gets 1.
      if (id < n && has_conditional_arg(g.nodes[id])) condition_index[id] = next++;
    }
  }
  std::vector<std::uint8_t> is_initial(n, 0);
  for (const auto id : g.initial_nodes) {
    if (id < n) is_initial[id] = 1;
  }

  // Pass 1: one entry per node.
  std::vector<NodeCacheEntry> cache;
  // Entries are appended in graph order but looked up by node id in pass 2, so each id must equal
  // the node's position.
  cache.reserve(n);
  for (const graph::Node& node : g.nodes) {
    debug::print_debug(
        [&] { return fmt::format("Creating node cache entry for node {} name {}", node.id, node.name); });
    NodeCacheEntry e;
    e.factor = node.factor;
    // The network node runs no registered function: its entry gets a default pointer and keeps its
    // flags from this pass at false.
    if (node.name == graph::kNetworkNode) {
      e.name = std::string(graph::kNetworkNode);
      e.function = CmTypes::default_pointer();
    } else {
      e.name = node.name;
      // The last argument leaves out arguments that have a condition; the node condition's cache
      // below passes false and keeps them all.
      e.arg_cache = build_arg_cache(node.args, objects, true);
      e.condition_index = condition_index[node.id];
      e.function = lookup_or_stop(node.function);
      e.is_initial = is_initial[node.id] != 0;
      e.is_conditional = g.conditional_nodes.contains(node.id);
      if (node.condition) {
        NodeConditionCache cc;
        cc.arg_cache = build_arg_cache(node.condition->args, objects, false);
        cc.function = lookup_or_stop(node.condition->function);
        e.condition = std::move(cc);
      }
    }
    cache.push_back(std::move(e));
  }

  // Pass 2: flags that need every entry.
  // A result is stored when anything reads it through a `Res`: a successor's
  // argument, or any node's condition argument (such a reader need not be a
  // successor, yet it waits for the result).
  std::vector<std::uint8_t> read_as_result(n, 0);
  auto mark_readers = [&](const graph::Node& reader, const std::vector<graph::Arg>& args) {
    for (const graph::Arg& a : args) {
      if (a.value.is(CmTag::Res) && a.predecessor) read_as_result[checked_node(g, a.predecessor->node_id, reader)] = 1;
    }
  };
  for (const graph::Node& node : g.nodes) {
    mark_readers(node, node.args);
    if (node.condition) mark_readers(node, node.condition->args);
  }

  for (const graph::Node& node : g.nodes) {
    NodeCacheEntry& e = cache[node.id];
    // Only node conditions send completions to a resolution thread: a
    // successor conditional through its arguments alone is resolved on the
    // worker, without evaluating those conditions.
    bool no_conditional_successor = true;
    // A node without a row in the successor table counts as having no conditional successor.
    if (node.id < g.successors.size()) {
      for (const auto s : g.successors[node.id]) {
        if (cache[checked_node(g, s, node)].condition) no_conditional_successor = false;
      }
    }
    e.worker_resolves_successors = no_conditional_successor;
    e.stores_result = read_as_result[node.id] != 0;

    // One-to-one needs exactly one `Res` argument, no `Barrier`, and a producer with the same
    // factor above 1. A factor 8 node reading one factor 8 producer qualifies; a second `Res`, or
    // a producer of factor 4, rules it out.
    bool one_to_one = e.worker_resolves_successors && !e.is_conditional && node.name != graph::kNetworkNode;
    if (one_to_one) {
      std::size_t res_count = 0;
      const graph::Arg* res = nullptr;
      for (const graph::Arg& a : node.args) {
        if (a.value.is(CmTag::Barrier)) one_to_one = false;
        if (a.value.is(CmTag::Res)) {
          ++res_count;
          res = &a;
        }
      }
      // The count is tested first because `res` is null when no `Res` argument was found.
      one_to_one = one_to_one && res_count == 1 && res->predecessor &&
                   g.nodes[checked_node(g, res->predecessor->node_id, node)].factor == node.factor && node.factor > 1;
    }
    e.one_to_one = one_to_one;

    e.priority = static_cast<std::uint8_t>(node.priority);
    e.worker_group = affinity_group(node.use_workers);

    if (node.name != graph::kNetworkNode) {
      // The true and false here match those given to build_arg_cache, so both steps treat
      // arguments with a condition alike.
      e.arg_cache.pred_caches = fill_pred_caches(g, node, node.args, true);
      if (e.condition) e.condition->arg_cache.pred_caches = fill_pred_caches(g, node, node.condition->args, false);
    }

    bool template_ok = !options.disable_arg_templates && node.name != graph::kNetworkNode;
    for (const ResPredCache& pc : e.arg_cache.pred_caches) {
      // An argument template is given up when a non-dependency predecessor has several offsets but
      // not one per instance: with factor 8, 4 offsets rule it out, while 1 or 8 do not.
      if (!pc.is_dep && pc.offsets.size() >= 2 && pc.offsets.size() != node.factor) template_ok = false;
    }
    e.use_arg_template = template_ok;
  }
  return cache;
}

}  // namespace ruvex_core::runtime
