// The dependency counter: grouping at construction, readiness by the
// streaming, barrier and index-mapped rules, re-arming, stale generations,
// slot completion claims, the debug text, and exactly-once reports under
// many threads.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "buffers/gen_word.hpp"
#include "compile_helpers.hpp"
#include "dependency_counter.hpp"
#include "fatal.hpp"
#include "support/fatal_stop.hpp"
#include "logging.hpp"

using namespace compile_test;
using ruvex_core::buffers::gen_word;
using ruvex_core::buffers::NodeDependencyEntry;
using ruvex_core::dependency_counter::MultiThreadedCounter;
using ruvex_core::runtime::NodeInfo;

using ruvex_test::fatal_message;

namespace {

using Ready = std::vector<std::uint64_t>;

// Totals are passed by hand, indexed by node id, instead of being computed from the graph, so a
// case can pair a factor with a count that its arguments would not produce. The slot count sets
// how many separate copies of the node entries are built.
MultiThreadedCounter counter_of(const Builder& b, std::vector<std::uint64_t> totals, std::uint64_t slots = 1) {
  return MultiThreadedCounter(slots, std::move(totals), b.graph().nodes);
}

// Returns a reference to the live entry, so it may be used only while the counter exists. The node
// id is the index into the slot's table.
const NodeDependencyEntry& entry(const MultiThreadedCounter& c, std::uint64_t slot, std::uint16_t node) {
  return c.node_dep_map().slot(slot)[node];
}

// One decrement of `amount` on every group (or `group`), as a list.
Ready dec(MultiThreadedCounter& c, std::uint16_t node, std::uint32_t gen, std::uint32_t amount = 1,
          std::optional<std::uint64_t> group = std::nullopt, std::uint64_t slot = 0) {
  // The 99 is a leftover value: if the call appended to the list instead of replacing its content,
  // 99 would show up in the compared results.
  Ready out{99};  // emptied by the call
  c.decrease_and_get_ready_into(slot, node, gen, group, amount, false, 0, out);
  return out;
}
// Same call with the index-mapped flag set: `mapped` names the instance that this completion
// feeds, which matters only for a node with a single incoming edge.
Ready dec_mapped(MultiThreadedCounter& c, std::uint16_t node, std::uint32_t gen, std::uint64_t mapped) {
  Ready out;
  c.decrease_and_get_ready_into(0, node, gen, std::nullopt, 1, true, mapped, out);
  return out;
}

struct GroupingCase {
  const char* what;
  std::uint64_t factor;
  std::uint64_t total;
  // A function rather than a ready argument, because the producer's id is known only after the
  // case's own builder has added it.
  std::function<Arg(std::uint16_t)> arg;
  std::optional<std::uint64_t> group_size;
  // Expected entry values. Apart from the factor 0 and 32-bit cases, dpg is total / groups and dpi
  // is total / factor: 16 / 2 = 8 and 16 / 8 = 2 in the first case.
  std::uint64_t gs, groups, dpg, dpi;
};

TEST(DependencyCounter, GroupingFromFactorTotalAndGroups) {
  const auto res_all = [](std::uint16_t p) { return res(p); };
  const GroupingCase cases[] = {
      {"two groups of four", 8, 16, res_all, 4, 4, 2, 8, 2},
      {"no group size: one group", 4, 4, res_all, std::nullopt, 4, 1, 4, 1},
      {"group size 0 is no grouping", 4, 4, res_all, 0, 4, 1, 4, 1},
      {"group size at the factor: one group", 4, 8, res_all, 4, 4, 1, 8, 2},
      {"group size above the factor: one group", 4, 8, res_all, 9, 4, 1, 8, 2},
      {"barrier group_by 4 over 16 offsets: 4 groups of 2", 8, 16,
       [](std::uint16_t p) { return barrier(p, std::vector<std::int64_t>(16, 0), 4); }, std::nullopt, 2, 4, 4, 2},
      {"barrier group_by 32 over 16 offsets: one group", 8, 16,
       [](std::uint16_t p) { return barrier(p, std::vector<std::int64_t>(16, 0), 32); }, std::nullopt, 8, 1, 16, 2},
      {"barrier groups win over the group size", 8, 16,
       [](std::uint16_t p) { return barrier(p, std::vector<std::int64_t>(16, 0), 4); }, 8, 2, 4, 4, 2},
      {"factor 0: one group, nothing per instance", 0, 5, res_all, std::nullopt, 0, 1, 5, 0},
      {"a total beyond 32 bits keeps its low half", 1, (std::uint64_t{1} << 32) + 7, res_all, std::nullopt, 1, 1, 7,
       (std::uint64_t{1} << 32) + 7},
  };
  for (const auto& c : cases) {
    Builder b;
    const auto p = b.node("p", 16, {});
    NodeOpts o;
    // An absent group size leaves the option unset while 0 is passed on, so both ways of asking
    // for no grouping are exercised.
    if (c.group_size) o.gs(*c.group_size);
    const auto q = b.node("q", c.factor, {c.arg(p)}, o);
    const MultiThreadedCounter counter = counter_of(b, {0, c.total});
    const NodeDependencyEntry& e = entry(counter, 0, q);
    EXPECT_EQ(e.group_size, c.gs) << c.what;
    EXPECT_EQ(e.num_groups, c.groups) << c.what;
    EXPECT_EQ(e.deps_per_group, c.dpg) << c.what;
    EXPECT_EQ(e.deps_per_instance, c.dpi) << c.what;
    // There is one count word per group and one claim word per instance, so factor 0 gives a
    // single count and no claims.
    EXPECT_EQ(e.remaining_deps.size(), c.groups) << c.what;
    EXPECT_EQ(e.instances_sent.size(), c.factor) << c.what;
  }
}

TEST(DependencyCounter, EntryFlagsAndShortCountList) {
  Builder b;
  const auto p = b.node("p", 4, {});
  const auto r = b.node("r", 4, {});
  const auto plain = b.node("plain", 4, {res(p)});
  const auto bar = b.node("bar", 4, {barrier(p)});
  const auto cond = b.node("cond", 4, {res(p)}, opts().cond({}));
  const auto argcond = b.node("argcond", 4, {when(res(p))});
  const auto two = b.node("two", 4, {res(p, {0}), dep(r, {0})});
  const MultiThreadedCounter c = counter_of(b, {0, 0, 4, 4, 4, 4, 8});
  EXPECT_FALSE(entry(c, 0, plain).has_barrier);
  EXPECT_TRUE(entry(c, 0, bar).has_barrier);
  // A condition on the node sets both is_condition and rearmable; a conditional argument sets
  // rearmable alone.
  EXPECT_TRUE(entry(c, 0, cond).is_condition);
  EXPECT_TRUE(entry(c, 0, cond).rearmable);
  EXPECT_FALSE(entry(c, 0, argcond).is_condition);
  EXPECT_TRUE(entry(c, 0, argcond).rearmable);
  // The flag needs exactly one predecessor: plain reads p, two reads p and r, and p itself reads
  // nothing.
  EXPECT_TRUE(entry(c, 0, plain).single_incoming_edge);
  EXPECT_FALSE(entry(c, 0, two).single_incoming_edge);
  EXPECT_FALSE(entry(c, 0, p).single_incoming_edge);

  EXPECT_EQ(fatal_message([&] { counter_of(b, {0, 0}); }), "index out of range: 2 dependency counts for 7 nodes");
}

// Instance i of a group, counted from 0 inside it, is ready once the group's count has dropped to
// (group_size - 1 - i) * deps_per_instance. For q that is (4 - 1 - 0) * 2 = 6 for instance 0.
TEST(DependencyCounter, StreamingReadiness) {
  Builder b;
  const auto p = b.node("p", 16, {});
  const auto q = b.node("q", 8, {res(p)}, opts().gs(4));
  const auto one = b.node("one", 4, {res(p)});
  MultiThreadedCounter c = counter_of(b, {0, 16, 4});

  // Group 0 of q waits for 8: instance 0 at 6, 1 at 4, 2 at 2, 3 at 0.
  const std::vector<Ready> expected = {{}, {0}, {}, {1}, {}, {2}, {}, {3}, {}};
  // After decrement k the count is 7 - k, so an odd k lands on a threshold: k = 1 leaves 6 and
  // releases instance 0. The ninth decrement finds the count already at 0 and must report nothing.
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(dec(c, q, 1, 1, 0), expected[k]) << "decrement " << k;
  // Group 1 is untouched: its instances wait.
  EXPECT_EQ(dec(c, q, 1, 2, 1), (Ready{4}));
  // Takes the group from 6 to 0 in one call, passing the thresholds 4, 2 and 0, so three instances
  // come out together. Reported indices are node-wide: group 1 begins at 4.
  EXPECT_EQ(dec(c, q, 1, 6, 1), (Ready{5, 6, 7}));

  // One group of 4 waiting for 4: instance 0 at count 3, instance 3 at 0.
  EXPECT_EQ(dec(c, one, 1), (Ready{0}));
  EXPECT_EQ(dec(c, one, 1), (Ready{1}));
  EXPECT_EQ(dec(c, one, 1, 2), (Ready{2, 3}));
  EXPECT_EQ(dec(c, one, 1), Ready{}) << "a decrement at 0 reports nothing again";
}

// A barrier has no partial thresholds: the decrement that brings the count to 0 releases all
// instances at once, and a later one at 0 releases none.
TEST(DependencyCounter, BarrierReadiness) {
  Builder b;
  const auto p = b.node("p", 3, {});
  const auto q = b.node("q", 6, {barrier(p)});
  MultiThreadedCounter c = counter_of(b, {0, 3});
  EXPECT_EQ(dec(c, q, 1), Ready{});
  EXPECT_EQ(dec(c, q, 1), Ready{});
  EXPECT_EQ(dec(c, q, 1), (Ready{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(dec(c, q, 1), Ready{});
  // A bulk decrement that takes the count from 2 past 0 fires the barrier once.
  EXPECT_EQ(dec(c, q, 2, 1), Ready{});
  // Generation 2 began at 3 again, so 2 are left here. Five is more than that, and the count stops
  // at 0 instead of wrapping.
  EXPECT_EQ(dec(c, q, 2, 5), (Ready{0, 1, 2, 3, 4, 5}));
}

// Re-arming takes two calls: increment_dependency gives the group a dependency back, so that a
// later decrement can bring it to 0 again, and reset_sent drops the claim of the instance that is
// to run again.
TEST(DependencyCounter, FailedConditionsAreReportedAgainAfterRearming) {
  Builder b;
  const auto p = b.node("p", 4, {});
  const auto bar = b.node("bar", 3, {barrier(p)}, opts().cond({}));
  const auto argbar = b.node("argbar", 3, {when(barrier(p))});
  const auto stream = b.node("stream", 4, {res(p)}, opts().cond({}));
  MultiThreadedCounter c = counter_of(b, {0, 4, 4, 4});
  for (const auto node : {bar, argbar}) {
    EXPECT_EQ(dec(c, node, 1, 4), (Ready{0, 1, 2})) << node;
    // Instance 1 failed: its group gets a dependency back and it is unclaimed.
    EXPECT_TRUE(c.increment_dependency(NodeInfo{.slot = 0, .index = 1, .count = 1, .id = node}, 1));
    // Only instance 1 loses its claim. The claims of 0 and 2 stay, which keeps them out of the
    // next report even though the barrier fires for the whole group.
    c.reset_sent(0, node, 1, 1);
    EXPECT_EQ(dec(c, node, 1), (Ready{1})) << "only the re-armed instance, node " << node;
    EXPECT_EQ(dec(c, node, 1), Ready{});
  }
  EXPECT_EQ(dec(c, stream, 1, 4), (Ready{0, 1, 2, 3}));
  EXPECT_TRUE(c.increment_dependency(NodeInfo{.slot = 0, .index = 0, .count = 1, .id = stream}, 1));
  c.reset_sent(0, stream, 0, 1);
  // The count goes from 1 to 0, which by thresholds alone is the step for instance 3; instance 0
  // has its threshold at 3. For a re-armable node the report therefore has to follow the cleared
  // claim and not just the threshold crossed last.
  EXPECT_EQ(dec(c, stream, 1), (Ready{0})) << "a re-armed first instance of a streaming group";
}

TEST(DependencyCounter, IndexMappedOnlyForASingleIncomingEdge) {
  Builder b;
  const auto p = b.node("p", 8, {});
  const auto r = b.node("r", 8, {});
  const auto single = b.node("single", 8, {res(p, {1})});
  const auto both = b.node("both", 8, {res(p, {1}), dep(r, {1})});
  MultiThreadedCounter c = counter_of(b, {0, 0, 8, 16});

  // By counting, the step from 8 to 7 would release instance 0. The mapping releases instance 5
  // instead, because its one predecessor is done.
  EXPECT_EQ(dec_mapped(c, single, 1, 5), (Ready{5}));
  EXPECT_EQ(dec_mapped(c, single, 1, 5), Ready{}) << "never twice in a generation";
  EXPECT_EQ(dec_mapped(c, single, 1, 8), Ready{}) << "a mapped instance beyond the factor: the decrement only";
  // Three calls took the count from 8 to 5: the repeated one and the one beyond the factor
  // reported nothing but still counted down.
  EXPECT_EQ(c.node_dep_map().slot(0)[single].remaining_deps[0].load(), gen_word(1, 5));

  // With a second predecessor the mapping says nothing about it: count. Two
  // completions per instance; instance 0 is due at count 14.
  EXPECT_EQ(dec_mapped(c, both, 1, 0), Ready{}) << "the first completion of p alone must not start instance 0";
  // The mapped index 3 is ignored. The count goes from 15 to 14, and the instance released is the
  // one due at that count.
  EXPECT_EQ(dec_mapped(c, both, 1, 3), (Ready{0}));
}

// A word carries the generation it was written for. Under another generation it reads as the
// initial count, or as not sent, so a slot can be reused without clearing its words.
TEST(DependencyCounter, StaleWordsReadAsInitial) {
  Builder b;
  const auto p = b.node("p", 4, {});
  const auto q = b.node("q", 4, {res(p)});
  MultiThreadedCounter c = counter_of(b, {0, 4}, 2);
  // Leaves count 1 under generation 7. If the next frame went on from there, its first decrement
  // would reach 0 instead of the 3 at which instance 0 is due.
  EXPECT_EQ(dec(c, q, 7, 3), (Ready{0, 1, 2}));
  // Generation 8 in the same slot starts from 4 again; the claims are stale.
  EXPECT_EQ(dec(c, q, 8), (Ready{0}));
  EXPECT_EQ(dec(c, q, 8, 3), (Ready{1, 2, 3}));
  // The other slot has its own words.
  EXPECT_EQ(dec(c, q, 8, 4, std::nullopt, 1), (Ready{0, 1, 2, 3}));
}

TEST(DependencyCounter, OutOfRangeAndEmptyNodes) {
  Builder b;
  const auto p = b.node("p", 4, {});
  const auto zero = b.node("zero", 0, {res(p)});
  const auto q = b.node("q", 8, {res(p)}, opts().gs(4));
  // One slot and nodes 0 to 2, with two groups in q that wait for 4 each, so slot 1, node 3 and
  // group 2 are the first values out of range.
  MultiThreadedCounter c = counter_of(b, {0, 4, 8});
  EXPECT_EQ(dec(c, zero, 1, 4), Ready{}) << "factor 0: nothing ever";
  EXPECT_EQ(dec(c, q, 1, 8, 2), Ready{}) << "group beyond num_groups";
  // Still generation 0, the state from construction: a call for a group that does not exist must
  // leave the words of the existing groups as they were.
  EXPECT_EQ(c.node_dep_map().slot(0)[q].remaining_deps[0].load(), gen_word(0, 4));
  EXPECT_EQ(c.node_dep_map().slot(0)[q].remaining_deps[1].load(), gen_word(0, 4));
  EXPECT_EQ(dec(c, q, 1, 8, std::nullopt, 1), Ready{}) << "slot beyond the tables";
  EXPECT_EQ(dec(c, 3, 1), Ready{}) << "node beyond the tables";
  EXPECT_FALSE(c.increment_dependency(NodeInfo{.slot = 1, .id = q}, 1));
  EXPECT_FALSE(c.increment_dependency(NodeInfo{.slot = 0, .id = 3}, 1));
  c.reset_sent(0, q, 8, 1);  // instance beyond the factor: nothing
  c.reset_sent(5, q, 0, 1);
  // A fatal stop and not a false result as for an unknown slot or node: with a group size of 0, no
  // group can be worked out from the index.
  EXPECT_EQ(fatal_message([&] { c.increment_dependency(NodeInfo{.slot = 0, .id = zero}, 1); }),
            "increment_dependency on node 1, whose group size is 0");
  // An index past the last group counts in the last group.
  EXPECT_TRUE(c.increment_dependency(NodeInfo{.slot = 0, .index = 100, .id = q}, 3));
  // The word of generation 0 is stale for generation 3, so the addition starts from the initial 4,
  // gives 5 and is stored under the new generation.
  EXPECT_EQ(c.node_dep_map().slot(0)[q].remaining_deps[1].load(), gen_word(3, 5));
}

TEST(DependencyCounter, CountsSaturate) {
  Builder b;
  const auto p = b.node("p", 1, {});
  const auto q = b.node("q", 1, {res(p)});
  MultiThreadedCounter c = counter_of(b, {0, 0xFFFFFFFFu});
  auto& word = c.node_dep_map().slot(0)[q].remaining_deps[0];
  EXPECT_TRUE(c.increment_dependency(NodeInfo{.slot = 0, .id = q}, 1));
  // The count fills the low 32 bits of the word and the generation the high ones. A plain add to a
  // full count would carry, turning generation 1 with 0xFFFFFFFF into generation 2 with 0.
  EXPECT_EQ(word.load(), gen_word(1, 0xFFFFFFFFu));
  EXPECT_EQ(dec(c, q, 1, 0xFFFFFFFFu), (Ready{0}));
  // The lower end is held too: subtracting from 0 would borrow from the generation, so the count
  // stays at 0.
  EXPECT_EQ(dec(c, q, 1, 0xFFFFFFFFu), Ready{});
  EXPECT_EQ(word.load(), gen_word(1, 0));
}

// The first call for a slot gets true and later ones false until unmark_slot_completed, so that of
// several callers only one finishes the slot.
TEST(DependencyCounter, SlotCompletionClaims) {
  Builder b;
  b.node("a", 1, {});
  MultiThreadedCounter c = counter_of(b, {0}, 4);
  EXPECT_TRUE(c.try_complete_slot(3));
  EXPECT_FALSE(c.try_complete_slot(3));
  // 67 mod 64 is 3, so this meets the claim taken above.
  EXPECT_FALSE(c.try_complete_slot(67)) << "slots count modulo 64";
  EXPECT_TRUE(c.try_complete_slot(0));
  c.unmark_slot_completed(3);
  EXPECT_TRUE(c.try_complete_slot(3));
}

TEST(DependencyCounter, DebugText) {
  Builder b;
  const auto a = b.node("a", 2, {});
  const auto q = b.node("q", 1, {res(a)});
  MultiThreadedCounter c = counter_of(b, {0, 2}, 2);
  // Node a has no predecessor, so its counts are 0, and its text is the same in both dumps because
  // no call below touches it.
  const std::string a_entry =
      "NodeDependencyEntry { remaining_deps: [0], instances_sent: [0, 0], factor: 2, group_size: 2, num_groups: 1, "
      "deps_per_group: 0, deps_per_instance: 0, has_barrier: false, is_condition: false }";
  const std::string q_fresh =
      "NodeDependencyEntry { remaining_deps: [2], instances_sent: [0], factor: 1, group_size: 1, num_groups: 1, "
      "deps_per_group: 2, deps_per_instance: 2, has_barrier: false, is_condition: false }";
  EXPECT_EQ(c.debug_info(), "MultiThreadedCounter { \nnode_dep_map: NodeDepMap { slots: [[" + a_entry + ", " +
                                q_fresh + "], [" + a_entry + ", " + q_fresh + "]] }, \ncompleted_slots: [] }");

  Ready out;
  c.decrease_and_get_ready_into(1, q, 3, std::nullopt, 2, true, 0, out);  // index-mapped: a claim word is written
  EXPECT_EQ(out, (Ready{0}));
  // Claimed as 1, then 0, but the text lists completed slots in ascending order.
  c.try_complete_slot(1);
  c.try_complete_slot(0);
  // Words are printed raw. 3 * 2^32 = 12884901888 is generation 3 with count 0, and one more is
  // the claim made in generation 3. Fresh words look like plain counts because their generation is
  // 0.
  const std::string q_done =
      "NodeDependencyEntry { remaining_deps: [12884901888], instances_sent: [12884901889], factor: 1, group_size: 1, "
      "num_groups: 1, deps_per_group: 2, deps_per_instance: 2, has_barrier: false, is_condition: false }";
  EXPECT_EQ(c.debug_info(), "MultiThreadedCounter { \nnode_dep_map: NodeDepMap { slots: [[" + a_entry + ", " +
                                q_fresh + "], [" + a_entry + ", " + q_done + "]] }, \ncompleted_slots: [0, 1] }");
}

TEST(DependencyCounter, BarrierGroupingTraceOncePerSlot) {
  // The traces are written while the counter is built, so the capture has to be in place before
  // counter_of runs.
  ruvex_core::logging::ScopedCapture capture("ruvex_core::debug=debug");
  Builder b;
  const auto p = b.node("p", 16, {});
  b.node("q", 8, {barrier(p, std::vector<std::int64_t>(16, 0), 4)});
  b.node("r", 8, {barrier(p)});
  counter_of(b, {0, 16, 16}, 3);
  const auto lines = capture.find(
      "DB: BARRIER GROUPING: node=q, factor=8, total_deps=16, group_by=4, num_pred_packets=16, num_barrier_groups=4, "
      "instances_per_group=2");
  EXPECT_EQ(lines.size(), 3u);
  std::size_t grouping_traces = 0;
  // Counts by prefix over all captured events, so a grouping trace for r would push the sum above
  // 3.
  for (const auto& ev : capture.events()) grouping_traces += ev.message.starts_with("DB: BARRIER GROUPING") ? 1 : 0;
  EXPECT_EQ(grouping_traces, 3u) << "no trace for a barrier without group_by";
}

// 16 threads decrement the words of one frame at once, for many frames in a
// row (generations), on a streaming node, a grouped node, a barrier node and
// an index-mapped node in two slots: every instance is reported exactly once
// per generation, and no generation needs its words cleared.
TEST(DependencyCounterStress, EveryInstanceReadyExactlyOncePerGeneration) {
  constexpr int kThreads = 16;
  constexpr std::uint32_t kRounds = 300;
  constexpr std::uint64_t kSlots = 2;
  Builder b;
  const auto p = b.node("p", 64, {});
  const auto stream = b.node("stream", 64, {res(p)});
  const auto grouped = b.node("grouped", 64, {res(p)}, opts().gs(16));
  const auto bar = b.node("bar", 32, {barrier(p)});
  const auto mapped = b.node("mapped", 64, {res(p, {0})});
  const std::vector<std::uint16_t> nodes = {stream, grouped, bar, mapped};
  // Each thread decrements every node 64 / 16 * 16 = 64 times per slot.
  constexpr std::uint64_t kPerThread = 64;
  // Each consumer gets a total of 16 * 64 = 1024. The four groups of `grouped` wait for 256 each,
  // yet a call without a group decrements all of them, so the last 768 decrements meet a count of
  // 0 and must report nothing.
  MultiThreadedCounter c = counter_of(b, {0, kThreads * kPerThread, kThreads * kPerThread, kThreads * kPerThread,
                                          kThreads * kPerThread},
                                      kSlots);

  // reports[round parity][slot][node][instance]
  std::vector<std::atomic<std::uint32_t>> reports(2 * kSlots * nodes.size() * 64);
  // Flat index with the instance varying fastest: round 1, slot 1, node position 2, instance 5 is
  // (1 * 2 + 1) * 4 * 64 + 2 * 64 + 5 = 901.
  auto at = [&](std::uint32_t round, std::uint64_t slot, std::size_t n, std::uint64_t i) -> std::atomic<std::uint32_t>& {
    return reports[((round % 2) * kSlots + slot) * nodes.size() * 64 + n * 64 + i];
  };
  std::atomic<int> failures{0};
  std::uint32_t round = 1;
  // Runs once per round, after all threads have arrived and before any is released, so `round`
  // needs no atomic. std::barrier requires a completion function that cannot throw.
  auto check = [&]() noexcept {
    for (std::uint64_t s = 0; s < kSlots; ++s) {
      for (std::size_t n = 0; n < nodes.size(); ++n) {
        // Position 2 is the barrier node with factor 32. Its cells 32 to 63 must stay 0, which
        // catches reports beyond the factor.
        const std::uint64_t factor = n == 2 ? 32 : 64;
        for (std::uint64_t i = 0; i < 64; ++i) {
          // Reading and zeroing in one step leaves the cell ready for the next round of the same
          // parity.
          const std::uint32_t got = at(round, s, n, i).exchange(0);
          if (got != (i < factor ? 1u : 0u)) failures.fetch_add(1);
        }
      }
    }
    ++round;
  };
  std::barrier sync(kThreads, check);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint64_t> out;
      out.reserve(64);
      // Rounds serve as generations and start at 1, since freshly built words already carry
      // generation 0.
      for (std::uint32_t r = 1; r <= kRounds; ++r) {
        for (std::uint64_t k = 0; k < kPerThread; ++k) {
          // Gives each decrement of a round its own predecessor index. Thread 1 covers 64 to 127,
          // which pred / 16 maps to instances 4 to 7.
          const std::uint64_t pred = static_cast<std::uint64_t>(t) * kPerThread + k;  // 0 .. 1023
          for (std::uint64_t s = 0; s < kSlots; ++s) {
            for (std::size_t n = 0; n < nodes.size(); ++n) {
              // The mapped node: each instance is fed by 16 completions.
              c.decrease_and_get_ready_into(s, nodes[n], r, std::nullopt, 1, nodes[n] == mapped, pred / 16, out);
              for (const std::uint64_t i : out) at(r, s, n, i).fetch_add(1);
            }
          }
        }
        // Keeps all threads on one generation: without the wait, a fast thread could start
        // generation r + 1 on words that others still decrement for r.
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // `round` starts at 1 and grows once per completed round, so 301 shows that the check ran all
  // 300 times.
  EXPECT_EQ(round, kRounds + 1);
}

}  // namespace
