// Argument resolution: what each argument kind contributes, the predecessor
// rules of `Res` arguments, argument filling from the compiled caches, and
// the argument wait with its phases and its ways to give up.
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "buffers/result_map.hpp"
#include "runtime/arg_resolution.hpp"
#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using namespace ruvex_test;
using namespace ruvex_core::runtime;
using namespace ruvex_core::runtime::arg_resolution;
using ruvex_core::platform::SpinPhase;
using ruvex_core::platform::SpinPolicy;
using ruvex_core::platform::SpinWait;
using ruvex_types::CmTypes;

namespace {

using Values = std::vector<CmTypes>;

// Sized so that each predecessor rule has a node that triggers it. c8 has factor 8 and three
// offsets into p4's four instances; c4 has as many offsets (0 to 3) as its own factor; g6 and p12
// pair group sizes 2 and 4. The range "3-1" runs backwards and so gives a Res with no offsets.
// Changing a factor or an offset count can move a node to a different rule.
constexpr const char* kGraph = R"({
  "initializations": [{"name": "three", "factor": 3, "args": [{"type": "usize", "value": "7"}]}],
  "nodes": [
    {"name": "p4", "factor": 4, "function": "noop", "args": []},
    {"name": "d1", "function": "noop", "args": []},
    {"name": "c8", "factor": 8, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "p4", "indexes": "-1,0,1"}},
              {"type": "$dep", "predecessor": {"name": "d1", "indexes": "0"}}]},
    {"name": "c4", "factor": 4, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "p4", "indexes": "0-3"}}]},
    {"name": "p12", "factor": 12, "group_size": 4, "function": "noop", "args": []},
    {"name": "g6", "factor": 6, "group_size": 2, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "p12", "indexes": "1"}}]},
    {"name": "kinds", "factor": 8, "function": "noop",
     "args": [{"type": "i32", "value": "5"}, {"type": "$ref", "value": "$index"},
              {"type": "$ref", "value": "$workers"}, {"type": "$ref", "value": "three"},
              {"type": "$barrier", "predecessor": {"name": "d1", "indexes": "0"}},
              {"type": "$res", "predecessor": {"name": "p4", "indexes": "3-1"}}]}
  ]})";

// Fills slot 0 with results before each test and leaves slot 1 empty, so a test can pick a Res
// that resolves at once or one that has to wait.
struct ResFixture : ::testing::Test {
  void SetUp() override {
    RuntimeConfig cfg;
    cfg.slots = 2;
    cfg.max_frames = 2;
    // Differs from the other counts in play, so the value expected for $workers cannot be matched
    // by accident.
    cfg.workers = 3;
    h.build(cfg);
    // Distinct values for the object (the file can only repeat one).
    h.shared().graph_cache.init_objects.at(2) = {CmTypes::I32(70), CmTypes::I32(71), CmTypes::I32(72)};
    // Each value encodes the instance that produced it: 13 can come from nothing but p4 instance
    // 3, and 109 from p12 instance 9. A wrong index therefore shows up as a wrong number.
    for (std::uint64_t k = 0; k < 4; ++k) store(0, "p4", k, CmTypes::I32(10 + static_cast<int>(k)));
    for (std::uint64_t k = 0; k < 12; ++k) store(0, "p12", k, CmTypes::I32(100 + static_cast<int>(k)));
  }
  void store(std::uint64_t slot, const char* node, std::uint64_t index, CmTypes v) {
    h.shared().exec.result_map->set(result_key(slot, h.id(node), index), std::move(v));
  }
  const ruvex_core::graph_struct::Arg& arg(const char* node, std::size_t k) { return h.graph().nodes[h.id(node)].args[k]; }
  // For cases that must not give up: it fails the test if the stale flag gets set. An empty
  // optional means the argument contributes nothing, which differs from a list holding None. Tests
  // of the stale flag call collect_arg_result directly.
  std::optional<Values> collect(const char* node, std::size_t k, std::uint64_t instance, std::uint64_t trigger = 0,
                                std::uint64_t slot = 0) {
    const auto& n = h.graph().nodes[h.id(node)];
    bool stale = false;
    auto out = collect_arg_result(arg(node, k), n.id, instance, n.factor, slot, trigger, h.shared(), stale);
    EXPECT_FALSE(stale);
    return out;
  }

  GraphHarness h{kGraph};
};

TEST_F(ResFixture, ResRules) {
  struct Case {
    const char* node;
    std::uint64_t instance;
    std::uint64_t trigger;
    Values expected;
  };
  // Traced: c8 instance 5 gives 4, 5, 6, which mod 4 are instances 0, 1, 2 and so values 10, 11,
  // 12; instance 0 wraps -1 round to 3, hence 13 first. For c4 the instance is ignored and trigger
  // 6 mod 4 is 2, value 12. For g6 the division is integral: 5 / 2 is 2, times 4 plus 1 is 9,
  // value 109.
  const Case cases[] = {
      // Several offsets: (instance + o) mod 4, each from the instance itself.
      {"c8", 0, 0, {CmTypes::I32(13), CmTypes::I32(10), CmTypes::I32(11)}},
      {"c8", 5, 0, {CmTypes::I32(10), CmTypes::I32(11), CmTypes::I32(12)}},
      {"c8", 7, 0, {CmTypes::I32(12), CmTypes::I32(13), CmTypes::I32(10)}},
      // As many offsets as the consumer's factor: the triggering instance.
      {"c4", 0, 6, {CmTypes::I32(12)}},
      {"c4", 3, 1, {CmTypes::I32(11)}},
      // Group-size rule: (5 / 2) x 4 + 1.
      {"g6", 5, 0, {CmTypes::I32(109)}},
      {"g6", 0, 0, {CmTypes::I32(101)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect(c.node, 0, c.instance, c.trigger), std::optional<Values>(c.expected))
        << c.node << " instance " << c.instance << " trigger " << c.trigger;
  }
}

TEST_F(ResFixture, OtherKinds) {
  // A Dep contributes a None placeholder, so it takes up a position in the argument list, unlike
  // the Barrier below.
  EXPECT_EQ(collect("c8", 1, 3), std::optional<Values>(Values{CmTypes::None()})) << "Dep";
  EXPECT_EQ(collect("kinds", 0, 4), std::optional<Values>(Values{CmTypes::I32(5)})) << "literal";
  EXPECT_EQ(collect("kinds", 1, 4), std::optional<Values>(Values{CmTypes::Usize(4)})) << "$index";
  EXPECT_EQ(collect("kinds", 2, 4), std::optional<Values>(Values{CmTypes::Usize(3)})) << "$workers";
  EXPECT_EQ(collect("kinds", 3, 4), std::optional<Values>(Values{CmTypes::I32(71)})) << "object, 4 mod 3";
  EXPECT_EQ(collect("kinds", 4, 4), std::nullopt) << "Barrier";
  EXPECT_EQ(collect("kinds", 5, 4), std::nullopt) << "Res without offsets";
  h.shared().graph_cache.init_objects.at(2) = {CmTypes::I32(9)};
  EXPECT_EQ(collect("kinds", 3, 5), std::optional<Values>(Values{CmTypes::I32(9)})) << "one value for all";
  // An empty object must stop fatally with a message, since there is no length to take the
  // instance modulo.
  h.shared().graph_cache.init_objects.at(2).clear();
  EXPECT_EQ(fatal_message([&] { collect("kinds", 3, 5); }), "index out of range: initial object 2 holds no value");
}

TEST_F(ResFixture, StaleFlagAndShutdown) {
  const auto& c8 = h.graph().nodes[h.id("c8")];
  // The flag is input as well as output: set on entry, it suppresses the lookup even though slot 0
  // holds the results.
  bool stale = true;
  EXPECT_EQ(collect_arg_result(arg("c8", 0), c8.id, 0, 8, 0, 0, h.shared(), stale), std::nullopt)
      << "a set stale flag resolves Res to nothing though the results are there";
  EXPECT_EQ(collect_arg_result(arg("c8", 1), c8.id, 0, 8, 0, 0, h.shared(), stale),
            std::optional<Values>(Values{CmTypes::None()}))
      << "other kinds still contribute";
  // Slot 1 holds no result: after shutdown the wait gives up at once.
  h.shared().shutdown->store(true);
  // Cleared so that the empty answer below comes from the shutdown and not from a flag that was
  // already set.
  stale = false;
  EXPECT_EQ(collect_arg_result(arg("c8", 0), c8.id, 0, 8, 1, 0, h.shared(), stale), std::nullopt);
  EXPECT_TRUE(stale);
}

TEST_F(ResFixture, ZeroPredecessorFactor) {
  // The predecessor factor is left at its default of 0. Three offsets against a consumer factor of
  // 8 select the several-offsets rule.
  ResShape several;
  const std::int64_t offsets[] = {0, 1, 2};
  several.offsets = offsets;
  several.consumer_factor = 8;
  EXPECT_EQ(fatal_message([&] { res_pred_instance(h.shared(), several, 0, 0, 0); }),
            "Predecessor factor is 0 - check your graph configuration");
  ResShape one = several;
  // A single offset is resolved by a different rule, which must reject the zero factor too, before
  // any division. The span views the local array, so the array has to outlive it.
  one.offsets = std::span<const std::int64_t>(offsets, 1);
  EXPECT_EQ(fatal_message([&] { res_pred_instance(h.shared(), one, 0, 0, 0); }),
            "Predecessor factor is 0 - check your graph configuration");
}

TEST(ResRules, WideArithmetic) {
  // Instances and factors beyond the signed range neither wrap nor go negative.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // With 64-bit arithmetic the sum max + 1 would wrap to 0; the right answer is 1, because max mod
  // max is 0.
  EXPECT_EQ(ruvex_core::graph::find_pred_instance(big, 1, big), 1u);
  EXPECT_EQ(ruvex_core::graph::find_pred_instance(0, -1, big), big - 1);
  // The smallest offset is -2^63, whose magnitude does not fit a signed 64-bit value. 2^63 mod 3
  // is 2, so the result is -2 mod 3, which is 1.
  EXPECT_EQ(ruvex_core::graph::find_pred_instance(0, std::numeric_limits<std::int64_t>::min(), 3), 1u);
  EXPECT_EQ(ruvex_core::graph::find_pred_instance(0, -1, 4), 3u);
}

TEST_F(ResFixture, FillArgumentsTakesSeveralValuesInPlace) {
  // c8: Res -1,0,1 then Dep: four values, the three results, then None.
  const NodeCacheEntry& e = h.shared().graph_cache.node(h.id("c8"));
  // The list starts as a copy of the template, and filling overwrites just the positions that
  // depend on the instance or on results.
  Values list(e.arg_cache.template_values);
  ASSERT_TRUE(fill_arguments(h.shared(), e.arg_cache, list, 5, 0, 0, 0, h.shared().slots.at(0).gen32()));
  // The Res spreads over three positions, which puts the Dep's None at index 3 although it is the
  // second argument.
  EXPECT_EQ(list, (Values{CmTypes::I32(10), CmTypes::I32(11), CmTypes::I32(12), CmTypes::None()}));

  const NodeCacheEntry& k = h.shared().graph_cache.node(h.id("kinds"));
  // Filling takes object values from the argument cache, so the distinct values are put there as
  // well as in init_objects. Instance 4 then picks 4 mod 3, value 71.
  h.shared().graph_cache.node_cache[h.id("kinds")].arg_cache.multi_values.at(0) =
      Values{CmTypes::I32(70), CmTypes::I32(71), CmTypes::I32(72)};
  Values kl(k.arg_cache.template_values);
  ASSERT_TRUE(fill_arguments(h.shared(), k.arg_cache, kl, 4, 0, 0, 0, 0));
  EXPECT_EQ(kl, (Values{CmTypes::I32(5), CmTypes::Usize(4), CmTypes::Usize(3), CmTypes::I32(71), CmTypes::None(),
                        CmTypes::None()}))
      << "the barrier and the offset-less Res keep their template slots";
}

// The command line's limits as the wait's phases, up to its first park.
TEST(ArgWait, Phases) {
  struct Case {
    std::uint32_t spin, yield;
    int pauses, yields;  // before the first park
  };
  // Both limits are compared with one running attempt number that starts at 1, so the yield limit
  // is not added to the spin limit. With 64 and 256, attempts 1 to 63 pause and 64 to 255 yield,
  // which makes 63 and 192. With 10 and 5, the yield limit has passed by the time pausing ends, so
  // there are no yields.
  const Case cases[] = {{64, 256, 63, 192}, {1, 1, 0, 0}, {10, 5, 9, 0}, {0, 3, 0, 2}};
  for (const Case& c : cases) {
    RuntimeConfig cfg;
    cfg.spin_wait_spin_iters = c.spin;
    cfg.spin_wait_yield_iters = c.yield;
    cfg.spin_wait_park_ns = std::numeric_limits<std::uint64_t>::max();
    const SpinPolicy policy = wait_policy(cfg);
    EXPECT_EQ(policy.park_ns, std::numeric_limits<std::uint64_t>::max());
    int pauses = 0;
    int yields = 0;
    // The phase is checked before each wait, so the loop leaves without parking; a park of the
    // length set above would hang the test.
    for (SpinWait w(policy, kFirstWaitAttempt); w.phase() != SpinPhase::Park;) {
      const SpinPhase p = w.wait();
      (p == SpinPhase::Pause ? pauses : yields) += 1;
      if (p == SpinPhase::Pause) {
        EXPECT_EQ(yields, 0) << "pauses come first";
      }
    }
    EXPECT_EQ(pauses, c.pauses) << c.spin << "/" << c.yield;
    EXPECT_EQ(yields, c.yields) << c.spin << "/" << c.yield;
    // The highest attempt number still parks, so a very long wait does not fall back to pausing.
    EXPECT_EQ(SpinWait(policy, std::numeric_limits<std::uint32_t>::max()).phase(), SpinPhase::Park);
  }
}

// Stores no results, so a wait on key() goes on until the test stores one or makes the wait give
// up. Each test calls build first, with the limits it needs.
struct WaitFixture : ::testing::Test {
  void build(std::uint64_t slots, std::uint64_t park_ns = 100, std::uint32_t spin = 64, std::uint32_t yield = 256) {
    RuntimeConfig cfg;
    cfg.slots = slots;
    cfg.max_frames = 4;
    cfg.spin_wait_park_ns = park_ns;
    cfg.spin_wait_spin_iters = spin;
    cfg.spin_wait_yield_iters = yield;
    h.build(cfg);
  }
  NodeInfo key() { return result_key(0, h.id("p4"), 2); }
  GraphHarness h{kGraph};
};

TEST_F(WaitFixture, FindsAResultStoredWhileWaiting) {
  build(2);
  bool stale = false;
  // The store below may land before or after the waiter's first look; the outcome must be the same
  // either way.
  auto waiter = std::async(std::launch::async, [&] { return spin_wait_for_result(h.shared(), key(), 0, 0, stale); });
  h.shared().exec.result_map->set(key(), CmTypes::I64(4));
  // Comes before get(), which would block without a limit if the wait never ended.
  wait_ready(waiter, "the argument wait");
  EXPECT_EQ(waiter.get(), std::optional<CmTypes>(CmTypes::I64(4)));
  EXPECT_FALSE(stale);
}

TEST_F(WaitFixture, GenerationChangeEndsTheWait) {
  // A changed generation ends the wait in both cases, but the stale flag is raised with two slots
  // and not with one.
  struct Case {
    std::uint64_t slots;
    bool stale;
  };
  for (const Case c : {Case{2, true}, Case{1, false}}) {
    // The slot count is fixed at build and the generation is changed below, so each case needs a
    // fresh harness.
    GraphHarness local(kGraph);
    RuntimeConfig cfg;
    cfg.slots = c.slots;
    cfg.max_frames = 4;
    local.build(cfg);
    bool stale = false;
    const NodeInfo k = result_key(0, local.id("p4"), 1);
    auto waiter = std::async(std::launch::async, [&] { return spin_wait_for_result(local.shared(), k, 0, 0, stale); });
    // The waiter was given generation 0, so this increment makes its slot a mismatch, whether it
    // lands before the wait starts or during it. No result is stored for the key, so the wait
    // cannot end by finding one.
    local.shared().slots.at(0).generation.fetch_add(1);
    wait_ready(waiter, "the argument wait");
    EXPECT_EQ(waiter.get(), std::nullopt);
    EXPECT_EQ(stale, c.stale) << "slots " << c.slots;
  }
}

TEST_F(WaitFixture, ShutdownEndsTheWaitEvenWithTheLongestPark) {
  // The longest park converts without overflow; with shutdown already set
  // the wait gives up before its first step.
  build(2, std::numeric_limits<std::uint64_t>::max());
  h.shared().shutdown->store(true);
  bool stale = false;
  // No slot generation is watched and no result is stored, which leaves shutdown as the reason for
  // giving up.
  EXPECT_EQ(spin_wait_for_result(h.shared(), key(), kNoGenerationSlot, 0, stale), std::nullopt);
  EXPECT_TRUE(stale);
}

TEST_F(WaitFixture, ShutdownDuringTheParkPhase) {
  // Limits of 1 and 1: every retry parks.
  build(2, 1000, 1, 1);
  bool stale = false;
  auto waiter = std::async(std::launch::async,
                           [&] { return spin_wait_for_result(h.shared(), key(), kNoGenerationSlot, 0, stale); });
  // Storing the flag wakes nobody: a parked waiter sees it when its park runs out, so the park is
  // kept to 1000 ns here.
  h.shared().shutdown->store(true);
  wait_ready(waiter, "the argument wait");
  EXPECT_EQ(waiter.get(), std::nullopt);
  EXPECT_TRUE(stale);
}

}  // namespace
