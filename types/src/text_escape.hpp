#pragma once
// Escaping of texts for debug output and quoted log fields, and UTF-8 checks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruvex_types {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Decodes one scalar value at `pos` of a valid UTF-8 text and advances `pos`.
char32_t decode_utf8(std::string_view s, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of `c`.
void append_utf8(std::string& out, char32_t c);

// True for the code points written as "\u{..}" in escaped texts: the C0 and C1
// control characters and DEL (those without a short escape), the line and
// paragraph separators U+2028/U+2029 and the byte-order mark U+FEFF.
bool is_non_printable(char32_t c) noexcept;

// Appends `text` escaped for a quoted debug text whose quote character is `quote`:
// a backslash before `quote` and before a backslash; \t \r \n \0; other
// non-printable code points as \u{hex}. Invalid UTF-8 bytes are written as \x{hh}.
void append_escaped(std::string& out, std::string_view text, char quote);

// `s` without the Unicode White_Space characters at both ends. Bytes that
// start no valid sequence are not white space.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// `quote` + escaped text + `quote`.
std::string quoted(std::string_view text, char quote = '"');

}  // namespace ruvex_types
