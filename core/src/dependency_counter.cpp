#include "dependency_counter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "buffers/gen_word.hpp"
#include "fatal.hpp"
#include "graph_struct.hpp"

namespace ruvex_core::dependency_counter {

namespace {

using buffers::CountChange;
using buffers::NodeDependencyEntry;

// Claims instance `i` for `gen`; true when this call made the claim.
bool claim(const NodeDependencyEntry& e, std::uint64_t i, std::uint32_t gen) noexcept {
  std::atomic<std::uint64_t>& word = e.instances_sent[i];
  std::uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    if (buffers::word_gen(seen) == gen && buffers::word_count(seen) != 0) return false;
    if (word.compare_exchange_weak(seen, buffers::gen_word(gen, 1), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return true;
    }
  }
}

// Instances of a group that are due at `count` under streaming readiness:
// instance k is due once count <= deps_per_instance x (group_size - k - 1),
// so the first ones come first and the last one at 0.
std::uint64_t due_at(const NodeDependencyEntry& e, std::uint64_t count) noexcept {
  const std::uint64_t per = e.deps_per_instance;
  if (per == 0) return count == 0 ? e.group_size : 0;
  const std::uint64_t waiting = count / per + (count % per != 0 ? 1 : 0);  // ceil(count / per)
  return waiting >= e.group_size ? 0 : e.group_size - waiting;
}

// Reports the instances k in [from, to) of group t that this caller claims.
void claim_range(const NodeDependencyEntry& e, std::uint64_t t, std::uint64_t from, std::uint64_t to,
                 std::uint32_t gen, std::vector<std::uint64_t>& out) {
  const std::uint64_t base = e.group_size * t;
  const std::uint64_t end = std::min(e.factor, base + to);
  for (std::uint64_t i = base + from; i < end; ++i) {
    if (claim(e, i, gen)) out.push_back(i);
  }
}

void report_group(const NodeDependencyEntry& e, std::uint64_t t, std::uint32_t gen,
                  std::vector<std::uint64_t>& out) {
  if (e.rearmable) {
    claim_range(e, t, 0, e.group_size, gen, out);
    return;
  }
  // Only the decrement that took the group to 0 gets here in a generation.
  const std::uint64_t base = e.group_size * t;
  const std::uint64_t end = std::min(e.factor, base + e.group_size);
  for (std::uint64_t i = base; i < end; ++i) out.push_back(i);
}

void report_streaming(const NodeDependencyEntry& e, std::uint64_t t, const CountChange& change, std::uint32_t gen,
                      std::vector<std::uint64_t>& out) {
  const std::uint64_t due_now = due_at(e, change.new_count);
  // Each count step belongs to the one decrement that made it, and with it
  // the instances that became due there: the step's range is reported
  // without claims. A re-armed instance of a conditional node may lie
  // anywhere among the due ones, and with nothing to wait for every instance
  // is due from the start, so those look at all due instances and claim.
  if (!e.rearmable && e.deps_per_group != 0) {
    const std::uint64_t base = e.group_size * t;
    const std::uint64_t end = std::min(e.factor, base + due_now);
    for (std::uint64_t i = base + due_at(e, change.old_count); i < end; ++i) out.push_back(i);
    return;
  }
  claim_range(e, t, 0, due_now, gen, out);
}

}  // namespace

MultiThreadedCounter::MultiThreadedCounter(std::uint64_t slots, std::vector<std::uint64_t> dependency_counts,
                                           std::span<const graph_struct::Node> nodes)
    : node_dep_map_(std::make_shared<buffers::NodeDepMap>(slots, dependency_counts, nodes)) {}

void MultiThreadedCounter::reset_sent(std::uint64_t slot, std::uint16_t node, std::uint64_t instance,
                                      std::uint32_t gen) {
  NodeDependencyEntry* e = node_dep_map_->find(slot, node);
  if (e == nullptr || instance >= e->factor) return;
  e->instances_sent[instance].store(buffers::gen_word(gen, 0), std::memory_order_release);
}

void MultiThreadedCounter::unmark_slot_completed(std::uint64_t slot) {
  completed_slots_.fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_acq_rel);
}

bool MultiThreadedCounter::try_complete_slot(std::uint64_t slot) {
  const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
  return (completed_slots_.fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
}

bool MultiThreadedCounter::increment_dependency(const NodeInfo& task, std::uint32_t gen) {
  NodeDependencyEntry* e = node_dep_map_->find(task.slot, task.id);
  if (e == nullptr) return false;
  if (e->group_size == 0) fatalf("increment_dependency on node {}, whose group size is 0", task.id);
  const std::uint64_t group = std::min(task.index / e->group_size, e->num_groups - 1);
  buffers::update_count(e->remaining_deps[group], gen, e->deps_per_group,
                        [](std::uint32_t c) { return buffers::saturating_add(c, 1); });
  return true;
}

void MultiThreadedCounter::decrease_and_get_ready_into(std::uint64_t slot, std::uint16_t node, std::uint32_t gen,
                                                       std::optional<std::uint64_t> group, std::uint32_t amount,
                                                       bool index_mapped, std::uint64_t mapped_instance,
                                                       std::vector<std::uint64_t>& out) {
  out.clear();
  NodeDependencyEntry* e = node_dep_map_->find(slot, node);
  if (e == nullptr) return;
  std::uint64_t first = 0;
  std::uint64_t last = e->num_groups;
  if (group) {
    if (*group >= e->num_groups) return;
    first = *group;
    last = first + 1;
  }
  // The mapping names the instance a completion feeds only when the node
  // has no other predecessor; otherwise it is counted like any other.
  const bool mapped = index_mapped && !e->has_barrier && e->single_incoming_edge;
  for (std::uint64_t t = first; t < last; ++t) {
    const CountChange change = buffers::update_count(
        e->remaining_deps[t], gen, e->deps_per_group,
        [amount](std::uint32_t c) { return buffers::saturating_sub(c, amount); });
    if (e->has_barrier) {
      if (change.old_count >= 1 && change.old_count <= amount) report_group(*e, t, gen, out);
    } else if (!mapped) {
      report_streaming(*e, t, change, gen, out);
    }
  }
  if (mapped && mapped_instance < e->factor && claim(*e, mapped_instance, gen)) out.push_back(mapped_instance);
}

std::string MultiThreadedCounter::debug_info() const {
  std::string out = "MultiThreadedCounter { \nnode_dep_map: ";
  out += node_dep_map_->debug_string();
  out += ", \ncompleted_slots: [";
  const std::uint64_t mask = completed_slots_.load(std::memory_order_acquire);
  bool first = true;
  for (std::uint64_t s = 0; s < 64; ++s) {
    if ((mask >> s & 1) == 0) continue;
    if (!first) out += ", ";
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", s);
  }
  out += "] }";
  return out;
}

}  // namespace ruvex_core::dependency_counter
