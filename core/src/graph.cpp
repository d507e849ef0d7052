/*
 * Builds the graph one node at a time and derives its lookup lists on the way. Adding a main node
 * updates the successor lists, the initial nodes and the conditional nodes in the same call, so
 * main nodes must arrive in id order. Post nodes only extend their own list. The two modulo
 * functions at the end stand apart: they map a consumer instance and an offset to a predecessor
 * instance.
 */
#include "graph.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "debug.hpp"
#include "fatal.hpp"
#include "text_escape.hpp"

namespace ruvex_core::graph {

void Graph::add_node(Node node) {
  if (node.id != nodes.size()) fatal("assertion failed: node.id as usize == self.nodes.len()");

  // Sorted and deduplicated: a linear search per argument would be quadratic
  // for a node with many arguments.
  std::vector<std::uint16_t> preds;
  for (const Arg& a : node.args) {
    if (a.predecessor) preds.push_back(a.predecessor->node_id);
  }
  std::sort(preds.begin(), preds.end());
  // Two arguments that read node 2 must give node 2 one successor entry for this node, not two.
  preds.erase(std::unique(preds.begin(), preds.end()), preds.end());

  if (!preds.empty()) {
    for (std::uint16_t p : preds) {
      // Grows only as far as needed: naming node 4 while the list is empty makes five entries, and
      // 0 to 3 stay empty.
      if (successors.size() <= p) successors.resize(std::size_t{p} + 1);
      // Ids are added in ascending order, so each entry stays sorted.
      successors[p].push_back(node.id);
    }
  } else if (node.name != kNetworkNode) {
    debug::print_debug([&] {
      return fmt::format("Adding initial node: {} with id {} and factor {}", node.name, node.id, node.factor);
    });
    initial_nodes.push_back(node.id);
  }

  bool conditional = node.condition.has_value();
  for (const Arg& a : node.args) conditional = conditional || a.condition.has_value();
  if (conditional) conditional_nodes.insert(node.id);

  // Moved last, because the id, name, arguments and condition are still read above.
  nodes.push_back(std::move(node));
}

void Graph::add_post_node(Node node) {
  // The first post node creates the list, so a graph without post nodes keeps it absent.
  if (!post_nodes) {
    if (node.id != 0) fatal("assertion failed: node.id == 0");
    post_nodes.emplace();
  } else if (node.id != post_nodes->size()) {
    fatal("assertion failed: node.id as usize == post_nodes.len()");
  }
  post_nodes->push_back(std::move(node));
}

void Graph::set_network_config(const GraphNetworkConfig& config) {
  // A new object is made on each call, so holders of the earlier pointer keep the earlier
  // settings.
  network_config = std::make_shared<GraphNetworkConfig>(config);
}

std::vector<std::vector<std::uint64_t>> Graph::get_condition_indexes() const {
  std::vector<std::vector<std::uint64_t>> out;
  for (std::uint16_t id : conditional_nodes) {
    // The set is a public member and could hold an id without a node; such an id is skipped, not
    // read out of range.
    if (id >= nodes.size()) continue;
    std::vector<std::uint64_t> positions;
    const auto& args = nodes[id].args;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i].condition) positions.push_back(i);
    }
    if (!positions.empty()) out.push_back(std::move(positions));
  }
  return out;
}

std::span<const std::uint16_t> Graph::successors_of(std::size_t id) const noexcept {
  if (id >= successors.size()) return {};
  return successors[id];
}

namespace {

void append_node_line(std::string& out, const Node& n) {
  fmt::format_to(std::back_inserter(out), "  {}: {} ({})\n", n.id, ruvex_types::quoted(n.name, '"'), n.factor);
}

template <class T>
void append_list(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(items[i]);
  }
  out += ']';
}

}  // namespace

std::string Graph::graph_text() const {
  std::string out = "Graph:\n";
  for (const Node& n : nodes) append_node_line(out, n);
  if (!post_nodes) {
    out += "No post nodes.\n";
  } else {
    out += "Post Nodes:\n";
    for (const Node& n : *post_nodes) append_node_line(out, n);
  }
  out += "Initial Nodes: ";
  append_list(out, initial_nodes);
  out += "\nSuccessors: [";
  for (std::size_t i = 0; i < successors.size(); ++i) {
    if (i) out += ", ";
    append_list(out, successors[i]);
  }
  out += "]\n";
  return out;
}

void Graph::print_graph() const {
  const std::string text = graph_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::int64_t find_pred_index(std::int64_t instance, std::int64_t offset, std::int64_t pred_factor) {
  if (pred_factor == 0) fatal("Predecessor factor is 0 - check your graph configuration");
  // 128-bit sum: no overflow whatever the inputs.
  const __int128 sum = static_cast<__int128>(instance) + offset;
  // The remainder takes the sign of the dividend: instance 0, offset -1 and factor 4 give -1, and
  // adding 4 makes it 3. For a negative factor its absolute value is added, negated in 128 bits
  // because the smallest 64-bit value has no positive counterpart.
  __int128 r = sum % pred_factor;
  if (r < 0) r += pred_factor < 0 ? -static_cast<__int128>(pred_factor) : pred_factor;
  return static_cast<std::int64_t>(r);
}

std::uint64_t find_pred_instance_wide(std::uint64_t instance, std::int64_t offset, std::uint64_t pred_factor) {
  if (pred_factor == 0) fatal("Predecessor factor is 0 - check your graph configuration");
  // In 128 bits a factor above the signed 64-bit range stays positive. Instance 2 with offset -5
  // and factor 4 gives -3 first, then 1.
  const __int128 p = static_cast<__int128>(pred_factor);
  __int128 r = (static_cast<__int128>(instance) + offset) % p;
  if (r < 0) r += p;
  return static_cast<std::uint64_t>(r);
}

}  // namespace ruvex_core::graph
