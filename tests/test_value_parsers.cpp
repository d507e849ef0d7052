// Value parsers: the type table, integer/decimal/complex texts, Vec<T> and every message.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "value_parsers.hpp"
#include "support/sync.hpp"

using namespace ruvex_types;

namespace {

struct Ok {
  const char* type;
  std::string text;
  std::string debug;  // debug text of the value
};

struct Err {
  const char* type;
  std::string text;
  std::string details;
};

// A failed ASSERT returns from this helper only: the remaining rows of that table are skipped, but
// the calling test carries on with its next statement.
void expect_ok(const std::vector<Ok>& cases) {
  for (const auto& c : cases) {
    const auto r = string_to_cmtype(c.type, c.text);
    // The result must hold a value before it is dereferenced below, hence ASSERT here and EXPECT
    // for the comparison.
    ASSERT_TRUE(r.has_value()) << c.type << " '" << c.text << "': " << r.error().details;
    // Comparing debug text checks the variant and the payload together, and lets NaN rows match
    // even though NaN never equals itself.
    EXPECT_EQ(r->debug_string(), c.debug) << c.type << " '" << c.text << "'";
  }
}

// Mirror of expect_ok for refused input: the details text must match in full, so a change of
// wording in the parsers breaks these rows.
void expect_err(const std::vector<Err>& cases) {
  for (const auto& c : cases) {
    const auto r = string_to_cmtype(c.type, c.text);
    ASSERT_FALSE(r.has_value()) << c.type << " '" << c.text << "' gave " << r->debug_string();
    EXPECT_EQ(r.error().details, c.details) << c.type << " '" << c.text << "'";
  }
}

// Expected when the text has none of the three shapes at all. A text with a recognisable shape but
// a bad part gets a shorter message naming that part.
const std::string kFormat32 =
    "invalid Complex32 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";
const std::string kFormat64 =
    "invalid Complex64 format. Use: '3.5+2.5i', '3.5,2.5', or '{\"re\":3.5,\"im\":2.5}'";

// The text is quoted exactly as the caller passed it, outer spaces included, even though the
// complex parser trims before reading. Inside a list the element has already been trimmed, so the
// trimmed form is quoted.
std::string c32_err(const std::string& text, const std::string& msg) {
  return "Complex32 parse error for '" + text + "': " + msg;
}
std::string c64_err(const std::string& text, const std::string& msg) {
  return "Complex64 parse error for '" + text + "': " + msg;
}

}  // namespace

TEST(Parsers, TableHoldsTheBuiltInNames) {
  // These 27 distinct names together with the size check below mean the table can hold no further
  // entry. A new parser therefore needs both the list and the count updated.
  const std::vector<std::string> names = {
      "bool", "i8",  "i16",       "i32",       "i64",  "i128", "u8",   "u16",     "u32",
      "u64",  "u128", "f32",      "f64",       "char", "usize", "isize", "String", "Complex32",
      "Complex64", "$ref", "$res", "$dep", "$factor", "$worker", "$barrier", "None", "Init"};
  EXPECT_EQ(PARSERS.size(), 27u);
  for (const auto& n : names) EXPECT_TRUE(PARSERS.contains(n)) << n;
  // Lookup is by exact text: case, a trailing space or a missing dollar sign makes a name unknown.
  // Vec<i32> is absent although string_to_cmtype accepts it, so list types are handled outside the
  // table.
  for (const char* n : {"Bool", "string", "I32", "none", "Vec<i32>", "", "$Ref", "i32 "})
    EXPECT_FALSE(PARSERS.contains(n)) << n;
  EXPECT_EQ(PARSERS.find("nope"), nullptr);
}

TEST(Parsers, ConcurrentFirstUseSeesOneTable) {
  // Holds the threads back until all of them have been created, which makes it likelier that their
  // first accesses to the table overlap.
  std::atomic<bool> go{false};
  // Sized before any thread starts, so the vector never reallocates while threads write to their
  // own elements.
  std::vector<const ParserTable::Map*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // The address is kept rather than a copy, so the check after the joins can tell one shared
      // table from several equal ones.
      seen[t] = &PARSERS.map();
      // Parsing right after the first access checks that the table is already usable by this
      // thread, not merely allocated.
      EXPECT_TRUE(string_to_cmtype("i32", "5").has_value());
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  for (auto* m : seen) {
    EXPECT_EQ(m, seen[0]);
    EXPECT_EQ(m->size(), 27u);
  }
}

// Integers take an optional plus and leading zeros, so 007 is 7. For char only the first character
// counts and the rest is dropped, where a character is a whole code point and not a byte. The
// $factor, $worker, None and Init rows show a fixed result whatever the text, while $barrier keeps
// its text as the name.
TEST(Parsers, AcceptedScalarForms) {
  // Floats out of range saturate instead of failing. The largest f32 is about 3.40282347e38, so
  // 3.4028235e38 rounds to it while 3.4028236e38 lies past the halfway point and becomes inf.
  // Underflow keeps the sign, as in -1e-50 giving -0.0. Mantissa and exponent must be weighed
  // together: 0.001e400 is 1e397, still too large for f64, and 0e5000 is zero despite its
  // exponent.
  expect_ok({
      {"bool", "true", "Bool(true)"},
      {"bool", "false", "Bool(false)"},
      {"i8", "-128", "I8(-128)"},
      {"i8", "127", "I8(127)"},
      {"i8", "+7", "I8(7)"},
      {"i16", "-0", "I16(0)"},
      {"i16", "-32768", "I16(-32768)"},
      {"i32", "2147483647", "I32(2147483647)"},
      {"i32", "007", "I32(7)"},
      {"i64", "-9223372036854775808", "I64(-9223372036854775808)"},
      {"i128", "-170141183460469231731687303715884105728", "I128(-170141183460469231731687303715884105728)"},
      {"i128", "170141183460469231731687303715884105727", "I128(170141183460469231731687303715884105727)"},
      {"u8", "255", "U8(255)"},
      {"u8", "+0", "U8(0)"},
      {"u16", "+65535", "U16(65535)"},
      {"u32", "4294967295", "U32(4294967295)"},
      {"u64", "+18446744073709551615", "U64(18446744073709551615)"},
      {"u128", "340282366920938463463374607431768211455", "U128(340282366920938463463374607431768211455)"},
      {"usize", "18446744073709551615", "Usize(18446744073709551615)"},
      {"isize", "-5", "Isize(-5)"},
      {"f32", "nan", "F32(NaN)"},
      {"f32", "0.1", "F32(0.1)"},
      {"f32", "1e39", "F32(inf)"},
      {"f32", "3.4028236e38", "F32(inf)"},
      {"f32", "3.4028235e38", "F32(3.4028235e38)"},
      {"f32", "-1e-50", "F32(-0.0)"},
      {"f32", "1e-45", "F32(1e-45)"},
      {"f64", "1e400", "F64(inf)"},
      {"f64", "-1e400", "F64(-inf)"},
      {"f64", "1e-400", "F64(0.0)"},
      {"f64", "0.00000000000000000000000000000000000000000000000001e-300", "F64(0.0)"},
      {"f64", "1000000000000000000000000000000e-10000", "F64(0.0)"},
      {"f64", "0.001e400", "F64(inf)"},
      {"f64", "1e99999999999999999999", "F64(inf)"},
      {"f64", "0e5000", "F64(0.0)"},
      {"f64", "1e-310", "F64(1e-310)"},
      {"f64", "5.", "F64(5.0)"},
      {"f64", ".5", "F64(0.5)"},
      {"f64", "-.5e-1", "F64(-0.05)"},
      {"f64", "+2.5E+3", "F64(2500.0)"},
      {"f64", "INFINITY", "F64(inf)"},
      {"f64", "-Inf", "F64(-inf)"},
      {"f64", "+nan", "F64(NaN)"},
      {"f64", "-NaN", "F64(NaN)"},
      {"f64", "0.1", "F64(0.1)"},
      {"char", "abc", "Char('a')"},
      {"char", "\u00e9!", "Char('\u00e9')"},
      {"char", "\U0001F600", "Char('\U0001F600')"},
      {"char", " ", "Char(' ')"},
      {"String", "", "String(\"\")"},
      {"String", " a, b ", "String(\" a, b \")"},
      {"$ref", "5", "Ref(5)"},
      {"$res", "+3", "Res(3)"},
      {"$dep", "0", "Dep(0)"},
      {"$factor", "anything", "Ref(0)"},
      {"$factor", "", "Ref(0)"},
      {"$worker", "x y", "Ref(1)"},
      {"$barrier", "2", "Barrier(\"2\")"},
      {"$barrier", "", "Barrier(\"\")"},
      {"None", "whatever", "None"},
      {"Init", "", "Init"},
  });
}

// Scalars are not trimmed, so a space on either side is an error, unlike list elements and complex
// numbers. Integers one past the limit are refused rather than wrapped or clamped: 127 is a valid
// i8 and 128 is not. Unsigned types refuse any minus sign, even in -0, though they accept +0.
TEST(Parsers, ScalarMessages) {
  // Messages for $ref, $res and $dep leave out the dollar sign. An unknown type gets its own
  // message, which quotes the value as well. In the char row with an invalid UTF-8 byte the
  // literal is split in two because the letter a is a hex digit and would otherwise be absorbed
  // into the escape.
  expect_err({
      {"bool", "True", "invalid bool: 'True'"},
      {"bool", "1", "invalid bool: '1'"},
      {"bool", "", "invalid bool: ''"},
      {"bool", " true", "invalid bool: ' true'"},
      {"i32", " 7", "invalid i32: ' 7'"},
      {"i32", "7 ", "invalid i32: '7 '"},
      {"i32", "", "invalid i32: ''"},
      {"i32", "+", "invalid i32: '+'"},
      {"i32", "-", "invalid i32: '-'"},
      {"i32", "0x10", "invalid i32: '0x10'"},
      {"i32", "1_000", "invalid i32: '1_000'"},
      {"i32", "1.0", "invalid i32: '1.0'"},
      {"i32", "2147483648", "invalid i32: '2147483648'"},
      {"i32", "--1", "invalid i32: '--1'"},
      {"i32", "+-1", "invalid i32: '+-1'"},
      {"i8", "128", "invalid i8: '128'"},
      {"i8", "-129", "invalid i8: '-129'"},
      {"i16", "32768", "invalid i16: '32768'"},
      {"i64", "9223372036854775808", "invalid i64: '9223372036854775808'"},
      {"i128", "170141183460469231731687303715884105728", "invalid i128: '170141183460469231731687303715884105728'"},
      {"u8", "-1", "invalid u8: '-1'"},
      {"u8", "256", "invalid u8: '256'"},
      {"u8", "-0", "invalid u8: '-0'"},
      {"u16", "65536", "invalid u16: '65536'"},
      {"u32", "4294967296", "invalid u32: '4294967296'"},
      {"u64", "18446744073709551616", "invalid u64: '18446744073709551616'"},
      {"u128", "340282366920938463463374607431768211456", "invalid u128: '340282366920938463463374607431768211456'"},
      {"u128", "-1", "invalid u128: '-1'"},
      {"usize", "-1", "invalid usize: '-1'"},
      {"isize", "9223372036854775808", "invalid isize: '9223372036854775808'"},
      {"f32", "", "invalid f32: ''"},
      {"f32", "abc", "invalid f32: 'abc'"},
      {"f32", "1e", "invalid f32: '1e'"},
      {"f32", "1e+", "invalid f32: '1e+'"},
      {"f32", ".", "invalid f32: '.'"},
      {"f32", "e5", "invalid f32: 'e5'"},
      {"f32", "-", "invalid f32: '-'"},
      {"f32", "1.5 ", "invalid f32: '1.5 '"},
      {"f32", " 1.5", "invalid f32: ' 1.5'"},
      {"f32", "0x1p3", "invalid f32: '0x1p3'"},
      {"f32", "1,5", "invalid f32: '1,5'"},
      {"f32", "infinit", "invalid f32: 'infinit'"},
      {"f32", "nan(1)", "invalid f32: 'nan(1)'"},
      {"f32", "++1", "invalid f32: '++1'"},
      {"f64", "1.2.3", "invalid f64: '1.2.3'"},
      {"f64", "1e5.0", "invalid f64: '1e5.0'"},
      {"f64", "1d5", "invalid f64: '1d5'"},
      {"char", "", "invalid char: ''"},
      {"char", "\xff" "a", "invalid char: '\xff" "a'"},
      {"$ref", "-1", "invalid ref: '-1'"},
      {"$res", "x", "invalid res: 'x'"},
      {"$dep", "", "invalid dep: ''"},
      {"int", "5", "Unable to parse type 'int' with value '5'"},
      {"", "", "Unable to parse type '' with value ''"},
      {"vec<i32>", "1", "Unable to parse type 'vec<i32>' with value '1'"},
      {"I32", "{}", "Unable to parse type 'I32' with value '{}'"},
  });
}

// The text is cut at commas, each piece is trimmed, and the piece then goes through the parser of
// the element type. The element rules are therefore those of the scalar tests, except that outer
// spaces no longer matter.
TEST(Parsers, ListForms) {
  // An empty text still makes one empty piece, so Vec<String> gives a list of one empty string,
  // not an empty list, and a lone comma gives two. Trimming covers Unicode spaces such as U+00A0
  // and U+3000 as well as tabs and newlines.
  expect_ok({
      {"Vec<i32>", " 1, 2 ", "VecCmt([I32(1), I32(2)])"},
      {"Vec<i32>", "7", "VecCmt([I32(7)])"},
      {"Vec<String>", "a, b ,c", "VecCmt([String(\"a\"), String(\"b\"), String(\"c\")])"},
      {"Vec<String>", "", "VecCmt([String(\"\")])"},
      {"Vec<String>", ",", "VecCmt([String(\"\"), String(\"\")])"},
      {"Vec<Complex32>", "1+2i,3-4i",
       "VecCmt([Complex32(C32(Complex { re: 1.0, im: 2.0 })), Complex32(C32(Complex { re: 3.0, im: -4.0 }))])"},
      {"Vec<$factor>", "x", "VecCmt([Ref(0)])"},
      {"Vec<f64>", "\u00a01.5\u3000,\t-2\n", "VecCmt([F64(1.5), F64(-2.0)])"},
      {"Vec<char>", " a , b", "VecCmt([Char('a'), Char('b')])"},
      {"Vec<bool>", "true,false", "VecCmt([Bool(true), Bool(false)])"},
      {"Vec<None>", "", "VecCmt([None])"},
  });
  // A type that starts with Vec but lacks the angle brackets gets the format message; the name
  // between the brackets must then be in the table exactly, which rules out nested lists and a
  // leading space. Empty pieces reach the element parser, so a trailing comma fails for i32. The
  // first bad element is the one reported. Since commas separate elements, the pair form 3,4
  // cannot be used inside a list: the element seen is just 3.
  expect_err({
      {"Vec", "1", "Invalid Vec format: Vec"},
      {"Vector", "1", "Invalid Vec format: Vector"},
      {"Vec<i32", "1", "Invalid Vec format: Vec<i32"},
      {"Vec<", "1", "Invalid Vec format: Vec<"},
      {"Vec>", "1", "Invalid Vec format: Vec>"},
      {"Vec(i32)", "1", "Invalid Vec format: Vec(i32)"},
      {"Vec<>", "1", "Unable to parse type ''"},
      {"Vec<foo>", "1", "Unable to parse type 'foo'"},
      {"Vec<Vec<i32>>", "1", "Unable to parse type 'Vec<i32>'"},
      {"Vec< i32>", "1", "Unable to parse type ' i32'"},
      {"Vec<i32>", "", "invalid i32: ''"},
      {"Vec<i32>", "1,,2", "invalid i32: ''"},
      {"Vec<i32>", "1,2,", "invalid i32: ''"},
      {"Vec<i32>", "1,x, y", "invalid i32: 'x'"},
      {"Vec<u8>", "1, 256", "invalid u8: '256'"},
      {"Vec<Complex32>", "3,4", c32_err("3", kFormat32)},
      {"Vec<Complex64>", " 1+2i , x", c64_err("x", kFormat64)},
  });
}

// Three notations lead to one value: a sum ending in i, a comma pair, and a JSON object. Outer
// whitespace is trimmed for each of them, and the parts follow the float rules, so inf, nan and
// saturation work here too.
TEST(Parsers, ComplexForms) {
  // In -1-2i the leading minus belongs to the real part and the second one separates the parts.
  // Space before the separating sign is tolerated, as in 3.5 +2.5i. JSON keys may come in either
  // order and may use escapes, unknown keys are skipped whatever they hold, and an re nested
  // inside another object is not mistaken for the outer one.
  expect_ok({
      {"Complex32", " 1.5-2i ", "Complex32(C32(Complex { re: 1.5, im: -2.0 }))"},
      {"Complex32", "3,4", "Complex32(C32(Complex { re: 3.0, im: 4.0 }))"},
      {"Complex32", "0.1,0.2", "Complex32(C32(Complex { re: 0.1, im: 0.2 }))"},
      {"Complex64", "3.5,2.5", "Complex64(C64(Complex { re: 3.5, im: 2.5 }))"},
      {"Complex64", "\t3 , 4\n", "Complex64(C64(Complex { re: 3.0, im: 4.0 }))"},
      {"Complex64", "-1-2i", "Complex64(C64(Complex { re: -1.0, im: -2.0 }))"},
      {"Complex64", "3.5 +2.5i", "Complex64(C64(Complex { re: 3.5, im: 2.5 }))"},
      {"Complex64", "1e3+2.5i", "Complex64(C64(Complex { re: 1000.0, im: 2.5 }))"},
      {"Complex64", "inf-nani", "Complex64(C64(Complex { re: inf, im: NaN }))"},
      {"Complex64", "\u3000 2-0i\u00a0", "Complex64(C64(Complex { re: 2.0, im: -0.0 }))"},
      {"Complex32", "{\"re\":1,\"im\":2,\"x\":[1,{\"a\":null}]}", "Complex32(C32(Complex { re: 1.0, im: 2.0 }))"},
      {"Complex64", " {\"im\": -0.5e1, \"re\": 1.25}\n", "Complex64(C64(Complex { re: 1.25, im: -5.0 }))"},
      {"Complex64", "{\"r\\u0065\":1,\"im\":2}", "Complex64(C64(Complex { re: 1.0, im: 2.0 }))"},
      {"Complex32", "{\"re\":0.1,\"im\":-7}", "Complex32(C32(Complex { re: 0.1, im: -7.0 }))"},
      {"Complex32", "{\"re\":1e39,\"im\":1e-50}", "Complex32(C32(Complex { re: inf, im: 0.0 }))"},
      {"Complex64", "{ \"a\" : { \"re\" : \"x\" } , \"re\":3, \"im\":4 }",
       "Complex64(C64(Complex { re: 3.0, im: 4.0 }))"},
  });
  // The sum is split at its last sign, so 1+2e-3i breaks into 1+2e and 3, and the real part is
  // blamed. A sign in first place does not split, so +2i gets the format message. The pair is
  // split at its first comma, leaving 2.5,1 as the imaginary part of 3.5,2.5,1. When both parts
  // are bad the real one is named. JSON is strict: duplicate or missing keys, quoted numbers,
  // trailing commas, trailing text and a malformed skipped value all fail with one message.
  expect_err({
      {"Complex64", "", c64_err("", kFormat64)},
      {"Complex64", "   ", c64_err("   ", kFormat64)},
      {"Complex32", "2i", c32_err("2i", kFormat32)},
      {"Complex32", "+2i", c32_err("+2i", kFormat32)},
      {"Complex32", "i", c32_err("i", kFormat32)},
      {"Complex32", "3.5", c32_err("3.5", kFormat32)},
      {"Complex32", "3.5+2.5j", c32_err("3.5+2.5j", kFormat32)},
      {"Complex32", "3.5,2.5,1", c32_err("3.5,2.5,1", "invalid Complex32 imaginary part")},
      {"Complex32", "x,1", c32_err("x,1", "invalid Complex32 real part")},
      {"Complex32", "x,y", c32_err("x,y", "invalid Complex32 real part")},
      {"Complex32", "1,x", c32_err("1,x", "invalid Complex32 imaginary part")},
      {"Complex32", ",", c32_err(",", "invalid Complex32 real part")},
      {"Complex32", " x,2 ", c32_err(" x,2 ", "invalid Complex32 real part")},
      {"Complex32", "3.5 + 2.5i", c32_err("3.5 + 2.5i", "invalid Complex32 imaginary part")},
      {"Complex32", "1+2e-3i", c32_err("1+2e-3i", "invalid Complex32 real part")},
      {"Complex64", "1+xi", c64_err("1+xi", "invalid Complex64 imaginary part")},
      {"Complex32", "{\"re\":1}", c32_err("{\"re\":1}", "invalid Complex32 JSON format")},
      {"Complex64", "{\"re\":1}", c64_err("{\"re\":1}", "invalid Complex64 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2} x", c32_err("{\"re\":1,\"im\":2} x", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2}}", c32_err("{\"re\":1,\"im\":2}}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2,\"re\":3}", c32_err("{\"re\":1,\"im\":2,\"re\":3}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":\"1\",\"im\":2}", c32_err("{\"re\":\"1\",\"im\":2}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2,}", c32_err("{\"re\":1,\"im\":2,}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2,\"x\":[1,}", c32_err("{\"re\":1,\"im\":2,\"x\":[1,}", "invalid Complex32 JSON format")},
      {"Complex32", "{re:1,im:2}", c32_err("{re:1,im:2}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":null}", c32_err("{\"re\":1,\"im\":null}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":+2}", c32_err("{\"re\":1,\"im\":+2}", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":1,\"im\":2", c32_err("{\"re\":1,\"im\":2", "invalid Complex32 JSON format")},
      {"Complex32", "{", c32_err("{", "invalid Complex32 JSON format")},
      {"Complex32", "{\"re\":NaN,\"im\":2}", c32_err("{\"re\":NaN,\"im\":2}", "invalid Complex32 JSON format")},
  });
}

// Parsing the same text twice must give equal values that do not share storage.
TEST(Parsers, ResultsAreIndependentValues) {
  auto a = string_to_cmtype("String", "x");
  auto b = string_to_cmtype("String", "x");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // A count of one means that neither the table nor the second result holds on to this payload.
  EXPECT_EQ(a->shared_use_count(), 1u);
  auto v = string_to_cmtype("Vec<u16>", "1,2,3");
  ASSERT_TRUE(v);
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(v->get_list().size(), 3u);
  // The typed getter shows that elements carry the u16 variant itself, not a wider integer with
  // the same number.
  EXPECT_EQ(v->get_list()[2].get_u16(), 3);
  EXPECT_EQ(v->get_list()[0].as_index(), 1u);
}
