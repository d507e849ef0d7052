// The consumer-by-producer tables, the successor arena and the edge rules.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compile_helpers.hpp"
#include "fatal.hpp"
#include "runtime/init.hpp"
#include "runtime/successor_arena.hpp"
#include "support/fatal_stop.hpp"

using namespace compile_test;
using namespace ruvex_core::runtime;

namespace {

// Moves the spec out of the Builder, so a Builder can be compiled once. Node ids taken from it
// earlier are plain numbers and stay usable.
GraphCompiled compile(Builder& b) {
  return compile_graph(std::move(b.spec), [](const auto&) { return std::uint64_t{0}; });
}

using ruvex_test::fatal_message;

// The tables and edges alone, without the refusals of compilation: graphs
// the dependency counter cannot count (a producer named twice with different
// offsets, a group_by that addresses other groups) still show the table rules.
struct TablesAndEdges {
  // Each table is addressed as (consumer, producer), and a pair without a cell has no such rule.
  // Windows are half-open, [start, end).
  PairTable<IndexWindow> pred_index_ranges;
  PairTable<std::uint64_t> pred_group_by;
  PairTable<std::int64_t> pred_index_offset;
  SuccessorArena successor_arena;
};
TablesAndEdges tables_of(Builder& b) {
  const auto& g = b.spec.graph;
  const auto cache = build_node_cache(g, b.spec.init_objects, [](const auto&) { return std::uint64_t{0}; });
  PredPairTables t = build_pred_tables(g);
  // The arena is derived from the tables, so it must be built before the return statement moves
  // them out of `t`.
  SuccessorArena arena = build_successor_arena(g, t, cache);
  return {std::move(t.pred_index_ranges), std::move(t.pred_group_by), std::move(t.pred_index_offset),
          std::move(arena)};
}

// Works for TablesAndEdges and GraphCompiled alike, since both have a successor_arena. The
// reference points into that arena, so `gc` must outlive it, and the producer must have an edge.
template <class Compiled>
const SuccEdge& only_edge(const Compiled& gc, std::size_t producer) {
  const auto edges = gc.successor_arena.edges_of(producer);
  EXPECT_EQ(edges.size(), 1u);
  return edges.front();
}

// An empty optional means that the table must hold no cell for the pair. `arg` is a function
// because the producer's id is not known until the node has been added to the Builder.
struct TableCase {
  const char* what;
  std::uint64_t producer_factor, consumer_factor;
  std::function<Arg(std::uint16_t)> arg;
  std::optional<IndexWindow> window;
  std::optional<std::uint64_t> group_by;
  std::optional<std::int64_t> offset;
};

TEST(PredTables, WindowGroupAndOffsetRules) {
  // A consecutive run of offsets narrower than the producer becomes a window from the first to one
  // past the last: {2, 3, 4, 5} gives [2, 6). A single offset between nodes of equal factor above
  // 1 is an instance mapping instead, unless the argument is a barrier or has a group_by; with
  // group_by 2, offset 1 turns back into the window [1, 2).
  const TableCase cases[] = {
      {"single offset 5 of 8 read by factor 1", 8, 1, [](auto p) { return res(p, {5}); }, IndexWindow{5, 6}, {}, {}},
      {"offsets 0-3 of 16 read by factor 4", 16, 4, [](auto p) { return res(p, {0, 1, 2, 3}); }, IndexWindow{0, 4},
       {}, {}},
      {"single offset 1 of a same-factor producer", 4, 4, [](auto p) { return res(p, {1}); }, {}, {}, 1},
      {"a dep maps like a res", 4, 4, [](auto p) { return dep(p, {2}); }, {}, {}, 2},
      {"a barrier is never index-mapped", 4, 4, [](auto p) { return barrier(p, {1}); }, {}, {}, {}},
      {"factor 1 on both is not index-mapped", 1, 1, [](auto p) { return res(p, {0}); }, {}, {}, {}},
      {"no offsets: nothing", 4, 4, [](auto p) { return res(p); }, {}, {}, {}},
      {"spaced offsets: no window", 16, 4, [](auto p) { return res(p, {0, 2, 4, 6}); }, {}, {}, {}},
      {"window as wide as the producer: none", 4, 4, [](auto p) { return res(p, {0, 1, 2, 3}); }, {}, {}, {}},
      {"group_by without offsets", 8, 2, [](auto p) { return res(p, {}, 4); }, {}, 4, {}},
      {"group_by with offsets sets the window too", 8, 2, [](auto p) { return barrier(p, {2, 3, 4, 5}, 2); },
       IndexWindow{2, 6}, 2, {}},
      {"group_by suppresses the offset", 4, 4, [](auto p) { return res(p, {1}, 2); }, IndexWindow{1, 2}, 2, {}},
      {"group_by 0 is kept in the table", 8, 2, [](auto p) { return res(p, {}, 0); }, {}, 0, {}},
      {"conditional arguments take part", 8, 1, [](auto p) { return when(res(p, {3})); }, IndexWindow{3, 4}, {}, {}},
  };
  for (const auto& c : cases) {
    Builder b;
    const auto p = b.node("p", c.producer_factor, {});
    const auto s = b.node("s", c.consumer_factor, {c.arg(p)});
    const TablesAndEdges gc = tables_of(b);
    EXPECT_EQ(gc.pred_index_ranges.get(s, p), c.window) << c.what;
    EXPECT_EQ(gc.pred_group_by.get(s, p), c.group_by) << c.what;
    EXPECT_EQ(gc.pred_index_offset.get(s, p), c.offset) << c.what;

    const SuccEdge& e = only_edge(gc, p);
    EXPECT_EQ(e.succ_id, s) << c.what;
    EXPECT_EQ(e.succ_factor, c.consumer_factor) << c.what;
    // An edge has no optionals, so a missing window is stored as start 0 with the kNoWindowEnd
    // marker.
    EXPECT_EQ(e.index_start, c.window ? static_cast<std::uint32_t>(c.window->start) : 0u) << c.what;
    EXPECT_EQ(e.index_end, c.window ? static_cast<std::uint32_t>(c.window->end) : SuccEdge::kNoWindowEnd) << c.what;
    // In the edge, a group_by of 0 and a missing one look the same; the table alone keeps them
    // apart.
    EXPECT_EQ(e.group_by, c.group_by.value_or(0)) << c.what;
    EXPECT_EQ(e.index_mapped, c.offset ? 1 : 0) << c.what;
    EXPECT_EQ(e.index_offset, c.offset.value_or(0)) << c.what;
  }
}

TEST(PredTables, LaterArgumentOverwritesAndOneEdge) {
  Builder b;
  const auto p = b.node("p", 8, {});
  // The first argument sets the window (1, 2); the second sets (2, 3) and a group.
  const auto s = b.node("s", 1, {res(p, {1}), dep(p, {2}, 3)});
  const TablesAndEdges gc = tables_of(b);
  EXPECT_EQ(gc.pred_index_ranges.get(s, p), (IndexWindow{2, 3}));
  EXPECT_EQ(gc.pred_group_by.get(s, p), std::optional<std::uint64_t>(3));
  // Two arguments naming the same producer still give one edge, built from the final table values.
  const SuccEdge& e = only_edge(gc, p);
  EXPECT_EQ(e.index_start, 2u);
  EXPECT_EQ(e.index_end, 3u);
  EXPECT_EQ(e.group_by, 3u);
  // The node condition's arguments make no table entry.
  Builder c;
  const auto q = c.node("q", 8, {});
  // The real argument has no offsets, so a window for this pair could come from nowhere but the
  // condition's {5}, which would give [5, 6).
  const auto t = c.node("t", 1, {dep(q)}, opts().cond({res(q, {5})}));
  const GraphCompiled gc2 = compile(c);
  EXPECT_FALSE(gc2.pred_index_ranges.contains(t, q));
}

TEST(SuccessorArena, RangesFlagsAndOrder) {
  Builder b;
  const auto a = b.node("a", 4, {});
  const auto unused = b.node("unused", 2, {});
  const auto x = b.node("x", 4, {res(a)});                                     // one-to-one
  const auto y = b.node("y", 2, {dep(a), when(lit(CmTypes::I32(1)))});          // conditional
  const auto z = b.node("z", 1, {dep(x), dep(a, {3})});
  const GraphCompiled gc = compile(b);
  const auto& ranges = gc.successor_arena.node_ranges;
  ASSERT_EQ(ranges.size(), 5u);  // every node, also those without successors
  // Ranges are half-open positions in one shared edge list, laid out by producer id, so each
  // starts where the previous one ends. Node a owns 0 to 3, `unused` is empty at 3, and x owns the
  // last edge, to z.
  EXPECT_EQ(ranges[a], (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
  EXPECT_EQ(ranges[unused], (std::pair<std::uint32_t, std::uint32_t>{3, 3}));
  EXPECT_EQ(ranges[x], (std::pair<std::uint32_t, std::uint32_t>{3, 4}));
  EXPECT_EQ(ranges[y], (std::pair<std::uint32_t, std::uint32_t>{4, 4}));
  EXPECT_EQ(ranges[z], (std::pair<std::uint32_t, std::uint32_t>{4, 4}));
  EXPECT_EQ(ranges.back().second, gc.successor_arena.edges.size());
  EXPECT_TRUE(gc.successor_arena.edges_of(unused).empty());
  // An id past the last node yields an empty range instead of reading outside node_ranges.
  EXPECT_TRUE(gc.successor_arena.edges_of(99).empty());

  // Edges follow the consumers' ids, x, y, z, and not the order of arguments: z names x before a.
  // The offset {3} of z becomes the window [3, 4).
  const auto edges = gc.successor_arena.edges_of(a);
  ASSERT_EQ(edges.size(), 3u);
  EXPECT_EQ(edges[0].succ_id, x);
  EXPECT_EQ(edges[0].succ_one_to_one, 1);
  EXPECT_EQ(edges[0].succ_conditional, 0);
  EXPECT_EQ(edges[1].succ_id, y);
  EXPECT_EQ(edges[1].succ_conditional, 1);
  EXPECT_EQ(edges[1].succ_one_to_one, 0);
  EXPECT_EQ(edges[2].succ_id, z);
  EXPECT_EQ(edges[2].index_start, 3u);
  EXPECT_EQ(edges[2].index_end, 4u);
}

TEST(SuccEdge, FilterAndMappedInstance) {
  SuccEdge all;
  EXPECT_TRUE(all.applies_to(0));
  // Instance numbers are 64-bit while the window end is 32-bit, so the no-window marker has to
  // mean unbounded; compared as an ordinary end it would reject this index.
  EXPECT_TRUE(all.applies_to(std::numeric_limits<std::uint64_t>::max()));

  SuccEdge w;
  w.index_start = 5;
  w.index_end = 6;
  EXPECT_TRUE(w.applies_to(5));
  EXPECT_FALSE(w.applies_to(7));
  EXPECT_FALSE(w.applies_to(4));
  w.index_start = 2;
  w.index_end = 4;
  EXPECT_FALSE(w.applies_to(1));
  EXPECT_TRUE(w.applies_to(2));
  EXPECT_TRUE(w.applies_to(3));
  EXPECT_FALSE(w.applies_to(4));

  SuccEdge g;
  g.index_start = 2;
  g.group_by = 2;
  EXPECT_TRUE(g.has_group_by());
  // Groups are counted from the window start: (2 - 2) / 2 = 0 and (5 - 2) / 2 = 1, rounded down.
  EXPECT_EQ(g.group_of(2), 0u);
  EXPECT_EQ(g.group_of(5), 1u);
  g.group_by = 0;
  EXPECT_FALSE(g.has_group_by());

  SuccEdge m;
  m.index_mapped = 1;
  m.succ_factor = 4;
  m.index_offset = 1;
  // The consumer is (producer instance - offset) modulo succ_factor, kept non-negative: 0 - 1
  // wraps to 3, where a plain remainder would give -1.
  EXPECT_EQ(m.mapped_instance(0), 3u);
  EXPECT_EQ(m.mapped_instance(1), 0u);
  EXPECT_EQ(m.mapped_instance(6), 1u);
  // An offset larger than the factor wraps more than once: 2 - 9 = -7, which is 1 modulo 4.
  m.index_offset = 9;
  EXPECT_EQ(m.mapped_instance(2), 1u);
  // Without instances there is nothing to wrap into, so the call stops fatally before a division
  // by zero.
  m.succ_factor = 0;
  EXPECT_THROW(m.mapped_instance(1), ruvex_core::FatalStop);
}

TEST(SuccessorArena, MappedInstancesMatchTheReadInstance) {
  // Consumer instance k reads producer instance (k + 1) mod 4; producer
  // instance i must reach exactly that consumer.
  Builder b;
  const auto p = b.node("p", 4, {});
  b.node("s", 4, {res(p, {1})});
  const GraphCompiled gc = compile(b);
  const SuccEdge& e = only_edge(gc, p);
  // Checks that the mapping is the inverse of the read: consumer 3 reads producer instance 0, and
  // instance 0 must map back to 3.
  for (std::uint64_t k = 0; k < 4; ++k) EXPECT_EQ(e.mapped_instance((k + 1) % 4), k);
}

struct RefusedCase {
  const char* what;
  std::function<void(Builder&)> build;
  std::vector<std::string> in_message;
};

TEST(PredTables, RefusedGraphs) {
  // 2^33 exceeds 32 bits. As a producer factor it also keeps the huge offsets below within the
  // producer, so those cases reach the width check and not the range check.
  constexpr std::uint64_t big = std::uint64_t{1} << 33;
  // The brackets in the expected texts are the computed windows: offsets -1 to 1 give [-1, 2).
  // Offset 0xFFFFFFFE would need the end 0xFFFFFFFF, which is the no-window marker. An offset of
  // 2^31 is one more than a signed 32-bit field can hold.
  const RefusedCase cases[] = {
      {"negative window start",
       [](Builder& b) { b.node("cons", 3, {res(b.node("prod", 8, {}), {-1, 0, 1})}); },
       {"'cons'", "'prod'", "[-1, 2)"}},
      {"single offset beyond the producer",
       [](Builder& b) { b.node("cons", 1, {res(b.node("prod", 4, {}), {5})}); },
       {"'cons'", "'prod'", "[5, 6)"}},
      {"group window beyond the producer",
       [](Builder& b) { b.node("cons", 1, {barrier(b.node("prod", 4, {}), {2, 3, 4, 5}, 2)}); },
       {"'cons'", "'prod'"}},
      {"window end colliding with the no-window marker",
       [](Builder& b) { b.node("cons", 1, {res(b.node("prod", big, {}), {0xFFFFFFFE})}); },
       {"'cons'", "'prod'", "does not fit"}},
      {"group_by wider than 32 bits",
       [](Builder& b) { b.node("cons", 1, {dep(b.node("prod", 4, {}), {}, std::uint64_t{1} << 32)}); },
       {"'cons'", "'prod'", "does not fit"}},
      {"offset wider than 32 bits",
       [](Builder& b) { b.node("cons", 4, {res(b.node("prod", 4, {}), {std::int64_t{1} << 31})}); },
       {"'cons'", "'prod'", "does not fit"}},
      {"successor factor wider than 32 bits",
       [](Builder& b) { b.node("cons", big, {dep(b.node("prod", 4, {}))}); },
       {"'cons'", "'prod'", "does not fit"}},
  };
  for (const auto& c : cases) {
    Builder b;
    c.build(b);
    const std::string msg = fatal_message([&] { compile(b); });
    // Every fragment must appear, so the message has to name both nodes along with the reason
    // where one is listed.
    for (const auto& part : c.in_message) EXPECT_NE(msg.find(part), std::string::npos) << c.what << ": " << msg;
  }
  // The edges of the largest accepted window still work.
  Builder b;
  const auto p = b.node("prod", big, {});
  b.node("cons", 1, {res(p, {0xFFFFFFFD})});
  const GraphCompiled gc = compile(b);
  // The end is 0xFFFFFFFD + 1, one below the marker, so it is still read as a real window.
  EXPECT_EQ(only_edge(gc, p).index_end, 0xFFFFFFFEu);
}

TEST(PairTable, SparseRowsAndLookups) {
  // Rows are filled in consumer order: set() writes to the open row and end_row() closes it, even
  // when it is empty. Skipping the call for a consumer without cells would shift the later rows up
  // by one.
  PairTable<std::uint64_t>::Builder bld;
  bld.end_row();  // consumer 0: nothing
  bld.set(7, 70);
  bld.set(2, 20);
  bld.set(7, 71);  // overwrites
  bld.end_row();   // consumer 1
  bld.set(0, 5);
  bld.end_row();  // consumer 2
  // finish() consumes the builder, hence the move.
  const PairTable<std::uint64_t> t = std::move(bld).finish();
  EXPECT_EQ(t.rows(), 3u);
  // Producers 7 and 2 in row 1 and producer 0 in row 2; the second set(7, ...) replaced a value
  // and added no cell.
  EXPECT_EQ(t.stored_cells(), 3u);
  EXPECT_EQ(t.get(1, 7), std::optional<std::uint64_t>(71));
  EXPECT_EQ(t.get(1, 2), std::optional<std::uint64_t>(20));
  EXPECT_FALSE(t.get(1, 3).has_value());
  EXPECT_FALSE(t.get(0, 7).has_value());
  EXPECT_EQ(t.get(2, 0), std::optional<std::uint64_t>(5));
  EXPECT_FALSE(t.get(3, 0).has_value());  // beyond the rows
  // A default table has no rows at all, and a lookup in it must still answer "not found".
  EXPECT_EQ(PairTable<int>{}.find(0, 0), nullptr);
}

TEST(PairTable, LongChainStoresOneCellPerArgument) {
  // A chain of 20,000 nodes: a dense table would hold 400 million cells.
  constexpr std::size_t kNodes = 20000;
  Builder b;
  b.node("n0", 4, {});
  for (std::size_t i = 1; i < kNodes; ++i) {
    // Ids follow the order of adding, so i - 1 is the previous node, and 20,000 nodes fit in 16
    // bits. One offset between equal factors of 4 stores an offset cell and neither a window nor a
    // group.
    b.node(fmt::format("n{}", i), 4, {res(static_cast<std::uint16_t>(i - 1), {1})});
  }
  const GraphCompiled gc = compile(b);
  // The first node reads nothing, so there is one cell fewer than there are nodes.
  EXPECT_EQ(gc.pred_index_offset.stored_cells(), kNodes - 1);
  EXPECT_EQ(gc.pred_index_ranges.stored_cells(), 0u);
  EXPECT_EQ(gc.pred_group_by.stored_cells(), 0u);
  EXPECT_EQ(gc.pred_index_offset.rows(), kNodes);
  EXPECT_EQ(gc.successor_arena.edges.size(), kNodes - 1);
  EXPECT_EQ(gc.pred_index_offset.get(kNodes - 1, kNodes - 2), std::optional<std::int64_t>(1));
  // 1 MiB allows about 52 bytes per node. A dense table of 400 million 8-byte values would need
  // 3.2 GB.
  EXPECT_LT(gc.pred_index_offset.heap_bytes(), std::size_t{1} << 20);
}

}  // namespace
