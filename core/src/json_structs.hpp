#pragma once
// Typed records of the graph file and their strict reader.
//
// The records hold only texts and numbers; names and counts are resolved by
// the graph reader (graph_gen). Each record is read from a JSON object (keys in
// any order; unknown keys skipped, whatever they hold; a repeated key is an
// error) or from a JSON array holding its values in declaration order.
//
// Errors are json::Error values with the message texts users see, e.g.
// "missing field `nodes`", "duplicate field `name`",
// "invalid type: integer `5`, expected a string",
// "invalid length 2, expected struct ArgJson with 4 elements",
// "data did not match any variant of untagged enum Factor", and the syntax
// messages of the JSON reader. Containers at nesting level 128 or deeper fail
// with "recursion limit exceeded", except inside the value of an unknown key,
// which is skipped without a depth limit and without recursion.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "expected.hpp"
#include "json_tokenizer.hpp"

namespace ruvex_core::graph_gen {
struct ParseContext;
}

namespace ruvex_core::json_structs {

// A count: a non-negative JSON integer, or (a JSON string) the name of an
// initial object that holds the count. A string of digits is a name.
struct Factor {
  std::variant<std::uint64_t, std::string> value;

  bool is_number() const noexcept { return value.index() == 0; }
  std::uint64_t number() const { return std::get<0>(value); }
  const std::string& name() const { return std::get<1>(value); }

  // The count: a number as it is; a name through the initial objects (a name
  // that holds no usable count is a fatal stop). Defined in graph_gen.
  std::uint64_t resolve(const graph_gen::ParseContext& ctx) const;

  static Factor of(std::uint64_t n) { return Factor{n}; }
  static Factor of(std::string name) { return Factor{std::move(name)}; }
  bool operator==(const Factor&) const = default;
};

struct ConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
};

struct PredJson {
  std::string name;
  std::string indexes;
  std::optional<Factor> group_by;
};

struct ArgJson {
  std::string type;
  std::optional<std::string> value;
  std::optional<ConditionJson> condition;
  std::optional<PredJson> predecessor;
};

struct LoopJson {
  std::string name;
  std::optional<Factor> factor;
};

struct NodeConditionJson {
  std::string operation;
  std::string value;
  std::string value_type;
  std::string function;
  std::vector<ArgJson> args;
};

struct NodeJson {
  std::string name;
  std::optional<Factor> factor;
  std::string function;
  std::optional<LoopJson> loop;
  std::optional<std::vector<ArgJson>> loop_args;
  std::vector<ArgJson> args;
  std::optional<Factor> group_size;
  std::optional<NodeConditionJson> condition;
  std::optional<std::string> priority;
  std::optional<std::string> use_workers;
};

struct IndexFunctionJson {
  std::string function;
  std::vector<ArgJson> args;
};

struct NetworkConfigJson {
  std::string socket_type;
  Factor num_sockets;
  Factor packet_length;
  Factor frame_packets;  // also accepted under the key "stream_packets"
  std::uint64_t buffer_depth = 128;
  std::string address;
  Factor start_port;
  std::string extract_packet_func;
  std::string id_function;
  IndexFunctionJson index_function;
};

struct ArgInit {
  std::string type;
  std::string value;
};

struct InitJson {
  std::string name;
  std::optional<Factor> factor;
  std::vector<ArgInit> args;
  std::optional<std::string> function;
};

struct GraphFile {
  std::vector<InitJson> initializations;
  std::vector<NodeJson> nodes;
  std::optional<std::vector<NodeJson>> post_nodes;
  std::optional<NetworkConfigJson> network_config;
};

// Reads the whole text as one GraphFile; only whitespace may follow it.
// Throws json::ParseError on the first fault.
GraphFile read_graph_file(std::string_view text);

// The same without exceptions: the file, or the error.
ruvex_types::Expected<GraphFile, ruvex_types::json::Error> parse_graph_file(std::string_view text);

}  // namespace ruvex_core::json_structs
