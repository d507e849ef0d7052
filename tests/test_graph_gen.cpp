// The graph reader: files, fixtures, initial objects, node and argument
// parsing, limits and the error texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fatal.hpp"
#include "graph.hpp"
#include "graph_gen.hpp"
#include "json_structs.hpp"
#include "logging.hpp"
#include "platform/fd_io.hpp"

namespace graph = ruvex_core::graph;
namespace logging = ruvex_core::logging;
using ruvex_types::CmTypes;

namespace gg = ruvex_core::graph_gen;
using gg::GraphError;

namespace {

std::string fixture(const char* name) { return std::string(RUVEX_TEST_DIR) + "/fixtures/graphs/" + name; }

// Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed at
// the end of its statement, before a caller can open the path.
std::string temp_file(const std::string& name, const std::string& contents) {
  const std::string path = testing::TempDir() + "ruvex_graph_gen_" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Reads text that is expected to parse. On an error it records a failure that does not stop the
// test and returns an empty spec, so callers go on with no nodes or objects. The default of 8
// workers is what a "$workers" factor resolves to.
graph::GraphSpec read_ok(const std::string& text, std::uint64_t workers = 8) {
  auto r = gg::from_json_str(text, workers);
  if (!r) {
    ADD_FAILURE() << r.error().to_string() << "\n" << text;
    return {};
  }
  return std::move(r).value();
}

GraphError read_err(const std::string& text, std::uint64_t workers = 8) {
  auto r = gg::from_json_str(text, workers);
  if (r) {
    ADD_FAILURE() << "no error for\n" << text;
    return GraphError::text("<none>");
  }
  return std::move(r).error();
}

// Some faults leave the reader as a thrown FatalStop and not as an error result; this returns the
// message of such a stop. A plain error result falls through to the last line.
std::string fatal_of(const std::string& text) {
  try {
    (void)gg::from_json_str(text, 8);
  } catch (const ruvex_core::FatalStop& s) {
    return s.message;
  }
  return "<no fatal stop>";
}

// A file with the given initializations and nodes (JSON fragments).
std::string file(const std::string& inits, const std::string& nodes, const std::string& extra = "") {
  // `extra` lands directly behind the node list, so it has to bring its own leading comma, as in
  // ", \"post_nodes\": [...]".
  return "{\"initializations\": [" + inits + "], \"nodes\": [" + nodes + "]" + extra + "}";
}

// `args` and `extra` are pasted in as raw JSON; `extra` needs a leading comma here too.
std::string node(const std::string& name, const std::string& args, const std::string& extra = "") {
  return "{\"name\": \"" + name + "\", \"function\": \"noop\", \"args\": [" + args + "]" + extra + "}";
}

std::string pred_arg(const std::string& pred, const std::string& indexes, const std::string& type = "$res") {
  return "{\"type\": \"" + type + "\", \"predecessor\": {\"name\": \"" + pred + "\", \"indexes\": \"" + indexes +
         "\"}}";
}

// `value` is put in quotes but `factor` is not, so a caller can pass a number such as 0 or a
// quoted object name such as "\"x\"".
std::string init_usize(const std::string& name, const std::string& value, const std::string& factor = "1") {
  return "{\"name\": \"" + name + "\", \"factor\": " + factor + ", \"args\": [{\"type\": \"usize\", \"value\": \"" +
         value + "\"}]}";
}

// Starts with a comma to serve as the `extra` of file(). Socket type and address are left to
// `members`, since the tests vary these two; a config without them would be incomplete.
std::string network(const std::string& members) {
  return ", \"network_config\": {\"num_sockets\": 1, \"packet_length\": 64, \"frame_packets\": 4,"
         " \"start_port\": 9000, \"extract_packet_func\": \"noop\", \"id_function\": \"noop\","
         " \"index_function\": {\"function\": \"noop\", \"args\": []}, " +
         members + "}";
}

// Returns the offsets that the reader makes of `indexes` when node "b" takes "a" as predecessor.
// at() turns an empty spec from a failed read_ok into an exception and not an invalid access.
std::vector<std::int64_t> offsets_of(const std::string& inits, const std::string& indexes) {
  const auto spec = read_ok(file(inits, node("a", "") + "," + node("b", pred_arg("a", indexes))));
  return spec.graph.nodes.at(1).args.at(0).predecessor->indexes;
}

// Builds the same two-node file as offsets_of, so a text can move between the accepted and refused
// cases without any other change.
std::string indexes_error(const std::string& inits, const std::string& indexes) {
  return read_err(file(inits, node("a", "") + "," + node("b", pred_arg("a", indexes)))).to_string();
}

}  // namespace

TEST(GraphReader, PipelineFixture) {
  // The capture has to exist before the read, because the log checks at the end look at messages
  // written during it.
  logging::ScopedCapture cap("trace");
  auto r = gg::from_json(fixture("pipeline.json"), 8);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& spec = r.value();
  const auto& g = spec.graph;

  // Two built-in objects come first, so the file's own initializations start at position 2. Six
  // objects therefore mean four from the file.
  ASSERT_EQ(spec.init_objects.size(), 6u);
  EXPECT_EQ(spec.init_objects[0], (std::vector<CmTypes>{CmTypes::Usize(0)}));
  EXPECT_EQ(spec.init_objects[1], (std::vector<CmTypes>{CmTypes::Usize(1)}));
  EXPECT_EQ(spec.init_objects[2], (std::vector<CmTypes>{CmTypes::Usize(4)}));
  // An object is a list of values and not a single one; here it holds the same value three times.
  EXPECT_EQ(spec.init_objects[3], (std::vector<CmTypes>(3, CmTypes::Usize(7))));
  EXPECT_EQ(spec.init_objects[4], (std::vector<CmTypes>(4, CmTypes::None())));
  EXPECT_EQ(spec.init_objects[5], (std::vector<CmTypes>{CmTypes::String("hello")}));

  ASSERT_EQ(g.nodes.size(), 4u);
  // A node's id is its position in the list, which is what lets predecessor ids be used as
  // indexes.
  for (std::size_t i = 0; i < g.nodes.size(); ++i) EXPECT_EQ(g.nodes[i].id, i);
  const auto& scale = g.nodes[1];
  EXPECT_EQ(scale.args[0].predecessor->node_id, 0);
  EXPECT_EQ(scale.args[0].predecessor->indexes, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // An argument with a predecessor gets that node's id as its value: "source" is node 0, hence
  // Res(0). The Dep(1) of "sink" below names "scale" in the same way.
  EXPECT_EQ(scale.args[0].value, CmTypes::Res(0));
  // A Ref holds the position of an initial object; position 5 is the "hello" string checked above.
  EXPECT_EQ(scale.args[1].value, CmTypes::Ref(5));
  EXPECT_EQ(scale.args[2].value, CmTypes::Ref(0));
  EXPECT_EQ(scale.args[3].value, CmTypes::F64(1.5));
  EXPECT_EQ(scale.priority, graph::NodePriority::High);
  // The display tells the two forms of the setting apart: a range prints as "workers 0-1", a plain
  // count as "2 workers".
  EXPECT_EQ(scale.use_workers->display(), "workers 0-1");
  const auto& side = g.nodes[2];
  EXPECT_EQ(side.factor, 8u);
  EXPECT_EQ(side.priority, graph::NodePriority::Low);
  EXPECT_EQ(side.use_workers->display(), "2 workers");
  const auto& sink = g.nodes[3];
  EXPECT_EQ(sink.group_size, 2u);
  EXPECT_EQ(sink.args[0].value, CmTypes::Dep(1));
  // Offsets are signed, so a comma list may reach back before the current index with -1.
  EXPECT_EQ(sink.args[0].predecessor->indexes, (std::vector<std::int64_t>{-1, 0, 1}));
  EXPECT_EQ(sink.args[0].predecessor->group_by, 2u);
  EXPECT_EQ(sink.args[0].condition->value, CmTypes::I32(0));
  EXPECT_EQ(sink.args[0].condition->operation, graph::ConditionOp::Neq);
  EXPECT_EQ(sink.args[1].value, CmTypes::Barrier("2"));
  EXPECT_EQ(sink.condition->operation, graph::ConditionOp::Gt);
  EXPECT_EQ(sink.condition->value, CmTypes::U8(1));
  EXPECT_EQ(sink.condition->function, "noop");
  EXPECT_EQ(sink.condition->args.at(0).predecessor->indexes, (std::vector<std::int64_t>{2}));

  // Holds node ids: "sink", node 3, has a condition of its own.
  EXPECT_EQ(g.conditional_nodes, (graph::ConditionalNodeSet{3}));
  EXPECT_EQ(g.get_condition_indexes(), (std::vector<std::vector<std::uint64_t>>{{0}}));
  EXPECT_FALSE(g.network_config);
  // The successor lists stop at the last node that has a successor, so four nodes give three lists
  // and "sink" has none. Post nodes are numbered from 0 again. The initial nodes are those without
  // a predecessor, here 0 and 2.
  EXPECT_EQ(g.graph_text(),
            "Graph:\n"
            "  0: \"source\" (4)\n"
            "  1: \"scale\" (2)\n"
            "  2: \"side\" (8)\n"
            "  3: \"sink\" (1)\n"
            "Post Nodes:\n"
            "  0: \"flush\" (1)\n"
            "  1: \"close\" (2)\n"
            "Initial Nodes: [0, 2]\n"
            "Successors: [[1], [3], [3]]\n");

  // A size of 1 checks that the message was logged and also that it was not logged twice.
  EXPECT_EQ(cap.find("no network_config found, skipping network receiver setup").size(), 1u);
  EXPECT_EQ(cap.find("Initializing object: calls").size(), 1u);
  EXPECT_EQ(cap.find("Adding post-node: flush").size(), 1u);
  EXPECT_EQ(cap.find("Adding initial node: side with id 2 and factor 8").size(), 1u);
}

TEST(GraphReader, NetworkFixture) {
  logging::ScopedCapture cap("trace");
  auto r = gg::from_json(fixture("network.json"), 4);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& g = r.value().graph;
  ASSERT_TRUE(g.network_config);
  const auto& c = *g.network_config;
  EXPECT_EQ(c.address, "127.0.0.1");
  EXPECT_EQ(c.num_sockets, 2u);
  EXPECT_EQ(c.packet_length, 1024u);
  EXPECT_EQ(c.frame_packets, 16u);
  EXPECT_EQ(c.buffer_depth, 128u);
  EXPECT_EQ(c.start_port, 9100u);
  // The function stays empty although the file names one: the log event checked below still
  // carries the name "extract". The read succeeds all the same.
  EXPECT_FALSE(c.extract_packet_func.has_value());
  EXPECT_TRUE(c.id_function.has_value());
  EXPECT_TRUE(c.index_function.has_value());
  ASSERT_EQ(c.index_args.size(), 1u);
  EXPECT_EQ(c.index_args[0].value, CmTypes::Usize(3));

  ASSERT_EQ(g.nodes.size(), 4u);
  // The reader puts a node of its own in front for the network, so the file's nodes start at id 1.
  // Its factor is the frame_packets value, 16, and it has neither a function name nor arguments.
  EXPECT_EQ(g.nodes[0].name, "$network");
  EXPECT_EQ(g.nodes[0].factor, 16u);
  EXPECT_EQ(g.nodes[0].function, "");
  EXPECT_TRUE(g.nodes[0].args.empty());
  EXPECT_EQ(g.nodes[1].args[0].value, CmTypes::Res(0));
  EXPECT_EQ(g.nodes[3].args[0].predecessor->indexes.size(), 16u);
  // "$network" has no predecessor but is not listed as an initial node; only "setup" is.
  EXPECT_EQ(g.graph_text(),
            "Graph:\n"
            "  0: \"$network\" (16)\n"
            "  1: \"decode\" (16)\n"
            "  2: \"setup\" (1)\n"
            "  3: \"merge\" (1)\n"
            "No post nodes.\n"
            "Initial Nodes: [2]\n"
            "Successors: [[1], [3], [3]]\n");

  const auto ev = cap.find("network configuration parsed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, logging::Level::Info);
  EXPECT_EQ(ev[0].target, "ruvex_core::graph_gen");
  EXPECT_EQ(ev[0].field("socket_type"), "Udp");
  EXPECT_EQ(ev[0].field("num_sockets"), "2");
  EXPECT_EQ(ev[0].field("packet_length"), "1024");
  EXPECT_EQ(ev[0].field("buffer_depth"), "128");
  // Text fields are captured with their quotes, while numbers and the socket type come without
  // them.
  EXPECT_EQ(ev[0].field("address"), "\"127.0.0.1\"");
  EXPECT_EQ(ev[0].field("start_port"), "9100");
  EXPECT_EQ(ev[0].field("extract_packet_func"), "\"extract\"");
  EXPECT_TRUE(cap.find("no network_config found, skipping network receiver setup").empty());
}

TEST(GraphReader, MinimalFile) {
  logging::ScopedCapture cap("trace");
  const auto spec = read_ok(R"({"nodes": []})");
  // With no "initializations" key at all, the two built-in objects are still there.
  EXPECT_EQ(spec.init_objects.size(), 2u);
  EXPECT_TRUE(spec.graph.nodes.empty());
  EXPECT_FALSE(spec.graph.post_nodes.has_value());
  EXPECT_FALSE(spec.graph.network_config);
  EXPECT_EQ(cap.find("no network_config found, skipping network receiver setup").size(), 1u);
  // An empty post-node list leaves the post nodes absent.
  EXPECT_FALSE(read_ok(R"({"nodes": [], "post_nodes": []})").graph.post_nodes.has_value());
}

TEST(GraphReader, InitialObjects) {
  auto spec = read_ok(file(init_usize("x", "7", "0"), ""));
  // Position 2 is the first object of the file. Factor 0 leaves the object in place with an empty
  // value list, so later positions do not shift.
  EXPECT_TRUE(spec.init_objects.at(2).empty());
  // Factor 0 still parses the first argument.
  EXPECT_EQ(read_err(file(init_usize("x", "-7", "0"), "")).to_string(),
            "No init function for type 'usize' with value '-7': invalid usize: '-7'. Create an init function to "
            "handle this type.");
  // With a function, arguments are evaluated per call; a bad one fails.
  EXPECT_EQ(read_err(file(R"({"name": "f", "factor": 2, "function": "noop",
      "args": [{"type": "$index", "value": "$index"}, {"type": "i8", "value": "300"}]})",
                          ""))
                .to_string(),
            "No init function for type 'i8' with value '300': invalid i8: '300'. Create an init function to handle "
            "this type.");
  // An unknown function in an initialization is an ordinary error result, unlike an unknown factor
  // name, which ends in a fatal stop.
  EXPECT_EQ(read_err(file(R"({"name": "f", "function": "make", "args": []})", "")).to_string(),
            "Function 'make' not found in registry");
  // Without a function the special names go to the parser unchanged.
  EXPECT_EQ(read_ok(file(R"({"name": "s", "args": [{"type": "String", "value": "$workers"}]})", "")).init_objects[2],
            (std::vector<CmTypes>{CmTypes::String("$workers")}));
  // Two objects of one name: later references reach the second; both keep their positions.
  spec = read_ok(file(init_usize("x", "2") + "," + init_usize("x", "3"), node("a", "", ", \"factor\": \"x\"")));
  // Two built-in objects plus both objects named "x".
  EXPECT_EQ(spec.init_objects.size(), 4u);
  // The name "x" resolves to the second object, whose value is 3; the first would have given 2.
  EXPECT_EQ(spec.graph.nodes[0].factor, 3u);
  // No function and no argument: rejected.
  EXPECT_EQ(read_err(file(R"({"name": "e", "args": []})", "")).to_string(),
            "Initialization 'e' has no function and no argument to take its value from");
  // An argument naming an object that holds no value.
  EXPECT_EQ(read_err(file(init_usize("z", "1", "0") +
                              R"(, {"name": "f", "function": "noop", "args": [{"type": "u8", "value": "z"}]})",
                          ""))
                .to_string(),
            "Initialization 'f' names object 'z', which holds no value");
}

TEST(GraphReader, ArgumentValues) {
  // The node arguments cover a missing value, an object name under type String, the built-in
  // "$workers" name and a plain literal. "obj" is the first object of the file and so has position
  // 2.
  const auto spec = read_ok(file(init_usize("obj", "5"),
                                 node("a", R"({"type": "usize"}, {"type": "String", "value": "obj"},
                                        {"type": "$ref", "value": "$workers"}, {"type": "usize", "value": "12"})") +
                                     "," + node("b", pred_arg("a", "0", "usize"))));
  const auto& a = spec.graph.nodes[0].args;
  // An argument with neither value nor predecessor becomes None, whatever its type says.
  EXPECT_EQ(a[0].value, CmTypes::None());
  // An object name is replaced by the object's position before the type is applied, so even a
  // String argument gets the text "2" and not "obj".
  EXPECT_EQ(a[1].value, CmTypes::String("2"));
  // As a node argument "$workers" means the built-in object at position 1, not the number of
  // workers.
  EXPECT_EQ(a[2].value, CmTypes::Ref(1));
  EXPECT_EQ(a[3].value, CmTypes::Usize(12));
  // The predecessor's id is parsed with the argument's declared type, so type usize gives Usize(0)
  // where "$res" gives Res(0).
  EXPECT_EQ(spec.graph.nodes[1].args[0].value, CmTypes::Usize(0));
  // A predecessor's value ignores the record's `value`.
  const auto s2 = read_ok(file("", node("a", "") + "," + node("b", R"({"type": "$res", "value": "junk",
      "predecessor": {"name": "a", "indexes": "0"}})")));
  EXPECT_EQ(s2.graph.nodes[1].args[0].value, CmTypes::Res(0));
}

TEST(GraphReader, IndexesGrammar) {
  const std::string n4 = init_usize("n", "4");
  using V = std::vector<std::int64_t>;
  // A comma makes the text a list of signed numbers. Without a comma, a '-' makes it a range;
  // anything else is one offset.
  EXPECT_EQ(offsets_of("", "-1,0,1"), (V{-1, 0, 1}));
  // Blanks before a comma and after it are accepted in a list, though not at the start of the
  // whole text: " 2" is refused below.
  EXPECT_EQ(offsets_of("", "2 , 3"), (V{2, 3}));
  // Both ends matter here: an explicit plus sign is allowed, and the smallest 64-bit value is read
  // without overflow.
  EXPECT_EQ(offsets_of("", "+2,-9223372036854775808"), (V{2, INT64_MIN}));
  // A range that ends in a literal includes its end.
  EXPECT_EQ(offsets_of("", "0-3"), (V{0, 1, 2, 3}));
  // A range that runs backwards is empty and not an error.
  EXPECT_EQ(offsets_of("", "3-1"), V{});
  // Only the first two parts of the split at '-' count; the "9" is ignored.
  EXPECT_EQ(offsets_of("", "1-2-9"), (V{1, 2}));
  EXPECT_EQ(offsets_of("", "+1-+2"), (V{1, 2}));
  // A range that ends in an object name excludes the end: n is 4, so "0-n" gives 0 to 3, one
  // offset for each of n items.
  EXPECT_EQ(offsets_of(n4, "0-n"), (V{0, 1, 2, 3}));
  EXPECT_EQ(offsets_of(n4, "2-n"), (V{2, 3}));
  EXPECT_EQ(offsets_of(n4, "n"), (V{4}));
  // Only the end decides about inclusion. The start n is 4 and the literal end 5 is included,
  // which gives 4 and 5.
  EXPECT_EQ(offsets_of(n4, "n-5"), (V{4, 5}));
  EXPECT_EQ(offsets_of("", "+2"), (V{2}));
  EXPECT_EQ(offsets_of("", "$workers"), (V{1}));  // the placeholder object's value
  // The last offset is the largest signed value, so a loop that counts past an inclusive end would
  // overflow here.
  EXPECT_EQ(offsets_of("", "9223372036854775807-9223372036854775807"), (V{INT64_MAX}));
  EXPECT_EQ(offsets_of("", "9223372036854775806-9223372036854775807"), (V{INT64_MAX - 1, INT64_MAX}));

  // One object holds a negative number and the other, with factor 0, no value at all. Neither can
  // serve as an offset or a range bound.
  const std::string neg = R"({"name": "m", "args": [{"type": "i32", "value": "-1"}]})";
  const std::string empty = init_usize("e", "1", "0");
  struct Case {
    std::string inits, indexes, message;
  };
  // A literal that cannot be read is reported as "Invalid ...", while a name that belongs to an
  // object without a usable number is reported as "not a valid non-negative integer". "-1" alone
  // has no comma, so it is a range with an empty start. The count is checked before the offsets:
  // "s-big" holds only 5, passes the limit and then fails on its last offset,
  // 18446744073709551614, one below the excluded end.
  const Case cases[] = {
      {"", "1,,2", "Invalid index '' in predecessor 'a'"},
      {"", "5,", "Invalid index '' in predecessor 'a'"},
      {"", "1,x", "Invalid index 'x' in predecessor 'a'"},
      {"", "1,-", "Invalid index '-' in predecessor 'a'"},
      {"", "1,9223372036854775808", "Invalid index '9223372036854775808' in predecessor 'a'"},
      {"", " 2", "Invalid index ' 2' in predecessor 'a'"},
      {"", "", "Invalid index '' in predecessor 'a'"},
      {"", "x", "Invalid index 'x' in predecessor 'a'"},
      {"", "-1", "Invalid range start '' in predecessor 'a'"},
      {"", "q-3", "Invalid range start 'q' in predecessor 'a'"},
      {"", "0-q", "Invalid range end 'q' in predecessor 'a'"},
      {"", "0- 3", "Invalid range end ' 3' in predecessor 'a'"},
      {neg, "m-3", "Range start 'm' is not a valid non-negative integer"},
      {neg, "0-m", "Range end 'm' is not a valid non-negative integer"},
      {neg, "m", "Index ref 'm' is not a valid non-negative integer"},
      {empty, "e-3", "Range start 'e' is not a valid non-negative integer"},
      {empty, "0-e", "Range end 'e' is not a valid non-negative integer"},
      {empty, "e", "Index ref 'e' is not a valid non-negative integer"},
      // Limits: no huge allocation, no overflow.
      {"", "0-9223372036854775806",
       "Range '0-9223372036854775806' in predecessor 'a' holds 9223372036854775807 offsets: at most 4194304 are "
       "allowed in all ranges together"},
      {"", "0-4194304",
       "Range '0-4194304' in predecessor 'a' holds 4194305 offsets: at most 4194304 are allowed in all ranges "
       "together"},
      {init_usize("big", "18446744073709551615"), "0-big",
       "Range '0-big' in predecessor 'a' holds 18446744073709551615 offsets: at most 4194304 are allowed in all "
       "ranges together"},
      {init_usize("big", "18446744073709551615"), "18446744073709551610-big",
       "Invalid range start '18446744073709551610' in predecessor 'a'"},
      {init_usize("big", "18446744073709551615") + "," + init_usize("s", "18446744073709551610"), "s-big",
       "Offset 18446744073709551614 in predecessor 'a' exceeds the largest offset 9223372036854775807"},
      {init_usize("big", "18446744073709551615"), "big",
       "Offset 18446744073709551615 in predecessor 'a' exceeds the largest offset 9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(indexes_error(c.inits, c.indexes), c.message) << c.indexes;
  // The inclusive range 0 to 4194303 holds exactly the allowed 4194304 offsets; "0-4194304" above
  // is the first one refused.
  EXPECT_EQ(offsets_of("", "0-4194303").size(), 4194304u);
  // The limit holds for all ranges of the file together, not per range: many short texts
  // must not add up to gigabytes.
  EXPECT_EQ(read_err(file("", node("a", "") + "," + node("b", pred_arg("a", "0-2097151") + "," + pred_arg("a", "0-2097151")) +
                                  "," + node("c", R"({"type": "$res", "predecessor": {"name": "a", "indexes": "5-6"}})")))
                .to_string(),
            "Range '5-6' in predecessor 'a' holds 2 offsets: at most 4194304 are allowed in all ranges together");
}

TEST(GraphReader, NodeParsingMessages) {
  struct Case {
    std::string text, message;
  };
  // Most of the predecessor cases need one valid node in front of the node under test.
  const std::string a = node("a", "");
  // A predecessor has to be read before the node that names it, so a node naming itself, a later
  // node or "$network" without a network config fails alike. A bad argument condition passes on
  // the parser's message, whereas a node condition puts "Failed to parse condition value" in
  // front. The bool case fails on '0' because that is the predecessor's id. For use_workers the
  // outer quote keeps the blanks of the file and the inner one shows the trimmed text.
  const Case cases[] = {
      {file("", a + "," + node("b", pred_arg("c", "0"))), "Unknown predecessor node 'c'"},
      {file("", node("b", pred_arg("b", "0"))), "Unknown predecessor node 'b'"},
      {file("", node("b", pred_arg("$network", "0"))), "Unknown predecessor node '$network'"},
      {file("", node("b", pred_arg("later", "0")) + "," + node("later", "")), "Unknown predecessor node 'later'"},
      {file("", node("a", R"({"type": "i32", "value": "1", "condition": {"operation": "eq", "value": "1",
          "value_type": "i32"}})")),
       "Invalid condition operation 'eq'"},
      {file("", node("a", R"({"type": "i32", "value": "1", "condition": {"operation": "Eq", "value": "x",
          "value_type": "i32"}})")),
       "invalid i32: 'x'"},
      {file("", node("a", R"({"type": "i32", "value": "1.5"})")), "invalid i32: '1.5'"},
      {file("", node("a", R"({"type": "int", "value": "1"})")), "Unable to parse type 'int' with value '1'"},
      {file("", a + "," + node("b", pred_arg("a", "0", "bool"))), "invalid bool: '0'"},
      {file("", node("a", "", R"(, "condition": {"operation": "Ge", "value": "1", "value_type": "u8",
          "function": "noop", "args": []})")),
       "Invalid condition operation 'Ge'"},
      {file("", node("a", "", R"(, "condition": {"operation": "Eq", "value": "256", "value_type": "u8",
          "function": "noop", "args": []})")),
       "Failed to parse condition value '256': invalid u8: '256'"},
      {file("", node("a", "", R"(, "condition": {"operation": "Eq", "value": "1", "value_type": "u8",
          "function": "noop", "args": [{"type": "u8", "value": "x"}]})")),
       "invalid u8: 'x'"},
      {file("", node("a", "", R"(, "use_workers": "0")")), "Invalid use_workers spec '0': Worker count must be > 0"},
      {file("", node("a", "", R"(, "use_workers": " 5-2 ")")),
       "Invalid use_workers spec ' 5-2 ': Invalid range '5-2': start 5 > end 2"},
      {file("", node("a", "", R"(, "use_workers": "four")")),
       "Invalid use_workers spec 'four': Invalid use_workers format 'four'. Expected count (e.g., '4') or range "
       "(e.g., '0-7')"},
      {file("", node("a", "", R"(, "loop_args": [{"type": "u8", "value": "-1"}])")), "invalid u8: '-1'"},
      // A post node may name main nodes only.
      {file("", a, ", \"post_nodes\": [" + node("p", "") + "," + node("q", pred_arg("p", "0")) + "]"),
       "Unknown predecessor node 'p'"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(c.text).to_string(), c.message) << c.text;

  // Argument parser errors come back as the parsers' own error.
  EXPECT_EQ(read_err(file("", node("a", R"({"type": "i32", "value": "x"})"))).kind(), GraphError::Kind::Custom);
  // The worker spec error is wrapped in a message of the reader's own, so its kind is Text and not
  // the Custom of a parser error.
  EXPECT_EQ(read_err(file("", node("a", "", R"(, "use_workers": "0")"))).kind(), GraphError::Kind::Text);
}

TEST(GraphReader, NodeFields) {
  // Node "a" takes its factor from the worker count and its group size from object "n"; node "b"
  // uses the built-in "$index" as factor.
  const auto spec = read_ok(file(init_usize("n", "6"), node("a", "", R"(, "factor": "$workers", "group_size": "n",
      "loop": {"name": "lp"}, "loop_args": [{"type": "u8", "value": "1"}], "priority": "High")") +
                                                       "," + node("b", "", R"(, "loop": {"name": "l2", "factor": 3},
      "factor": "$index", "priority": "low")")));
  const auto& a = spec.graph.nodes[0];
  // As a factor "$workers" gives the worker count passed to the reader, 8 by default in read_ok,
  // and not the value 1 stored in the built-in object.
  EXPECT_EQ(a.factor, 8u);
  EXPECT_EQ(a.group_size, 6u);
  EXPECT_EQ(a.loop_name, "lp");
  // A loop without a factor runs with factor 1.
  EXPECT_EQ(a.loop_factor, 1u);
  EXPECT_EQ(a.loop_args->size(), 1u);
  // The capitalised "High" is not recognised and falls back to Normal without an error; the
  // lower-case "low" of node "b" is accepted.
  EXPECT_EQ(a.priority, graph::NodePriority::Normal);
  EXPECT_FALSE(a.use_workers.has_value());
  const auto& b = spec.graph.nodes[1];
  // "$index" resolves to 0 as a factor, and a factor of 0 is accepted.
  EXPECT_EQ(b.factor, 0u);
  EXPECT_EQ(b.loop_factor, 3u);
  EXPECT_EQ(b.priority, graph::NodePriority::Low);
  EXPECT_FALSE(b.loop_args.has_value());
  // A later node of the same name takes the name over.
  const auto s2 = read_ok(file("", node("a", "") + "," + node("a", "") + "," + node("c", pred_arg("a", "0"))));
  // Both nodes named "a" are kept, with ids 0 and 1; "c" is tied to the later one.
  EXPECT_EQ(s2.graph.nodes[2].args[0].predecessor->node_id, 1);
}

TEST(GraphReader, FactorFatalStops) {
  // A factor name that cannot be resolved throws a FatalStop. The message separates a name that
  // does not exist from an object whose value is unusable.
  EXPECT_EQ(fatal_of(file("", node("a", "", R"(, "factor": "nope")"))),
            "Variable 'nope' not found or does not contain a number");
  EXPECT_EQ(fatal_of(file(R"({"name": "m", "args": [{"type": "i32", "value": "-1"}]})",
                          node("a", "", R"(, "factor": "m")"))),
            "Variable 'm' found but does not contain a valid number");
  // A float is refused even when its value is a whole number; there is no conversion.
  EXPECT_EQ(fatal_of(file(R"({"name": "f", "args": [{"type": "f64", "value": "2.0"}]})",
                          node("a", "", R"(, "factor": "f")"))),
            "Variable 'f' found but does not contain a valid number");
  EXPECT_EQ(fatal_of(file(init_usize("e", "1", "0"), node("a", "", R"(, "factor": "e")"))),
            "Variable 'e' found but does not contain a valid number");
  // The initialization uses its own name as factor. It is not registered until it has been read,
  // so the name is not found.
  EXPECT_EQ(fatal_of(file(init_usize("x", "1", "\"x\""), "")), "Variable 'x' not found or does not contain a number");
  // Numeric network settings resolve names the same way and stop with the same message.
  EXPECT_EQ(fatal_of(file("", "", R"(, "network_config": {"socket_type": "udp", "num_sockets": "k",
          "packet_length": 64, "frame_packets": 4, "start_port": 9000, "extract_packet_func": "noop",
          "id_function": "noop", "address": "a", "index_function": {"function": "noop", "args": []}})")),
            "Variable 'k' not found or does not contain a number");
  // "$workers" taken over by an initialization reads that object.
  const auto spec =
      read_ok(file(init_usize("$workers", "3"), node("a", "", R"(, "factor": "$workers")")), 8);
  // The file's own "$workers" object wins over the worker count: 3 and not 8.
  EXPECT_EQ(spec.graph.nodes[0].factor, 3u);
}

TEST(GraphReader, NetworkConfiguration) {
  // The mixed-case "Udp" is accepted, since the socket type is lower-cased before it is compared.
  const std::string s1 = file("", node("n", pred_arg("$network", "0")), network(R"("socket_type": "Udp", "address": "0.0.0.0")"));
  const auto spec = read_ok(s1);
  EXPECT_EQ(spec.graph.network_config->address, "0.0.0.0");
  // "$network" has taken id 0, so the only node of the file gets id 1.
  EXPECT_EQ(spec.graph.nodes[1].id, 1);
  EXPECT_EQ(spec.graph.successors_of(0).size(), 1u);
  // Node "n" waits for "$network", and "$network" itself is not counted as an initial node, so the
  // list is empty.
  EXPECT_TRUE(spec.graph.initial_nodes.empty());

  struct Case {
    std::string text, message;
  };
  // The message shows the lower-cased type, which makes the case mapping visible: U+0130 becomes
  // 'i' plus U+0307, and the second capital sigma becomes the final form because it ends the word.
  // An address that matches an object name is looked up and not taken literally, so an object with
  // a number or with no value is refused. In the last case "$network" is not yet known when its
  // own index arguments are read.
  const Case cases[] = {
      {file("", "", network(R"("socket_type": "TCP", "address": "a")")),
       "Unsupported socket type 'tcp'. Only 'udp' is currently supported."},
      {file("", "", network(R"("socket_type": "ÜDP", "address": "a")")),
       "Unsupported socket type 'üdp'. Only 'udp' is currently supported."},
      // Full lower-casing: beyond Latin-1, one character to two, and the final sigma.
      {file("", "", network(R"("socket_type": "ŁDP\u0130", "address": "a")")),
       "Unsupported socket type 'łdpi\u0307'. Only 'udp' is currently supported."},
      {file("", "", network(R"("socket_type": "ΣTΣ", "address": "a")")),
       "Unsupported socket type 'σtς'. Only 'udp' is currently supported."},
      {file(init_usize("ad", "1"), "", network(R"("socket_type": "udp", "address": "ad")")),
       "Network address must be a String type in init_objects"},
      {file("", "", network(R"("socket_type": "udp", "address": "$index")")),
       "Network address must be a String type in init_objects"},
      {file(R"({"name": "s", "factor": 0, "args": [{"type": "String", "value": "x"}]})", "",
            network(R"("socket_type": "udp", "address": "s")")),
       "Network address must be a String type in init_objects"},
      {file("", "", R"(, "network_config": {"socket_type": "udp", "num_sockets": 1, "packet_length": 64,
          "frame_packets": 4, "start_port": 9000, "extract_packet_func": "noop", "id_function": "noop",
          "address": "a", "index_function": {"function": "noop", "args": [{"type": "$res",
          "predecessor": {"name": "$network", "indexes": "0"}}]}})"),
       "Unknown predecessor node '$network'"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(c.text).to_string(), c.message) << c.text;
}

TEST(GraphReader, PostNodeErrorAddsNothing) {
  // The first two post nodes are valid and the third has a bad argument; the whole read fails, so
  // no graph with a partial post-node list is returned.
  const auto e = read_err(file("", node("a", ""),
                               ", \"post_nodes\": [" + node("p", "") + "," + node("q", "") + "," +
                                   node("r", R"({"type": "u8", "value": "x"})") + "]"));
  EXPECT_EQ(e.to_string(), "invalid u8: 'x'");
  const auto spec = read_ok(file("", node("a", ""), ", \"post_nodes\": [" + node("p", pred_arg("a", "0")) + "]"));
  // Post nodes have their own numbering from 0, apart from the main nodes.
  EXPECT_EQ(spec.graph.post_nodes->at(0).id, 0);
  // A post node may take "a" as predecessor, but it is not entered among the successors of "a".
  EXPECT_EQ(spec.graph.successors.size(), 0u);
}

TEST(GraphReader, CountLimits) {
  // Node ids are 16-bit: 65536 main nodes fit, one more fails.
  std::string nodes;
  // The first entry goes without a comma so that the joined list stays valid JSON. All nodes share
  // one name, which is allowed.
  for (int i = 0; i < 65536; ++i) nodes += (i ? ",{\"name\":\"n\",\"function\":\"f\",\"args\":[]}"
                                              : "{\"name\":\"n\",\"function\":\"f\",\"args\":[]}");
  EXPECT_EQ(read_ok(file("", nodes)).graph.nodes.size(), 65536u);
  EXPECT_EQ(read_err(file("", nodes + ",{\"name\":\"n\",\"function\":\"f\",\"args\":[]}")).to_string(),
            "Too many nodes: node ids are 16-bit, at most 65536 main nodes (counting \"$network\") are allowed");
  // The 65536 nodes fit on their own, but "$network" needs an id too and makes it 65537.
  EXPECT_EQ(read_err(file("", nodes, network(R"("socket_type": "udp", "address": "a")"))).to_string(),
            "Too many nodes: node ids are 16-bit, at most 65536 main nodes (counting \"$network\") are allowed");
  // Post nodes are counted by themselves: there are no main nodes here, and 65537 post nodes still
  // go over the limit.
  EXPECT_EQ(read_err(file("", "", ", \"post_nodes\": [" + nodes + ",{\"name\":\"n\",\"function\":\"f\",\"args\":[]}]"))
                .to_string(),
            "Too many post nodes: node ids are 16-bit, at most 65536 post nodes are allowed");

  // Object positions are 16-bit: 65534 initializations fit, one more fails.
  std::string inits;
  // Records may also be written as arrays with their fields in a fixed order: name, factor,
  // arguments and a last field left null. An argument is then a pair of type and value.
  for (int i = 0; i < 65534; ++i) inits += (i ? ",[\"o\",1,[[\"u8\",\"1\"]],null]" : "[\"o\",1,[[\"u8\",\"1\"]],null]");
  // The 65534 objects of the file and the two built-in ones fill all 65536 positions.
  EXPECT_EQ(read_ok(file(inits, "")).init_objects.size(), 65536u);
  EXPECT_EQ(read_err(file(inits + ",[\"o\",1,[[\"u8\",\"1\"]],null]", "")).to_string(),
            "Too many initializations: object positions are 16-bit, at most 65534 initializations are allowed");

  // Values of initial objects.
  EXPECT_EQ(read_err(file(init_usize("x", "1", "18446744073709551615"), "")).to_string(),
            "Initialization 'x' has factor 18446744073709551615: at most 4194304 values are allowed in all initial "
            "objects");
  // The limit is for the sum over all objects: the first uses all 4194304 values, so a single
  // further value is refused.
  EXPECT_EQ(read_err(file(init_usize("x", "1", "4194304") + "," + init_usize("y", "1", "1"), "")).to_string(),
            "Initialization 'y' has factor 1: at most 4194304 values are allowed in all initial objects");
  // The same limit applies when a function makes the values; 4194305 is one too many.
  EXPECT_EQ(read_err(file(R"({"name": "f", "factor": 4194305, "function": "noop", "args": []})", "")).to_string(),
            "Initialization 'f' has factor 4194305: at most 4194304 values are allowed in all initial objects");
  // The file's own faults come before the limit.
  EXPECT_EQ(read_err(file(R"({"name": "f", "factor": 18446744073709551615, "function": "make", "args": []})", ""))
                .to_string(),
            "Function 'make' not found in registry");
  // The value is parsed before the factor is checked, so the bad '-1' is reported although the
  // factor alone would be refused.
  EXPECT_EQ(read_err(file(init_usize("x", "-1", "18446744073709551615"), "")).to_string(),
            "No init function for type 'usize' with value '-1': invalid usize: '-1'. Create an init function to "
            "handle this type.");
  EXPECT_EQ(read_err(file(R"({"name": "f", "factor": 18446744073709551615, "function": "noop",
      "args": [{"type": "i8", "value": "300"}]})", "")).to_string(),
            "No init function for type 'i8' with value '300': invalid i8: '300'. Create an init function to handle "
            "this type.");
}

TEST(GraphReader, FileErrors) {
  auto r = gg::from_json("/nonexistent/graph.json", 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Cannot open graph file '/nonexistent/graph.json': No such file or directory (os error 2)");
  // For a plain message the debug text is the same text in double quotes.
  EXPECT_EQ(r.error().debug_text(),
            "\"Cannot open graph file '/nonexistent/graph.json': No such file or directory (os error 2)\"");

  // The length is given because a plain C string would end at the NUL; 'a', the NUL and "b.json"
  // make 8 characters.
  const std::string with_nul("a\0b.json", 8);
  r = gg::from_json(with_nul, 8);
  ASSERT_FALSE(r);
  // The length is needed here too, since the expected text holds the NUL: 24 characters before the
  // name, 8 for the name and 45 after it make 77.
  EXPECT_EQ(r.error().to_string(),
            std::string("Cannot open graph file 'a\0b.json': file name contained an unexpected NUL byte", 77));
  // In the debug text the NUL is written as a backslash and a zero, so no explicit length is
  // needed.
  EXPECT_EQ(r.error().debug_text(),
            "\"Cannot open graph file 'a\\0b.json': file name contained an unexpected NUL byte\"");

  // The single byte E9 is a complete character in Latin-1 but only the start of a longer sequence
  // in UTF-8, so the file is refused before it is parsed as JSON. This message does not name the
  // file.
  r = gg::from_json(temp_file("latin1.json", "{\"nodes\": [], \"x\": \"\xE9\"}"), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Io);
  EXPECT_EQ(r.error().to_string(), "stream did not contain valid UTF-8");
  EXPECT_EQ(r.error().debug_text(), "\"stream did not contain valid UTF-8\"");

  // A directory opens but cannot be read: named like a file that cannot be opened.
  r = gg::from_json(testing::TempDir(), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Cannot open graph file '" + testing::TempDir() + "': Is a directory (os error 21)");

  r = gg::from_json(temp_file("syntax.json", "{\"nodes\": [\n  {\"name\": \"a\", \"function\": \"f\", \"args\": []},\n]}"), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Json);
  // The position is that of the closing bracket on the third line, where the parser sees that no
  // element follows the comma.
  EXPECT_EQ(r.error().to_string(), "trailing comma at line 3 column 1");
  EXPECT_EQ(r.error().debug_text(), "Error(\"trailing comma\", line: 3, column: 1)");

  // A one-megabyte run of '[' inside an unknown key, balanced and not.
  const std::string run(1 << 20, '[');
  r = gg::from_json(temp_file("deep.json", "{\"nodes\": [], \"deep\": " + run + std::string(1 << 20, ']') + "}"), 8);
  ASSERT_TRUE(r) << r.error().to_string();
  r = gg::from_json(temp_file("deep_open.json", "{\"nodes\": [], \"deep\": " + run), 8);
  ASSERT_FALSE(r);
  // The text before the run is 22 characters long, so the column is that of the last bracket,
  // where the input ends.
  EXPECT_EQ(r.error().to_string(), "EOF while parsing a list at line 1 column " + std::to_string(22 + (1 << 20)));
}

// `contents` read through a FIFO: its writer's open waits for the reader, and
// the contents fit the pipe's buffer, so every write completes.
gg::GraphResult<graph::GraphSpec> read_through_fifo(const std::string& name, const std::string& contents,
                                                    std::size_t max_bytes) {
  const std::string path = testing::TempDir() + "ruvex_graph_gen_" + name;
  ::unlink(path.c_str());
  // mkfifo fails if the path exists, so a leftover from an earlier run is unlinked first.
  EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a thread of its
  // own; on one thread the open would never return.
  std::thread writer([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ruvex_core::platform::write_all(fd, contents);
    ::close(fd);
  });
  auto r = gg::from_json(path, 8, max_bytes);
  // Releases the writer if the reader never opened the FIFO.
  const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The join comes after the extra open above. If the reader had failed before opening the FIFO,
  // the writer would still be blocked in its own open and the join would hang.
  writer.join();
  // The extra read end is closed only after the join, so the writer does not lose its last reader
  // in the middle of a write, which would raise SIGPIPE.
  if (release >= 0) ::close(release);
  ::unlink(path.c_str());
  return r;
}

// What is read is capped (1 GiB by default, a small limit here): a longer file
// or a source that never ends is refused, naming the file and the limit.
TEST(GraphReader, FileSizeLimit) {
  constexpr std::size_t kLimit = 4096;
  const std::string minimal = "{\"nodes\": []}";
  // JSON allows blanks after the value, so padding changes the size and not the meaning. `size`
  // must not be below the 13 characters of `minimal`, or the unsigned subtraction wraps.
  const auto padded = [&](std::size_t size) { return minimal + std::string(size - minimal.size(), ' '); };
  const auto too_large = [&](const std::string& path) {
    return "Graph file '" + path + "' is larger than the limit of " + std::to_string(kLimit) + " bytes";
  };

  // A file of exactly the limit is still read; one byte more, as in the next case, is refused.
  auto r = gg::from_json(temp_file("at_limit.json", padded(kLimit)), 8, kLimit);
  EXPECT_TRUE(r) << r.error().to_string();
  const std::string over = temp_file("over_limit.json", padded(kLimit + 1));
  r = gg::from_json(over, 8, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), too_large(over));

  // This device never reaches an end, so the cap has to work on the bytes read and not on a size
  // asked for beforehand.
  r = gg::from_json("/dev/zero", 8, kLimit);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), too_large("/dev/zero"));
  EXPECT_EQ(r.error().debug_text(), fmt::format("\"{}\"", too_large("/dev/zero")));

  // A FIFO has no size to ask for either. The reader sees the end only when the writer closes, and
  // 4096 bytes must still pass.
  r = read_through_fifo("at_limit.fifo", padded(kLimit), kLimit);
  EXPECT_TRUE(r) << r.error().to_string();
  r = read_through_fifo("over_limit.fifo", padded(kLimit + 1), kLimit);
  ASSERT_FALSE(r);
  // Repeats the path that read_through_fifo builds from the name; the two have to be changed
  // together.
  EXPECT_EQ(r.error().to_string(), too_large(testing::TempDir() + "ruvex_graph_gen_over_limit.fifo"));
}

TEST(GraphReader, DebugTextsForTheDriver) {
  // The JSON value is x"y. The quote appears plain in the message and is escaped again in the
  // debug text, which for a parser error also shows the type and its field.
  EXPECT_EQ(gg::debug_text(read_err(file("", node("a", R"({"type": "i32", "value": "x\"y"})")))),
            "CustomError { details: \"invalid i32: 'x\\\"y'\" }");
  EXPECT_EQ(gg::debug_text(read_err(file("", node("a", pred_arg("zz", "0"))))), "\"Unknown predecessor node 'zz'\"");
  // JSON errors carry their position; the 3 is the eleventh character of the text.
  EXPECT_EQ(gg::debug_text(read_err("{\"nodes\": 3}")),
            "Error(\"invalid type: integer `3`, expected a sequence\", line: 1, column: 11)");
}
