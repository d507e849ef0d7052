/*
 * Works out how each node's instances are grouped for dependency counting and lays out the counter
 * words. NodeDepMap derives one shape per node through dep_grouping and checks the summed sizes,
 * then repeats the shapes in every slot over that slot's own block of atomic words. Entries are
 * views into those blocks and must not be used after the map is gone. The grouping numbers start
 * out equal in all slots, while the words hold each slot's own progress.
 */
#include "buffers/node_dep.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "buffers/gen_word.hpp"
#include "debug.hpp"
#include "fatal.hpp"
#include "graph_struct.hpp"

namespace ruvex_core::buffers {

namespace {

// The size sums are done in 128 bits so that they cannot wrap before they are compared with the
// 64-bit limit. The __extension__ mark keeps pedantic builds quiet about the non-standard type.
__extension__ typedef unsigned __int128 u128;

using ruvex_types::CmTag;

constexpr std::uint64_t kWordsPerLine = platform::kCacheLine / sizeof(std::uint64_t);

bool has_barrier_arg(const graph_struct::Node& node) {
  return std::any_of(node.args.begin(), node.args.end(), [](const auto& a) { return a.value.is(CmTag::Barrier); });
}

bool has_conditions(const graph_struct::Node& node) {
  return node.condition.has_value() ||
         std::any_of(node.args.begin(), node.args.end(), [](const auto& a) { return a.condition.has_value(); });
}

// Two arguments fed by the same node count once, and arguments without a predecessor do not count.
std::size_t distinct_predecessors(const graph_struct::Node& node) {
  std::vector<std::uint16_t> ids;
  for (const auto& a : node.args) {
    if (a.predecessor) ids.push_back(a.predecessor->node_id);
  }
  std::sort(ids.begin(), ids.end());
  return static_cast<std::size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
}

void append_words(std::string& out, std::span<const std::atomic<std::uint64_t>> words) {
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += ", ";
    // Prints the raw word, generation and count together. Each load is separate, so the text is no
    // consistent snapshot while other threads update the words.
    fmt::format_to(std::back_inserter(out), "{}", words[i].load(std::memory_order_relaxed));
  }
  out += ']';
}

// An entry's words: its groups, then its instances, padded to whole lines.
std::uint64_t entry_words(const DepGrouping& g, std::uint64_t factor, const graph_struct::Node& node) {
  const u128 words = static_cast<u128>(g.num_groups) + factor;
  // Rounds up to a multiple of the line's words: with 8 words per line, 2 groups and 7 instances
  // need 9 words and get 16.
  const u128 padded = (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
  // The limit is divided by the word size because the byte count, not just the word count, has to
  // fit in 64 bits.
  if (padded > std::numeric_limits<std::uint64_t>::max() / sizeof(std::uint64_t)) {
    fatalf("node '{}' has factor {}: its dependency counter words cannot be allocated", node.name, factor);
  }
  return static_cast<std::uint64_t>(padded);
}

}  // namespace

// Barrier arguments decide the group size when they carry a group_by; otherwise the node's own
// group_size does. Example: factor 8, total 16 and a barrier with 4 offsets and group_by 2 give 2
// barrier groups of 4 instances, so each group waits for 8 dependencies, 2 per instance.
DepGrouping dep_grouping(const graph_struct::Node& node, std::uint64_t total) {
  DepGrouping g;
  const std::uint64_t factor = node.factor;

  std::optional<std::uint64_t> candidate = node.group_size;
  for (const auto& a : node.args) {
    if (!a.value.is(CmTag::Barrier) || !a.predecessor || !a.predecessor->group_by) continue;
    if (!g.barrier) g.barrier.emplace();
    // The two maxima are taken independently, so with several barriers they may come from
    // different arguments.
    g.barrier->group_by = std::max(g.barrier->group_by, *a.predecessor->group_by);
    g.barrier->num_pred_packets =
        std::max<std::uint64_t>(g.barrier->num_pred_packets, a.predecessor->indexes.size());
  }
  if (g.barrier) {
    BarrierGroups& b = *g.barrier;
    // The division rounds down: 3 offsets with group_by 4 give 0 barrier groups. The next line
    // tests for that before dividing and uses the whole factor.
    b.num_barrier_groups = b.num_pred_packets != 0 && b.group_by != 0 ? b.num_pred_packets / b.group_by : 1;
    b.instances_per_group = b.num_barrier_groups >= 1 ? factor / b.num_barrier_groups : factor;
    // Replaces the node's own group_size. The value is 0 when there are more barrier groups than
    // instances, and the fallback below then makes a single group.
    candidate = b.instances_per_group;
  }

  if (!candidate || *candidate == 0 || *candidate >= factor) {
    g.group_size = factor;
    g.num_groups = 1;
    g.deps_per_group = total;
    // A factor of 0 always ends up in this branch, so the division needs its guard here.
    g.deps_per_instance = factor == 0 ? 0 : total / factor;
  } else {
    g.group_size = *candidate;
    // Candidate is at least 1 and below the factor, so there is at least one group and the
    // divisions below are defined. Factor 10 with size 4 gives 2 groups and leaves 2 instances
    // ungrouped.
    g.num_groups = factor / *candidate;
    g.deps_per_group = total / g.num_groups;
    g.deps_per_instance = g.deps_per_group / *candidate;
  }
  return g;
}

std::string NodeDependencyEntry::debug_string() const {
  std::string out = "NodeDependencyEntry { remaining_deps: ";
  append_words(out, remaining_deps);
  out += ", instances_sent: ";
  append_words(out, instances_sent);
  fmt::format_to(std::back_inserter(out),
                 ", factor: {}, group_size: {}, num_groups: {}, deps_per_group: {}, deps_per_instance: {}, "
                 "has_barrier: {}, is_condition: {} }}",
                 factor, group_size, num_groups, deps_per_group, deps_per_instance, has_barrier, is_condition);
  return out;
}

NodeDepMap::NodeDepMap(std::uint64_t slots, std::span<const std::uint64_t> totals,
                       std::span<const graph_struct::Node> nodes)
    : slots_(slots), nodes_(nodes.size()) {
  // Checked first because the loop below indexes totals by node position.
  if (totals.size() < nodes.size()) {
    fatalf("index out of range: {} dependency counts for {} nodes", totals.size(), nodes.size());
  }

  // The shape of every node, the same in every slot.
  struct Shape {
    // Its spans stay empty here; each slot's copy gets spans into that slot's block.
    NodeDependencyEntry entry;  // without words
    std::optional<BarrierGroups> barrier;
    std::uint64_t total = 0;
    std::uint64_t words = 0;
  };
  std::vector<Shape> shapes;
  shapes.reserve(nodes.size());
  u128 slot_words = 0;
  for (std::size_t p = 0; p < nodes.size(); ++p) {
    const graph_struct::Node& node = nodes[p];
    const DepGrouping g = dep_grouping(node, totals[p]);
    Shape s;
    s.entry.factor = node.factor;
    s.entry.group_size = g.group_size;
    s.entry.num_groups = g.num_groups;
    s.entry.deps_per_group = static_cast<std::uint32_t>(g.deps_per_group);
    s.entry.deps_per_instance = g.deps_per_instance;
    // Can be true while s.barrier is empty: dep_grouping passes over a Barrier argument that has
    // no predecessor or no group_by.
    s.entry.has_barrier = has_barrier_arg(node);
    s.entry.is_condition = node.condition.has_value();
    s.entry.rearmable = has_conditions(node);
    s.entry.single_incoming_edge = distinct_predecessors(node) == 1;
    s.barrier = g.barrier;
    s.total = totals[p];
    s.words = entry_words(g, node.factor, node);
    slot_words += s.words;
    shapes.push_back(std::move(s));
  }
  // Bounds the bytes of all slots together by dividing the limit instead of multiplying the sizes.
  // Zero slots count as one to avoid dividing by zero. The check stands before the first block is
  // allocated.
  if (slot_words > std::numeric_limits<std::uint64_t>::max() / sizeof(std::uint64_t) / (slots == 0 ? 1 : slots)) {
    fatalf("the dependency counter needs {} words per slot for {} slots, more than can be allocated",
           static_cast<std::uint64_t>(slot_words), slots);
  }

  entries_.reserve(slots * nodes_);
  // Reserved in full, so appending a block never relocates the earlier ones that entries already
  // point into.
  words_.reserve(slots);
  for (std::uint64_t slot = 0; slot < slots; ++slot) {
    auto& block = words_.emplace_back(static_cast<std::size_t>(slot_words));
    // Offset of the current node's words within the block. If the first node takes 16 words, the
    // second node's spans begin at 16.
    std::size_t at = 0;
    for (std::size_t p = 0; p < nodes.size(); ++p) {
      const Shape& s = shapes[p];
      NodeDependencyEntry e = s.entry;
      e.remaining_deps = {block.data() + at, static_cast<std::size_t>(e.num_groups)};
      e.instances_sent = {block.data() + at + e.num_groups, static_cast<std::size_t>(e.factor)};
      // Each group starts with its full count under generation 0. For later generations this word
      // is stale and reads as deps_per_group, so the table needs no further initialisation.
      for (auto& w : e.remaining_deps) w.store(gen_word(0, e.deps_per_group), std::memory_order_relaxed);
      // Advances by the padded size, not by groups plus instances; otherwise neighbouring nodes
      // would share a cache line.
      at += static_cast<std::size_t>(s.words);
      if (s.barrier) {
        debug::print_debug([&] {
          return fmt::format(
              "DB: BARRIER GROUPING: node={}, factor={}, total_deps={}, group_by={}, num_pred_packets={}, "
              "num_barrier_groups={}, instances_per_group={}",
              nodes[p].name, e.factor, s.total, s.barrier->group_by, s.barrier->num_pred_packets,
              s.barrier->num_barrier_groups, s.barrier->instances_per_group);
        });
      }
      // Entries are appended slot by slot and in node order, which the s * nodes_ + node indexing
      // in slot and find relies on.
      entries_.push_back(e);
    }
  }
}

std::string NodeDepMap::debug_string() const {
  std::string out = "NodeDepMap { slots: [";
  for (std::uint64_t s = 0; s < slots_; ++s) {
    if (s != 0) out += ", ";
    out += '[';
    const auto entries = slot(s);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out += ", ";
      out += entries[i].debug_string();
    }
    out += ']';
  }
  out += "] }";
  return out;
}

}  // namespace ruvex_core::buffers
