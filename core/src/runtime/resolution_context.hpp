#pragma once
// What a resolution thread carries through its loop and hands to the units
// it calls: its identity, its per-thread slot map and the graph's
// conditional argument lists.
#include <cstdint>
#include <vector>

namespace ruvex_core::runtime {

// One resolution thread: resolution thread `index` runs on `core` and
// reports its own steps to time slot `time_slot` (n + index).
struct ResolutionThread {
  std::uint64_t core = 0;
  std::uint64_t index = 0;
  std::uint64_t time_slot = 0;
};

// The slots a resolution thread resolved completions for since its last slot
// check (at most 64 slots, so one bit each).
class SlotMap {
 public:
  void insert(std::uint64_t slot) noexcept { bits_ |= bit(slot); }
  void erase(std::uint64_t slot) noexcept { bits_ &= ~bit(slot); }
  bool contains(std::uint64_t slot) const noexcept { return (bits_ & bit(slot)) != 0; }
  bool empty() const noexcept { return bits_ == 0; }
  void clear() noexcept { bits_ = 0; }
  std::uint64_t bits() const noexcept { return bits_; }

 private:
  static constexpr std::uint64_t bit(std::uint64_t slot) noexcept { return std::uint64_t{1} << (slot % 64); }
  std::uint64_t bits_ = 0;
};

// Graph::get_condition_indexes, computed once per resolution thread: entry
// `condition_index` of a node lists its conditional argument positions.
using ConditionIndexes = std::vector<std::vector<std::uint64_t>>;

}  // namespace ruvex_core::runtime
