#pragma once
// Strict JSON pull reader (RFC 8259) with a position for every token and error.
//
// The reader yields one token per call and checks the grammar itself (commas,
// colons, brackets, keys), so callers only decide what a value means to them.
// Typical use, reading {"re": 1, "im": 2}:
//
//   json::Reader r(text);
//   if (r.next().kind != json::TokenKind::BeginObject) ...
//   for (json::Token t = r.next(); t.kind == json::TokenKind::Key; t = r.next()) {
//     if (t.text == "re") { json::Token v = r.next(); ... }   // v.kind == Number
//     else r.skip_value(true);                                 // other members
//   }                                                          // loop ends at EndObject
//   r.finish();                                                // nothing may follow
//
// Every fault throws ParseError; its Error holds the message (texts such as
// "expected `,` or `]`", "EOF while parsing a string") and the position of the
// character at which the fault was found.
//
// Positions: `offset` is the byte offset; `line` counts from 1; `column` is the
// 1-based byte column of the character. At the end of the text the position is
// that of the last character read (column 0 on an empty line).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace ruvex_types::json {

struct Position {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Error {
  std::string message;
  Position pos;

  // "{message} at line {line} column {column}"
  std::string to_string() const;
  // Error("{message, quoted and escaped}", line: L, column: C)
  std::string debug() const;
};

class ParseError : public std::exception {
 public:
  explicit ParseError(Error error);
  const Error& error() const noexcept { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  Error error_;
  std::string what_;
};

enum class TokenKind : std::uint8_t {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Key,     // an object member's name; the next token is its value
  String,
  Number,
  Bool,
  Null,
  End,     // the top-level value has been read
};

enum class NumberKind : std::uint8_t {
  Unsigned,  // integer 0 .. 2^64-1
  Signed,    // negative integer -2^63 .. -1
  Float,     // fraction, exponent, or an integer outside both ranges
};

struct Token {
  TokenKind kind = TokenKind::End;
  Position pos;        // first character of the token
  std::string text;    // Key/String: unescaped UTF-8; Number: the literal as written
  bool boolean = false;
  NumberKind number_kind = NumberKind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed
  double f = 0.0;       // every number (finite)
};

class Reader {
 public:
  // Containers opened at nesting level `depth_limit` or deeper (the outermost
  // container is level 1) fail with "recursion limit exceeded", except inside
  // skip_value(true).
  static constexpr std::size_t kDefaultDepthLimit = 128;

  // `text` must outlive the reader.
  explicit Reader(std::string_view text, std::size_t depth_limit = kDefaultDepthLimit);

  // The next token without consuming it.
  const Token& peek();
  // Consumes and returns the next token. After the top-level value: End.
  Token next();
  // Consumes one whole value (or the rest of a value whose Begin token was
  // peeked). Iterative: nesting costs one byte per level, never stack.
  // `unlimited_depth` lifts the depth limit for the skipped value.
  void skip_value(bool unlimited_depth);
  // After the top-level value: only whitespace may follow, else
  // "trailing characters".
  void finish();

  // Number of open containers.
  std::size_t depth() const noexcept { return stack_.size(); }
  // Position of the character at `offset` on the current line (or at the end).
  Position position_at(std::size_t offset) const noexcept;
  [[noreturn]] void fail(std::string message, Position pos) const;
  [[noreturn]] void fail_at(std::string message, std::size_t offset) const {
    fail(std::move(message), position_at(offset));
  }

 private:
  enum class State : std::uint8_t {
    TopValue,     // the top-level value is due
    TopDone,      // after the top-level value
    ArrayFirst,   // after '['
    ArrayNext,    // after an element
    ObjectFirst,  // after '{'
    ObjectColon,  // after a key
    ObjectNext,   // after a member's value
  };

  void read_token(Token& out);
  void read_value(Token& out);
  void read_string_into(std::string& out);
  void read_number(Token& out);
  void read_ident(std::string_view word);
  void open(Token& out, TokenKind kind, char frame);
  void close_container(Token& out, TokenKind kind);
  void after_value();
  bool skip_ws();  // false at the end of the text
  unsigned read_hex4();

  std::string_view s_;
  std::size_t p_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t depth_limit_;
  bool unlimited_ = false;
  State state_ = State::TopValue;
  std::vector<char> stack_;  // '[' or '{' per open container
  Token peeked_;
  bool has_peeked_ = false;
};

}  // namespace ruvex_types::json
