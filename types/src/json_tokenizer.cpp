/*
 * Pull tokenizer for JSON text: one token comes out per read, and malformed input throws a
 * ParseError that carries a position. The grammar is kept as a state machine rather than by
 * recursion: state_ says what may come next, and stack_ holds one bracket character per open
 * container. Reading a token dispatches on state_, consumes bytes at p_, then sets the state for
 * the following read. Peeking holds one finished token back, so p_, state_ and stack_ are already
 * past it until next() hands it out. Strings are unescaped and numbers converted while they are
 * read.
 */
#include "json_tokenizer.hpp"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "text_escape.hpp"

namespace ruvex_types::json {

std::string Error::to_string() const {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", quoted(message, '"'), pos.line, pos.column);
}

// what_ is built from error_, since the parameter has been moved from by then; error_ must
// therefore be declared before what_.
ParseError::ParseError(Error error) : error_(std::move(error)), what_(error_.to_string()) {}

Reader::Reader(std::string_view text, std::size_t depth_limit) : s_(text), depth_limit_(depth_limit) {}

// Columns are 1-based and count bytes. At or past the end the offset is clamped and the column is
// that of the last byte: for "[1," offset 2 gives column 3, and so does offset 3, the end. Text
// that ends in a newline gives column 0.
Position Reader::position_at(std::size_t offset) const noexcept {
  // Newlines occur only in whitespace, which skip_ws counts, so every offset
  // the reader reports lies on the current line.
  Position pos;
  pos.offset = offset;
  pos.line = line_;
  if (offset < s_.size()) {
    pos.column = offset - line_start_ + 1;
  } else {
    pos.offset = s_.size();
    pos.column = s_.size() - line_start_;
  }
  return pos;
}

void Reader::fail(std::string message, Position pos) const { throw ParseError(Error{std::move(message), pos}); }

// True means p_ is on a non-blank byte, so callers may read s_[p_] without a bounds check; false
// means the text is used up.
bool Reader::skip_ws() {
  while (p_ < s_.size()) {
    const char c = s_[p_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++p_;
    } else if (c == '\n') {
      ++p_;
      ++line_;
      line_start_ = p_;
    } else {
      return true;
    }
  }
  return false;
}

// The reference is to the reader's own buffer and is overwritten by a later peek. The flag is set
// only after read_token succeeds, so a throw leaves no half-filled token marked as ready.
const Token& Reader::peek() {
  if (!has_peeked_) {
    read_token(peeked_);
    has_peeked_ = true;
  }
  return peeked_;
}

// Moving out of peeked_ is fine because read_token clears the text before refilling it.
Token Reader::next() {
  if (has_peeked_) {
    has_peeked_ = false;
    return std::move(peeked_);
  }
  Token t;
  read_token(t);
  return t;
}

// Consumes one whole value, nested content included. The depth limit is lifted only for this call
// and restored even when a read throws; a container that was already peeked had its own limit
// check earlier.
void Reader::skip_value(bool unlimited_depth) {
  const bool saved = unlimited_;
  if (unlimited_depth) unlimited_ = true;
  struct Restore {
    bool& flag;
    bool value;
    ~Restore() { flag = value; }
  } restore{unlimited_, saved};

  Token t = next();
  std::size_t base;
  switch (t.kind) {
    case TokenKind::BeginObject:
    case TokenKind::BeginArray:
      // The opening token has already pushed its frame, so the depth to return to is one less. For
      // "[[1]]" at top level the size is 1 and base is 0, and tokens are dropped until the outer
      // bracket closes.
      base = stack_.size() - 1;
      break;
    default:
      return;  // a scalar (callers never skip at a Key or an End)
  }
  Token scratch;
  while (stack_.size() > base) read_token(scratch);
}

void Reader::finish() {
  if (has_peeked_) {
    // An End that was peeked stays buffered, so finish() can be called again.
    if (peeked_.kind != TokenKind::End) fail("trailing characters", peeked_.pos);
    return;
  }
  Token t;
  read_token(t);
  // Text after a complete value already throws inside read_token; this check catches a call made
  // before the top-level value was fully read.
  if (t.kind != TokenKind::End) fail("trailing characters", t.pos);
}

// Picks the next state from the enclosing container, so a closing bracket must be popped before
// this runs.
void Reader::after_value() {
  if (stack_.empty()) {
    state_ = State::TopDone;
  } else if (stack_.back() == '[') {
    state_ = State::ArrayNext;
  } else {
    state_ = State::ObjectNext;
  }
}

void Reader::open(Token& out, TokenKind kind, char frame) {
  // The new container counts itself and the limit is exclusive: with a limit of 4, three nested
  // containers are accepted and the fourth throws.
  if (!unlimited_ && stack_.size() + 1 >= depth_limit_) fail_at("recursion limit exceeded", p_);
  out.kind = kind;
  out.pos = position_at(p_);
  ++p_;
  stack_.push_back(frame);
  state_ = frame == '[' ? State::ArrayFirst : State::ObjectFirst;
}

void Reader::close_container(Token& out, TokenKind kind) {
  out.kind = kind;
  out.pos = position_at(p_);
  ++p_;
  stack_.pop_back();
  after_value();
}

void Reader::read_token(Token& out) {
  // Only the text is reset; the number and boolean fields of a reused token may still hold earlier
  // values, so read just those that match kind.
  out.text.clear();
  switch (state_) {
    case State::TopValue:
      if (!skip_ws()) fail_at("EOF while parsing a value", p_);
      read_value(out);
      return;
    case State::TopDone:
      // The state stays TopDone, so further reads keep returning End.
      if (skip_ws()) fail_at("trailing characters", p_);
      out.kind = TokenKind::End;
      out.pos = position_at(p_);
      return;
    case State::ArrayFirst:
      if (!skip_ws()) fail_at("EOF while parsing a list", p_);
      // An immediate close is legal only here and after an element, which is how "[]" passes while
      // "[1,]" is rejected as a trailing comma.
      if (s_[p_] == ']') return close_container(out, TokenKind::EndArray);
      read_value(out);
      return;
    case State::ArrayNext:
      if (!skip_ws()) fail_at("EOF while parsing a list", p_);
      if (s_[p_] == ']') return close_container(out, TokenKind::EndArray);
      if (s_[p_] != ',') fail_at("expected `,` or `]`", p_);
      ++p_;
      // After a comma only a value may come.
      if (!skip_ws()) fail_at("EOF while parsing a value", p_);
      if (s_[p_] == ']') fail_at("trailing comma", p_);
      read_value(out);
      return;
    case State::ObjectFirst:
    case State::ObjectNext: {
      if (!skip_ws()) fail_at("EOF while parsing an object", p_);
      if (s_[p_] == '}') return close_container(out, TokenKind::EndObject);
      if (state_ == State::ObjectNext) {
        if (s_[p_] != ',') fail_at("expected `,` or `}`", p_);
        ++p_;
        if (!skip_ws()) fail_at("EOF while parsing an object", p_);
        if (s_[p_] == '}') fail_at("trailing comma", p_);
      }
      if (s_[p_] != '"') fail_at("key must be a string", p_);
      out.kind = TokenKind::Key;
      out.pos = position_at(p_);
      ++p_;
      read_string_into(out.text);
      // The colon is not consumed with the key but by the next read, so a missing colon is
      // reported when the value is requested.
      state_ = State::ObjectColon;
      return;
    }
    case State::ObjectColon:
      if (!skip_ws()) fail_at("EOF while parsing an object", p_);
      if (s_[p_] != ':') fail_at("expected `:`", p_);
      ++p_;
      if (!skip_ws()) fail_at("EOF while parsing a value", p_);
      read_value(out);
      return;
  }
}

// Needs p_ on a non-blank byte. Containers return early and skip after_value, because their value
// is complete only at the closing bracket.
void Reader::read_value(Token& out) {
  const char c = s_[p_];
  switch (c) {
    case '{':
      return open(out, TokenKind::BeginObject, '{');
    case '[':
      return open(out, TokenKind::BeginArray, '[');
    case '"':
      out.kind = TokenKind::String;
      out.pos = position_at(p_);
      ++p_;
      read_string_into(out.text);
      break;
    case 't':
      out.kind = TokenKind::Bool;
      out.pos = position_at(p_);
      read_ident("true");
      out.boolean = true;
      break;
    case 'f':
      out.kind = TokenKind::Bool;
      out.pos = position_at(p_);
      read_ident("false");
      out.boolean = false;
      break;
    case 'n':
      out.kind = TokenKind::Null;
      out.pos = position_at(p_);
      read_ident("null");
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        read_number(out);
        break;
      }
      fail_at("expected value", p_);
  }
  after_value();
}

// Does not look at the byte after the word: "truex" yields the Bool token, and the read after it
// fails on the x.
void Reader::read_ident(std::string_view word) {
  ++p_;  // first letter already matched
  for (std::size_t k = 1; k < word.size(); ++k, ++p_) {
    if (p_ >= s_.size()) fail_at("EOF while parsing a value", p_);
    if (s_[p_] != word[k]) fail_at("expected ident", p_);
  }
}

// Checks the JSON grammar by hand before converting, because from_chars alone would take forms
// such as "01" or "1.".
void Reader::read_number(Token& out) {
  const std::size_t start = p_;
  out.kind = TokenKind::Number;
  out.pos = position_at(start);
  auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
  const bool negative = s_[p_] == '-';
  if (negative) ++p_;
  if (p_ >= s_.size()) fail_at("EOF while parsing a value", p_);
  if (s_[p_] == '0') {
    ++p_;
    if (digit(p_)) fail_at("invalid number", p_);
  } else if (digit(p_)) {
    while (digit(p_)) ++p_;
  } else {
    fail_at("invalid number", p_);
  }
  bool is_float = false;
  if (p_ < s_.size() && s_[p_] == '.') {
    is_float = true;
    ++p_;
    if (p_ >= s_.size()) fail_at("EOF while parsing a value", p_);
    if (!digit(p_)) fail_at("invalid number", p_);
    while (digit(p_)) ++p_;
  }
  if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (p_ >= s_.size()) fail_at("EOF while parsing a value", p_);
    if (!digit(p_)) fail_at("invalid number", p_);
    while (digit(p_)) ++p_;
  }
  const std::string_view lit = s_.substr(start, p_ - start);
  out.text.assign(lit);
  // Integers that do not fit 64 bits fall through to the Float path: 18446744073709551615 is
  // Unsigned, one more becomes a Float. The integer paths fill f as well.
  if (!is_float) {
    if (!negative) {
      std::uint64_t v = 0;
      auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (ec == std::errc() && ptr == lit.data() + lit.size()) {
        out.number_kind = NumberKind::Unsigned;
        out.u = v;
        out.f = static_cast<double>(v);
        return;
      }
    } else {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      if (ec == std::errc() && ptr == lit.data() + lit.size()) {
        out.number_kind = NumberKind::Signed;
        out.i = v;
        out.f = static_cast<double>(v);
        return;
      }
    }
  }
  out.number_kind = NumberKind::Float;
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Tell underflow (rounds to zero, accepted) from overflow.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    // from_chars leaves d untouched when out of range, so strtod_l decides: 1e-400 becomes 0 and
    // passes, 1e400 becomes infinite and throws. It needs a terminated string, hence the copy, and
    // the C locale keeps the decimal point a dot.
    const std::string copy(lit);
    d = strtod_l(copy.c_str(), nullptr, c_locale);
    if (!std::isfinite(d)) fail("number out of range", out.pos);
  } else if (ec != std::errc() || ptr != lit.data() + lit.size() || !std::isfinite(d)) {
    fail("number out of range", out.pos);
  }
  out.f = d;
}

// Leaves p_ just past the fourth digit, so callers report p_ - 1. Either letter case works: "00e9"
// gives 14 * 16 + 9 = 233.
unsigned Reader::read_hex4() {
  unsigned v = 0;
  for (int k = 0; k < 4; ++k, ++p_) {
    if (p_ >= s_.size()) fail_at("EOF while parsing a string", p_);
    const char c = s_[p_];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail_at("unexpected end of hex escape", p_);
    }
    v = (v << 4) | d;
  }
  return v;
}

void Reader::read_string_into(std::string& out) {
  // p_ is just past the opening quote.
  for (;;) {
    // Plain ASCII is appended in one run; the loop stops at a quote, backslash, control byte or
    // non-ASCII byte. The unsigned cast makes the 0x80 test work where char is signed.
    std::size_t run = p_;
    while (run < s_.size()) {
      const auto b = static_cast<unsigned char>(s_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(s_.data() + p_, run - p_);
    p_ = run;
    if (p_ >= s_.size()) fail_at("EOF while parsing a string", p_);
    const auto b = static_cast<unsigned char>(s_[p_]);
    if (b == '"') {
      ++p_;
      return;
    }
    // Rejecting raw newlines here is what lets skip_ws be the sole place that counts lines.
    if (b < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", p_);
    if (b >= 0x80) {
      // Copy one UTF-8 sequence, rejecting malformed bytes.
      std::size_t q = p_;
      const char32_t cp = decode_utf8(s_, q);
      std::string enc;
      append_utf8(enc, cp);
      // The sequence is accepted only if it is at least two bytes long and encoding the decoded
      // code point gives back exactly the bytes read.
      if (q - p_ < 2 || s_.compare(p_, q - p_, enc) != 0) fail_at("invalid unicode code point", p_);
      out.append(enc);
      p_ = q;
      continue;
    }
    // Escape.
    ++p_;
    if (p_ >= s_.size()) fail_at("EOF while parsing a string", p_);
    const char e = s_[p_];
    ++p_;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const unsigned n1 = read_hex4();
        // A trailing surrogate cannot come first; values outside the surrogate range are complete
        // code points and are appended directly.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail_at("invalid unicode code point", p_ - 1);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
          append_utf8(out, static_cast<char32_t>(n1));
          break;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        if (p_ >= s_.size()) fail_at("EOF while parsing a string", p_);
        if (s_[p_] != '\\') fail_at("lone leading surrogate in hex escape", p_);
        if (p_ + 1 >= s_.size()) fail_at("EOF while parsing a string", p_ + 1);
        if (s_[p_ + 1] != 'u') fail_at("lone leading surrogate in hex escape", p_);
        p_ += 2;
        const unsigned n2 = read_hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_at("lone leading surrogate in hex escape", p_ - 1);
        // Each half supplies ten bits: for D83D and DE00, 0x3D << 10 is 0xF400, or 0x200 is
        // 0xF600, plus 0x10000 is 0x1F600.
        append_utf8(out, static_cast<char32_t>(0x10000 + (((n1 - 0xD800) << 10) | (n2 - 0xDC00))));
        break;
      }
      default:
        // p_ has already moved past the escape letter, so p_ - 1 points the error at it.
        fail_at("invalid escape", p_ - 1);
    }
  }
}

}  // namespace ruvex_types::json
