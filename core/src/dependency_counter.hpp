#pragma once
// Per-slot dependency counting: which node instances a predecessor
// completion made ready, each reported to exactly one caller per frame, and
// the per-slot completion claims of the slot check.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffers/node_dep.hpp"
#include "platform/cache_line.hpp"
#include "runtime/node_info.hpp"

namespace ruvex_core::graph_struct {
struct Node;
}  // namespace ruvex_core::graph_struct

namespace ruvex_core::dependency_counter {

using runtime::NodeInfo;

class DependencyCounter {
 public:
  virtual ~DependencyCounter() = default;

  // Makes `instance` unclaimed for `gen`. Out-of-range keys change nothing.
  virtual void reset_sent(std::uint64_t slot, std::uint16_t node, std::uint64_t instance, std::uint32_t gen) = 0;
  // Gives the completion claim of `slot` back.
  virtual void unmark_slot_completed(std::uint64_t slot) = 0;
  // True for the one caller that claims the slot's completion until it is
  // given back.
  virtual bool try_complete_slot(std::uint64_t slot) = 0;
  // Gives the group that holds the task's instance one dependency back
  // (saturating). False, changing nothing, when slot or node is out of range.
  virtual bool increment_dependency(const NodeInfo& task, std::uint32_t gen) = 0;
  // Lowers the dependency count of (slot, node) by `amount` for `gen`, in
  // `group` only or in every group, and puts into `out` (emptied first) every
  // instance this decrement made ready. With `index_mapped`, the completion
  // feeds `mapped_instance` (see NodeDependencyEntry::single_incoming_edge).
  // Out-of-range keys leave `out` empty and change nothing. Allocates only
  // when `out` must grow.
  virtual void decrease_and_get_ready_into(std::uint64_t slot, std::uint16_t node, std::uint32_t gen,
                                           std::optional<std::uint64_t> group, std::uint32_t amount,
                                           bool index_mapped, std::uint64_t mapped_instance,
                                           std::vector<std::uint64_t>& out) = 0;
  virtual std::string debug_info() const = 0;
};

class MultiThreadedCounter final : public DependencyCounter {
 public:
  // Entries for `slots` slots and every node; `dependency_counts` holds one
  // total per node in id order (a shorter list is a fatal stop).
  MultiThreadedCounter(std::uint64_t slots, std::vector<std::uint64_t> dependency_counts,
                       std::span<const graph_struct::Node> nodes);

  void reset_sent(std::uint64_t slot, std::uint16_t node, std::uint64_t instance, std::uint32_t gen) override;
  void unmark_slot_completed(std::uint64_t slot) override;
  bool try_complete_slot(std::uint64_t slot) override;
  bool increment_dependency(const NodeInfo& task, std::uint32_t gen) override;
  void decrease_and_get_ready_into(std::uint64_t slot, std::uint16_t node, std::uint32_t gen,
                                   std::optional<std::uint64_t> group, std::uint32_t amount, bool index_mapped,
                                   std::uint64_t mapped_instance, std::vector<std::uint64_t>& out) override;
  // "MultiThreadedCounter { \nnode_dep_map: NodeDepMap { .. }, \ncompleted_slots: [..] }"
  std::string debug_info() const override;

  const buffers::NodeDepMap& node_dep_map() const noexcept { return *node_dep_map_; }

 private:
  std::shared_ptr<buffers::NodeDepMap> node_dep_map_;
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> completed_slots_{0};
};

}  // namespace ruvex_core::dependency_counter
