#pragma once
// The graph reader: a graph file becomes a GraphSpec (graph and initial
// objects) or one error.
//
// Limits (a file beyond them fails with a text error, never wraps or exhausts
// memory):
// - kMaxMainNodes main nodes, "$network" included, and kMaxPostNodes post
//   nodes: node ids are 16-bit.
// - kMaxInitializations initializations: object positions are 16-bit and
//   positions 0 and 1 are the "$index" and "$workers" placeholders.
// - kMaxInitObjectValues values in all initial objects together (each
//   initialization makes `factor` values).
// - kMaxIndexOffsets offsets in all `indexes` ranges of the file together (a
//   short text such as "0-99999" makes many offsets, so a per-range cap alone
//   would let a file of many such arguments exhaust memory); every offset must
//   fit a signed 64-bit integer (a written range end of 9223372036854775807 is fine,
//   its exclusive end is computed without overflow).
// A factor that names no object, or an object whose first value is not a
// non-negative integer (or that holds no value), is a fatal stop while the file
// is read. Other references to an object that holds no value are text errors.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "cm_types.hpp"
#include "expected.hpp"
#include "graph.hpp"
#include "json_structs.hpp"
#include "json_tokenizer.hpp"

namespace ruvex_core::graph_gen {

using ruvex_types::CmTypes;
using ruvex_types::CustomError;

inline constexpr std::size_t kMaxMainNodes = 65536;
inline constexpr std::size_t kMaxPostNodes = 65536;
inline constexpr std::size_t kMaxInitializations = 65534;
inline constexpr std::uint64_t kMaxInitObjectValues = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kMaxIndexOffsets = std::uint64_t{1} << 22;

// An error of the reader, one of four kinds.
class GraphError {
 public:
  enum class Kind : std::uint8_t {
    Text,    // the reader's own message
    Custom,  // the value parsers' error
    Json,    // the JSON reader's error, with line and column
    Io,      // reading the file failed
  };

  static GraphError text(std::string message) { return GraphError(Kind::Text, std::move(message)); }
  static GraphError custom(CustomError e) { return GraphError(Kind::Custom, std::move(e.details)); }
  static GraphError json(ruvex_types::json::Error e);
  static GraphError io(std::string message) { return GraphError(Kind::Io, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  // Text, Custom, Io: the message; Json: the message alone (see json_error()).
  const std::string& message() const noexcept { return message_; }
  // Only for Kind::Json.
  const ruvex_types::json::Error& json_error() const noexcept { return json_; }

  // Json: "{} at line {} column {}"; otherwise the message.
  std::string to_string() const;
  // What the driver prints after "Failed to parse graph from JSON file":
  // Json: Error("...", line: L, column: C); Custom: CustomError { details: "..." };
  // Text and Io: the message as a quoted, escaped string.
  std::string debug_text() const;

  friend bool operator==(const GraphError& a, const GraphError& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ &&
           (a.kind_ != Kind::Json || (a.json_.pos.line == b.json_.pos.line && a.json_.pos.column == b.json_.pos.column));
  }

 private:
  GraphError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  ruvex_types::json::Error json_;
};

// The driver's text of a reader error (GraphError::debug_text).
std::string debug_text(const GraphError& error);

template <class T>
using GraphResult = ruvex_types::Expected<T, GraphError>;

// What node and argument parsing read; owned by the reader, read-only here
// except for the range budget, which every range of the file draws on.
struct ParseContext {
  const std::vector<std::vector<CmTypes>>& init_objects;
  const std::unordered_map<std::string, std::uint64_t>& init_object_index;  // name -> position
  const std::unordered_map<std::string, std::uint16_t>& node_ids;           // main nodes read so far
  std::uint64_t workers;
  std::uint64_t& range_offsets_left;  // starts at kMaxIndexOffsets
};

// An Arg from its file record: condition, predecessor (looked up in node_ids,
// `indexes` read into offsets) and value.
GraphResult<graph::Arg> parse_arg(const json_structs::ArgJson& arg, const ParseContext& ctx);

// The predecessor part of an argument: the node looked up in node_ids
// ("Unknown predecessor node '{}'"), its offsets and its resolved group_by.
GraphResult<graph::ArgPredecessor> parse_predecessor(const json_structs::PredJson& pred, const ParseContext& ctx);

// The offsets of an `indexes` text: "a,b,c" (signed, trimmed pieces), a range
// "a-b" (b inclusive; an object name as b is the exclusive end), or a single
// offset; object names stand for their first value. `pred` names the
// predecessor in messages.
GraphResult<std::vector<std::int64_t>> parse_indexes(std::string_view indexes, std::string_view pred,
                                                     const ParseContext& ctx);

// A Node (id 0; the reader sets it) from its file record.
GraphResult<graph::Node> parse_single_node(const json_structs::NodeJson& node, const ParseContext& ctx);

// The largest graph file from_json reads (1 GiB). A longer file, or a source
// that never ends (/dev/zero, a FIFO), is refused naming the file and the
// limit, before more than the limit is allocated.
inline constexpr std::size_t kMaxGraphFileBytes = std::size_t{1} << 30;

// Reads the file at `path` (UTF-8, at most `max_bytes`) and then from_json_str.
GraphResult<graph::GraphSpec> from_json(std::string_view path, std::uint64_t workers,
                                        std::size_t max_bytes = kMaxGraphFileBytes);
// Reads a graph from the whole text of a graph file.
GraphResult<graph::GraphSpec> from_json_str(std::string_view text, std::uint64_t workers);

}  // namespace ruvex_core::graph_gen
