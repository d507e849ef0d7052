/*
 * Exercises parse_graph_file by feeding it JSON text and checking either the typed graph that
 * comes back or the message and position of the error. The helpers in the unnamed namespace build
 * the input and unwrap the result, so a test states just the fragment it cares about. The text
 * builders place line breaks on purpose, and the expected line and column numbers depend on that
 * layout. Together the tests pin down three things: how absent, null and present values differ,
 * which fault wins when several apply, and how records written as arrays are matched to fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_structs.hpp"

namespace js = ruvex_core::json_structs;
namespace json = ruvex_types::json;

namespace {

// A successful parse yields a placeholder message instead of reading an error that does not exist.
// A test that expects a fault then fails with "<no error>" in its output.
json::Error error_of(const std::string& text) {
  auto r = js::parse_graph_file(text);
  if (!r) return r.error();
  return json::Error{"<no error>", {}};
}

// ADD_FAILURE marks the test as failed but lets it run on, which suits a helper that must return a
// value; FAIL works only in functions returning void. The caller then gets an empty graph, and the
// rejected text is printed beside the error.
js::GraphFile file_of(const std::string& text) {
  auto r = js::parse_graph_file(text);
  if (!r) {
    ADD_FAILURE() << r.error().to_string() << "\n" << text;
    return {};
  }
  return std::move(r).value();
}

// A file with one node whose first argument is `arg`.
std::string with_arg(const std::string& arg) {
  return "{\"nodes\": [\n{\"name\": \"a\", \"function\": \"noop\",\n \"args\": [" + arg + "]}]}";
}

// A file with one node; `member` is spliced into it.
std::string with_node_member(const std::string& member) {
  return "{\"nodes\": [\n{\"name\": \"a\", \"function\": \"noop\", \"args\": [],\n " + member + "}]}";
}

std::string with_network(const std::string& members) {
  return "{\"nodes\": [],\n\"network_config\": {\"socket_type\": \"udp\", \"num_sockets\": 1, \"packet_length\": 64,\n"
         "\"address\": \"127.0.0.1\", \"start_port\": 9000, \"extract_packet_func\": \"noop\",\n"
         "\"id_function\": \"noop\", \"index_function\": {\"function\": \"noop\", \"args\": []}" +
         members + "}}";
}

}  // namespace

TEST(JsonStructs, MinimalFileAndDefaults) {
  // A missing initializations list becomes an empty vector, while missing post_nodes and
  // network_config stay unset optionals.
  const auto g = file_of(R"({"nodes": []})");
  EXPECT_TRUE(g.initializations.empty());
  EXPECT_TRUE(g.nodes.empty());
  EXPECT_FALSE(g.post_nodes.has_value());
  EXPECT_FALSE(g.network_config.has_value());

  // For these two optional members null means the same as leaving them out. Key matching is
  // case-sensitive: "Nodes" counts as an unknown key, so its value 1 is skipped without a type
  // check.
  const auto n = file_of(R"({"post_nodes": null, "network_config": null, "nodes": [], "Nodes": 1, "x": [1, {"y": null}]})");
  EXPECT_FALSE(n.post_nodes.has_value());
  EXPECT_FALSE(n.network_config.has_value());
}

TEST(JsonStructs, FullRecordsInObjectForm) {
  // Each record is written as an object with nearly every field filled, so a value stored in the
  // wrong field shows up. Factors appear both as numbers and as names.
  const auto g = file_of(R"({
    "initializations": [{"name": "n", "factor": 2, "args": [{"type": "usize", "value": "4"}], "function": "noop"}],
    "nodes": [{
      "name": "b", "factor": "n", "function": "f",
      "loop": {"name": "l", "factor": 3}, "loop_args": [{"type": "i32", "value": "1"}],
      "args": [{"type": "$res", "value": null,
                "condition": {"operation": "Eq", "value": "1", "value_type": "i32"},
                "predecessor": {"name": "a", "indexes": "0-3", "group_by": 2}}],
      "group_size": 4,
      "condition": {"operation": "Gt", "value": "0", "value_type": "u8", "function": "c", "args": []},
      "priority": "high", "use_workers": "0-1"
    }],
    "post_nodes": [],
    "network_config": {"socket_type": "udp", "num_sockets": 2, "packet_length": 64, "stream_packets": 8,
      "buffer_depth": 16, "address": "addr", "start_port": "port", "extract_packet_func": "e",
      "id_function": "i", "index_function": {"function": "x", "args": [{"type": "u8", "value": "1"}]}}
  })");
  // The size is asserted, not just expected, because the next line indexes the vector and must not
  // run when it is empty.
  ASSERT_EQ(g.initializations.size(), 1u);
  const auto& init = g.initializations[0];
  EXPECT_EQ(init.name, "n");
  EXPECT_EQ(init.factor, js::Factor::of(2));
  EXPECT_EQ(init.args[0].type, "usize");
  EXPECT_EQ(init.function, "noop");
  ASSERT_EQ(g.nodes.size(), 1u);
  const auto& n = g.nodes[0];
  EXPECT_EQ(n.factor, js::Factor::of(std::string("n")));
  EXPECT_EQ(n.loop->name, "l");
  EXPECT_EQ(n.loop->factor, js::Factor::of(3));
  EXPECT_EQ(n.loop_args->size(), 1u);
  const auto& a = n.args.at(0);
  EXPECT_EQ(a.type, "$res");
  // The input spells this value as null, which leaves the optional unset and does not produce the
  // text "null".
  EXPECT_FALSE(a.value.has_value());
  EXPECT_EQ(a.condition->operation, "Eq");
  EXPECT_EQ(a.condition->value_type, "i32");
  EXPECT_EQ(a.predecessor->name, "a");
  EXPECT_EQ(a.predecessor->indexes, "0-3");
  EXPECT_EQ(a.predecessor->group_by, js::Factor::of(2));
  EXPECT_EQ(n.group_size, js::Factor::of(4));
  EXPECT_EQ(n.condition->function, "c");
  EXPECT_EQ(n.priority, "high");
  EXPECT_EQ(n.use_workers, "0-1");
  // An empty list is kept apart from a missing one: `"post_nodes": []` sets the optional to an
  // empty vector.
  ASSERT_TRUE(g.post_nodes.has_value());
  EXPECT_TRUE(g.post_nodes->empty());
  const auto& c = *g.network_config;
  // The input says stream_packets, yet the value 8 arrives in frame_packets. The two keys name one
  // field.
  EXPECT_EQ(c.frame_packets, js::Factor::of(8));
  EXPECT_EQ(c.buffer_depth, 16u);
  EXPECT_EQ(c.start_port, js::Factor::of(std::string("port")));
  EXPECT_EQ(c.index_function.function, "x");
  EXPECT_EQ(c.index_function.args.size(), 1u);
}

TEST(JsonStructs, FactorForms) {
  // A quoted number remains text, so "4" equals the factor made from the string and is not
  // converted to the integer 4.
  EXPECT_EQ(file_of(with_node_member(R"("factor": "4")")).nodes[0].factor, js::Factor::of(std::string("4")));
  // This is 2^64 - 1, the largest value an unsigned 64-bit factor can hold. One more is among the
  // rejected values below.
  EXPECT_EQ(file_of(with_node_member(R"("factor": 18446744073709551615)")).nodes[0].factor,
            js::Factor::of(18446744073709551615ull));
  EXPECT_EQ(file_of(with_node_member(R"("factor": 0)")).nodes[0].factor, js::Factor::of(0));
  EXPECT_FALSE(file_of(with_node_member(R"("factor": null)")).nodes[0].factor.has_value());
  EXPECT_FALSE(file_of(with_node_member(R"("group_size": null)")).nodes[0].group_size.has_value());

  // A whole value written with a fraction or exponent, such as 4.0 or 1e3, is still refused, as is
  // anything negative or beyond 64 bits. The arrays and the object are valid JSON, so they are
  // read to their end and then reported as a mismatch on the line where the value stands.
  for (const char* bad : {"4.0", "2.0", "-1", "true", "18446744073709551616", "1e3", "[1]", "{}", "{\"a\": [1]}"}) {
    const auto e = error_of(with_node_member(std::string("\"factor\": ") + bad));
    EXPECT_EQ(e.message, "data did not match any variant of untagged enum Factor") << bad;
    EXPECT_EQ(e.pos.line, 3u) << bad;
  }
  // A required Factor does not take null.
  EXPECT_EQ(error_of(with_network(R"(, "frame_packets": null)")).message,
            "data did not match any variant of untagged enum Factor");
  // Inside a Factor the nesting limit holds; the value's own faults come first.
  EXPECT_EQ(error_of(with_node_member("\"factor\": " + std::string(130, '['))).message, "recursion limit exceeded");
  // A comma is missing, so the syntax message is expected in place of the mismatch that a
  // well-formed array would give.
  EXPECT_EQ(error_of(with_node_member(R"("factor": [1 2])")).message, "expected `,` or `]`");
}

TEST(JsonStructs, RecursionLimitAtLevel128) {
  // The node's factor sits at level 3 (file, nodes, node): arrays up to level 127 parse as a
  // value and then mismatch; one more level fails on the bracket of level 128.
  const auto at = [](int levels) {
    // Builds a balanced run of `levels` arrays as the factor. With three containers already open,
    // 124 arrays reach level 127 and 125 arrays reach level 128.
    return error_of(with_node_member("\"factor\": " + std::string(levels, '[') + std::string(levels, ']')));
  };
  EXPECT_EQ(at(124).message, "data did not match any variant of untagged enum Factor");
  const auto e = at(125);
  EXPECT_EQ(e.message, "recursion limit exceeded");
  EXPECT_EQ(e.pos.line, 3u);
  // The first bracket is at column 12, so the 125th, the one that crosses the limit, is at 12 +
  // 124 = 136.
  EXPECT_EQ(e.pos.column, 12u + 124u);
}

TEST(JsonStructs, UnknownKeysAreSkippedWithoutLimit) {
  // About a million open brackets. A skip that recursed once per level would use up the call stack
  // on this input.
  const std::string run(1 << 20, '[');
  // Unterminated: the syntax fault is still reported, without overflowing the stack.
  const auto e = error_of("{\"nodes\": [], \"junk\": " + run);
  // The innermost open container is an array, so the end of input is described as a list although
  // the outermost one is an object.
  EXPECT_EQ(e.message, "EOF while parsing a list");
  // Balanced: accepted, and repeated unknown keys too.
  const auto g = file_of("{\"junk\": " + run + std::string(1 << 20, ']') + ", \"junk\": {\"a\": " + run +
                         std::string(1 << 20, ']') + "}, \"nodes\": []}");
  // The second "junk" raises no duplicate error: repeats are refused for known fields, not for
  // ignored keys.
  EXPECT_TRUE(g.nodes.empty());
  // Malformed JSON inside an ignored key fails with the syntax message.
  EXPECT_EQ(error_of(R"({"nodes": [], "x": {"a" 1}})").message, "expected `:`");
}

TEST(JsonStructs, PositionalForms) {
  // A record may also be an array with its fields in a fixed order, here type, value, condition
  // and predecessor. The nulls are needed as placeholders, because a shorter array is an error
  // even when the missing fields are optional, as the first case further down shows.
  const auto g = file_of(with_arg(R"(["i32", "7", null, null])"));
  const auto& a = g.nodes[0].args[0];
  EXPECT_EQ(a.type, "i32");
  EXPECT_EQ(a.value, "7");
  EXPECT_FALSE(a.condition.has_value());
  EXPECT_FALSE(a.predecessor.has_value());

  // Positional GraphFile: defaults fill missing positions, then checking goes on.
  EXPECT_TRUE(file_of(R"([[], [], null, null])").nodes.empty());
  // The node itself is positional here, and the 2 in second place is read as its factor.
  EXPECT_TRUE(file_of(R"([[], [["a", 2, "noop", null, null, [], null, null, null, null]], null, null])")
                  .nodes[0]
                  .factor == js::Factor::of(2));
  // A network source without its buffer depth keeps the default.
  const auto net = file_of(R"({"nodes": [], "network_config":
      ["udp", 1, 2, 3, 4, "a", 5, "e", "i", ["f", []]]})");
  // The fifth position holds 4 and is taken as the buffer depth, so the default does not come into
  // play in this positional form.
  EXPECT_EQ(net.network_config->buffer_depth, 4u);
  const auto net2 = file_of(R"({"nodes": [], "network_config": {"socket_type": "udp", "num_sockets": 1,
      "packet_length": 64, "frame_packets": 2, "address": "a", "start_port": 1, "extract_packet_func": "e",
      "id_function": "i", "index_function": ["f", []]}})");
  // The object form omits buffer_depth, which then falls back to 128.
  EXPECT_EQ(net2.network_config->buffer_depth, 128u);

  // Each case pairs an input with the exact message expected. No position is checked in this
  // table.
  struct Case {
    std::string text;
    std::string message;
  };
  // The reported length is the index of the first required position that is absent, after defaults
  // have been filled in. For "[]" initializations takes its default at index 0 and nodes is
  // missing at index 1, hence length 1. The four-element network source gets its buffer depth by
  // default at index 4 and stops at index 5, hence length 5. Surplus elements are a syntax matter
  // instead: one more value gives "trailing characters", a bare comma "trailing comma".
  const Case cases[] = {
      {with_arg(R"(["i32", "7"])"), "invalid length 2, expected struct ArgJson with 4 elements"},
      {with_arg(R"(["i32", "7", null, null, null])"), "trailing characters"},
      {"[]", "invalid length 1, expected struct GraphFile with 4 elements"},
      {"[[]]", "invalid length 1, expected struct GraphFile with 4 elements"},
      {"[[], []]", "invalid length 2, expected struct GraphFile with 4 elements"},
      {with_node_member(R"("loop": [])"), "invalid length 0, expected struct LoopJson with 2 elements"},
      {with_node_member(R"("loop": ["l"])"), "invalid length 1, expected struct LoopJson with 2 elements"},
      {with_node_member(R"("condition": ["Eq"])"),
       "invalid length 1, expected struct NodeConditionJson with 5 elements"},
      {with_arg(R"(["x", null, ["Eq", "1"], null])"), "invalid length 2, expected struct ConditionJson with 3 elements"},
      {with_arg(R"(["x", null, null, ["a"]])"), "invalid length 1, expected struct PredJson with 3 elements"},
      {R"({"nodes": [], "initializations": [["x"]]})", "invalid length 1, expected struct InitJson with 4 elements"},
      {R"({"nodes": [], "initializations": [["x", 1, [["t"]], null]]})",
       "invalid length 1, expected struct ArgInit with 2 elements"},
      {R"({"nodes": [], "network_config": ["udp", 1, 2, 3]})",
       "invalid length 5, expected struct NetworkConfigJson with 10 elements"},
      {R"({"nodes": [], "network_config": ["udp", 1, 2, 3, 4, "a", 5, "e", "i", ["f"]]})",
       "invalid length 1, expected struct IndexFunctionJson with 2 elements"},
      {R"([[], [], null, null, 1])", "trailing characters"},
      {R"([[], [], null, null,])", "trailing comma"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text).message, c.message) << c.text;
}

TEST(JsonStructs, StructuralErrorsWithLines) {
  // Adds the line, counted from 1, on which the fault must be reported.
  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
  };
  // Fields are checked as they are met, and missing ones only at the closing brace, so a wrong
  // type inside an incomplete record is reported first. A repeated key is refused before its value
  // is looked at: the second `"name": 5` is a duplicate, not a type error. A first occurrence
  // holding null counts too, and stream_packets collides with frame_packets in either order,
  // always under the name frame_packets. For buffer_depth, -1 is an "invalid value", while text,
  // fractions and null are an "invalid type".
  const Case cases[] = {
      {"{}", "missing field `nodes`", 1},
      {"{\n\"Nodes\": []\n}", "missing field `nodes`", 3},
      {"{\"nodes\": [\n{\"name\": \"a\", \"function\": \"f\"\n}]}", "missing field `args`", 3},
      {"{\"nodes\": [\n{\"function\": \"f\", \"args\": []}]}", "missing field `name`", 2},
      {"{\"nodes\": [{\"name\": \"a\",\n\"name\": 5, \"function\": \"f\", \"args\": []}]}", "duplicate field `name`", 2},
      {"{\"nodes\": [{\"name\": \"a\", \"priority\": null,\n \"priority\": \"x\", \"function\": \"f\", \"args\": []}]}",
       "duplicate field `priority`", 2},
      {"{\"nodes\": [],\n \"nodes\": []}", "duplicate field `nodes`", 2},
      {with_network(",\n\"stream_packets\": 1, \"frame_packets\": 2"), "duplicate field `frame_packets`", 5},
      {with_network(",\n\"frame_packets\": 1, \"stream_packets\": 2"), "duplicate field `frame_packets`", 5},
      {with_network(""), "missing field `frame_packets`", 4},
      {"{\"initializations\": null, \"nodes\": []}", "invalid type: null, expected a sequence", 1},
      {"{\"nodes\": {}}", "invalid type: map, expected a sequence", 1},
      {"{\"nodes\": 5}", "invalid type: integer `5`, expected a sequence", 1},
      {"{\"nodes\": [], \"post_nodes\": \"x\"}", "invalid type: string \"x\", expected a sequence", 1},
      {"{\"nodes\": [1]}", "invalid type: integer `1`, expected struct NodeJson", 1},
      {"{\"nodes\": [],\n\"network_config\": true}", "invalid type: boolean `true`, expected struct NetworkConfigJson", 2},
      {"\"graph\"", "invalid type: string \"graph\", expected struct GraphFile", 1},
      {"null", "invalid type: null, expected struct GraphFile", 1},
      {with_arg("{\"type\": \"i32\",\n \"value\": 5}"), "invalid type: integer `5`, expected a string", 4},
      {with_arg("{\"type\": \"i32\", \"value\": -5}"), "invalid type: integer `-5`, expected a string", 3},
      {with_arg("{\"type\": \"i32\", \"value\": 1.5}"), "invalid type: floating point `1.5`, expected a string", 3},
      {with_arg("{\"type\": \"i32\", \"value\": 2e3}"), "invalid type: floating point `2000.0`, expected a string", 3},
      {with_arg("{\"type\": \"i32\", \"value\": [5]}"), "invalid type: sequence, expected a string", 3},
      {with_arg("{\"type\": \"i32\", \"value\": false}"), "invalid type: boolean `false`, expected a string", 3},
      {with_arg("{\"type\": null}"), "invalid type: null, expected a string", 3},
      {with_arg("5"), "invalid type: integer `5`, expected struct ArgJson", 3},
      {with_arg("{\"type\": \"t\", \"predecessor\": 1}"), "invalid type: integer `1`, expected struct PredJson", 3},
      {with_arg("{\"type\": \"t\", \"condition\": \"c\"}"), "invalid type: string \"c\", expected struct ConditionJson",
       3},
      {with_node_member("\"loop\": 1"), "invalid type: integer `1`, expected struct LoopJson", 3},
      {with_node_member("\"condition\": 1"), "invalid type: integer `1`, expected struct NodeConditionJson", 3},
      {"{\"nodes\": [], \"initializations\": [1]}", "invalid type: integer `1`, expected struct InitJson", 1},
      {"{\"nodes\": [], \"initializations\": [{\"name\": \"x\", \"args\": [1]}]}",
       "invalid type: integer `1`, expected struct ArgInit", 1},
      {with_network(", \"frame_packets\": 2,\n\"index_function\": null"), "duplicate field `index_function`", 5},
      {"{\"nodes\": [], \"network_config\": {\"index_function\": null}}",
       "invalid type: null, expected struct IndexFunctionJson", 1},
      {with_network(", \"frame_packets\": 2,\n\"buffer_depth\": -1"), "invalid value: integer `-1`, expected u64", 5},
      {with_network(", \"frame_packets\": 2,\n\"buffer_depth\": \"64\""),
       "invalid type: string \"64\", expected u64", 5},
      {with_network(", \"frame_packets\": 2,\n\"buffer_depth\": 1.5"),
       "invalid type: floating point `1.5`, expected u64", 5},
      {with_network(", \"frame_packets\": 2,\n\"buffer_depth\": null"), "invalid type: null, expected u64", 5},
      {"{\"nodes\": []} x", "trailing characters", 1},
      {"{\"nodes\": []}\n\n,", "trailing characters", 3},
      {"\xEF\xBB\xBF{\"nodes\": []}", "expected value", 1},
      {"  \n  ", "EOF while parsing a value", 2},
      {"{\"nodes\": [\n", "EOF while parsing a list", 2},
      {"{\"nodes\": []", "EOF while parsing an object", 1},
  };
  for (const auto& c : cases) {
    // Message and line come from one parse, so both checks describe the same fault.
    const auto e = error_of(c.text);
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.pos.line, c.line) << c.text;
  }
  // Escapes in a described string.
  EXPECT_EQ(error_of(with_arg("{\"type\": \"t\", \"condition\": \"a\\\"b\\n\"}")).message,
            "invalid type: string \"a\\\"b\\n\", expected struct ConditionJson");
}

TEST(JsonStructs, ErrorPositions) {
  // A missing key points at the closing brace; a duplicate at its key; a wrong type at the value.
  auto e = error_of("{\"nodes\": [\n  {\"name\": \"a\", \"function\": \"f\"  }]}");
  EXPECT_EQ(e.message, "missing field `args`");
  EXPECT_EQ(e.pos.line, 2u);
  EXPECT_EQ(e.pos.column, 34u);
  e = error_of("{\"nodes\": [],\n   \"nodes\": 1}");
  // Three spaces precede the repeated key, so it starts at column 4. Its value 1 is also of the
  // wrong type, but the duplicate is found first.
  EXPECT_EQ(e.pos.column, 4u);
  e = error_of("{\"nodes\":   7}");
  // The three spaces after the colon take columns 10 to 12, so 13 is the first character of the
  // value.
  EXPECT_EQ(e.pos.column, 13u);
  EXPECT_EQ(e.to_string(), "invalid type: integer `7`, expected a sequence at line 1 column 13");
  EXPECT_EQ(e.debug(), "Error(\"invalid type: integer `7`, expected a sequence\", line: 1, column: 13)");
}

TEST(JsonStructs, NullHandling) {
  // Null is accepted here for each optional field of an argument, then of a node, then of an
  // initialization. The required `type` of an argument refuses it, as the table of structural
  // errors shows.
  const auto g = file_of(with_arg(R"({"type": "i32", "value": null, "condition": null, "predecessor": null})"));
  EXPECT_FALSE(g.nodes[0].args[0].value.has_value());
  const auto l = file_of(with_node_member(R"("loop_args": null, "loop": null, "priority": null, "use_workers": null)"));
  EXPECT_FALSE(l.nodes[0].loop_args.has_value());
  EXPECT_FALSE(l.nodes[0].use_workers.has_value());
  const auto i = file_of(R"({"nodes": [], "initializations": [{"name": "x", "factor": null, "args": [], "function": null}]})");
  EXPECT_FALSE(i.initializations[0].factor.has_value());
  EXPECT_FALSE(i.initializations[0].function.has_value());
  // An empty text is a valid string value.
  EXPECT_EQ(file_of(with_arg(R"({"type": "", "value": ""})")).nodes[0].args[0].value, "");
}
