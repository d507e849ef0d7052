/*
 * Turns a type name and a value text into a CmTypes by finding the name in a table of function
 * pointers and calling the parser found. Vec<T> is not in the table: it is taken apart after the
 * lookup fails, and the parser of T then runs on each comma-separated piece. The integer and
 * decimal routines just return nothing for bad text, and thin wrappers around them add the type
 * name and the text to form the error. Plain numbers are parsed exactly as given, while Vec pieces
 * and the two parts of a complex number are trimmed first.
 */
#include "value_parsers.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "json_tokenizer.hpp"
#include "text_escape.hpp"

namespace ruvex_types {

namespace {

// Decodes the sequence at `pos`; nothing for a byte that starts no valid sequence.
std::optional<char32_t> decode_valid(std::string_view s, std::size_t& pos) {
  // `s` must have a byte at `pos`. decode_utf8 hands back an invalid byte as its own value after a
  // one-byte step, whereas a valid character from 0x80 up takes at least two bytes, so the test
  // below cannot confuse them.
  const std::size_t start = pos;
  const char32_t c = decode_utf8(s, pos);
  if (c >= 0x80 && pos - start == 1) return std::nullopt;
  return c;
}

// --- integers ---

template <class T>
struct IntInfo;
// The primary template has no definition, so parse_int on an unlisted type fails to compile. Each
// maximum is a u128, which lets one routine do the arithmetic for all the widths.
template <>
struct IntInfo<std::int8_t> {
  static constexpr bool is_signed = true;
  static constexpr u128 max = 0x7F;
};
template <>
struct IntInfo<std::int16_t> {
  static constexpr bool is_signed = true;
  static constexpr u128 max = 0x7FFF;
};
template <>
struct IntInfo<std::int32_t> {
  static constexpr bool is_signed = true;
  static constexpr u128 max = 0x7FFFFFFF;
};
template <>
struct IntInfo<std::int64_t> {
  static constexpr bool is_signed = true;
  static constexpr u128 max = 0x7FFFFFFFFFFFFFFFull;
};
template <>
struct IntInfo<i128> {
  static constexpr bool is_signed = true;
  // Bit 127 is the sign bit, so the largest value has the 127 bits below it set.
  static constexpr u128 max = (u128(1) << 127) - 1;
};
template <>
struct IntInfo<std::uint8_t> {
  static constexpr bool is_signed = false;
  static constexpr u128 max = 0xFF;
};
template <>
struct IntInfo<std::uint16_t> {
  static constexpr bool is_signed = false;
  static constexpr u128 max = 0xFFFF;
};
template <>
struct IntInfo<std::uint32_t> {
  static constexpr bool is_signed = false;
  static constexpr u128 max = 0xFFFFFFFFu;
};
template <>
struct IntInfo<std::uint64_t> {
  static constexpr bool is_signed = false;
  static constexpr u128 max = 0xFFFFFFFFFFFFFFFFull;
};
template <>
struct IntInfo<u128> {
  static constexpr bool is_signed = false;
  static constexpr u128 max = ~u128(0);
};

// Optional sign ("+" only for unsigned types), then one or more decimal
// digits and nothing else, within the type's range.
template <class T>
std::optional<T> parse_int(std::string_view s) {
  using Info = IntInfo<T>;
  std::size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // This also refuses "-0" for unsigned types, since the sign is judged before the digits.
  if (negative && !Info::is_signed) return std::nullopt;
  // Catches both empty text and a lone sign.
  if (i == s.size()) return std::nullopt;
  // A negative number may be one larger in magnitude: 128 for i8, against 127 for a positive one.
  // For i128 this is 2^127, which still fits in u128.
  const u128 limit = negative ? Info::max + 1 : Info::max;
  u128 mag = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests the range before multiplying, so `mag` cannot wrap even for u128. For i8 "128", mag is
    // 12 and d is 8: (127 - 8) / 10 = 11, so it is refused; for "-128" the limit is 128, the
    // quotient is 12, and it passes.
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // Modular conversion gives the two's complement value for negatives.
  return static_cast<T>(negative ? u128(0) - mag : mag);
}

// --- decimal numbers ---

bool iequals(std::string_view a, std::string_view b) {
  // Only `a` is folded, so `b` must already be lower case. Letters outside ASCII must match byte
  // for byte.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with an optional fraction (5. and .5 too), optional exponent;
// or inf / infinity / nan in any case. Rounded to the nearest F; too large
// becomes infinity, too small zero.
template <class F>
std::optional<F> parse_decimal(std::string_view s) {
  // The grammar is checked by hand before from_chars runs, because from_chars stops at the first
  // character it cannot use and would accept a valid prefix.
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const std::string_view body = s.substr(i);
  // from_chars takes no leading '+'.
  const std::string_view num = negative ? s : body;
  // These words contain no digits and would fail the digit count below, so they are handled first.
  // A leading "-" stays in `num`, so "-inf" keeps its sign.
  if (iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan")) {
    F v{};
    const auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
    return v;
  }

  // Position of the first non-zero digit relative to the units digit, used to
  // tell overflow from underflow.
  std::optional<long> lead;
  std::size_t j = 0;
  while (j < body.size() && is_digit(body[j])) ++j;
  const std::size_t int_digits = j;
  std::size_t frac_digits = 0;
  // Leading zeros are passed over: "250" gives lead 2, and "007" gives 0.
  for (std::size_t k = 0; k < int_digits; ++k)
    if (body[k] != '0') {
      lead = static_cast<long>(int_digits - 1 - k);
      break;
    }
  if (j < body.size() && body[j] == '.') {
    ++j;
    const std::size_t frac_start = j;
    while (j < body.size() && is_digit(body[j])) ++j;
    frac_digits = j - frac_start;
    // The fraction counts only if the integer part has no non-zero digit. In "0.003" the first one
    // is at k = 2, so lead is -3, its power of ten.
    if (!lead)
      for (std::size_t k = 0; k < frac_digits; ++k)
        if (body[frac_start + k] != '0') {
          lead = -static_cast<long>(k + 1);
          break;
        }
  }
  // Refuses ".", "e5" and a bare sign, and also forms such as "nan(x)" that from_chars could
  // accept.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long exp = 0;
  if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
    ++j;
    bool exp_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) {
      exp_negative = body[j] == '-';
      ++j;
    }
    const std::size_t exp_start = j;
    while (j < body.size() && is_digit(body[j])) {
      if (exp < 1000000) exp = exp * 10 + (body[j] - '0');  // saturates; only the side matters
      ++j;
    }
    // "1e" and "1e+" fail here; from_chars would read them as 1 and leave the rest.
    if (j == exp_start) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  if (j != body.size()) return std::nullopt;

  F v{};
  // Parsing straight into F rounds once; going through double first could round a float twice.
  const auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  // from_chars reports too large and too small with the same error and leaves `v` unchanged, so
  // the result is rebuilt from the power of ten of the first digit. "1e400" gives 0 + 400, hence
  // infinity; "0.01e-400" gives -2 - 400, hence zero. With no non-zero digit, `lead` is empty and
  // the result is zero. The sign is kept, so "-1e-400" becomes -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    const bool overflow = lead && *lead + exp >= 0;
    const F mag = overflow ? std::numeric_limits<F>::infinity() : F(0);
    return negative ? -mag : mag;
  }
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
  return v;
}

// --- complex numbers ---

template <class F>
struct ComplexTraits;
template <>
struct ComplexTraits<float> {
  static constexpr std::string_view name = "Complex32";
  using Fields = Complex32Fields;
  static CmTypes make(const Fields& f) { return CmTypes::Complex32(C32{f.re, f.im}); }
};
template <>
struct ComplexTraits<double> {
  static constexpr std::string_view name = "Complex64";
  using Fields = Complex64Fields;
  static CmTypes make(const Fields& f) { return CmTypes::Complex64(C64{f.re, f.im}); }
};

// {"re": <number>, "im": <number>}, each once; other members are skipped but
// must be well-formed; nothing may follow the object.
template <class F>
std::optional<typename ComplexTraits<F>::Fields> read_complex_json(std::string_view t) {
  // The reader reports bad JSON by throwing; the catch turns that into an empty result, so a
  // ParseError does not leave this function.
  try {
    json::Reader r(t);
    if (r.next().kind != json::TokenKind::BeginObject) return std::nullopt;
    std::optional<F> re, im;
    for (json::Token key = r.next(); key.kind != json::TokenKind::EndObject; key = r.next()) {
      if (key.kind != json::TokenKind::Key) return std::nullopt;
      // Points at the field this member fills, or is null for another name. The same pointer then
      // serves for the duplicate check and the store.
      std::optional<F>* slot = key.text == "re" ? &re : key.text == "im" ? &im : nullptr;
      if (!slot) {
        r.skip_value(true);
        continue;
      }
      if (slot->has_value()) return std::nullopt;  // repeated member
      const json::Token v = r.next();
      if (v.kind != json::TokenKind::Number) return std::nullopt;
      // The literal, rounded once at the field's own precision.
      *slot = parse_decimal<F>(v.text);
      if (!slot->has_value()) return std::nullopt;
    }
    // Runs before the missing-member check, and throws if anything but whitespace follows the
    // closing brace.
    r.finish();
    if (!re || !im) return std::nullopt;
    return typename ComplexTraits<F>::Fields{*re, *im};
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

template <class F>
Expected<typename ComplexTraits<F>::Fields, std::string> parse_parts(std::string_view real, std::string_view imag) {
  constexpr auto name = ComplexTraits<F>::name;
  // Each part is trimmed separately, so "3.5, 2.5" works. The real part is checked first and is
  // the one reported when both are bad.
  const auto re = parse_decimal<F>(trim_unicode_space(real));
  if (!re) return unexpected(fmt::format("invalid {} real part", name));
  const auto im = parse_decimal<F>(trim_unicode_space(imag));
  if (!im) return unexpected(fmt::format("invalid {} imaginary part", name));
  return typename ComplexTraits<F>::Fields{*re, *im};
}

template <class F>
Expected<typename ComplexTraits<F>::Fields, std::string> parse_complex_text(std::string_view raw) {
  constexpr auto name = ComplexTraits<F>::name;
  const std::string_view t = trim_unicode_space(raw);
  // The order of the three forms matters: JSON text contains commas itself, so it has to be
  // recognised before the comma split. Once the text starts with a brace, the other forms are not
  // tried.
  if (!t.empty() && t.front() == '{') {
    if (auto fields = read_complex_json<F>(t)) return *fields;
    return unexpected(fmt::format("invalid {} JSON format", name));
  }
  // Splits at the first comma. "1,2,3" leaves "2,3" as the imaginary part, which parse_decimal
  // refuses.
  if (const auto comma = t.find(','); comma != std::string_view::npos)
    return parse_parts<F>(t.substr(0, comma), t.substr(comma + 1));
  if (!t.empty() && t.back() == 'i') {
    const std::string_view rest = t.substr(0, t.size() - 1);
    // Searching from the end passes over a sign inside the real part, as in "1e-3+2i". The sign
    // stays with the imaginary part: "3.5-2.5i" becomes "3.5" and "-2.5". A sign at index 0 does
    // not split, so "-2.5i" gets the format error.
    const auto sign = rest.find_last_of("+-");
    if (sign != std::string_view::npos && sign > 0) return parse_parts<F>(rest.substr(0, sign), rest.substr(sign));
  }
  return unexpected(
      fmt::format("invalid {} format. Use: '3.5+2.5i', '3.5,2.5', or '{{\"re\":3.5,\"im\":2.5}}'", name));
}

template <class F>
ParseResult parse_complex(std::string_view text) {
  auto r = parse_complex_text<F>(text);
  // Quotes the text as received, before trimming, in front of the detailed reason.
  if (!r) return unexpected(CustomError(fmt::format("{} parse error for '{}': {}", ComplexTraits<F>::name, text, r.error())));
  return ComplexTraits<F>::make(*r);
}

// --- the table ---

Unexpected<CustomError> invalid(std::string_view what, std::string_view text) {
  return unexpected(CustomError(fmt::format("invalid {}: '{}'", what, text)));
}

// `Make` and `What` are template arguments, not captured values, so each instantiation is a plain
// function that fits the ValueParser pointer type.
template <class T, CmTypes (*Make)(T), const char* What>
ParseResult int_parser(std::string_view s) {
  if (auto v = parse_int<T>(s)) return Make(*v);
  return invalid(What, s);
}

// Text such as "inf" or "nan" is accepted here, and a number too large for F gives infinity, not
// an error.
template <class F, CmTypes (*Make)(F), const char* What>
ParseResult float_parser(std::string_view s) {
  if (auto v = parse_decimal<F>(s)) return Make(*v);
  return invalid(What, s);
}

// Named arrays are needed because a string literal cannot be a template argument. The names for
// the "$" types lack the "$", so a bad "$ref" is reported as "invalid ref".
constexpr char kI8[] = "i8", kI16[] = "i16", kI32[] = "i32", kI64[] = "i64", kI128[] = "i128";
constexpr char kU8[] = "u8", kU16[] = "u16", kU32[] = "u32", kU64[] = "u64", kU128[] = "u128";
constexpr char kF32[] = "f32", kF64[] = "f64", kUsize[] = "usize", kIsize[] = "isize";
constexpr char kRef[] = "ref", kRes[] = "res", kDep[] = "dep";

// The match is exact: "True", "1" and " true" are errors.
ParseResult parse_bool(std::string_view s) {
  if (s == "true") return CmTypes::Bool(true);
  if (s == "false") return CmTypes::Bool(false);
  return invalid("bool", s);
}

// Takes the first code point and does not look at what follows, so "ab" gives 'a'. Empty text is
// turned away before decode_valid could read past the end.
ParseResult parse_char(std::string_view s) {
  std::size_t pos = 0;
  const auto c = s.empty() ? std::nullopt : decode_valid(s, pos);
  if (!c) return invalid("char", s);
  return CmTypes::Char(*c);
}

ParseResult parse_string(std::string_view s) { return CmTypes::String(std::string(s)); }
ParseResult parse_barrier(std::string_view s) { return CmTypes::Barrier(std::string(s)); }
// The value text is ignored: this gives the same value as "$ref" with text "0", and parse_worker
// the same as "$ref" with "1".
ParseResult parse_factor(std::string_view) { return CmTypes::Ref(0); }
ParseResult parse_worker(std::string_view) { return CmTypes::Ref(1); }
ParseResult parse_none(std::string_view) { return CmTypes::None(); }
ParseResult parse_init(std::string_view) { return CmTypes::Init(); }

// The keys are views of string literals, which live as long as the program, so the map owns no
// text. usize and isize are parsed as 64-bit on every platform, and differ from u64 and i64 in the
// CmTypes factory called and the name used in errors.
ParserTable::Map build_table() {
  return ParserTable::Map{
      {"bool", &parse_bool},
      {"i8", &int_parser<std::int8_t, &CmTypes::I8, kI8>},
      {"i16", &int_parser<std::int16_t, &CmTypes::I16, kI16>},
      {"i32", &int_parser<std::int32_t, &CmTypes::I32, kI32>},
      {"i64", &int_parser<std::int64_t, &CmTypes::I64, kI64>},
      {"i128", &int_parser<i128, &CmTypes::I128, kI128>},
      {"u8", &int_parser<std::uint8_t, &CmTypes::U8, kU8>},
      {"u16", &int_parser<std::uint16_t, &CmTypes::U16, kU16>},
      {"u32", &int_parser<std::uint32_t, &CmTypes::U32, kU32>},
      {"u64", &int_parser<std::uint64_t, &CmTypes::U64, kU64>},
      {"u128", &int_parser<u128, &CmTypes::U128, kU128>},
      {"f32", &float_parser<float, &CmTypes::F32, kF32>},
      {"f64", &float_parser<double, &CmTypes::F64, kF64>},
      {"char", &parse_char},
      {"usize", &int_parser<std::uint64_t, &CmTypes::Usize, kUsize>},
      {"isize", &int_parser<std::int64_t, &CmTypes::Isize, kIsize>},
      {"String", &parse_string},
      {"Complex32", &parse_complex<float>},
      {"Complex64", &parse_complex<double>},
      {"$ref", &int_parser<std::uint64_t, &CmTypes::Ref, kRef>},
      {"$res", &int_parser<std::uint64_t, &CmTypes::Res, kRes>},
      {"$dep", &int_parser<std::uint64_t, &CmTypes::Dep, kDep>},
      {"$factor", &parse_factor},
      {"$worker", &parse_worker},
      {"$barrier", &parse_barrier},
      {"None", &parse_none},
      {"Init", &parse_init},
  };
}

}  // namespace

const ParserTable::Map& ParserTable::map() const {
  // ParserTable objects hold no data and share this one map. As a local static it is ready even
  // when another file's static initialiser asks for it, and the returned reference stays valid
  // until the program shuts down.
  static const Map table = build_table();
  return table;
}

ValueParser ParserTable::find(std::string_view type_name) const {
  const auto& m = map();
  const auto it = m.find(type_name);
  return it == m.end() ? nullptr : it->second;
}

std::optional<std::int64_t> parse_i64(std::string_view text) { return parse_int<std::int64_t>(text); }

ParseResult string_to_cmtype(std::string_view type_name, std::string_view value_text) {
  // The text goes to the parser untrimmed, so " 5" is an error for i32 although the same piece is
  // fine within Vec<i32>.
  if (const ValueParser p = PARSERS.find(type_name)) return p(value_text);
  if (!type_name.starts_with("Vec"))
    return unexpected(CustomError(fmt::format("Unable to parse type '{}' with value '{}'", type_name, value_text)));
  // The length check keeps the `size() - 5` below from wrapping. "Vec<>" passes with size 5, and
  // then fails because the empty element name is not in the table.
  if (type_name == "Vec" || !type_name.starts_with("Vec<") || !type_name.ends_with(">") || type_name.size() < 5)
    return unexpected(CustomError(fmt::format("Invalid Vec format: {}", type_name)));
  // Drops the four characters "Vec<" and the closing ">": "Vec<i32>" has size 8, so three
  // characters are taken from index 4. A nested Vec fails the lookup below, as the table has no
  // Vec names.
  const std::string_view elem = type_name.substr(4, type_name.size() - 5);
  const ValueParser p = PARSERS.find(elem);
  if (!p) return unexpected(CustomError(fmt::format("Unable to parse type '{}'", elem)));

  std::vector<CmTypes> items;
  std::size_t start = 0;
  // The body runs at least once, so empty text is one empty piece, not an empty list: an error for
  // Vec<i32>, one empty string for Vec<String>. A trailing comma likewise adds an empty last
  // piece.
  while (true) {
    // The split knows nothing of the element type, so complex elements have to use the "1+2i"
    // form; the comma and JSON forms would be cut apart.
    const std::size_t comma = value_text.find(',', start);
    const std::string_view piece =
        value_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ParseResult r = p(trim_unicode_space(piece));
    // The first bad piece ends the parse and discards the items read so far. The error is the
    // element parser's own, so it quotes the piece and not the whole list.
    if (!r) return unexpected(std::move(r).error());
    items.push_back(std::move(r).value());
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals the text size, which substr accepts, giving an empty
    // piece.
    start = comma + 1;
  }
  return CmTypes::VecCmt(std::move(items));
}

}  // namespace ruvex_types
