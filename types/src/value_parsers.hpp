#pragma once
// Turning a (type name, value text) pair of the graph file into a CmTypes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "cm_types.hpp"
#include "expected.hpp"

namespace ruvex_types {

using ParseResult = Expected<CmTypes, CustomError>;
using ValueParser = ParseResult (*)(std::string_view value_text);

// The 27 built-in type names, each with its parser. Built once on first use
// (concurrent first users wait), read without locks afterwards.
class ParserTable {
 public:
  using Map = std::map<std::string_view, ValueParser, std::less<>>;

  const Map& map() const;
  // nullptr when the name is not a built-in type (names are case-sensitive).
  ValueParser find(std::string_view type_name) const;
  bool contains(std::string_view type_name) const { return find(type_name) != nullptr; }
  std::size_t size() const { return map().size(); }
};

inline constexpr ParserTable PARSERS{};

// The records the JSON form of a complex number is read into.
struct Complex32Fields {
  float re = 0;
  float im = 0;
};
struct Complex64Fields {
  double re = 0;
  double im = 0;
};

// An optional "+" or "-", then one or more decimal digits and nothing else,
// within the signed 64-bit range.
std::optional<std::int64_t> parse_i64(std::string_view text);

// A built-in type name, or Vec<T> with T a built-in type name (the value text
// is split at every comma, each piece trimmed and parsed as T).
ParseResult string_to_cmtype(std::string_view type_name, std::string_view value_text);

}  // namespace ruvex_types
