// The result map: inline round trips of the fourteen scalar kinds at their
// edge values, boxed values, layout and bounds, emptying a row, the post-node
// table, releasing boxes, and readers racing writers.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "buffers/result_map.hpp"
#include "fatal.hpp"
#include "support/fatal_stop.hpp"

using ruvex_core::buffers::cell_tag_of;
using ruvex_core::buffers::LockFreeResultMap;
using ruvex_core::runtime::NodeInfo;
using ruvex_types::CmTag;
using ruvex_types::CmTypes;

using ruvex_test::fatal_message;

namespace {

// For floating-point types min() is the smallest positive normal value, so the edge values below
// take lowest() for the most negative double.
template <class T>
using lim = std::numeric_limits<T>;

// Builds a map whose last row is the post slot: rows - 1 is passed as that slot, so make_map({1},
// 4, ...) has post slot 3. rows must be at least 1, or the subtraction wraps around. The check is
// an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<LockFreeResultMap> make_map(std::vector<std::uint64_t> factors, std::uint64_t rows,
                                            std::vector<std::uint64_t> post = {}) {
  auto m = LockFreeResultMap::create(factors, rows, rows - 1, post);
  EXPECT_TRUE(m.has_value());
  return std::move(m).value();
}

// Key of a main-node cell. The fields not named here keep their defaults, and post_key() builds on
// this and changes only is_post.
NodeInfo key(std::uint64_t slot, std::uint16_t id, std::uint64_t index) {
  return NodeInfo{.slot = slot, .index = index, .count = 1, .id = id};
}
NodeInfo post_key(std::uint64_t slot, std::uint16_t id, std::uint64_t index) {
  NodeInfo k = key(slot, id, index);
  k.is_post = true;
  return k;
}

// Same variant and the same bits (NaN and -0.0 included).
void expect_same(const CmTypes& want, const std::optional<CmTypes>& got, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the calling test, so a caller goes on with its
  // next value. The checks run in this order because the optional must hold a value before its tag
  // is read, and the tag must match before a typed getter is used.
  ASSERT_TRUE(got.has_value()) << what;
  ASSERT_EQ(got->tag(), want.tag()) << what;
  // Floats are compared as bit patterns because == would reject a NaN that came back intact and
  // would accept 0.0 in place of -0.0.
  if (want.is(CmTag::F64)) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got->get_f64()), std::bit_cast<std::uint64_t>(want.get_f64())) << what;
  } else if (want.is(CmTag::F32)) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got->get_f32()), std::bit_cast<std::uint32_t>(want.get_f32())) << what;
  } else {
    EXPECT_EQ(*got, want) << what;
  }
}

TEST(ResultMap, InlineKindsRoundTripAtTheirEdges) {
  // Each value sits at its own index of node 0. The F64 built from bits is a quiet NaN with extra
  // payload bits set, so a store that replaced NaNs by a standard one would be noticed.
  const std::vector<CmTypes> values = {
      CmTypes::Bool(false), CmTypes::Bool(true),
      CmTypes::I8(lim<std::int8_t>::min()), CmTypes::I8(-3), CmTypes::I8(lim<std::int8_t>::max()),
      CmTypes::U8(0), CmTypes::U8(200), CmTypes::U8(lim<std::uint8_t>::max()),
      CmTypes::I16(lim<std::int16_t>::min()), CmTypes::I16(lim<std::int16_t>::max()),
      CmTypes::U16(lim<std::uint16_t>::max()),
      CmTypes::I32(lim<std::int32_t>::min()), CmTypes::I32(-1), CmTypes::I32(lim<std::int32_t>::max()),
      CmTypes::U32(lim<std::uint32_t>::max()),
      CmTypes::I64(lim<std::int64_t>::min()), CmTypes::I64(lim<std::int64_t>::max()),
      CmTypes::U64(0), CmTypes::U64(lim<std::uint64_t>::max()),
      CmTypes::F32(1.5f), CmTypes::F32(-0.0f), CmTypes::F32(lim<float>::infinity()),
      CmTypes::F32(lim<float>::quiet_NaN()), CmTypes::F32(lim<float>::denorm_min()),
      CmTypes::F64(-0.0), CmTypes::F64(lim<double>::lowest()), CmTypes::F64(-lim<double>::infinity()),
      CmTypes::F64(std::bit_cast<double>(0x7FF8000000000123ull)),
      CmTypes::Usize(lim<std::uint64_t>::max()), CmTypes::Isize(lim<std::int64_t>::min()), CmTypes::Isize(-1),
      CmTypes::Char(U'\0'), CmTypes::Char(U'A'), CmTypes::Char(U'\U0010FFFF'),
  };
  auto m = make_map({values.size()}, 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // cell_tag_of() answers 255 for a kind that has no inline form, so this keeps a boxed kind
    // from slipping into the list.
    EXPECT_NE(cell_tag_of(values[i].tag()), 255) << values[i].debug_string() << " is held inline";
    m->set(key(0, 0, i), values[i]);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    expect_same(values[i], m->get(key(0, 0, i)), values[i].debug_string());
    EXPECT_TRUE(m->is_filled(key(0, 0, i)));
  }
  // A Char word that is no Unicode scalar value reads as NUL.
  m->set(key(1, 0, 0), CmTypes::Char(static_cast<char32_t>(0xD800)));
  expect_same(CmTypes::Char(U'\0'), m->get(key(1, 0, 0)), "surrogate");
}

// Pins the cell tag of each inline kind to a fixed number, independent of the order of CmTag, and
// pins 255 for the kinds that are boxed. A new inline kind needs its own entry here.
TEST(ResultMap, TagTableIsNotTheVariantNumbering) {
  const std::pair<CmTag, int> inline_tags[] = {
      {CmTag::F64, 1}, {CmTag::F32, 2},  {CmTag::I64, 3},   {CmTag::U64, 4},    {CmTag::I32, 5},
      {CmTag::U32, 6}, {CmTag::I16, 7},  {CmTag::U16, 8},   {CmTag::I8, 9},     {CmTag::U8, 10},
      {CmTag::Bool, 11}, {CmTag::Usize, 12}, {CmTag::Isize, 13}, {CmTag::Char, 14}, {CmTag::None, 15},
  };
  for (const auto& [tag, cell] : inline_tags) EXPECT_EQ(cell_tag_of(tag), cell) << ruvex_types::tag_name(tag);
  for (const CmTag t : {CmTag::I128, CmTag::U128, CmTag::String, CmTag::Complex32, CmTag::Complex64, CmTag::VecCmt,
                        CmTag::Ref, CmTag::Res, CmTag::Dep, CmTag::Barrier, CmTag::Init,
                        CmTag::CustomType, CmTag::VecAny, CmTag::Bytes, CmTag::AnyHeld}) {
    EXPECT_EQ(cell_tag_of(t), 255) << ruvex_types::tag_name(t);
  }
}

TEST(ResultMap, BoxedValuesKeepTheirPayloadShared) {
  // None is the exception in this list, as its cell tag is 15 and not 255. It is here because a
  // stored None must read back as a present value, which differs from the empty optional of a cell
  // that was never set.
  const std::vector<CmTypes> values = {
      CmTypes::String("frame"),
      CmTypes::I128(-(static_cast<ruvex_types::i128>(1) << 100)),
      CmTypes::U128(~static_cast<ruvex_types::u128>(0)),
      CmTypes::Complex32({1.5f, -2.0f}),
      CmTypes::Complex64({0.25, 4.0}),
      CmTypes::VecCmt({CmTypes::I32(1), CmTypes::None()}),
      CmTypes::None(),
      CmTypes::Bytes(std::vector<std::uint8_t>{1, 2, 3}),
  };
  auto m = make_map({values.size()}, 2);
  for (std::size_t i = 0; i < values.size(); ++i) m->set(key(0, 0, i), values[i]);
  for (std::size_t i = 0; i < values.size(); ++i) expect_same(values[i], m->get(key(0, 0, i)), values[i].debug_string());

  const CmTypes text = CmTypes::String("shared");
  m->set(key(1, 0, 0), text);
  // Both copies must still be alive when the count is read: text is 1, the box makes 2, and a and
  // b make 4.
  const auto a = m->get(key(1, 0, 0));
  const auto b = m->get(key(1, 0, 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(text.shared_use_count(), 4u) << "the value, the cell's box and two copies share one payload";
}

// Follows the payload's use count through each way a box can go: replaced by another box, replaced
// by an inline value, and still in a cell when the map is destroyed. A count of 1 means that only
// the local variable holds the payload.
TEST(ResultMap, OverwrittenAndReleasedBoxesAreFreed) {
  const CmTypes first = CmTypes::String("first");
  const CmTypes second = CmTypes::String("second");
  {
    auto m = make_map({2}, 1);
    m->set(key(0, 0, 0), first);
    EXPECT_EQ(first.shared_use_count(), 2u);
    m->set(key(0, 0, 0), second);
    EXPECT_EQ(first.shared_use_count(), 1u) << "a boxed value over a boxed one releases it";
    m->set(key(0, 0, 0), CmTypes::I32(5));
    EXPECT_EQ(second.shared_use_count(), 1u) << "an inline value over a boxed one releases it";
    expect_same(CmTypes::I32(5), m->get(key(0, 0, 0)), "inline over boxed");
    // This box is left in its cell on purpose, so that the end of the scope tests the map's
    // destructor.
    m->set(key(0, 0, 1), first);
    EXPECT_EQ(first.shared_use_count(), 2u);
  }
  EXPECT_EQ(first.shared_use_count(), 1u) << "the map releases what its cells still hold";
}

TEST(ResultMap, LayoutAndBounds) {
  // The offsets are running sums of the factors: node 0 has cells 0 to 2, node 1 has none, node 2
  // has cells 3 and 4, which gives a stride of 5. Node 1 shares offset 3 with node 2, so an offset
  // alone does not show that a node has cells.
  auto m = make_map({3, 0, 2}, 4);
  EXPECT_EQ(m->row_stride(), 5u);
  EXPECT_EQ(std::vector<std::uint64_t>(m->node_offsets().begin(), m->node_offsets().end()),
            (std::vector<std::uint64_t>{0, 3, 3}));
  EXPECT_EQ(m->num_rows(), 4u);
  EXPECT_EQ(m->num_nodes(), 3u);

  // Row 3, offset 3, index 1 is cell 3 * 5 + 3 + 1 = 19, the last of 20.
  m->set(key(3, 2, 1), CmTypes::U16(9));
  expect_same(CmTypes::U16(9), m->get(key(3, 2, 1)), "last cell");
  // Several of these keys would land on a real cell if only the total size were checked. Node 1
  // index 0 would hit node 2's first cell, and node 2 index 2 would be offset 5, the first cell of
  // the next row. Reads answer such keys with "absent", while the stores below stop fatally.
  for (const NodeInfo& k : {key(0, 0, 3), key(0, 1, 0), key(0, 3, 0), key(4, 0, 0), key(0, 2, 2)}) {
    EXPECT_FALSE(m->get(k).has_value()) << k.slot << "/" << k.id << "/" << k.index;
    EXPECT_FALSE(m->is_filled(k));
  }
  // A bad index for an existing node and a bad slot or node id give different messages.
  EXPECT_EQ(fatal_message([&] { m->set(key(0, 0, 3), CmTypes::I8(1)); }), "Index 3 out of bounds for node 0");
  EXPECT_EQ(fatal_message([&] { m->set(key(0, 1, 0), CmTypes::I8(1)); }), "Index 0 out of bounds for node 1");
  EXPECT_EQ(fatal_message([&] { m->set(key(0, 3, 0), CmTypes::I8(1)); }), "Invalid node_info: slot=0, id=3");
  EXPECT_EQ(fatal_message([&] { m->set(key(4, 0, 0), CmTypes::I8(1)); }), "Invalid node_info: slot=4, id=0");

  // The sum 2^64 - 1 + 1 would wrap to 0 and look like an empty layout, so create() has to report
  // it as an error.
  auto huge = LockFreeResultMap::create(std::vector<std::uint64_t>{lim<std::uint64_t>::max(), 1}, 2, 1, {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().to_string(), "invalid config: the node factors add up to more than 2^64 - 1 result cells");
  // Here the factor sum fits, but 2^30 rows of 2^40 cells make 2^70 cells, which 64 bits cannot
  // count.
  auto wide = LockFreeResultMap::create(std::vector<std::uint64_t>{std::uint64_t{1} << 40}, std::uint64_t{1} << 30,
                                        0, {});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().to_string(),
            "invalid config: a result map of 1073741824 rows x 1099511627776 cells cannot be addressed");
}

TEST(ResultMap, ReinitEmptiesOneRow) {
  const CmTypes text = CmTypes::String("row");
  auto m = make_map({2, 1}, 3);
  // The I64 in each row is the row number, so a read that strays into a neighbouring row shows up
  // as a wrong value. The text ends up with one box per row plus the local variable, a count of 4.
  for (std::uint64_t s = 0; s < 3; ++s) {
    m->set(key(s, 0, 0), CmTypes::I64(static_cast<std::int64_t>(s)));
    m->set(key(s, 0, 1), text);
    m->set(key(s, 1, 0), CmTypes::Bool(false));
  }
  EXPECT_EQ(text.shared_use_count(), 4u);
  m->reinit_slot(1);
  EXPECT_EQ(text.shared_use_count(), 3u) << "the row's box is released";
  // Together with the next check this covers all three cells of the row, inline and boxed.
  for (std::uint16_t id : {0, 1}) EXPECT_FALSE(m->get(key(1, id, 0)).has_value());
  EXPECT_FALSE(m->get(key(1, 0, 1)).has_value());
  expect_same(CmTypes::I64(2), m->get(key(2, 0, 0)), "next row untouched");
  expect_same(CmTypes::Bool(false), m->get(key(2, 1, 0)), "next row untouched");
  expect_same(CmTypes::I64(0), m->get(key(0, 0, 0)), "previous row untouched");
  m->set(key(1, 0, 1), CmTypes::U8(1));
  expect_same(CmTypes::U8(1), m->get(key(1, 0, 1)), "a row is written again after it was emptied");
  EXPECT_EQ(fatal_message([&] { m->reinit_slot(3); }), "Slot 3 out of bounds");
}

TEST(ResultMap, PostNodesHaveATableOfTheirOwn) {
  // Main nodes of factor 1; post nodes with more instances and more ids.
  auto m = make_map({1}, 4, {3, 2});
  const std::uint64_t post_slot = 3;
  EXPECT_EQ(m->post_slot(), post_slot);
  // Neither key would fit the main table, which has only node 0 with one instance, so these stores
  // succeed only if post keys are checked against the post factors {3, 2}.
  m->set(post_key(post_slot, 1, 1), CmTypes::I32(11));
  m->set(post_key(post_slot, 0, 2), CmTypes::String("post"));
  expect_same(CmTypes::I32(11), m->get(post_key(post_slot, 1, 1)), "post id beyond the main nodes");
  expect_same(CmTypes::String("post"), m->get(post_key(post_slot, 0, 2)), "post instance beyond the main factor");
  EXPECT_FALSE(m->get(key(post_slot, 0, 0)).has_value()) << "main cells of the post row are other cells";
  m->set(key(post_slot, 0, 0), CmTypes::I32(1));
  expect_same(CmTypes::I32(11), m->get(post_key(post_slot, 1, 1)), "unchanged by a main-node store");
  EXPECT_FALSE(m->get(post_key(post_slot, 1, 2)).has_value());
  EXPECT_FALSE(m->get(post_key(0, 1, 1)).has_value()) << "post keys live in the post slot only";
  EXPECT_EQ(fatal_message([&] { m->set(post_key(post_slot, 2, 0), CmTypes::I8(1)); }),
            "Invalid node_info: slot=3, id=2");
  EXPECT_EQ(fatal_message([&] { m->set(post_key(post_slot, 1, 2), CmTypes::I8(1)); }),
            "Index 2 out of bounds for node 1");
  // Main node 0 does have a cell in slot 1, yet the post key is refused, because is_post decides
  // which table and which slot apply.
  EXPECT_EQ(fatal_message([&] { m->set(post_key(1, 0, 0), CmTypes::I8(1)); }), "Invalid node_info: slot=1, id=0");
}

// Writers fill each cell once per round while readers poll: a reader sees
// a cell absent or holding the whole value of this round, inline or boxed.
// The row is emptied between rounds, when nobody reads it (as the slot check
// empties a row only after its frame has finished).
TEST(ResultMapStress, ReadersSeeAbsentOrTheWholeValue) {
  constexpr std::uint64_t kCells = 512;
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 200;
  constexpr int kReadsPerRound = 2000;
  auto m = make_map({kCells}, 1);
  // The value encodes round and cell: round 3, cell 5 gives 300005. The factor 100000 exceeds
  // kCells, so no two rounds share a value and one left over from an earlier round counts as bad.
  // Even cells are inline and odd ones boxed, with the number held twice so that a half-built
  // value would not match.
  auto value_of = [](int round, std::uint64_t cell) {
    const std::uint64_t v = static_cast<std::uint64_t>(round) * 100000 + cell;
    if (cell % 2 == 0) return CmTypes::U64(v);
    return CmTypes::VecCmt({CmTypes::U64(v), CmTypes::String(std::to_string(v))});
  };
  std::atomic<int> round{0};
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> seen_filled{0};
  // The completion function runs once per round, while all eight threads are blocked in the
  // barrier, so emptying the row races with nobody. The round number changes only here, which lets
  // each thread load it once per round. Every thread must arrive exactly kRounds times, or the
  // others wait forever.
  std::barrier sync(kWriters + kReaders, [&]() noexcept {
    m->reinit_slot(0);
    round.fetch_add(1);
  });

  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::uint64_t cell = static_cast<std::uint64_t>(r);
      for (int k = 0; k < kRounds; ++k) {
        const int now = round.load();
        for (int i = 0; i < kReadsPerRound; ++i) {
          // An absent cell is a valid outcome and is not counted, since its writer may not have
          // reached it yet.
          if (const auto got = m->get(key(0, 0, cell))) {
            seen_filled.fetch_add(1, std::memory_order_relaxed);
            if (!(*got == value_of(now, cell))) bad.fetch_add(1);
          }
          // Multiplying by 7 and adding 13 flips the parity, and the modulus is even, so a reader
          // alternates between inline and boxed cells. Reader 0 visits 0, 13, 104, 229 and so on.
          cell = (cell * 7 + 13) % kCells;
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int k = 0; k < kRounds; ++k) {
        const int now = round.load();
        // Writer w takes the cells w, w + 4, w + 8 and so on, so the writers never share a cell
        // and each cell is set once per round.
        for (std::uint64_t c = static_cast<std::uint64_t>(w); c < kCells; c += kWriters) {
          m->set(key(0, 0, c), value_of(now, c));
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this the test would also pass if the readers had found nothing but absent cells.
  EXPECT_GT(seen_filled.load(), 0u);
}

}  // namespace
