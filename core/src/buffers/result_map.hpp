#pragma once
// The results of every node instance of every slot, readable without locks
// while producers keep writing. The common scalars live inline in a cell's
// word; any other value lives in a heap cell of its own.
//
// Publication: the word (or the pointer) is written before the tag, the tag
// with release; a reader loads the tag with acquire first. A cell is written
// at most once per frame and emptied only by reinit_slot of its row after the
// frame has finished, so a boxed value is never released while it is copied.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cm_types.hpp"
#include "errors.hpp"
#include "expected.hpp"
#include "platform/cache_line.hpp"
#include "runtime/node_info.hpp"

namespace ruvex_core::buffers {

using ruvex_types::CmTag;
using ruvex_types::CmTypes;
using runtime::NodeInfo;

// A cell's tag: 0 empty, 1 F64, 2 F32, 3 I64, 4 U64, 5 I32, 6 U32, 7 I16,
// 8 U16, 9 I8, 10 U8, 11 Bool, 12 Usize, 13 Isize, 14 Char, 15 None, 255
// boxed. These are not the value's own variant numbers.
inline constexpr std::uint8_t kEmptyCell = 0;
inline constexpr std::uint8_t kNoneCell = 15;
inline constexpr std::uint8_t kBoxedCell = 255;
// The cell tag a value of variant `tag` is stored under.
std::uint8_t cell_tag_of(CmTag tag) noexcept;

class LockFreeResultMap {
 public:
  // Main-node cells for `num_rows` rows, each row holding one run of cells
  // per node of `node_factors`, and a row of its own for the post nodes
  // (`post_factors`), addressed by keys with `is_post` in slot `post_slot`.
  // Sizes beyond what can be addressed are an error.
  static ruvex_types::Expected<std::shared_ptr<LockFreeResultMap>, BuildError> create(
      std::span<const std::uint64_t> node_factors, std::uint64_t num_rows, std::uint64_t post_slot,
      std::span<const std::uint64_t> post_factors);

  LockFreeResultMap(const LockFreeResultMap&) = delete;
  LockFreeResultMap& operator=(const LockFreeResultMap&) = delete;
  ~LockFreeResultMap();

  // Stores `value` under (slot, id, index) of `key`; a boxed value already
  // there is released. A key outside the map is a fatal stop.
  void set(const NodeInfo& key, CmTypes value);
  // A copy of the stored value (shared payloads stay shared); nothing when
  // the cell is empty or the key lies outside the map.
  std::optional<CmTypes> get(const NodeInfo& key) const;
  // Whether the key's cell holds a value (outside the map: no), without a copy.
  bool is_filled(const NodeInfo& key) const noexcept;
  // Empties every main-node cell of row `slot`; a row beyond the map is a
  // fatal stop.
  void reinit_slot(std::uint64_t slot);

  std::uint64_t num_rows() const noexcept { return main_.rows; }
  std::uint64_t num_nodes() const noexcept { return main_.factors.size(); }
  std::uint64_t row_stride() const noexcept { return main_.stride; }
  std::span<const std::uint64_t> node_offsets() const noexcept { return main_.offsets; }
  std::span<const std::uint64_t> node_factors() const noexcept { return main_.factors; }
  std::uint64_t post_slot() const noexcept { return post_slot_; }

 private:
  // Word and pointer beside the tag: one cache line per access; a cell never
  // straddles two lines.
  struct alignas(32) Cell {
    std::atomic<std::uint64_t> word{0};
    std::atomic<CmTypes*> boxed{nullptr};
    std::atomic<std::uint8_t> tag{kEmptyCell};
  };
  struct Table {
    std::vector<std::uint64_t> offsets;  // per node, its first cell within a row
    std::vector<std::uint64_t> factors;
    std::uint64_t stride = 0;  // cells per row: the sum of the factors
    std::uint64_t rows = 0;
    platform::AlignedArray<Cell> cells;  // rows x stride

    std::uint64_t cell_index(std::uint64_t row, std::uint64_t id, std::uint64_t index) const noexcept {
      return row * stride + offsets[id] + index;
    }
    bool holds(std::uint64_t row, std::uint64_t id, std::uint64_t index) const noexcept {
      return row < rows && id < factors.size() && index < factors[id];
    }
  };

  LockFreeResultMap() = default;
  // The key's cell, or null outside the map.
  const Cell* find(const NodeInfo& key) const noexcept;
  static void store(Cell& cell, CmTypes value);
  static void clear(Cell& cell) noexcept;

  Table main_;
  Table post_;  // one row
  std::uint64_t post_slot_ = 0;
};

}  // namespace ruvex_core::buffers
