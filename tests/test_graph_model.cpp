// The graph model and the function registry: successors, initial and
// conditional nodes, post nodes, the network configuration, print_graph and
// find_pred_index.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "debug.hpp"
#include "fatal.hpp"
#include "func_reg.hpp"
#include "graph.hpp"
#include "logging.hpp"

namespace graph = ruvex_core::graph;
namespace logging = ruvex_core::logging;
using ruvex_types::CmTag;
using ruvex_types::CmTypes;

namespace {

// Makes one argument per entry in preds, so a repeated predecessor becomes two arguments. The id
// is taken as given; add_node() and add_post_node() are what check it against the node's position.
graph::Node make_node(std::uint16_t id, std::string name, std::vector<std::uint16_t> preds = {},
                      std::uint64_t factor = 1) {
  graph::Node n;
  n.id = id;
  n.name = std::move(name);
  n.function = "noop";
  n.factor = factor;
  for (auto p : preds) {
    graph::Arg a;
    // Each dependency reads index 0 of its predecessor, and the argument's value is a Res naming
    // the same node id.
    a.predecessor = graph::ArgPredecessor{p, {0}, std::nullopt};
    a.value = CmTypes::Res(p);
    n.args.push_back(std::move(a));
  }
  return n;
}

// An argument with a condition but no predecessor. It makes its node conditional without adding an
// edge, so a node with nothing else stays independent of the others.
graph::Arg conditional_arg() {
  graph::Arg a;
  a.condition = graph::ArgCondition{CmTypes::I32(1), graph::ConditionOp::Eq};
  a.value = CmTypes::I32(1);
  return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Model and registry

TEST(GraphModel, RegistryHoldsOnlyNoop) {
  const auto f = ruvex_core::func_reg::lookup_function("noop");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE((*f)({}).is(CmTag::None));
  const std::vector<CmTypes> args{CmTypes::I32(3), CmTypes::String("x")};
  EXPECT_TRUE((*f)(args).is(CmTag::None));
  // Names must match exactly: a different case, a trailing space and an empty name each find
  // nothing.
  EXPECT_FALSE(ruvex_core::func_reg::lookup_function("Noop").has_value());
  EXPECT_FALSE(ruvex_core::func_reg::lookup_function("noop ").has_value());
  EXPECT_FALSE(ruvex_core::func_reg::lookup_function("").has_value());
}

TEST(GraphModel, SuccessorsAndInitialNodes) {
  // Must exist before the nodes are added, since the message checked below is logged inside
  // add_node().
  logging::ScopedCapture cap("ruvex_core::debug=debug");
  graph::Graph g;
  g.add_node(make_node(0, "a", {}, 4));
  g.add_node(make_node(1, "b"));
  g.add_node(make_node(2, "c", {1, 1}));  // the same predecessor twice: listed once
  g.add_node(make_node(3, "d"));
  g.add_node(make_node(4, "e"));
  // The table grows to the highest predecessor id plus one, not to the number of nodes. Here that
  // id is 1, giving size 2 for five nodes. successors_of() therefore has to return an empty list
  // for ids past the end, whether the node exists (3) or not (60000).
  ASSERT_EQ(g.successors.size(), 2u);
  EXPECT_TRUE(g.successors[0].empty());
  EXPECT_EQ(g.successors[1], (std::vector<std::uint16_t>{2}));
  EXPECT_TRUE(g.successors_of(3).empty());
  EXPECT_TRUE(g.successors_of(60000).empty());
  EXPECT_EQ(g.initial_nodes, (std::vector<std::uint16_t>{0, 1, 3, 4}));
  const auto ev = cap.find("Adding initial node: a with id 0 and factor 4");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "ruvex_core::debug");
  EXPECT_EQ(ev[0].level, logging::Level::Debug);

  // Predecessor 4 grows the table to five lists. Predecessor 0 follows and must not shrink it
  // again.
  g.add_node(make_node(5, "f", {4, 0}));
  EXPECT_EQ(g.successors.size(), 5u);
  EXPECT_EQ(g.successors[0], (std::vector<std::uint16_t>{5}));
  EXPECT_EQ(g.successors[4], (std::vector<std::uint16_t>{5}));
}

TEST(GraphModel, NetworkNodeAndOnlyArgsCount) {
  logging::ScopedCapture cap("ruvex_core::debug=debug");
  graph::Graph g;
  // A node with this name is not listed as initial even though it has no predecessors, and no
  // event is logged for it.
  g.add_node(make_node(0, "$network", {}, 8));
  EXPECT_TRUE(g.initial_nodes.empty());
  EXPECT_TRUE(cap.events().empty());

  // Predecessors named only in loop_args or in the node condition's args do not count.
  auto n = make_node(1, "x");
  // The temporary node 9 is never added; it serves to build an argument list that depends on node
  // 0.
  n.loop_args = std::vector<graph::Arg>{make_node(9, "t", {0}).args};
  n.condition = graph::NodeCondition{"noop", make_node(9, "t", {0}).args, CmTypes::Bool(true), graph::ConditionOp::Eq};
  g.add_node(std::move(n));
  EXPECT_EQ(g.initial_nodes, (std::vector<std::uint16_t>{1}));
  EXPECT_TRUE(g.successors.empty());
  // The node's condition still makes it conditional, although the condition's arguments create no
  // edge.
  EXPECT_EQ(g.conditional_nodes.count(1), 1u);
}

TEST(GraphModel, ConditionIndexes) {
  graph::Graph g;
  auto a = make_node(0, "a");
  // This node has a condition of its own but no conditional arguments. It belongs to the set yet
  // contributes no entry to get_condition_indexes().
  a.condition = graph::NodeCondition{"noop", {}, CmTypes::Bool(true), graph::ConditionOp::Neq};
  g.add_node(std::move(a));
  auto b = make_node(1, "b");
  b.args.push_back(conditional_arg());
  // A plain argument between two conditional ones, so the expected positions for b are 0 and 2.
  b.args.push_back(make_node(9, "t", {0}).args[0]);
  b.args.push_back(conditional_arg());
  g.add_node(std::move(b));
  g.add_node(make_node(2, "c"));
  auto d = make_node(3, "d");
  d.args.push_back(conditional_arg());
  g.add_node(std::move(d));
  EXPECT_EQ(g.conditional_nodes, (graph::ConditionalNodeSet{0, 1, 3}));
  std::vector<std::vector<std::uint64_t>> expected;
  // The expectation is built by walking the set because the result follows the set's iteration
  // order, which need not be by id.
  for (auto id : g.conditional_nodes) {
    if (id == 1) expected.push_back({0, 2});
    if (id == 3) expected.push_back({0});
  }
  EXPECT_EQ(g.get_condition_indexes(), expected);
  // The same set iterates the same way again, also as a copy.
  const auto copy = g.conditional_nodes;
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), g.conditional_nodes.begin()));
}

TEST(GraphModel, PostNodesAndAssertions) {
  graph::Graph g;
  // Ids must equal the position in the list, so an empty graph accepts 0 and nothing else.
  EXPECT_THROW(g.add_node(make_node(1, "a")), ruvex_core::FatalStop);
  try {
    // The first post node has its own check and message; later ones are compared with the size of
    // the list.
    g.add_post_node(make_node(1, "p"));
    FAIL();
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "assertion failed: node.id == 0");
  }
  // Predecessor 5 names no existing node. Post nodes are left out of the successor table and the
  // initial nodes, so this neither fails nor adds an edge.
  g.add_post_node(make_node(0, "p", {5}));
  try {
    g.add_post_node(make_node(0, "q"));
    FAIL();
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "assertion failed: node.id as usize == post_nodes.len()");
  }
  g.add_post_node(make_node(1, "q"));
  EXPECT_EQ(g.post_nodes->size(), 2u);
  EXPECT_TRUE(g.initial_nodes.empty());
  EXPECT_TRUE(g.successors.empty());
  try {
    g.add_node(make_node(3, "a"));
    FAIL();
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "assertion failed: node.id as usize == self.nodes.len()");
  }
}

TEST(GraphModel, NetworkConfigIsCopiedIntoANewSharedRecord) {
  graph::Graph g;
  graph::GraphNetworkConfig c;
  c.address = "127.0.0.1";
  c.frame_packets = 4;
  c.index_args.push_back(conditional_arg());
  g.set_network_config(c);
  // Shares ownership of the first record, so it can still be read after the second call replaces
  // it in the graph. Holders of the old record keep seeing the old address.
  const auto first = g.network_config;
  c.address = "other";
  g.set_network_config(c);
  EXPECT_NE(first.get(), g.network_config.get());
  EXPECT_EQ(first->address, "127.0.0.1");
  EXPECT_EQ(g.network_config->address, "other");
  EXPECT_EQ(g.network_config->index_args.size(), 1u);
}

TEST(GraphModel, PrintGraphText) {
  graph::Graph g;
  g.add_node(make_node(0, "a", {}, 4));
  // The quote, backslash and newline must come out escaped, which keeps each node on one line of
  // the text.
  g.add_node(make_node(1, "q\"\\\n", {0}, 1));
  g.add_node(make_node(2, "b", {}, 2));
  EXPECT_EQ(g.graph_text(),
            "Graph:\n"
            "  0: \"a\" (4)\n"
            "  1: \"q\\\"\\\\\\n\" (1)\n"
            "  2: \"b\" (2)\n"
            "No post nodes.\n"
            "Initial Nodes: [0, 2]\n"
            "Successors: [[1]]\n");
  // Adding a post node changes its own section and leaves the initial nodes and successors as
  // printed before.
  g.add_post_node(make_node(0, "p", {}, 3));
  EXPECT_EQ(g.graph_text(),
            "Graph:\n"
            "  0: \"a\" (4)\n"
            "  1: \"q\\\"\\\\\\n\" (1)\n"
            "  2: \"b\" (2)\n"
            "Post Nodes:\n"
            "  0: \"p\" (3)\n"
            "Initial Nodes: [0, 2]\n"
            "Successors: [[1]]\n");
  EXPECT_EQ(graph::Graph{}.graph_text(), "Graph:\nNo post nodes.\nInitial Nodes: []\nSuccessors: []\n");

  testing::internal::CaptureStdout();
  g.print_graph();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), g.graph_text());
}

TEST(GraphModel, FindPredIndex) {
  EXPECT_EQ(graph::find_pred_index(3, 2, 4), 1);
  EXPECT_EQ(graph::find_pred_index(0, 0, 1), 0);
  EXPECT_EQ(graph::find_pred_index(5, 1, 3), 0);
  // The result wraps into the range from 0 to factor - 1: 0 + -1 with factor 3 gives 2, where the
  // plain C++ remainder would be -1.
  EXPECT_EQ(graph::find_pred_index(0, -1, 3), 2);
  // The sum does not fit in 64 bits, so the expected value is computed in 128. As 2^63 leaves 1
  // when divided by 7, the true answer is 0; a sum wrapped to -2 would give 5.
  EXPECT_EQ(graph::find_pred_index(INT64_MAX, INT64_MAX, 7), static_cast<std::int64_t>((__int128{INT64_MAX} * 2) % 7));
  try {
    // A factor of 0 has to stop with this message before it is used as a divisor.
    graph::find_pred_index(1, 0, 0);
    FAIL();
  } catch (const ruvex_core::FatalStop& s) {
    EXPECT_EQ(s.message, "Predecessor factor is 0 - check your graph configuration");
  }
}
