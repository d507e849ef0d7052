/*
 * Turns the predecessor arguments of a graph into successor edges that can be walked when an
 * instance completes. build_pred_tables first records, per consumer and producer, the index
 * window, the group size and the index offset, and refuses values an edge cannot hold.
 * build_successor_arena then looks each successor pair up in those tables and copies what it finds
 * into a compact edge. It narrows the values without testing them again, so it must be given
 * tables that passed those checks for the same graph.
 */
#include "runtime/successor_arena.hpp"

#include <limits>

#include "fatal.hpp"
#include "graph.hpp"
#include "runtime/node_cache.hpp"

namespace ruvex_core::runtime {

using ruvex_types::CmTag;

namespace {

// Differences and remainders of 64-bit values are taken in 128 bits, so mixing signed and unsigned
// operands or extreme indexes cannot overflow.
__extension__ typedef __int128 i128;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

const graph::Node& node_at(const graph::Graph& g, std::size_t id, const graph::Node& from) {
  if (id >= g.nodes.size()) {
    fatalf("index out of range: node '{}' names node {} but the graph has {} nodes", from.name, id, g.nodes.size());
  }
  return g.nodes[id];
}

// A window an edge cannot apply as written would leave the consumer's count
// waiting forever: such a graph is refused.
void check_row(const graph::Graph& g, const PredPairTables& t, std::size_t c) {
  const graph::Node& cn = g.nodes[c];
  for (std::size_t k = 0; k < t.pred_index_ranges.row_size(c); ++k) {
    const auto [p, w] = t.pred_index_ranges.row_entry(c, k);
    // Indexing by p needs no check, because node_at accepted the producer's id before its cell was
    // stored.
    const graph::Node& pn = g.nodes[p];
    if (w->start < 0 || static_cast<i128>(w->end) > static_cast<i128>(pn.factor)) {
      fatalf("node '{}' addresses instances [{}, {}) of node '{}', outside its {} instances", cn.name, w->start, w->end,
             pn.name, pn.factor);
    }
    // An end equal to the 32-bit maximum is refused too: the edge uses that value as kNoWindowEnd,
    // and applies_to would then let every instance through.
    if (static_cast<std::uint64_t>(w->end) >= kU32Max) {
      fatalf("node '{}' addresses instances [{}, {}) of node '{}': the window does not fit an edge", cn.name,
             w->start, w->end, pn.name);
    }
  }
  for (std::size_t k = 0; k < t.pred_group_by.row_size(c); ++k) {
    const auto [p, gb] = t.pred_group_by.row_entry(c, k);
    if (*gb > kU32Max) {
      fatalf("node '{}' groups node '{}' by {}: the group does not fit an edge", cn.name, g.nodes[p].name, *gb);
    }
  }
  for (std::size_t k = 0; k < t.pred_index_offset.row_size(c); ++k) {
    const auto [p, off] = t.pred_index_offset.row_entry(c, k);
    if (*off < std::numeric_limits<std::int32_t>::min() || *off > std::numeric_limits<std::int32_t>::max()) {
      fatalf("node '{}' reads node '{}' at offset {}: the offset does not fit an edge", cn.name, g.nodes[p].name,
             *off);
    }
  }
}

}  // namespace

void pair_table_overflow() { fatal("a predecessor table holds more cells than it can address"); }

std::uint64_t SuccEdge::mapped_instance(std::uint64_t i) const {
  if (succ_factor == 0) fatalf("index-mapped edge to node {} with successor factor 0", succ_id);
  const i128 f = succ_factor;
  i128 r = (static_cast<i128>(i) - index_offset) % f;
  // The remainder takes the sign of the dividend. For i = 0, offset 2 and factor 4 it is -2, and
  // adding 4 gives instance 2.
  if (r < 0) r += f;
  return static_cast<std::uint64_t>(r);
}

PredPairTables build_pred_tables(const graph::Graph& g) {
  PairTable<IndexWindow>::Builder ranges;
  PairTable<std::uint64_t>::Builder group_by;
  PairTable<std::int64_t>::Builder offsets;
  // Every node closes a row in all three tables, even without predecessor arguments, so that a row
  // number equals the consumer's node id.
  for (const graph::Node& c : g.nodes) {
    for (const graph::Arg& arg : c.args) {
      if (!arg.predecessor) continue;
      const graph::ArgPredecessor& pr = *arg.predecessor;
      const graph::Node& p = node_at(g, pr.node_id, c);
      const auto pid = static_cast<std::uint16_t>(pr.node_id);
      const std::vector<std::int64_t>& idx = pr.indexes;
      if (!idx.empty()) {
        const auto [lo_it, hi_it] = std::minmax_element(idx.begin(), idx.end());
        const i128 lo = *lo_it;
        const i128 hi = *hi_it;
        const i128 w = hi - lo + 1;
        // Indexes {4, 5, 6} with consumer factor 3 and producer factor 8 span w = 3 and give the
        // window [4, 7). Indexes {4, 6} also span 3 but hold two entries, so they give no window
        // unless the argument is grouped.
        const bool exact = w == static_cast<i128>(c.factor) && w < static_cast<i128>(p.factor) &&
                           w == static_cast<i128>(idx.size());
        if (pr.group_by || exact) {
          // The window's end is exclusive, and hi + 1 would overflow the signed 64-bit value here.
          if (hi == std::numeric_limits<std::int64_t>::max()) {
            fatalf("node '{}' addresses instances [{}, {}] of node '{}': the window does not fit an edge", c.name,
                   *lo_it, *hi_it, p.name);
          }
          ranges.set(pid, IndexWindow{*lo_it, *hi_it + 1});
        }
      }
      if (pr.group_by) {
        group_by.set(pid, *pr.group_by);
        // A grouped argument records no offset, so it does not mark the edge as index-mapped.
        continue;
      }
      // An offset is kept only where instances pair off one to one. With both factors 4 and index
      // 1, producer instance 0 maps to consumer instance (0 - 1) mod 4 = 3.
      if (!arg.value.is(CmTag::Barrier) && c.factor > 1 && c.factor == p.factor && idx.size() == 1) {
        offsets.set(pid, idx.front());
      }
    }
    ranges.end_row();
    group_by.end_row();
    offsets.end_row();
  }
  PredPairTables t{std::move(ranges).finish(), std::move(group_by).finish(), std::move(offsets).finish()};
  for (std::size_t c = 0; c < g.nodes.size(); ++c) check_row(g, t, c);
  return t;
}

SuccessorArena build_successor_arena(const graph::Graph& g, const PredPairTables& t,
                                     std::span<const NodeCacheEntry> cache) {
  SuccessorArena arena;
  const std::size_t n = g.nodes.size();
  arena.node_ranges.reserve(n);
  std::size_t total = 0;
  for (std::size_t p = 0; p < n && p < g.successors.size(); ++p) total += g.successors[p].size();
  // Edge positions are stored as 32-bit numbers in node_ranges, so the total is checked before the
  // first of them is narrowed.
  if (total >= kU32Max) fatalf("the graph has {} successor edges, more than an edge range can hold", total);
  arena.edges.reserve(total);
  for (std::size_t p = 0; p < n; ++p) {
    const auto first = static_cast<std::uint32_t>(arena.edges.size());
    if (p < g.successors.size()) {
      for (const std::uint16_t s : g.successors[p]) {
        const graph::Node& sn = node_at(g, s, g.nodes[p]);
        if (s >= cache.size()) fatalf("index out of range: no node cache entry for node {}", s);
        // This has to precede the narrowing of the factor below, which would silently drop its
        // high bits.
        if (sn.factor > kU32Max) {
          fatalf("node '{}' cannot follow node '{}': its factor {} does not fit an edge", sn.name, g.nodes[p].name,
                 sn.factor);
        }
        SuccEdge e;
        e.succ_factor = static_cast<std::uint32_t>(sn.factor);
        // The tables are keyed consumer first, hence (s, p). An absent cell leaves the edge's
        // defaults: no window, so every producer instance applies, no group and no index mapping.
        if (const IndexWindow* w = t.pred_index_ranges.find(s, p)) {
          e.index_start = static_cast<std::uint32_t>(w->start);
          e.index_end = static_cast<std::uint32_t>(w->end);
        }
        if (const std::uint64_t* gb = t.pred_group_by.find(s, p)) e.group_by = static_cast<std::uint32_t>(*gb);
        if (const std::int64_t* off = t.pred_index_offset.find(s, p)) {
          e.index_offset = static_cast<std::int32_t>(*off);
          e.index_mapped = 1;
        }
        e.succ_id = s;
        e.succ_conditional = cache[s].is_conditional ? 1 : 0;
        e.succ_one_to_one = cache[s].one_to_one ? 1 : 0;
        arena.edges.push_back(e);
      }
    }
    // A node without successors still gets an entry, with first equal to end, because edges_of
    // finds ranges by node id.
    arena.node_ranges.emplace_back(first, static_cast<std::uint32_t>(arena.edges.size()));
  }
  return arena;
}

}  // namespace ruvex_core::runtime
