/*
 * Walks text one UTF-8 sequence at a time to check, decode, escape and trim it. A single length
 * helper holds the validity rules and returns 0 for a bad sequence; the checking, decoding,
 * escaping and trimming code asks it first and then steps by the length it gives. Escaping writes
 * a bad byte as hex and goes on, while trimming stops at it. Encoding works the other way, from a
 * code point to bytes, and does no validity check.
 */
#include "text_escape.hpp"

#include <fmt/format.h>

namespace ruvex_types {

namespace {
// Length of the well-formed sequence starting at s[i], or 0.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  // C0 and C1 could only begin overlong two-byte forms of ASCII, so the range starts at C2. A
  // stray continuation byte (80 to BF) matches no range and ends at the final 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}
}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  const std::size_t n = utf8_seq_len(s, pos);
  // An invalid byte comes back as its own value with `pos` moved by one, so a loop over bad text
  // still advances. A result of 0x80 or more after a one-byte step therefore marks a failure,
  // which callers can test for.
  if (n <= 1) {
    ++pos;
    return b0;
  }
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
  char32_t c = b0 & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // The length depends on the size of `c` alone. Callers must pass a scalar value: a surrogate
  // such as 0xD800 would become ED A0 80, which is_valid_utf8 rejects.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_non_printable(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

void append_escaped(std::string& out, std::string_view text, char quote) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_seq_len(text, i);
    // One bad byte is written and skipped, then decoding resumes at the next, so a valid character
    // after it is kept.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    // The cast through unsigned char keeps a negative `char` from widening to a huge code point.
    // The other kind of quote passes through unescaped.
    if (c == static_cast<char32_t>(static_cast<unsigned char>(quote))) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (is_non_printable(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

namespace {
// The Unicode White_Space property.
bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The white-space character of the valid sequence starting at s[i] and ending at `end`.
bool space_at(std::string_view s, std::size_t i, std::size_t end) noexcept {
  const std::size_t n = utf8_seq_len(s, i);
  // The end check matters when trimming backwards: in 20 80 the scan backs up to the space, whose
  // length 1 does not reach the end, so the stray 80 is kept.
  if (n == 0 || i + n != end) return false;
  return is_unicode_space(decode_utf8(s, i));
}
}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = utf8_seq_len(s, begin);
    // A bad byte gives n = 0, and space_at then returns false, so the loop cannot spin without
    // advancing.
    if (!space_at(s, begin, begin + n)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Back up to the lead byte of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!space_at(s, start, end)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  append_escaped(out, text, quote);
  out.push_back(quote);
  return out;
}

}  // namespace ruvex_types
