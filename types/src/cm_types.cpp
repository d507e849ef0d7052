/*
 * Implements the tagged value CmTypes: building it, reading it back, comparing it, printing it and
 * converting it. Small values sit directly in the payload union `p_`, while 128-bit numbers, text,
 * complex numbers, lists, byte buffers and boxed objects live in a heap block that the factories
 * pass to shared_of(). The tag alone says which union member or block type is valid, so every cast
 * here relies on factory, accessor, equality and debug code agreeing on that pairing. Views and
 * references returned by the getters point into the block and last no longer than it does. Debug
 * text is built by appending to one string, which lets nested lists recurse without temporary
 * strings.
 */
#include "cm_types.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <variant>

#include "text_escape.hpp"

namespace ruvex_types {

namespace {

using I128Block = ValueBlock<i128>;
using U128Block = ValueBlock<u128>;
using TextBlock = ValueBlock<std::string>;
using C32Block = ValueBlock<C32>;
using C64Block = ValueBlock<C64>;
using ListBlock = ValueBlock<std::vector<CmTypes>>;

// Indexed by the numeric value of CmTag, so the order must follow the enum. A missing entry would
// compile and leave an empty name at the end, while a swapped pair would mislabel debug output.
constexpr std::string_view TAG_NAMES[CM_TAG_COUNT] = {
    "Bool",   "I8",        "I16",       "I32",    "I64",        "U8",         "U16",    "U32",
    "U64",    "F32",       "F64",       "Char",   "Usize",      "Isize",      "I128",   "U128",
    "String", "Complex32", "Complex64", "VecCmt", "Ref",        "Res",        "Dep",    "Barrier",
    "None",   "Init",      "CustomType", "SlicedType", "VecAny", "Bytes", "AnyHeld",
};

template <class Int>
void append_int(std::string& out, Int v) {
  // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not examined.
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Fills the buffer from the end, since division yields the lowest digit first: 120 writes 0, then
// 2, then 1. The largest value has 39 digits, which fits in 48. The do-while makes zero print as
// "0" instead of nothing.
void append_u128(std::string& out, u128 v) {
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, end);
}

void append_i128(std::string& out, i128 v) {
  if (v < 0) {
    out.push_back('-');
    // The negation is done in unsigned arithmetic, because negating the smallest i128 would
    // overflow. For -5 the cast gives 2^128 - 5, and subtracting that from 0 wraps back to 5.
    append_u128(out, u128(0) - static_cast<u128>(v));
  } else {
    append_u128(out, static_cast<u128>(v));
  }
}

// Lays out shortest round-trip digits in positional or exponent form.
template <class F>
void append_float_impl(std::string& out, F v) {
  // Handled before the digits are parsed, because "nan" and "inf" have no exponent to find. The
  // sign of a NaN is dropped, while that of infinity is kept.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest digits, as d[.ddd]e[-]x.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = false;
  // The sign is set aside so that the digit count below covers digits only. Negative zero also
  // comes with a '-', and so prints as "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, epos);
  int exp = 0;
  {
    std::string_view es = sci.substr(epos + 1);
    // from_chars accepts a leading '-' but not a '+', and to_chars writes exponents such as
    // "e+02". Without this step, positive exponents would fail to parse and stay 0.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);
  }
  // The value is now digits plus the exponent of the first digit: 125 is written 1.25e+02 and
  // becomes "125" with exp 2.
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);

  if (negative) out.push_back('-');
  const F mag = std::fabs(v);
  // Thresholds compared at the number's own precision.
  const bool positional = mag == F(0) || (mag >= F(1e-4) && mag < F(1e16));
  const int n = static_cast<int>(digits.size());
  if (positional) {
    if (exp >= 0) {
      // All digits lie left of the point, so zeros fill the gap and ".0" marks the number as a
      // float. 1500 has digits "15" and exp 3, giving "15", "00" and ".0". Zero has digit "0" and
      // exp 0, giving "0.0".
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        // The point falls inside the digits: 12.5 has "125" with exp 1, so two digits go before it
        // and one after.
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(exp + 1));
      }
    } else {
      // Below 1, the zeros after the point number one fewer than the negated exponent: 0.00125 has
      // exp -3, so "00" precedes "125".
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    // Exponent form keeps the digits short and drops the '+' and zero padding: 1.5e+20 becomes
    // "1.5e20" and 1e-07 becomes "1e-7". A single digit gets no ".0".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    append_int(out, exp);
  }
}

// Ignores its arguments and returns None, which gives default_pointer() a function that can be
// called instead of a null pointer.
CmTypes none_fn(std::span<const CmTypes>) { return CmTypes::None(); }

}  // namespace

std::string_view tag_name(CmTag tag) noexcept {
  const auto i = static_cast<std::size_t>(tag);
  // The bounds check keeps a tag value outside the enum from reading past the table; it prints as
  // "?".
  return i < CM_TAG_COUNT ? TAG_NAMES[i] : std::string_view("?");
}

// --- numbers ---

void append_float_debug(std::string& out, float v) { append_float_impl(out, v); }
// Float and double need separate overloads because shortest digits depend on the type. 0.1f prints
// as "0.1", but widened to double it would print as 0.10000000149011612.
void append_float_debug(std::string& out, double v) { append_float_impl(out, v); }
std::string float_debug_text(float v) {
  std::string s;
  append_float_impl(s, v);
  return s;
}
std::string float_debug_text(double v) {
  std::string s;
  append_float_impl(s, v);
  return s;
}

// The name and inner braces are part of this text, so a CmTypes value holding it prints nested, as
// in Complex32(C32(Complex { re: 1.0, im: 2.0 })).
std::string C32::debug_string() const {
  std::string s = "C32(Complex { re: ";
  append_float_debug(s, re);
  s += ", im: ";
  append_float_debug(s, im);
  s += " })";
  return s;
}

std::string C64::debug_string() const {
  std::string s = "C64(Complex { re: ";
  append_float_debug(s, re);
  s += ", im: ";
  append_float_debug(s, im);
  s += " })";
  return s;
}

std::string CustomError::debug_string() const { return "CustomError { details: " + quoted(details, '"') + " }"; }

// --- factories ---

CmTypes CmTypes::I128(i128 v) { return shared_of(CmTag::I128, new I128Block(v)); }
// As in the other block factories, the block type created here must be the one that get_u128(),
// operator== and append_debug() cast to for this tag. A new tag with a block needs all of these
// places updated.
CmTypes CmTypes::U128(u128 v) { return shared_of(CmTag::U128, new U128Block(v)); }
CmTypes CmTypes::String(std::string v) { return shared_of(CmTag::String, new TextBlock(std::move(v))); }
CmTypes CmTypes::Complex32(C32 v) { return shared_of(CmTag::Complex32, new C32Block(v)); }
CmTypes CmTypes::Complex64(C64 v) { return shared_of(CmTag::Complex64, new C64Block(v)); }
CmTypes CmTypes::VecCmt(std::vector<CmTypes> items) {
  return shared_of(CmTag::VecCmt, new ListBlock(std::move(items)));
}
// Uses the same block type as String, so only the tag separates the two. They do not compare
// equal, and as_string() refuses a Barrier.
CmTypes CmTypes::Barrier(std::string v) { return shared_of(CmTag::Barrier, new TextBlock(std::move(v))); }
CmTypes CmTypes::CustomType(std::any value) {
  return shared_of(CmTag::CustomType, new CustomBox(std::move(value)));
}
CmTypes CmTypes::CustomType(Shared<CustomBox> box) {
  // An empty handle is rejected here because get_custom() dereferences the block with no null
  // check of its own.
  if (!box) throw std::invalid_argument("CustomType needs a box");
  return shared_of(CmTag::CustomType, box.detach());
}
CmTypes CmTypes::SlicedType(std::unique_ptr<SlicedAccess> obj) {
  return shared_of(CmTag::SlicedType, new SlicedBox(std::move(obj)));
}
CmTypes CmTypes::VecAny(std::vector<std::any> items) {
  return shared_of(CmTag::VecAny, new VecAnyBox(std::move(items)));
}
CmTypes CmTypes::Bytes(std::vector<std::uint8_t> data) {
  return shared_of(CmTag::Bytes, new OwnedBytes(std::move(data)));
}
// Takes an existing buffer, whereas the vector overload wraps its data in a new OwnedBytes. Both
// are read back through the BytesBuffer base, so readers need not know which one they hold.
CmTypes CmTypes::Bytes(Shared<BytesBuffer> buffer) {
  if (!buffer) throw std::invalid_argument("Bytes needs a buffer");
  return shared_of(CmTag::Bytes, buffer.detach());
}
CmTypes CmTypes::AnyHeld(Shared<CustomBox> box) {
  if (!box) throw std::invalid_argument("AnyHeld needs a box");
  // The address must be taken before detach(), as the handle can no longer be used to reach the
  // box afterwards. Written inside the call, it could be evaluated after detach(), since argument
  // order is unspecified. The pointer refers to the box's own value, so it depends on the block
  // staying alive.
  std::any* raw = &box->value_unlocked();
  return shared_of(CmTag::AnyHeld, box.detach(), raw);
}

// --- access ---

void CmTypes::throw_wrong_variant(CmTag) const { throw std::bad_variant_access(); }

i128 CmTypes::get_i128() const { return block_as<I128Block>(CmTag::I128).value; }
u128 CmTypes::get_u128() const { return block_as<U128Block>(CmTag::U128).value; }
// The view refers to the text inside the block and makes no copy. as_string() is the choice when
// the text must outlive the value.
std::string_view CmTypes::get_string() const { return block_as<TextBlock>(CmTag::String).value; }
std::string_view CmTypes::get_barrier() const { return block_as<TextBlock>(CmTag::Barrier).value; }
const C32& CmTypes::get_c32() const { return block_as<C32Block>(CmTag::Complex32).value; }
const C64& CmTypes::get_c64() const { return block_as<C64Block>(CmTag::Complex64).value; }
std::span<const CmTypes> CmTypes::get_list() const { return block_as<ListBlock>(CmTag::VecCmt).value; }

CustomBox& CmTypes::get_custom() const {
  // AnyHeld is accepted too because its block is also a CustomBox; only the additional raw pointer
  // differs.
  if (tag_ != CmTag::CustomType && tag_ != CmTag::AnyHeld) throw_wrong_variant(CmTag::CustomType);
  return *static_cast<CustomBox*>(p_.block);
}
// Gives a handle to the same box, not a copy of its content, so changes made through it are seen
// by this value as well.
Shared<CustomBox> CmTypes::custom_handle() const { return Shared<CustomBox>::share(&get_custom()); }
SlicedAccess* CmTypes::get_sliced() const {
  return static_cast<SlicedBox*>(check(CmTag::SlicedType).block)->get();
}
VecAnyBox& CmTypes::get_vec_any() const { return *static_cast<VecAnyBox*>(check(CmTag::VecAny).block); }
std::span<const std::uint8_t> CmTypes::get_bytes() const {
  return static_cast<const BytesBuffer*>(check(CmTag::Bytes).block)->bytes();
}
Shared<BytesBuffer> CmTypes::bytes_buffer() const {
  return Shared<BytesBuffer>::share(static_cast<BytesBuffer*>(check(CmTag::Bytes).block));
}
const std::any* CmTypes::get_any_held() const {
  // The call is made only for its tag check; the result comes from the raw pointer stored by
  // AnyHeld(), which is meaningful for that tag alone.
  check(CmTag::AnyHeld);
  return static_cast<const std::any*>(raw_);
}

// --- equality ---

bool operator==(const CmTypes& a, const CmTypes& b) noexcept {
  // Values of different types are unequal even when the numbers match: I32(1) differs from I64(1),
  // and U64(1) from Usize(1). Past this point both payloads have the same layout, so one tag
  // decides both casts.
  if (a.tag_ != b.tag_) return false;
  const auto& x = a.p_;
  const auto& y = b.p_;
  switch (a.tag_) {
    case CmTag::Bool: return x.b == y.b;
    case CmTag::I8: return x.i8 == y.i8;
    case CmTag::I16: return x.i16 == y.i16;
    case CmTag::I32: return x.i32 == y.i32;
    case CmTag::I64:
    case CmTag::Isize: return x.i64 == y.i64;
    case CmTag::U8: return x.u8 == y.u8;
    case CmTag::U16: return x.u16 == y.u16;
    case CmTag::U32: return x.u32 == y.u32;
    case CmTag::U64:
    case CmTag::Usize:
    case CmTag::Ref:
    case CmTag::Res:
    case CmTag::Dep: return x.u64 == y.u64;
    // Ordinary floating-point comparison: NaN is unequal to itself, and 0.0 equals -0.0 although
    // their debug texts differ.
    case CmTag::F32: return x.f32 == y.f32;
    case CmTag::F64: return x.f64 == y.f64;
    case CmTag::Char: return x.ch == y.ch;
    case CmTag::I128: return static_cast<const I128Block*>(x.block)->value == static_cast<const I128Block*>(y.block)->value;
    case CmTag::U128: return static_cast<const U128Block*>(x.block)->value == static_cast<const U128Block*>(y.block)->value;
    case CmTag::String:
    case CmTag::Barrier:
      return static_cast<const TextBlock*>(x.block)->value == static_cast<const TextBlock*>(y.block)->value;
    case CmTag::Complex32: return static_cast<const C32Block*>(x.block)->value == static_cast<const C32Block*>(y.block)->value;
    case CmTag::Complex64: return static_cast<const C64Block*>(x.block)->value == static_cast<const C64Block*>(y.block)->value;
    case CmTag::VecCmt: {
      // Element-wise, not by identity: a shared list holding NaN is not equal to itself.
      const auto& l = static_cast<const ListBlock*>(x.block)->value;
      const auto& r = static_cast<const ListBlock*>(y.block)->value;
      if (l.size() != r.size()) return false;
      for (std::size_t i = 0; i < l.size(); ++i)
        if (!(l[i] == r[i])) return false;
      return true;
    }
    case CmTag::Bytes: {
      // The identity shortcut is valid for bytes because a byte always equals itself, unlike the
      // elements of a list, where NaN may occur.
      if (x.block == y.block) return true;
      const auto l = static_cast<const BytesBuffer*>(x.block)->bytes();
      const auto r = static_cast<const BytesBuffer*>(y.block)->bytes();
      // Two empty buffers are equal without calling memcmp, whose pointers must be valid even for
      // length zero; an empty span may hold a null pointer.
      return l.size() == r.size() && (l.empty() || std::memcmp(l.data(), r.data(), l.size()) == 0);
    }
    case CmTag::None:
    case CmTag::Init: return true;
    // The content of these has no comparison here, so they are unequal to everything, including a
    // copy of themselves. Such a value cannot be found by an equality search.
    case CmTag::CustomType:
    case CmTag::SlicedType:
    case CmTag::VecAny:
    case CmTag::AnyHeld: return false;
  }
  return false;
}

// --- debug text ---

void CmTypes::append_debug(std::string& out) const {
  const auto name = tag_name(tag_);
  // Writes the name and opening bracket. Cases that end in break get the closing bracket after the
  // switch, so a case that skips open() must return or write its own bracket, as Bytes does.
  auto open = [&] {
    out += name;
    out.push_back('(');
  };
  switch (tag_) {
    case CmTag::Bool:
      open();
      out += p_.b ? "true" : "false";
      break;
    case CmTag::I8: open(); append_int(out, static_cast<int>(p_.i8)); break;
    case CmTag::I16: open(); append_int(out, p_.i16); break;
    case CmTag::I32: open(); append_int(out, p_.i32); break;
    case CmTag::I64:
    case CmTag::Isize: open(); append_int(out, p_.i64); break;
    case CmTag::U8: open(); append_int(out, static_cast<unsigned>(p_.u8)); break;
    case CmTag::U16: open(); append_int(out, p_.u16); break;
    case CmTag::U32: open(); append_int(out, p_.u32); break;
    case CmTag::U64:
    case CmTag::Usize:
    case CmTag::Ref:
    case CmTag::Res:
    case CmTag::Dep: open(); append_int(out, p_.u64); break;
    case CmTag::F32: open(); append_float_debug(out, p_.f32); break;
    case CmTag::F64: open(); append_float_debug(out, p_.f64); break;
    case CmTag::Char: {
      open();
      out.push_back('\'');
      const char32_t c = p_.ch;
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        // Not a scalar value: never valid text, so show the number.
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      } else {
        std::string enc;
        append_utf8(enc, c);
        append_escaped(out, enc, '\'');
      }
      out.push_back('\'');
      break;
    }
    case CmTag::I128: open(); append_i128(out, static_cast<const I128Block*>(p_.block)->value); break;
    case CmTag::U128: open(); append_u128(out, static_cast<const U128Block*>(p_.block)->value); break;
    case CmTag::String:
    case CmTag::Barrier:
      open();
      out.push_back('"');
      append_escaped(out, static_cast<const TextBlock*>(p_.block)->value, '"');
      out.push_back('"');
      break;
    case CmTag::Complex32: open(); out += static_cast<const C32Block*>(p_.block)->value.debug_string(); break;
    case CmTag::Complex64: open(); out += static_cast<const C64Block*>(p_.block)->value.debug_string(); break;
    case CmTag::VecCmt: {
      open();
      out.push_back('[');
      bool first = true;
      for (const auto& e : static_cast<const ListBlock*>(p_.block)->value) {
        if (!first) out += ", ";
        first = false;
        // Recurses into each element, so a list in a list prints in full: VecCmt([I32(1),
        // VecCmt([None])]).
        e.append_debug(out);
      }
      out.push_back(']');
      break;
    }
    case CmTag::None:
    case CmTag::Init:
    case CmTag::CustomType:
    case CmTag::SlicedType:
    case CmTag::AnyHeld: out += name; return;
    // The elements are std::any and have no printable form here, so only their number is shown, as
    // in VecAny[3]. It returns early because the square bracket already closes the text.
    case CmTag::VecAny:
      out += "VecAny[";
      append_int(out, static_cast<const VecAnyBox*>(p_.block)->size());
      out.push_back(']');
      return;
    case CmTag::Bytes:
      out += "Bytes(len=";
      append_int(out, static_cast<const BytesBuffer*>(p_.block)->size());
      break;
  }
  out.push_back(')');
}

std::string CmTypes::debug_string() const {
  std::string s;
  append_debug(s);
  return s;
}

// Prints the values without a surrounding VecCmt(...): I32(1) and None give "[I32(1), None]", and
// an empty span gives "[]".
std::string debug_list(std::span<const CmTypes> values) {
  std::string s = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) s += ", ";
    values[i].append_debug(s);
  }
  s.push_back(']');
  return s;
}

// --- conversions ---

std::optional<std::string> CmTypes::as_string() const {
  // A wrong tag gives nullopt instead of the exception that a getter such as get_custom() raises,
  // so callers can probe a value of unknown type.
  if (tag_ != CmTag::String) return std::nullopt;
  return static_cast<const TextBlock*>(p_.block)->value;
}

// Negative signed values give nullopt, because a cast would turn -1 into a huge index. Unsigned
// types up to 64 bits widen without loss.
std::optional<std::uint64_t> CmTypes::as_index() const noexcept {
  switch (tag_) {
    case CmTag::I8: return p_.i8 >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(p_.i8)) : std::nullopt;
    case CmTag::I16: return p_.i16 >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(p_.i16)) : std::nullopt;
    case CmTag::I32: return p_.i32 >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(p_.i32)) : std::nullopt;
    case CmTag::I64: return p_.i64 >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(p_.i64)) : std::nullopt;
    case CmTag::U8: return p_.u8;
    case CmTag::U16: return p_.u16;
    case CmTag::U32: return p_.u32;
    case CmTag::U64:
    case CmTag::Usize: return p_.u64;
    case CmTag::I128: {
      const i128 v = static_cast<const I128Block*>(p_.block)->value;
      // Only the sign is checked. A value above 64 bits is not refused but cut down: 2^64 + 5
      // gives 5.
      if (v < 0) return std::nullopt;
      return static_cast<std::uint64_t>(static_cast<u128>(v));  // low 64 bits
    }
    // Cut to the low 64 bits like I128, so 2^64 gives 0.
    case CmTag::U128: return static_cast<std::uint64_t>(static_cast<const U128Block*>(p_.block)->value);
    // Ref, Res and Dep also end here, although their payload is a u64, and so do Bool, Char and
    // the floats.
    default: return std::nullopt;  // Isize included
  }
}

NodeFn CmTypes::default_pointer() noexcept { return &none_fn; }

}  // namespace ruvex_types
