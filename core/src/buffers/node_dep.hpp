#pragma once
// The dependency counter's per-slot state of every node: its group words and
// instance claim words (generation-tagged, see gen_word.hpp) and the grouping
// that decides when instances become ready.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cache_line.hpp"

namespace ruvex_core::graph_struct {
struct Node;
}  // namespace ruvex_core::graph_struct

namespace ruvex_core::buffers {

// The grouping that a node's Barrier arguments with a group_by ask for.
struct BarrierGroups {
  std::uint64_t group_by = 0;            // largest group_by of those arguments
  std::uint64_t num_pred_packets = 0;    // largest offset count of those arguments
  std::uint64_t num_barrier_groups = 0;  // num_pred_packets / group_by, 1 when either is 0
  std::uint64_t instances_per_group = 0;
};

// How the instances of a node are grouped for counting, from the node and its
// dependency total. A group size of 0, none, or one at least the factor makes
// one group of every instance.
struct DepGrouping {
  std::uint64_t group_size = 0;
  std::uint64_t num_groups = 1;
  std::uint64_t deps_per_group = 0;  // full width; a counter word keeps 32 bits
  std::uint64_t deps_per_instance = 0;
  std::optional<BarrierGroups> barrier;

  // Instances that fall into no group (the factor is not a multiple of the
  // group size).
  std::uint64_t ungrouped(std::uint64_t factor) const noexcept { return factor - group_size * num_groups; }
};

DepGrouping dep_grouping(const graph_struct::Node& node, std::uint64_t total);

// One node in one slot.
struct NodeDependencyEntry {
  std::span<std::atomic<std::uint64_t>> remaining_deps;  // per group; stale reads as deps_per_group
  std::span<std::atomic<std::uint64_t>> instances_sent;  // per instance; claimed = (gen, non-zero)
  std::uint64_t factor = 0;
  std::uint64_t group_size = 0;
  std::uint64_t num_groups = 1;
  std::uint32_t deps_per_group = 0;
  std::uint64_t deps_per_instance = 0;
  bool has_barrier = false;   // some argument is a Barrier
  bool is_condition = false;  // the node has a node condition
  // A node with node or argument conditions: an instance whose condition
  // failed is unclaimed and re-armed, and must be found again.
  bool rearmable = false;
  // Exactly one predecessor: an index-mapped completion then feeds exactly
  // the instance it maps to. With several, the mapping of one edge says
  // nothing about the others, so readiness is counted.
  bool single_incoming_edge = false;

  // "NodeDependencyEntry { remaining_deps: [..], ..., is_condition: false }"
  std::string debug_string() const;
};

// Every node's entry for every slot; the word storage is owned here, one
// block per slot, and each entry's words start a cache line of their own.
class NodeDepMap {
 public:
  // Fatal stop when `totals` is shorter than `nodes`. Emits the barrier
  // grouping trace once per slot for every node grouped by its barriers.
  NodeDepMap(std::uint64_t slots, std::span<const std::uint64_t> totals, std::span<const graph_struct::Node> nodes);
  NodeDepMap(const NodeDepMap&) = delete;
  NodeDepMap& operator=(const NodeDepMap&) = delete;

  std::uint64_t slot_count() const noexcept { return slots_; }
  std::uint64_t node_count() const noexcept { return nodes_; }
  // The entries of one slot in node-id order (slot < slot_count()).
  std::span<NodeDependencyEntry> slot(std::uint64_t s) noexcept { return {entries_.data() + s * nodes_, nodes_}; }
  std::span<const NodeDependencyEntry> slot(std::uint64_t s) const noexcept {
    return {entries_.data() + s * nodes_, nodes_};
  }
  // Null when the slot or node lies outside the tables.
  NodeDependencyEntry* find(std::uint64_t s, std::uint64_t node) noexcept {
    return s < slots_ && node < nodes_ ? &entries_[s * nodes_ + node] : nullptr;
  }

  // "NodeDepMap { slots: [[entry, ...], ...] }"
  std::string debug_string() const;

 private:
  std::uint64_t slots_ = 0;
  std::uint64_t nodes_ = 0;
  std::vector<NodeDependencyEntry> entries_;                          // slot-major
  std::vector<platform::AlignedArray<std::atomic<std::uint64_t>>> words_;  // one block per slot
};

}  // namespace ruvex_core::buffers
