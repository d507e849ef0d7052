/*
 * Stores task results in flat arrays of atomic cells and hands out copies of them, with one table
 * for main nodes and a one-row table for post nodes. Creation turns the node factors into run
 * offsets and a row length, which later turn a key into a cell position. A write converts the
 * value to a 64-bit word or moves it to the heap, then publishes the cell's tag; a read loads the
 * tag first and uses it to choose the way back. Rows of the main table are emptied for reuse once
 * their frame has finished.
 */
#include "buffers/result_map.hpp"

#include <array>
#include <bit>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "fatal.hpp"

namespace ruvex_core::buffers {

namespace {

// Sums and products of two 64-bit sizes fit in this type, so limits can be tested after the
// arithmetic instead of before it.
__extension__ typedef unsigned __int128 u128;

// The one mapping between the value variants held inline and the cell tags.
struct InlineKind {
  CmTag kind;
  std::uint8_t cell;
};
// None has no payload: held inline too, so a result-less task (every "noop")
// stores without allocating.
constexpr std::array<InlineKind, 15> kInlineKinds{{
    {CmTag::F64, 1},
    {CmTag::F32, 2},
    {CmTag::I64, 3},
    {CmTag::U64, 4},
    {CmTag::I32, 5},
    {CmTag::U32, 6},
    {CmTag::I16, 7},
    {CmTag::U16, 8},
    {CmTag::I8, 9},
    {CmTag::U8, 10},
    {CmTag::Bool, 11},
    {CmTag::Usize, 12},
    {CmTag::Isize, 13},
    {CmTag::Char, 14},
    {CmTag::None, kNoneCell},
}};

// Filling with the boxed tag first means a variant missing from the table goes to the heap: I32
// gives 5, an unlisted one gives 255.
constexpr auto kCellOfKind = [] {
  std::array<std::uint8_t, ruvex_types::CM_TAG_COUNT> t{};
  t.fill(kBoxedCell);
  for (const InlineKind& k : kInlineKinds) t[static_cast<std::size_t>(k.kind)] = k.cell;
  return t;
}();

// The inverse table has 256 entries so that any 8-bit cell tag is a valid index. Unused tags also
// read as None, so None alone does not prove that a tag is valid.
constexpr auto kKindOfCell = [] {
  std::array<CmTag, 256> t{};
  t.fill(CmTag::None);  // no inline kind
  for (const InlineKind& k : kInlineKinds) t[k.cell] = k.kind;
  return t;
}();

// The widening happens at the parameter: an I8 of -1 arrives as a 64-bit -1 and becomes a word of
// all ones, which from_word truncates back to -1.
std::uint64_t sign_extended(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v); }

// Packs an inline value into a cell's word. The cases must cover the same variants as
// kInlineKinds, and from_word must undo each one. Floats travel as bit patterns, so negative zero
// and NaN bits are kept.
std::uint64_t inline_word(const CmTypes& v) {
  switch (v.tag()) {
    case CmTag::F64: return std::bit_cast<std::uint64_t>(v.get_f64());
    case CmTag::F32: return std::bit_cast<std::uint32_t>(v.get_f32());
    case CmTag::I64: return sign_extended(v.get_i64());
    case CmTag::U64: return v.get_u64();
    case CmTag::I32: return sign_extended(v.get_i32());
    case CmTag::U32: return v.get_u32();
    case CmTag::I16: return sign_extended(v.get_i16());
    case CmTag::U16: return v.get_u16();
    case CmTag::I8: return sign_extended(v.get_i8());
    case CmTag::U8: return v.get_u8();
    case CmTag::Bool: return v.get_bool() ? 1 : 0;
    case CmTag::Usize: return v.get_usize();
    case CmTag::Isize: return sign_extended(v.get_isize());
    case CmTag::Char: return v.get_char();
    case CmTag::None: return 0;
    default: break;
  }
  // Reached by a variant that has no case above, for instance one added to kInlineKinds alone.
  fatalf("internal error: entered unreachable code: {} is not an inline kind", ruvex_types::tag_name(v.tag()));
}

// Accepts Unicode scalar values: up to 0x10FFFF, without the surrogate range 0xD800 to 0xDFFF.
bool is_scalar_value(std::uint64_t w) noexcept { return w <= 0x10FFFF && !(w >= 0xD800 && w <= 0xDFFF); }

CmTypes from_word(std::uint8_t cell_tag, std::uint64_t w) {
  switch (kKindOfCell[cell_tag]) {
    case CmTag::F64: return CmTypes::F64(std::bit_cast<double>(w));
    case CmTag::F32: return CmTypes::F32(std::bit_cast<float>(static_cast<std::uint32_t>(w)));
    case CmTag::I64: return CmTypes::I64(static_cast<std::int64_t>(w));
    case CmTag::U64: return CmTypes::U64(w);
    case CmTag::I32: return CmTypes::I32(static_cast<std::int32_t>(w));
    case CmTag::U32: return CmTypes::U32(static_cast<std::uint32_t>(w));
    case CmTag::I16: return CmTypes::I16(static_cast<std::int16_t>(w));
    case CmTag::U16: return CmTypes::U16(static_cast<std::uint16_t>(w));
    case CmTag::I8: return CmTypes::I8(static_cast<std::int8_t>(w));
    case CmTag::U8: return CmTypes::U8(static_cast<std::uint8_t>(w));
    case CmTag::Bool: return CmTypes::Bool(w != 0);
    case CmTag::Usize: return CmTypes::Usize(w);
    case CmTag::Isize: return CmTypes::Isize(static_cast<std::int64_t>(w));
    // A word outside the scalar range yields U+0000 instead of an invalid character.
    case CmTag::Char: return CmTypes::Char(is_scalar_value(w) ? static_cast<char32_t>(w) : U'\0');
    case CmTag::None:
      // Separates the real None, tag 15, from unused tags that the table also maps to None; tag
      // 200, say, falls through to the fatal stop.
      if (cell_tag == kNoneCell) return CmTypes::None();
      break;
    default: break;
  }
  fatalf("internal error: entered unreachable code: invalid inline tag {}", cell_tag);
}

// Offsets of the runs of `factors` within a row, and the row's length.
ruvex_types::Expected<std::uint64_t, BuildError> layout(std::span<const std::uint64_t> factors,
                                                        std::vector<std::uint64_t>& offsets, const char* what) {
  // Factors {2, 3, 1} give offsets 0, 2, 5 and a length of 6. A factor of 0 gets the same offset
  // as the node after it, but has no valid index.
  u128 sum = 0;
  offsets.reserve(factors.size());
  for (const std::uint64_t f : factors) {
    offsets.push_back(static_cast<std::uint64_t>(sum));
    sum += f;
    // Tested after each addition, so the next offset is never narrowed from a sum beyond 64 bits.
    if (sum > std::numeric_limits<std::uint64_t>::max()) {
      return ruvex_types::unexpected(
          BuildError::invalid_config(fmt::format("the {} factors add up to more than 2^64 - 1 result cells", what)));
    }
  }
  return static_cast<std::uint64_t>(sum);
}

}  // namespace

std::uint8_t cell_tag_of(CmTag tag) noexcept { return kCellOfKind[static_cast<std::size_t>(tag)]; }

ruvex_types::Expected<std::shared_ptr<LockFreeResultMap>, BuildError> LockFreeResultMap::create(
    std::span<const std::uint64_t> node_factors, std::uint64_t num_rows, std::uint64_t post_slot,
    std::span<const std::uint64_t> post_factors) {
  // The constructor is private, which rules out make_shared. The shared pointer owns the map from
  // here on, so the error returns below release it.
  std::shared_ptr<LockFreeResultMap> map(new LockFreeResultMap());
  auto stride = layout(node_factors, map->main_.offsets, "node");
  if (!stride) return ruvex_types::unexpected(stride.error());
  auto post_stride = layout(post_factors, map->post_.offsets, "post node");
  if (!post_stride) return ruvex_types::unexpected(post_stride.error());

  const u128 cells = static_cast<u128>(num_rows) * *stride;
  // Dividing the limit by the cell size bounds the array's byte count, not just its cell count.
  // The narrowing of the count below and the byte figure in the allocation error rely on it.
  if (cells > std::numeric_limits<std::size_t>::max() / sizeof(Cell)) {
    return ruvex_types::unexpected(BuildError::invalid_config(
        fmt::format("a result map of {} rows x {} cells cannot be addressed", num_rows, *stride)));
  }
  map->main_.factors.assign(node_factors.begin(), node_factors.end());
  map->main_.stride = *stride;
  map->main_.rows = num_rows;
  map->post_.factors.assign(post_factors.begin(), post_factors.end());
  map->post_.stride = *post_stride;
  map->post_.rows = 1;
  map->post_slot_ = post_slot;
  try {
    map->main_.cells = platform::AlignedArray<Cell>(static_cast<std::size_t>(cells));
    map->post_.cells = platform::AlignedArray<Cell>(static_cast<std::size_t>(*post_stride));
  } catch (const std::bad_alloc&) {
    return ruvex_types::unexpected(BuildError::invalid_config(fmt::format(
        "a result map of {} rows x {} cells ({} bytes) cannot be allocated", num_rows, *stride,
        static_cast<std::uint64_t>(cells * sizeof(Cell)))));
  }
  return map;
}

LockFreeResultMap::~LockFreeResultMap() {
  // Cells without a boxed value hold a null pointer, which delete ignores.
  for (Table* t : {&main_, &post_}) {
    for (Cell& c : t->cells) delete c.boxed.load(std::memory_order_acquire);
  }
}

// Post keys must carry the one post slot and are then mapped to row 0. With offsets 0, 2, 5 and
// stride 6, row 2, id 1, index 2 lands on cell 2 * 6 + 2 + 2 = 16.
const LockFreeResultMap::Cell* LockFreeResultMap::find(const NodeInfo& key) const noexcept {
  const Table& t = key.is_post ? post_ : main_;
  if (key.is_post && key.slot != post_slot_) return nullptr;
  const std::uint64_t row = key.is_post ? 0 : key.slot;
  if (!t.holds(row, key.id, key.index)) return nullptr;
  return &t.cells[t.cell_index(row, key.id, key.index)];
}

void LockFreeResultMap::set(const NodeInfo& key, CmTypes value) {
  Table& t = key.is_post ? post_ : main_;
  const std::uint64_t row = key.is_post ? 0 : key.slot;
  // The id is checked before the index, because the index check reads the factor stored at that
  // id.
  if ((key.is_post && key.slot != post_slot_) || row >= t.rows || key.id >= t.factors.size()) {
    fatalf("Invalid node_info: slot={}, id={}", key.slot, key.id);
  }
  if (key.index >= t.factors[key.id]) fatalf("Index {} out of bounds for node {}", key.index, key.id);
  store(t.cells[t.cell_index(row, key.id, key.index)], std::move(value));
}

// Replaces a cell's contents, publishing the tag last. The displaced heap value is kept in a local
// and deleted only after that.
void LockFreeResultMap::store(Cell& cell, CmTypes value) {
  const std::uint8_t tag = cell_tag_of(value.tag());
  CmTypes* old = nullptr;
  if (tag != kBoxedCell) {
    // An earlier boxed value would otherwise outlive its cell.
    if (cell.boxed.load(std::memory_order_relaxed) != nullptr) old = cell.boxed.exchange(nullptr, std::memory_order_acq_rel);
    // Relaxed is enough here, since the release store of the tag makes the word visible to a
    // reader that acquires that tag.
    cell.word.store(inline_word(value), std::memory_order_relaxed);
  } else {
    // The new value is built before the exchange, so if building it throws, the cell keeps what it
    // had.
    old = cell.boxed.exchange(new CmTypes(std::move(value)), std::memory_order_acq_rel);
  }
  cell.tag.store(tag, std::memory_order_release);
  delete old;
}

std::optional<CmTypes> LockFreeResultMap::get(const NodeInfo& key) const {
  const Cell* cell = find(key);
  if (cell == nullptr) return std::nullopt;
  const std::uint8_t tag = cell->tag.load(std::memory_order_acquire);
  if (tag == kEmptyCell) return std::nullopt;
  if (tag == kBoxedCell) {
    const CmTypes* p = cell->boxed.load(std::memory_order_acquire);
    // The tag and the pointer are separate atomics: while a boxed value is being replaced by an
    // inline one, the tag can still say boxed after the pointer is null. That counts as empty.
    if (p == nullptr) return std::nullopt;
    return *p;
  }
  return from_word(tag, cell->word.load(std::memory_order_relaxed));
}

bool LockFreeResultMap::is_filled(const NodeInfo& key) const noexcept {
  const Cell* cell = find(key);
  if (cell == nullptr) return false;
  const std::uint8_t tag = cell->tag.load(std::memory_order_acquire);
  return tag == kBoxedCell ? cell->boxed.load(std::memory_order_acquire) != nullptr : tag != kEmptyCell;
}

void LockFreeResultMap::clear(Cell& cell) noexcept {
  // Cells of nodes that store nothing stay empty: only a load for them.
  if (cell.tag.load(std::memory_order_relaxed) == kEmptyCell && cell.boxed.load(std::memory_order_relaxed) == nullptr) {
    return;
  }
  // The tag goes first, so a reader that sees the cell empty never looks at the pointer released
  // next.
  cell.tag.exchange(kEmptyCell, std::memory_order_acq_rel);
  delete cell.boxed.exchange(nullptr, std::memory_order_acq_rel);
}

// Touches the main table only; post results stay until they are overwritten or the map is
// destroyed.
void LockFreeResultMap::reinit_slot(std::uint64_t slot) {
  if (slot >= main_.rows) fatalf("Slot {} out of bounds", slot);
  // Rows are contiguous, so with stride 6 slot 2 covers cells 12 to 17. The pointer arithmetic
  // depends on the bounds check above.
  Cell* row = main_.cells.data() + slot * main_.stride;
  for (std::uint64_t i = 0; i < main_.stride; ++i) clear(row[i]);
}

}  // namespace ruvex_core::buffers
