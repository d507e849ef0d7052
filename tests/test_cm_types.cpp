// Value model: copies share payloads, condition equality, debug texts, as_index.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "cm_types.hpp"
#include "support/sync.hpp"

using namespace ruvex_types;

namespace {

// A quiet NaN compares unequal even to itself, which the equality tests rely on. Expected values
// that involve it are therefore checked through result flags or text, not by comparing the number.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const float NaNf = std::numeric_limits<float>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Takes the vector by value and moves it on, so a braced element list can be written in place.
// Elements of a braced list are copied into the vector first, which for payload-carrying values
// means sharing the payload, not duplicating it.
CmTypes list(std::vector<CmTypes> v) { return CmTypes::VecCmt(std::move(v)); }

// Counts destructor runs in an integer owned by the test. The destructor writes through the
// pointer, so that integer has to outlive the last holder of the object.
struct Probe : SlicedAccess {
  explicit Probe(int* d) : dtors(d) {}
  ~Probe() override { ++*dtors; }
  int* dtors;
};

}  // namespace

// Pins the numeric value of six tags spread from 0 to 30, so adding or removing a variant ahead of
// one of them shifts its number and fails here. The size limit is a static_assert, so exceeding 24
// bytes stops the build instead of failing a run.
TEST(CmTypes, LayoutAndTagOrder) {
  static_assert(sizeof(CmTypes) <= 24);
  EXPECT_EQ(static_cast<int>(CmTypes::Bool(true).tag()), 0);
  EXPECT_EQ(static_cast<int>(CmTypes::Isize(1).tag()), 13);
  EXPECT_EQ(static_cast<int>(CmTypes::VecCmt({}).tag()), 19);
  EXPECT_EQ(static_cast<int>(CmTypes::Barrier("1").tag()), 23);
  EXPECT_EQ(static_cast<int>(CmTypes::None().tag()), 24);
  EXPECT_EQ(static_cast<int>(CmTypes::AnyHeld(make_shared_block<CustomBox>(std::any(1))).tag()), 30);
  EXPECT_EQ(tag_name(CmTag::Complex64), "Complex64");
  EXPECT_EQ(tag_name(CmTag::AnyHeld), "AnyHeld");
  EXPECT_TRUE(CmTypes().is(CmTag::None));
}

// Follows the holder count through a copy, a delete and a move. The first value is created on the
// heap so that it can be destroyed while its copy is still in use.
TEST(CmTypes, CopySharesPayloadAndOutlivesOriginal) {
  auto* a = new CmTypes(CmTypes::Bytes(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(a->shared_use_count(), 1u);
  CmTypes b = *a;
  EXPECT_EQ(a->shared_use_count(), 2u);
  // Equal data pointers show that the copy refers to the same buffer; equal contents alone would
  // also hold for a deep copy.
  EXPECT_EQ(a->get_bytes().data(), b.get_bytes().data());
  // Takes the count from 2 back to 1. The bytes must stay readable through b, which is now their
  // only holder.
  delete a;
  EXPECT_EQ(b.shared_use_count(), 1u);
  ASSERT_EQ(b.get_bytes().size(), 3u);
  EXPECT_EQ(b.get_bytes()[2], 3);

  CmTypes s = CmTypes::String("abc");
  // A move hands the block over without adding a holder, so the count checked below is 1 and not
  // 2, and the source is left as None.
  CmTypes moved = std::move(s);
  EXPECT_TRUE(s.is(CmTag::None));  // NOLINT: moved-from is None
  EXPECT_EQ(moved.get_string(), "abc");
  EXPECT_EQ(moved.shared_use_count(), 1u);
  // A small number is stored in the value itself and has no shared block, which is reported as a
  // count of 0, not 1.
  EXPECT_EQ(CmTypes::I32(5).shared_use_count(), 0u);

  // Copying a list shares the element storage as a whole, so its elements are not copied one by
  // one.
  CmTypes l = list({CmTypes::String("x")});
  CmTypes l2 = l;
  EXPECT_EQ(l.get_list().data(), l2.get_list().data());
}

// Declares the counter outside the inner block, because the probe is destroyed when that block
// ends and still writes to it then.
TEST(CmTypes, LastHolderReleasesSlicedObject) {
  int dtors = 0;
  {
    CmTypes v = CmTypes::SlicedType(std::make_unique<Probe>(&dtors));
    CmTypes c = v;
    EXPECT_EQ(v.get_sliced(), c.get_sliced());
    // Assigning over v gives up one of two references. The probe has to survive, since c still
    // holds it; only the end of the block releases the last one.
    v = CmTypes::None();
    EXPECT_EQ(dtors, 0);
  }
  EXPECT_EQ(dtors, 1);
}

// Builds two different variants around one box and shows that a write through one is seen through
// the other, even after the local handle is gone.
TEST(CmTypes, AnyHeldKeepsBoxAliveAndRefersInside) {
  auto box = make_shared_block<CustomBox>(std::any(41));
  CmTypes held = CmTypes::AnyHeld(box);
  CmTypes custom = CmTypes::CustomType(box);
  // The three holders are the local handle, held and custom. Creating either variant from the
  // handle adds a reference instead of copying the box.
  EXPECT_EQ(box.use_count(), 3u);
  box = nullptr;
  CmTypes copy = held;
  // The copy yields the same address as the value it came from, so pointers obtained through
  // either one refer to a single std::any.
  EXPECT_EQ(copy.get_any_held(), held.get_any_held());
  // The direct reference reads the value inside the box; writes take the lock.
  custom.get_custom().write([](std::any& a) { a = 42; });
  EXPECT_EQ(std::any_cast<int>(*copy.get_any_held()), 42);
  // The direct pointer is const, so changing the value through it does not compile and callers are
  // led to write() instead.
  static_assert(std::is_same_v<decltype(held.get_any_held()), const std::any*>);
  // Comparing addresses proves that both variants expose the identical box, not two boxes with
  // equal contents.
  EXPECT_EQ(&held.get_custom(), &custom.get_custom());
}

// Accessors demand the exact variant. There is no widening from I32 to i64, and a Barrier is not
// readable as a String although it is built from text. The casts to void discard the results on
// purpose.
TEST(CmTypes, WrongVariantAccessThrows) {
  EXPECT_THROW((void)CmTypes::I32(1).get_i64(), std::bad_variant_access);
  EXPECT_THROW((void)CmTypes::Barrier("1").get_string(), std::bad_variant_access);
  EXPECT_THROW((void)CmTypes::None().get_list(), std::bad_variant_access);
}

// Drives equality from a table. Named values such as custom are copied into both sides of a case,
// so the two sides share one payload; cases built from separate calls compare contents instead.
TEST(CmTypes, Equality) {
  auto shared_bytes = CmTypes::Bytes(std::vector<std::uint8_t>{9, 8});
  auto custom = CmTypes::CustomType(std::any(1));
  auto sliced = CmTypes::SlicedType(nullptr);
  auto vec_any = CmTypes::VecAny({std::any(1)});
  auto any_held = CmTypes::AnyHeld(make_shared_block<CustomBox>(std::any(1)));
  // Both sides of its case share this one list, yet the expected result is false. A shortcut that
  // treats the same storage as equal would break this, because the NaN element must still be
  // compared.
  auto nan_list = list({CmTypes::F32(NaNf)});
  struct Case {
    const char* name;
    CmTypes a, b;
    bool equal;
  };
  // Variants with the same number inside stay different: I32(1) is not I64(1), and Res(1) is not
  // Dep(1). Floats follow IEEE rules, so 0.0 equals -0.0 and NaN equals nothing, and this carries
  // through complex numbers and nested lists. The custom, sliced, vecany and anyheld cases expect
  // false even for a copy of the same value.
  const std::vector<Case> cases = {
      {"bool", CmTypes::Bool(true), CmTypes::Bool(true), true},
      {"bool differs", CmTypes::Bool(true), CmTypes::Bool(false), false},
      {"i32 vs i64", CmTypes::I32(1), CmTypes::I64(1), false},
      {"usize vs ref", CmTypes::Usize(1), CmTypes::Ref(1), false},
      {"res vs dep", CmTypes::Res(1), CmTypes::Dep(1), false},
      {"u8", CmTypes::U8(200), CmTypes::U8(200), true},
      {"isize", CmTypes::Isize(-3), CmTypes::Isize(-3), true},
      {"char", CmTypes::Char(U'é'), CmTypes::Char(U'é'), true},
      {"f64 nan", CmTypes::F64(NaN), CmTypes::F64(NaN), false},
      {"f32 nan", CmTypes::F32(NaNf), CmTypes::F32(NaNf), false},
      {"f64 +0 -0", CmTypes::F64(0.0), CmTypes::F64(-0.0), true},
      {"f32 +0 -0", CmTypes::F32(0.0f), CmTypes::F32(-0.0f), true},
      {"f32 vs f64", CmTypes::F32(1), CmTypes::F64(1), false},
      {"i128", CmTypes::I128(i128(1) << 100), CmTypes::I128(i128(1) << 100), true},
      {"u128 differs", CmTypes::U128(u128(1) << 100), CmTypes::U128((u128(1) << 100) + 1), false},
      {"string", CmTypes::String("ab"), CmTypes::String("ab"), true},
      {"string prefix", CmTypes::String("ab"), CmTypes::String("abc"), false},
      {"string vs barrier", CmTypes::String("2"), CmTypes::Barrier("2"), false},
      {"barrier", CmTypes::Barrier("2"), CmTypes::Barrier("2"), true},
      {"complex -0", CmTypes::Complex32({1, 0.0f}), CmTypes::Complex32({1, -0.0f}), true},
      {"complex nan", CmTypes::Complex64({NaN, 1}), CmTypes::Complex64({NaN, 1}), false},
      {"complex im", CmTypes::Complex64({1, 2}), CmTypes::Complex64({1, 3}), false},
      {"empty lists", list({}), list({}), true},
      {"lists", list({CmTypes::I32(1), CmTypes::None()}), list({CmTypes::I32(1), CmTypes::None()}), true},
      {"list order", list({CmTypes::I32(1), CmTypes::I32(2)}), list({CmTypes::I32(2), CmTypes::I32(1)}), false},
      {"list length", list({CmTypes::I32(1)}), list({CmTypes::I32(1), CmTypes::I32(1)}), false},
      {"nested lists", list({list({CmTypes::F64(0.0)})}), list({list({CmTypes::F64(-0.0)})}), true},
      {"list with nan vs its copy", nan_list, nan_list, false},
      {"bytes same buffer", shared_bytes, shared_bytes, true},
      {"bytes equal content", CmTypes::Bytes({1, 2}), CmTypes::Bytes({1, 2}), true},
      {"bytes differ", CmTypes::Bytes({1, 2}), CmTypes::Bytes({1, 3}), false},
      {"bytes empty", CmTypes::Bytes(std::vector<std::uint8_t>{}), CmTypes::Bytes(std::vector<std::uint8_t>{}), true},
      {"none", CmTypes::None(), CmTypes::None(), true},
      {"init", CmTypes::Init(), CmTypes::Init(), true},
      {"none vs init", CmTypes::None(), CmTypes::Init(), false},
      {"custom vs copy", custom, custom, false},
      {"sliced vs copy", sliced, sliced, false},
      {"vecany vs copy", vec_any, vec_any, false},
      {"anyheld vs copy", any_held, any_held, false},
  };
  // Checks each case in both directions and through !=, so an asymmetric comparison or an
  // inequality that is not the exact negation is caught as well.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
  }
  // A value equals itself except for the never-equal variants and NaN.
  CmTypes n = CmTypes::F64(NaN);
  // Compares one object with itself, which rules out a shortcut on the address of the operands.
  EXPECT_FALSE(n == n);
  EXPECT_FALSE(custom == custom);
}

// Covers the switch between positional and exponent notation, the signs of zero and the special
// values, for both float widths.
TEST(CmTypes, NumberDebugText) {
  struct Case {
    double v;
    const char* text;
  };
  // The cases sit close to the switching points: 1e15 is written out as 1000000000000000.0 while
  // 1e16 keeps its exponent, and 0.0001 is written out while 0.00001 becomes 1e-5. Positional text
  // for a whole number gains ".0"; exponent text does not, so 1e16 is not written as 1.0e16.
  const std::vector<Case> f64 = {
      {1.0, "1.0"},           {2.5, "2.5"},         {-0.0, "-0.0"},       {0.0, "0.0"},
      {1e16, "1e16"},         {9999999999999998.0, "9999999999999998.0"}, {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},     {0.00001, "1e-5"},    {1.5e-7, "1.5e-7"},   {0.001, "0.001"},
      {-123.456, "-123.456"}, {1.25e20, "1.25e20"}, {-1e100, "-1e100"},   {0.1, "0.1"},
      {NaN, "NaN"},           {Inf, "inf"},         {-Inf, "-inf"},       {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},                  {123456789.0, "123456789.0"},
  };
  for (const auto& c : f64) EXPECT_EQ(float_debug_text(c.v), c.text) << c.text;

  struct CaseF {
    float v;
    const char* text;
  };
  // A float must be printed from its own precision. Widened to double first, 0.1f would show the
  // extra digits of 0.10000000149011612 instead of 0.1.
  const std::vector<CaseF> f32 = {
      {1.0f, "1.0"},       {0.1f, "0.1"},       {1e16f, "1e16"},       {1e-4f, "0.0001"},
      {1e-5f, "1e-5"},     {16777216.0f, "16777216.0"}, {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},     {1.1f, "1.1"},       {NaNf, "NaN"},
  };
  for (const auto& c : f32) EXPECT_EQ(float_debug_text(c.v), c.text) << c.text;
}

// Fixes the exact debug text per variant. Opaque payloads print only their name, while VecAny and
// Bytes add a length in place of their contents.
TEST(CmTypes, DebugText) {
  auto vec_any = CmTypes::VecAny({std::any(1), std::any(2), std::any(3), std::any(4)});
  struct Case {
    CmTypes v;
    const char* text;
  };
  // Quotes are escaped only where they would end the literal: a single quote in Char, a double
  // quote in String. The string with an embedded NUL is built with an explicit length of 10, as a
  // plain literal would be cut at the NUL after 7 characters. The smallest I128 is included
  // because its magnitude, 2^127, has no positive I128 counterpart, so printing it by negating
  // would overflow.
  const std::vector<Case> cases = {
      {CmTypes::Bool(true), "Bool(true)"},
      {CmTypes::Bool(false), "Bool(false)"},
      {CmTypes::I8(-128), "I8(-128)"},
      {CmTypes::I16(-3), "I16(-3)"},
      {CmTypes::I32(7), "I32(7)"},
      {CmTypes::I64(std::numeric_limits<std::int64_t>::min()), "I64(-9223372036854775808)"},
      {CmTypes::U8(255), "U8(255)"},
      {CmTypes::U16(65535), "U16(65535)"},
      {CmTypes::U32(4000000000u), "U32(4000000000)"},
      {CmTypes::U64(18446744073709551615ull), "U64(18446744073709551615)"},
      {CmTypes::Usize(7), "Usize(7)"},
      {CmTypes::Isize(-7), "Isize(-7)"},
      {CmTypes::I128(static_cast<i128>(u128(1) << 127)), "I128(-170141183460469231731687303715884105728)"},
      {CmTypes::U128(~u128(0)), "U128(340282366920938463463374607431768211455)"},
      {CmTypes::I128(0), "I128(0)"},
      {CmTypes::F32(1.0f), "F32(1.0)"},
      {CmTypes::F64(1e16), "F64(1e16)"},
      {CmTypes::F64(0.0001), "F64(0.0001)"},
      {CmTypes::F64(0.00001), "F64(1e-5)"},
      {CmTypes::F64(2.5), "F64(2.5)"},
      {CmTypes::Char(U'a'), "Char('a')"},
      {CmTypes::Char(U'\''), "Char('\\'')"},
      {CmTypes::Char(U'"'), "Char('\"')"},
      {CmTypes::Char(U'\n'), "Char('\\n')"},
      {CmTypes::Char(U'\\'), "Char('\\\\')"},
      {CmTypes::Char(U'\u00e9'), "Char('\u00e9')"},
      {CmTypes::Char(0x7f), "Char('\\u{7f}')"},
      {CmTypes::Char(0xD800), "Char('\\u{d800}')"},
      {CmTypes::String("ab"), "String(\"ab\")"},
      {CmTypes::String("a\"b"), "String(\"a\\\"b\")"},
      {CmTypes::String("it's"), "String(\"it's\")"},
      {CmTypes::String(std::string("t\tr\rn\nz\0b\\", 10)), "String(\"t\\tr\\rn\\nz\\0b\\\\\")"},
      {CmTypes::String("\x01\x1b\u0085\u2028\uFEFF"), "String(\"\\u{1}\\u{1b}\\u{85}\\u{2028}\\u{feff}\")"},
      {CmTypes::String("\u00fc\u4e2d\U0001F600"), "String(\"\u00fc\u4e2d\U0001F600\")"},
      {CmTypes::String(""), "String(\"\")"},
      {CmTypes::Complex32({3.5f, -1.0f}), "Complex32(C32(Complex { re: 3.5, im: -1.0 }))"},
      {CmTypes::Complex64({0.1, 1e20}), "Complex64(C64(Complex { re: 0.1, im: 1e20 }))"},
      {CmTypes::Complex64({NaN, -Inf}), "Complex64(C64(Complex { re: NaN, im: -inf }))"},
      {list({CmTypes::I32(1), CmTypes::None()}), "VecCmt([I32(1), None])"},
      {list({}), "VecCmt([])"},
      {list({list({CmTypes::U8(1)}), list({})}), "VecCmt([VecCmt([U8(1)]), VecCmt([])])"},
      {CmTypes::Ref(0), "Ref(0)"},
      {CmTypes::Res(3), "Res(3)"},
      {CmTypes::Dep(12), "Dep(12)"},
      {CmTypes::Barrier("2"), "Barrier(\"2\")"},
      {CmTypes::None(), "None"},
      {CmTypes::Init(), "Init"},
      {CmTypes::CustomType(std::any(5)), "CustomType"},
      {CmTypes::SlicedType(nullptr), "SlicedType"},
      {CmTypes::AnyHeld(make_shared_block<CustomBox>(std::any(5))), "AnyHeld"},
      {vec_any, "VecAny[4]"},
      {CmTypes::Bytes(std::vector<std::uint8_t>(1024)), "Bytes(len=1024)"},
  };
  // The member function and the fmt formatter must agree, so that log lines and direct calls show
  // the same text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.debug_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.v), c.text);
  }
  // Format options do not reach the text.
  EXPECT_EQ(fmt::format("{:>30}", CmTypes::F64(2.5)), "F64(2.5)");
  // The value 2.25 would lose a digit if the precision were applied, so the unchanged text shows
  // that it is ignored.
  EXPECT_EQ(fmt::format("{:.1}", CmTypes::F64(2.25)), "F64(2.25)");
  EXPECT_EQ(fmt::format("{:#}", CmTypes::I32(1)), "I32(1)");
  const std::vector<CmTypes> args = {CmTypes::I32(1), CmTypes::String("x")};
  EXPECT_EQ(debug_list(args), "[I32(1), String(\"x\")]");
  EXPECT_EQ(debug_list({}), "[]");
  // Formatting a vector directly has to match debug_list, whichever of the two a caller uses.
  EXPECT_EQ(fmt::format("{}", args), debug_list(args));
  // A bare C64 prints without the surrounding Complex64( ), which belongs to the variant and not
  // to the number.
  EXPECT_EQ(fmt::format("{}", C64{1, 2}), "C64(Complex { re: 1.0, im: 2.0 })");
}

// The vector starts empty and grows after the value was made, so the text must take the length at
// the time of the call; one remembered from construction would print 0.
TEST(CmTypes, VecAnyDebugReadsLengthUnderLock) {
  auto v = CmTypes::VecAny({});
  v.get_vec_any().write([](std::vector<std::any>& items) { items.emplace_back(1); });
  EXPECT_EQ(v.debug_string(), "VecAny[1]");
}

// Separates the two renderings of an error: what() and fmt give the raw text, while debug_string
// quotes and escapes it.
TEST(CmTypes, CustomErrorTexts) {
  CustomError e("bad \"x\"\n");
  EXPECT_EQ(e.details, "bad \"x\"\n");
  EXPECT_STREQ(e.what(), "bad \"x\"\n");
  EXPECT_EQ(fmt::format("{}", e), "bad \"x\"\n");
  EXPECT_EQ(e.debug_string(), "CustomError { details: \"bad \\\"x\\\"\\n\" }");
  // Goes through the base class, as a handler for std::exception would, so what() must work by
  // virtual dispatch.
  const std::exception& as_std = e;
  EXPECT_STREQ(as_std.what(), "bad \"x\"\n");
}

// Both conversions return an empty optional instead of throwing when the variant does not qualify.
// Only String qualifies for as_string, so Barrier gives nothing despite its text.
TEST(CmTypes, AsStringAndAsIndex) {
  EXPECT_EQ(CmTypes::String("1.2.3.4").as_string(), "1.2.3.4");
  EXPECT_EQ(CmTypes::Barrier("3").as_string(), std::nullopt);
  EXPECT_EQ(CmTypes::I32(3).as_string(), std::nullopt);

  using O = std::optional<std::uint64_t>;
  struct Case {
    CmTypes v;
    O expected;
  };
  // Negative numbers give no index. The 128-bit cases keep only the low 64 bits: 2^64 + 5 becomes
  // 5, and 7 * 2^64 + 11 becomes 11. Isize(3) gives none although I64 and Usize are accepted, and
  // neither Bool, F64, Char nor Ref is turned into a number.
  const std::vector<Case> cases = {
      {CmTypes::I8(5), 5},
      {CmTypes::I8(-1), std::nullopt},
      {CmTypes::I16(0), 0},
      {CmTypes::I32(-7), std::nullopt},
      {CmTypes::I64(-1), std::nullopt},
      {CmTypes::I64(std::numeric_limits<std::int64_t>::max()), 9223372036854775807ull},
      {CmTypes::U8(200), 200},
      {CmTypes::U16(65535), 65535},
      {CmTypes::U32(7), 7},
      {CmTypes::U64(~0ull), ~0ull},
      {CmTypes::Usize(9), 9},
      {CmTypes::Isize(3), std::nullopt},
      {CmTypes::I128((i128(1) << 64) + 5), 5},
      {CmTypes::I128(-1), std::nullopt},
      {CmTypes::U128((u128(7) << 64) | 11), 11},
      {CmTypes::Bool(true), std::nullopt},
      {CmTypes::F64(1.0), std::nullopt},
      {CmTypes::String("1"), std::nullopt},
      {CmTypes::Ref(2), std::nullopt},
      {CmTypes::Char(U'1'), std::nullopt},
      {CmTypes::None(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.as_index(), c.expected) << c.v.debug_string();
}

// The default function must be callable, not null, and return None whatever it is given, an empty
// argument list included.
TEST(CmTypes, DefaultPointerReturnsNone) {
  NodeFn f = CmTypes::default_pointer();
  ASSERT_NE(f, nullptr);
  const std::vector<CmTypes> args = {CmTypes::I32(1), CmTypes::String("x")};
  EXPECT_TRUE(f(args).is(CmTag::None));
  EXPECT_TRUE(f({}).is(CmTag::None));
}

// Eight threads copy and release the same value at once, so a holder count that is not updated
// atomically would drift and miss the final 1.
TEST(CmTypes, CopiesAcrossThreadsKeepCountsExact) {
  CmTypes shared = list({CmTypes::String("payload"), CmTypes::Bytes({1, 2, 3})});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared] {
      std::vector<CmTypes> copies;
      for (int i = 0; i < 20000; ++i) {
        copies.push_back(shared);
        // Clearing at 64 copies mixes releases with the other threads' copying. Of 20000 copies,
        // 312 full batches are cleared here and the last 32 go when the thread's vector is
        // destroyed.
        if (copies.size() == 64) copies.clear();
      }
    });
  }
  // Joining comes before the count is read, since only then are all thread-local copies gone. It
  // also keeps the referenced value alive for as long as the threads use it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.shared_use_count(), 1u);
  EXPECT_EQ(shared.get_list()[0].get_string(), "payload");
}

// Walks the whole tag range instead of only the listed tags, so a variant wrongly marked as shared
// fails too. A new variant with a shared payload has to be added to the list. The cast relies on
// tags being numbered from 0 without gaps.
TEST(CmTypes, SharedVariantsAreExactlyTheLargePayloads) {
  const std::vector<CmTag> shared = {CmTag::I128,   CmTag::U128,       CmTag::String,     CmTag::Complex32,
                                     CmTag::Complex64, CmTag::VecCmt, CmTag::Barrier,    CmTag::CustomType,
                                     CmTag::SlicedType, CmTag::VecAny, CmTag::Bytes,     CmTag::AnyHeld};
  for (std::size_t t = 0; t < CM_TAG_COUNT; ++t) {
    const auto tag = static_cast<CmTag>(t);
    const bool expected = std::find(shared.begin(), shared.end(), tag) != shared.end();
    EXPECT_EQ(tag_is_shared(tag), expected) << tag_name(tag);
  }
}
