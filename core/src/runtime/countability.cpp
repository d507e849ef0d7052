/*
 * Checks that the decrements producers send will match the counts their consumers wait for, and
 * stops fatally at the first mismatch. refuse_uncountable takes the nodes in graph order and
 * checks grouped reads for each of them, the counting rules only for nodes with predecessors.
 * buffers::dep_grouping supplies the consumer's side, its group size, number of groups and
 * dependencies per group, and the helpers compare that with the factors, offsets and group_by
 * values of the edges.
 */
#include "runtime/countability.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "buffers/node_dep.hpp"
#include "fatal.hpp"
#include "graph.hpp"

namespace ruvex_core::runtime {

namespace {

__extension__ typedef __int128 i128;

using ruvex_types::CmTag;

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint32_t>::max();

bool has_predecessor(const graph::Node& n) {
  return std::any_of(n.args.begin(), n.args.end(), [](const graph::Arg& a) { return a.predecessor.has_value(); });
}

// A group size of 0 is no group size.
std::optional<std::uint64_t> grouping(const std::optional<std::uint64_t>& gs) {
  return gs && *gs != 0 ? gs : std::nullopt;
}

// Compares each pair of arguments that name the same producer; repeating a producer is fine if
// both agree. Offsets are compared in their written order, so 0, 1 and 1, 0 count as different.
void same_reading_of_each_producer(const graph::Graph& g, const graph::Node& c) {
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    const auto& a = c.args[i].predecessor;
    if (!a) continue;
    for (std::size_t j = i + 1; j < c.args.size(); ++j) {
      const auto& b = c.args[j].predecessor;
      if (!b || b->node_id != a->node_id) continue;
      if (a->indexes != b->indexes || a->group_by != b->group_by) {
        fatalf(
            "node '{}' names node '{}' in two arguments with different offsets or group_by: its dependency count "
            "would follow one and its edge the other; name the node the same way in both",
            c.name, g.nodes[a->node_id].name);
      }
    }
  }
}

// Offsets of a group_by range: one run of distinct consecutive values, so
// that the count (one per offset) matches the window (one per instance).
void group_by_offsets_form_a_run(const graph::Graph& g, const graph::Node& c, const graph::ArgPredecessor& p) {
  // No offsets means that all instances of the producer are read, which form a run by themselves.
  if (p.indexes.empty()) return;
  std::vector<std::int64_t> sorted = p.indexes;
  std::sort(sorted.begin(), sorted.end());
  // Works on the sorted copy, so the written order does not matter: 2, 0, 1 passes, while 0, 2 and
  // 0, 0, 1 are refused. The wider type keeps the + 1 from overflowing at the largest 64-bit
  // offset.
  const bool run = std::adjacent_find(sorted.begin(), sorted.end(), [](std::int64_t x, std::int64_t y) {
                     return static_cast<i128>(y) != static_cast<i128>(x) + 1;
                   }) == sorted.end();
  if (!run) {
    fatalf(
        "node '{}' groups node '{}' by {} over {} offsets from {} to {} that repeat or leave gaps: a group_by "
        "range must be one run of distinct consecutive offsets",
        c.name, g.nodes[p.node_id].name, *p.group_by, sorted.size(), sorted.front(), sorted.back());
  }
}

// Decrements of a group_by edge go to group (i - start) / group_by of the
// consumer; groups beyond the consumer's are dropped.
void group_by_matches_groups(const graph::Graph& g, const graph::Node& c, const graph::Arg& arg,
                             const buffers::DepGrouping& grouping) {
  // The caller must have checked that both the predecessor and its group_by are present, as they
  // are dereferenced here without a test.
  const graph::ArgPredecessor& p = *arg.predecessor;
  const std::uint64_t gb = *p.group_by;
  if (gb == 0) return;  // a group_by of 0 counts as none on the edge
  const graph::Node& pn = g.nodes[p.node_id];
  const std::uint64_t width = p.indexes.empty() ? pn.factor : p.indexes.size();
  const bool barrier = arg.value.is(CmTag::Barrier);
  // A barrier counts whole groups only, and its partial group is dropped on
  // both sides; every other argument counts each instance it reads.
  if (!barrier && width % gb != 0) {
    fatalf("node '{}' groups node '{}' by {}, which does not divide the {} instances it reads", c.name, pn.name, gb,
           width);
  }
  // Both sides must arrive at the same number of groups: 6 instances by 2 make 3, so a consumer
  // counting in 2 groups is refused.
  if (width / gb != grouping.num_groups) {
    fatalf("node '{}' groups node '{}' by {}: its {} instances make {} groups, but node '{}' counts in {} groups",
           c.name, pn.name, gb, width, width / gb, c.name, grouping.num_groups);
  }
}

void groups_cover_the_factor(const graph::Node& c, const buffers::DepGrouping& grouping) {
  // The instances left over form the tail of the factor: factor 10 with groups of 4 leaves 2,
  // which belong to no group.
  const std::uint64_t left = grouping.ungrouped(c.factor);
  if (left == 0) return;
  if (grouping.barrier) {
    fatalf(
        "node '{}' has factor {}, which its barrier groups of {} instances (group_by {} over {} offsets) do not "
        "divide: instances {}..{} would never become ready",
        c.name, c.factor, grouping.group_size, grouping.barrier->group_by, grouping.barrier->num_pred_packets,
        c.factor - left, c.factor);
  }
  fatalf("node '{}' has factor {}, which its group size {} does not divide: instances {}..{} would never become ready",
         c.name, c.factor, grouping.group_size, c.factor - left, c.factor);
}

// The total must fit a 32-bit counter, and each group must wait for at least one completion, since
// readiness is triggered by a delivery. A consumer of factor 0 is exempt from the second rule
// because it has no instances to make ready.
void counts_fit(const graph::Node& c, std::uint64_t total, const buffers::DepGrouping& grouping) {
  if (total > kCounterMax) {
    fatalf("node '{}' waits for {} predecessor completions per frame, more than a dependency counter holds ({})",
           c.name, total, kCounterMax);
  }
  if (c.factor > 0 && grouping.deps_per_group == 0) {
    fatalf(
        "node '{}' names predecessors but waits for {} completions in each of its {} groups, so none would ever "
        "make it ready (a producer of factor 0, or a barrier group_by that leaves no whole group)",
        c.name, grouping.deps_per_group, grouping.num_groups);
  }
}

// The group-size rule reads instance (instance div g) x G + offset of the
// predecessor, with no remainder taken.
void grouped_reads_stay_inside(const graph::Graph& g, const graph::Node& c, const std::vector<graph::Arg>& args,
                               const PairTable<std::uint64_t>& pred_group_by) {
  const auto own = grouping(c.group_size);
  // Without a group size of its own the consumer does not use this rule, and returning at factor 0
  // keeps c.factor - 1 below from wrapping.
  if (!own || c.factor == 0) return;
  for (const graph::Arg& a : args) {
    if (!a.value.is(CmTag::Res) || !a.predecessor || a.predecessor->indexes.size() != 1) continue;
    const graph::Node& pn = g.nodes[a.predecessor->node_id];
    // The step between groups is the producer's own group size if it has one, then a nonzero
    // group_by recorded for this pair, and otherwise the producer's whole factor.
    std::uint64_t step = pn.factor;
    if (const auto pg = grouping(pn.group_size)) {
      step = *pg;
    } else if (const std::uint64_t* gb = pred_group_by.find(c.id, pn.id); gb != nullptr && *gb != 0) {
      step = *gb;
    }
    const std::int64_t offset = a.predecessor->indexes.front();
    // Only the last group needs checking, as the instance read grows with the group. Factor 8 in
    // groups of 4 has last group 7 / 4 = 1; with step 3 and offset 1 it reads instance 4, which a
    // producer of factor 6 has and one of factor 4 does not.
    const i128 last = static_cast<i128>((c.factor - 1) / *own) * step + offset;
    if (offset < 0 || last >= static_cast<i128>(pn.factor)) {
      // A negative offset already fails in group 0, where the instance read equals the offset, so
      // that value is reported.
      const i128 bad = offset < 0 ? static_cast<i128>(offset) : last;
      fatalf(
          "node '{}' reads node '{}' at offset {} in groups of {}: it would read instance {} of node '{}', outside "
          "its {} instances",
          c.name, pn.name, offset, *own, static_cast<std::int64_t>(bad), pn.name, pn.factor);
    }
  }
}

}  // namespace

// `totals` is indexed by node id and holds the completions each node waits for in one frame.
void refuse_uncountable(const graph::Graph& g, std::span<const std::uint64_t> totals,
                        const PairTable<std::uint64_t>& pred_group_by) {
  for (const graph::Node& c : g.nodes) {
    if (c.id >= totals.size()) fatalf("index out of range: no dependency count for node {}", c.id);
    grouped_reads_stay_inside(g, c, c.args, pred_group_by);
    // Checked before the predecessor test, which looks at the node's arguments alone and would
    // pass over a node whose only reads are in its condition.
    if (c.condition) grouped_reads_stay_inside(g, c, c.condition->args, pred_group_by);
    if (!has_predecessor(c)) continue;

    same_reading_of_each_producer(g, c);
    // One grouping serves all arguments of the consumer, so every group_by edge below is measured
    // against the same number of groups.
    const buffers::DepGrouping grouping = buffers::dep_grouping(c, totals[c.id]);
    groups_cover_the_factor(c, grouping);
    for (const graph::Arg& a : c.args) {
      if (!a.predecessor || !a.predecessor->group_by) continue;
      group_by_offsets_form_a_run(g, c, *a.predecessor);
      group_by_matches_groups(g, c, a, grouping);
    }
    // Runs after the edge checks, so a group_by that does not fit is reported with its own numbers
    // before the general message about empty counts.
    counts_fit(c, totals[c.id], grouping);
  }
}

}  // namespace ruvex_core::runtime
