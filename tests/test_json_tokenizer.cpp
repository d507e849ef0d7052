/*
 * Drives the pull-style JSON reader token by token and checks the kinds, decoded values, positions
 * and faults it reports. A test builds a Reader over some text, calls next() or peek() to move
 * through it, and may pass over a whole value with skip_value(). finish() comes last and confirms
 * that nothing follows the document. Faults arrive as ParseError exceptions, which a helper turns
 * into plain Error values so that tables of cases can compare them. The positions expected here
 * are also what the higher-level parser's errors build on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_tokenizer.hpp"

namespace json = ruvex_types::json;
using json::TokenKind;

namespace {

// Reads every token of `text`; returns the error or "" when the text is fine.
json::Error read_all(std::string_view text, std::size_t limit = json::Reader::kDefaultDepthLimit) {
  // The limit is passed through to the reader, so a caller may choose a different nesting depth.
  json::Reader r(text, limit);
  try {
    // The loop ends at the End token or by an exception. Calling finish() inside the same try
    // block means that a fault raised by either call is returned in the same way.
    while (r.next().kind != TokenKind::End) {
    }
    r.finish();
  } catch (const json::ParseError& e) {
    return e.error();
  }
  return json::Error{"", {}};
}

// End is part of the returned list, so expected lists must finish with it. A fault is not caught
// here and would fail the calling test.
std::vector<TokenKind> kinds(std::string_view text) {
  json::Reader r(text);
  std::vector<TokenKind> out;
  for (;;) {
    const auto t = r.next();
    out.push_back(t.kind);
    if (t.kind == TokenKind::End) return out;
  }
}

}  // namespace

TEST(JsonTokenizer, TokensAndValues) {
  using K = TokenKind;
  // Commas and colons produce no tokens of their own, and an object key has a kind distinct from a
  // string value.
  EXPECT_EQ(kinds(R"({"a": [1, -2, 3.5e1, true, false, null, "x"], "b": {}})"),
            (std::vector<K>{K::BeginObject, K::Key, K::BeginArray, K::Number, K::Number, K::Number, K::Bool,
                            K::Bool, K::Null, K::String, K::EndArray, K::Key, K::BeginObject, K::EndObject,
                            K::EndObject, K::End}));

  // Covers the edges of number classification: the largest unsigned and the smallest signed 64-bit
  // integers, one integer past the range, a value too small for a double, and negative zero.
  json::Reader r(" [18446744073709551615, -9223372036854775808, 18446744073709551616, 1e-400, -0]");
  EXPECT_EQ(r.next().kind, K::BeginArray);
  auto t = r.next();
  EXPECT_EQ(t.number_kind, json::NumberKind::Unsigned);
  EXPECT_EQ(t.u, 18446744073709551615ull);
  t = r.next();
  EXPECT_EQ(t.number_kind, json::NumberKind::Signed);
  EXPECT_EQ(t.i, INT64_MIN);
  t = r.next();
  // 2^64 does not fit an unsigned 64-bit integer, so it falls back to a double instead of failing.
  EXPECT_EQ(t.number_kind, json::NumberKind::Float);
  EXPECT_DOUBLE_EQ(t.f, 18446744073709551616.0);
  t = r.next();
  EXPECT_EQ(t.number_kind, json::NumberKind::Float);
  // 1e-400 is below the smallest double and becomes zero without an error, whereas 1e400 is
  // refused as out of range in the fault table.
  EXPECT_EQ(t.f, 0.0);
  t = r.next();
  // Negative zero is classed as a signed integer, which cannot hold the sign of zero; the token's
  // text still shows it.
  EXPECT_EQ(t.number_kind, json::NumberKind::Signed);
  EXPECT_EQ(t.text, "-0");
  EXPECT_EQ(r.next().kind, K::EndArray);
  r.finish();
}

TEST(JsonTokenizer, StringEscapes) {
  json::Reader r(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "é€😀"])");
  r.next();
  EXPECT_EQ(r.next().text, "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(r.next().text, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(r.next().text, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonTokenizer, PositionsOfTokens) {
  // Lines and columns count from 1, offsets from 0. The key follows a brace, a line break and two
  // spaces, so its offset is 4 while its column is 3. A tab counts as one column, which puts the
  // bracket after it at column 2.
  json::Reader r("{\n  \"k\" :\n\t[ 12 ]\n}");
  auto t = r.next();
  EXPECT_EQ(t.pos.line, 1u);
  EXPECT_EQ(t.pos.column, 1u);
  t = r.next();  // key
  EXPECT_EQ(t.pos.line, 2u);
  EXPECT_EQ(t.pos.column, 3u);
  EXPECT_EQ(t.pos.offset, 4u);
  t = r.next();  // [
  EXPECT_EQ(t.pos.line, 3u);
  EXPECT_EQ(t.pos.column, 2u);
  t = r.next();  // 12
  EXPECT_EQ(t.pos.line, 3u);
  EXPECT_EQ(t.pos.column, 4u);
  r.next();
  t = r.next();  // }
  EXPECT_EQ(t.pos.line, 4u);
  EXPECT_EQ(t.pos.column, 1u);
}

TEST(JsonTokenizer, SyntaxFaultsWithPositions) {
  // One malformed input with the exact message, line and column it must produce.
  struct Case {
    const char* text;
    const char* message;
    std::size_t line, column;
  };
  // At the end of input the column is that of the last character read, so it is 0 for empty text
  // and 5 for "[1, 2". An unexpected character is reported at its own column: in "[1 2]" the 2 is
  // at column 4. An out-of-range number is reported at its start instead, which is why "[-1e400]"
  // gives column 2. A bad surrogate escape is reported at its last hex digit, or at the character
  // found where the second half should begin.
  const Case cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"  \n ", "EOF while parsing a value", 2, 1},
      {"[1, 2", "EOF while parsing a list", 1, 5},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"{\"a\": 1", "EOF while parsing an object", 1, 7},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"[tru]", "expected ident", 1, 5},
      {"nul", "EOF while parsing a value", 1, 3},
      {"[nulL]", "expected ident", 1, 5},
      {"\xEF\xBB\xBF{}", "expected value", 1, 1},
      {"[1,\n  @]", "expected value", 2, 3},
      {"{1: 2}", "key must be a string", 1, 2},
      {"[\"a\\x\"]", "invalid escape", 1, 5},
      {"[01]", "invalid number", 1, 3},
      {"[-]", "invalid number", 1, 3},
      {"[1.]", "invalid number", 1, 4},
      {"[1e+]", "invalid number", 1, 5},
      {"[.5]", "expected value", 1, 2},
      {"[+1]", "expected value", 1, 2},
      {"[1e400]", "number out of range", 1, 2},
      {"[-1e400]", "number out of range", 1, 2},
      {"[\"\\udc00\"]", "invalid unicode code point", 1, 8},
      {"[\"\xFF\"]", "invalid unicode code point", 1, 3},
      {"[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
      {"[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string", 1, 4},
      {"[\"\\ud800x\"]", "lone leading surrogate in hex escape", 1, 9},
      {"[\"\\ud800\\u0041\"]", "lone leading surrogate in hex escape", 1, 14},
      {"[\"\\ud800\\", "EOF while parsing a string", 1, 9},
      {"[\"\\ud800", "EOF while parsing a string", 1, 8},
      {"[\"\\u12\"]", "unexpected end of hex escape", 1, 7},
      {"[\"\\u12", "EOF while parsing a string", 1, 6},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,\n}", "trailing comma", 2, 1},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
  };
  for (const auto& c : cases) {
    const auto e = read_all(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.pos.line, c.line) << c.text;
    EXPECT_EQ(e.pos.column, c.column) << c.text;
  }
}

TEST(JsonTokenizer, DepthLimit) {
  // Level 127 is the deepest accepted container; 128 fails at its bracket.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  // An empty message is how read_all reports that the text was accepted.
  EXPECT_EQ(read_all(ok).message, "");
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const auto e = read_all(deep);
  EXPECT_EQ(e.message, "recursion limit exceeded");
  EXPECT_EQ(e.pos.column, 128u);
  // Objects and arrays share one depth count: 64 of each add up to 128 levels, which is one too
  // many.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":";
  EXPECT_EQ(read_all(mixed + std::string(64, '[')).message, "recursion limit exceeded");
}

TEST(JsonTokenizer, SkipValueIsIterativeAndOptionallyUnlimited) {
  const std::string run(1 << 20, '[');
  {
    const std::string text = "{\"x\": " + run + std::string(1 << 20, ']') + ", \"y\": 5}";
    json::Reader r(text);
    r.next();
    EXPECT_EQ(r.next().text, "x");
    // The reader stands just after the key, so this passes over its entire value. Reading then
    // resumes at the next key, which shows that the skip ended exactly at the matching bracket.
    r.skip_value(true);
    EXPECT_EQ(r.next().text, "y");
    EXPECT_EQ(r.next().u, 5u);
    EXPECT_EQ(r.next().kind, TokenKind::EndObject);
    r.finish();
  }
  {
    const std::string text = "{\"x\": " + run;
    json::Reader r(text);
    r.next();
    r.next();
    try {
      r.skip_value(true);
      // Reached only if the skip returns normally. Without it a missing exception would go
      // unnoticed.
      FAIL() << "no error";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.error().message, "EOF while parsing a list");
    }
  }
  {
    // With the limit kept, skipping reports it.
    const std::string text = "[" + std::string(200, '[') + std::string(200, ']') + "]";
    json::Reader r(text);
    r.next();
    try {
      // The outer array is level 1 and the skipped value adds 200 more, so the limit is crossed
      // within the skip.
      r.skip_value(false);
      FAIL() << "no error";
    } catch (const json::ParseError& e) {
      EXPECT_EQ(e.error().message, "recursion limit exceeded");
    }
  }
  {
    // Skipping a malformed value reports the syntax fault.
    json::Reader r(R"({"x": {"a" 1}})");
    r.next();
    r.next();
    // The first call to next() takes the brace and the second the key. The skip then meets `"a"
    // 1`, which lacks its colon.
    EXPECT_THROW(r.skip_value(true), json::ParseError);
  }
}

TEST(JsonTokenizer, PeekDoesNotConsume) {
  json::Reader r(R"([{"a": 1}, 2])");
  // Peeking first and then calling next() must give the same token, so the peek has not moved the
  // reader.
  EXPECT_EQ(r.peek().kind, TokenKind::BeginArray);
  EXPECT_EQ(r.next().kind, TokenKind::BeginArray);
  EXPECT_EQ(r.peek().kind, TokenKind::BeginObject);
  r.skip_value(false);  // skips the peeked object
  // Only the outer array is open again. The object had been peeked before the skip, and its level
  // must not remain in the count.
  EXPECT_EQ(r.depth(), 1u);
  EXPECT_EQ(r.next().u, 2u);
  EXPECT_EQ(r.next().kind, TokenKind::EndArray);
  // Peeking past the last token gives End rather than an error, and finish() still succeeds
  // afterwards.
  EXPECT_EQ(r.peek().kind, TokenKind::End);
  r.finish();
}

TEST(JsonTokenizer, ErrorForms) {
  const json::Error e{"invalid type: string \"a\\b\", expected u64", {10, 3, 7}};
  EXPECT_EQ(e.to_string(), "invalid type: string \"a\\b\", expected u64 at line 3 column 7");
  // The debug form escapes the quotes and the backslash inside the message, while to_string()
  // prints them as they are.
  EXPECT_EQ(e.debug(), R"(Error("invalid type: string \"a\\b\", expected u64", line: 3, column: 7))");
  const json::ParseError pe(e);
  // what() carries the same text as to_string(), position included.
  EXPECT_STREQ(pe.what(), e.to_string().c_str());
}
