// Graphs the dependency counter cannot count are refused when compiled, with
// a fatal stop naming the nodes; graphs at the edge of each rule compile.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using ruvex_test::GraphHarness;

namespace {

// A producer "p" of factor `pf` and a consumer "q" of factor `qf` with the
// given extra keys and arguments.
std::string pq(int pf, int qf, const std::string& q_extra, const std::string& args) {
  // The doubled braces are fmt's escape for literal JSON braces. `q_extra` is pasted straight
  // after q's function, so it must be empty or start with a comma; `args` is pasted inside the
  // array brackets, so several arguments need their own ", " between them. Node r has a fixed
  // factor of 4 and gives q a valid dependency when a case must keep p out of q's arguments.
  return fmt::format(R"({{"nodes": [
      {{"name": "p", "factor": {}, "function": "noop", "args": []}},
      {{"name": "r", "factor": 4, "function": "noop", "args": []}},
      {{"name": "q", "factor": {}, "function": "noop"{}, "args": [{}]}}]}})",
                     pf, qf, q_extra, args);
}
// `more` lands inside the predecessor object, after the indexes, so a `group_by` passed there
// belongs to the predecessor and needs its leading comma.
std::string arg(const char* type, const char* pred, const char* indexes, const std::string& more = "") {
  return fmt::format(R"({{"type": "{}", "predecessor": {{"name": "{}", "indexes": "{}"{}}}}})", type, pred, indexes,
                     more);
}

// Building the harness is what compiles the graph; it is destroyed at once, since only the outcome
// matters. Both outcomes come back as a string, so one equality check serves refused and accepted
// graphs alike.
std::string refusal(const std::string& json) {
  const std::string message = ruvex_test::fatal_message([&] { GraphHarness h(json); });
  return message == "<no fatal stop>" ? "<compiled>" : message;
}

// One row of the refusal table: the label printed on a mismatch, the graph, and the full text of
// the expected fatal stop.
struct Refused {
  const char* what;
  std::string json;
  std::string message;
};

// Messages are compared whole, so a change to the wording or the computed figures of a refusal has
// to be repeated here.
TEST(Countability, RefusedGraphsNameTheNodes) {
  // The figures can be checked by hand. Group size 4 fits twice into factor 10, which strands the
  // instances from 8 on. A barrier over 12 offsets by 4 makes groups of 3, so 10 leaves instance 9
  // over. The counter case waits for 65536 completions in each of 131072 groups, 2^33 in total,
  // above the 32-bit maximum. The grouped reads land 4 past their offsets: 1 gives 5 and 3 gives
  // 7, while p ends at instance 3. In the condition case only the condition reads p, so the
  // refusal must come from there.
  const Refused cases[] = {
      {"a factor its group size does not divide", pq(10, 10, R"(, "group_size": 4)", arg("$dep", "p", "0-9")),
       "node 'q' has factor 10, which its group size 4 does not divide: instances 8..10 would never become ready"},
      {"a factor its barrier groups do not divide", pq(12, 10, "", arg("$barrier", "p", "0-11", R"(, "group_by": 4)")),
       "node 'q' has factor 10, which its barrier groups of 3 instances (group_by 4 over 12 offsets) do not divide: "
       "instances 9..10 would never become ready"},
      {"one producer, two offsets", pq(4, 1, "", arg("$res", "p", "0") + ", " + arg("$dep", "p", "1")),
       "node 'q' names node 'p' in two arguments with different offsets or group_by: its dependency count would "
       "follow one and its edge the other; name the node the same way in both"},
      {"one producer, two group_by", pq(8, 2, "", arg("$dep", "p", "0-7", R"(, "group_by": 4)") + ", " +
                                                      arg("$dep", "p", "0-7")),
       "node 'q' names node 'p' in two arguments with different offsets or group_by: its dependency count would "
       "follow one and its edge the other; name the node the same way in both"},
      {"repeated offsets in a group_by range", pq(4, 1, "", arg("$dep", "p", "1,1", R"(, "group_by": 2)")),
       "node 'q' groups node 'p' by 2 over 2 offsets from 1 to 1 that repeat or leave gaps: a group_by range must be "
       "one run of distinct consecutive offsets"},
      {"a gap in a group_by range", pq(4, 1, "", arg("$dep", "p", "0,2", R"(, "group_by": 2)")),
       "node 'q' groups node 'p' by 2 over 2 offsets from 0 to 2 that repeat or leave gaps: a group_by range must be "
       "one run of distinct consecutive offsets"},
      {"more groups than the consumer's", pq(8, 2, "", arg("$dep", "p", "0-7", R"(, "group_by": 4)")),
       "node 'q' groups node 'p' by 4: its 8 instances make 2 groups, but node 'q' counts in 1 groups"},
      {"a group_by that leaves a partial group", pq(8, 2, "", arg("$res", "p", "0-5", R"(, "group_by": 4)")),
       "node 'q' groups node 'p' by 4, which does not divide the 6 instances it reads"},
      {"a producer of factor 0", pq(0, 1, "", arg("$res", "p", "0")),
       "node 'q' names predecessors but waits for 0 completions in each of its 1 groups, so none would ever make it "
       "ready (a producer of factor 0, or a barrier group_by that leaves no whole group)"},
      {"a total beyond the counter word", pq(65536, 131072, R"(, "group_size": 1)", arg("$barrier", "p", "0-65535")),
       "node 'q' waits for 8589934592 predecessor completions per frame, more than a dependency counter holds "
       "(4294967295)"},
      {"a grouped read beyond the producer", pq(4, 4, R"(, "group_size": 2)", arg("$res", "p", "1")),
       "node 'q' reads node 'p' at offset 1 in groups of 2: it would read instance 5 of node 'p', outside its 4 "
       "instances"},
      {"a grouped read of a condition beyond the producer",
       pq(4, 4,
          R"(, "group_size": 2, "condition": {"function": "noop", "value_type": "bool", "value": "true",
              "operation": "Eq", "args": [)" +
              arg("$res", "p", "3") + "]}",
          arg("$dep", "r", "0-3")),
       "node 'q' reads node 'p' at offset 3 in groups of 2: it would read instance 7 of node 'p', outside its 4 "
       "instances"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.json), c.message) << c.what;
}

TEST(Countability, GraphsAtTheEdgeOfEachRuleCompile) {
  // Several rows are near twins of refused ones. Over 10 offsets a barrier by 4 keeps 2 whole
  // groups and drops the last 2 offsets, whereas the `$res` read of 6 by 4 is refused. Grouping 8
  // instances by 4 makes 2 groups, which matches q only because group size 1 splits its factor 2
  // into 2 groups.
  const std::pair<const char*, std::string> cases[] = {
      {"barrier groups of 2 from group_by 4 over 16 offsets",
       pq(16, 8, "", arg("$barrier", "p", "0-15", R"(, "group_by": 4)"))},
      {"a barrier keeps only whole groups of its offsets", pq(10, 2, "", arg("$barrier", "p", "0-9", R"(, "group_by": 4)"))},
      {"one producer named twice the same way", pq(4, 1, "", arg("$res", "p", "2") + ", " + arg("$dep", "p", "2"))},
      {"a group size that divides the factor", pq(8, 8, R"(, "group_size": 4)", arg("$res", "p", "0-7"))},
      {"a group size of 0 is no grouping", pq(4, 3, R"(, "group_size": 0)", arg("$res", "p", "0"))},
      {"a grouped read inside the producer (its group size steps the read)",
       R"({"nodes": [{"name": "p", "factor": 10, "group_size": 4, "function": "noop", "args": []},
                     {"name": "q", "factor": 6, "group_size": 2, "function": "noop",
                      "args": [{"type": "$res", "predecessor": {"name": "p", "indexes": "1"}}]}]})"},
      {"a group_by whose groups are the consumer's", pq(8, 2, R"(, "group_size": 1)", arg("$dep", "p", "0-7", R"(, "group_by": 4)"))},
      {"a group_by of 0 decrements every group", pq(8, 2, "", arg("$dep", "p", "0-7", R"(, "group_by": 0)"))},
  };
  // If a graph is refused after all, the failure output shows the refusal message as the actual
  // value.
  for (const auto& [what, json] : cases) EXPECT_EQ(refusal(json), "<compiled>") << what;
}

}  // namespace
