// Graph::dependency_count_vec: how many predecessor completions each main
// node waits for in one frame.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "debug.hpp"
#include "fatal.hpp"
#include "graph.hpp"

namespace ruvex_core::graph {

namespace {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

using ruvex_types::CmTag;

std::string optional_text(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// A wrapped count would come out too small, so a value beyond 64 bits stops with the node's name
// instead.
std::uint64_t checked(u128 v, const Node& n) {
  if (v > std::numeric_limits<std::uint64_t>::max()) {
    fatalf("dependency count of node '{}' does not fit 64 bits", n.name);
  }
  return static_cast<std::uint64_t>(v);
}

// One gap-free window exactly as wide as the consumer and narrower than the
// producer counts its width; everything else waits for every producer instance.
std::uint64_t contribution(const Node& n, const Node& p, const std::vector<std::int64_t>& idx) {
  if (idx.empty()) return p.factor;
  const auto [lo, hi] = std::minmax_element(idx.begin(), idx.end());
  // Offsets 0, 1, 2 span 3: with consumer factor 3 and producer factor 8 they count as 3. Offsets
  // 0 and 2 also span 3 but are only two, so they count as 8. The difference is taken in 128 bits
  // because two extreme offsets could overflow 64.
  const i128 span = static_cast<i128>(*hi) - *lo + 1;
  if (span == static_cast<i128>(n.factor) && span < static_cast<i128>(p.factor) &&
      span == static_cast<i128>(idx.size())) {
    return idx.size();
  }
  return p.factor;
}

}  // namespace

std::vector<std::uint64_t> Graph::dependency_count_vec() const {
  std::vector<std::uint64_t> result;
  result.reserve(nodes.size());
  // Flags the producers already counted for the current node, so one named by several arguments
  // adds to the total once. The list of set flags lets them be cleared without sweeping the whole
  // table for each node.
  std::vector<std::uint8_t> counted(nodes.size(), 0);
  std::vector<std::uint16_t> marked;
  for (const Node& n : nodes) {
    // The division rounds down: factor 10 with group size 4 gives 2 groups. A size that is absent,
    // zero or not below the factor gives one group.
    const std::uint64_t num_groups =
        (n.group_size && *n.group_size > 0 && *n.group_size < n.factor) ? n.factor / *n.group_size : 1;
    std::uint64_t total = 0;
    // Gives null both for an argument without a predecessor and for a producer already counted.
    // Otherwise it marks the producer, so it may be called only once per argument.
    auto pred_of = [&](const Arg& a) -> const Node* {
      if (!a.predecessor) return nullptr;
      const std::uint64_t id = a.predecessor->node_id;
      if (id >= nodes.size()) {
        fatalf("index out of range: node '{}' names node {} but the graph has {} nodes", n.name, id, nodes.size());
      }
      if (counted[id]) return nullptr;
      counted[id] = 1;
      marked.push_back(static_cast<std::uint16_t>(id));
      return &nodes[id];
    };
    auto add = [&](std::uint64_t adding) { total = checked(static_cast<u128>(total) + adding, n); };

    // Barrier arguments go first: when a barrier and a plain argument name the same producer, the
    // barrier's rule sets the count and the plain one adds nothing.
    for (const Arg& a : n.args) {
      if (!a.value.is(CmTag::Barrier)) continue;
      const Node* p = pred_of(a);
      if (!p) continue;
      const std::vector<std::int64_t>& idx = a.predecessor->indexes;
      const std::uint64_t len = idx.size();
      const std::uint64_t before = total;
      std::uint64_t adding = 0;
      if (a.predecessor->group_by) {
        const std::uint64_t gb = *a.predecessor->group_by;
        // Only whole groups count: 10 indexes grouped by 4 add 8. The test for 0 also keeps the
        // division defined.
        adding = gb == 0 ? 0 : gb * (len / gb);  // never above len
        debug::print_debug([&] {
          return fmt::format(
              "DEPCOUNT: node={}, factor={}, group_size={}, num_barrier_groups={}, group_by={}, indexes.len()={}, "
              "dep_count_before={}, adding={}",
              n.name, n.factor, optional_text(n.group_size), gb == 0 ? 1 : len / gb, gb, len, before, adding);
        });
      } else {
        const std::uint64_t c = contribution(n, *p, idx);
        if (num_groups > 1) {
          // The contribution counts once per group: 6 with 4 groups adds 24.
          adding = checked(static_cast<u128>(c) * num_groups, n);
          debug::print_debug([&] {
            return fmt::format(
                "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={}, group_by=None, contributing={}, "
                "dep_count_before={}, adding={}",
                n.name, n.factor, optional_text(n.group_size), num_groups, c, before, adding);
          });
        } else {
          adding = c;
          debug::print_debug([&] {
            return fmt::format(
                "DEPCOUNT: node={}, factor={}, group_size={}, num_groups={} (<=1), contributing={}, "
                "dep_count_before={}, adding={}",
                n.name, n.factor, optional_text(n.group_size), num_groups, c, before, c);
          });
        }
      }
      add(adding);
    }

    for (const Arg& a : n.args) {
      if (a.value.is(CmTag::Barrier)) continue;
      const Node* p = pred_of(a);
      if (!p) continue;
      const std::vector<std::int64_t>& idx = a.predecessor->indexes;
      // Plain arguments are not multiplied by the number of groups, and with group_by their index
      // count is taken whole, without rounding down.
      if (idx.empty()) {
        add(p->factor);
      } else if (a.predecessor->group_by) {
        add(idx.size());
      } else {
        add(contribution(n, *p, idx));
      }
    }

    debug::print_debug([&] {
      return fmt::format("DEPCOUNT FINAL: node={}, factor={}, total_dep_count={}, threshold={}", n.name, n.factor,
                         total, n.factor == 0 ? 0 : total / n.factor);
    });
    // A flag left set would hide that producer from the next node's count.
    for (const std::uint16_t id : marked) counted[id] = 0;
    marked.clear();
    result.push_back(total);
  }
  return result;
}

}  // namespace ruvex_core::graph
