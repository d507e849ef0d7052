/*
 * Checks how many predecessor completions each node of a graph has to wait for, as computed by
 * dependency_count_vec. Small graphs are put together with Builder, producers first, and the
 * resulting totals are compared with values worked out by hand. A table covers the counting rules
 * for plain, windowed, grouped and barrier arguments, with the consumer added last so that its
 * total is the final element. Further tests check the order of the totals, the debug traces
 * written along the way, and the fatal stop when a total does not fit 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compile_helpers.hpp"
#include "fatal.hpp"
#include "logging.hpp"

using namespace compile_test;

namespace {

struct CountCase {
  const char* what;
  std::function<void(Builder&)> build;  // the last node added is the one checked
  std::uint64_t total;
};

TEST(DependencyCounts, TotalsTable) {
  const CountCase cases[] = {
      {"no arguments", [](Builder& b) { b.node("a", 4, {}); }, 0},
      {"arguments without a predecessor", [](Builder& b) { b.node("a", 4, {lit(CmTypes::I32(1)), ref(0)}); }, 0},
      {"res without offsets counts the producer factor",
       [](Builder& b) {
         auto p = b.node("p", 6, {});
         b.node("c", 2, {res(p)});
       },
       6},
      {"single offset, span 1 is not the factor 4",
       [](Builder& b) {
         auto p = b.node("p", 4, {});
         // Offsets narrow the count only if their span equals the consumer's factor and is smaller
         // than the producer's. Here the span is 1 and the factor 4, so the whole producer counts.
         b.node("c", 4, {res(p, {0})});
       },
       4},
      {"single offset into a wider producer, span equals factor 1",
       [](Builder& b) {
         auto p = b.node("p", 8, {});
         b.node("c", 1, {res(p, {3})});
       },
       1},
      {"window 0-3 of 8 read by factor 4",
       [](Builder& b) {
         auto p = b.node("p", 8, {});
         b.node("c", 4, {res(p, {0, 1, 2, 3})});
       },
       4},
      {"spaced offsets 0,2,4,6 (span 7)",
       [](Builder& b) {
         auto p = b.node("p", 8, {});
         // The span is 6 - 0 + 1 = 7, not 4, so the four offsets are no window and all 8 producer
         // instances count.
         b.node("c", 4, {res(p, {0, 2, 4, 6})});
       },
       8},
      {"window as wide as the producer is not narrower",
       [](Builder& b) {
         auto p = b.node("p", 4, {});
         b.node("c", 4, {res(p, {0, 1, 2, 3})});
       },
       4},
      {"barrier times num_groups",
       [](Builder& b) {
         auto p = b.node("p", 3, {});
         // Factor 8 in groups of 2 makes 4 groups, and each waits for all 3 producer instances: 3
         // * 4 = 12.
         b.node("c", 8, {barrier(p)}, opts().gs(2));
       },
       12},
      {"barrier with group_by 4 over 10 offsets: two whole groups",
       [](Builder& b) {
         auto p = b.node("p", 16, {});
         // 10 / 4 gives 2 whole groups, so 2 * 4 = 8 count and the last two offsets are left out.
         b.node("c", 1, {barrier(p, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4)});
       },
       8},
      {"barrier with group_by 0 adds nothing",
       [](Builder& b) {
         auto p = b.node("p", 16, {});
         b.node("c", 1, {barrier(p, {0, 1, 2}, 0)});
       },
       0},
      {"dep with group_by counts its offsets",
       [](Builder& b) {
         auto p = b.node("p", 64, {});
         b.node("c", 2, {dep(p, {0, 1, 2, 3, 4}, 2)});
       },
       5},
      {"group_by without offsets counts the producer factor",
       [](Builder& b) {
         auto p = b.node("p", 7, {});
         b.node("c", 2, {res(p, {}, 2)});
       },
       7},
      {"res then barrier on one producer: once, by the barrier rule",
       [](Builder& b) {
         auto p = b.node("p", 3, {});
         // A producer is counted once even if several arguments name it. The barrier's 3 * 4
         // applies although the plain argument comes first.
         b.node("c", 8, {res(p), barrier(p)}, opts().gs(2));
       },
       12},
      {"two barriers on one producer: the first decides",
       [](Builder& b) {
         auto p = b.node("p", 16, {});
         // The first barrier gives 2 groups of 2, so 4; the second alone would have given 16.
         b.node("c", 1, {barrier(p, {0, 1, 2, 3}, 2), barrier(p)});
       },
       4},
      {"group_size equal to the factor: one group",
       [](Builder& b) {
         auto p = b.node("p", 3, {});
         b.node("c", 8, {barrier(p)}, opts().gs(8));
       },
       3},
      {"group_size 0: one group",
       [](Builder& b) {
         auto p = b.node("p", 3, {});
         b.node("c", 8, {barrier(p)}, opts().gs(0));
       },
       3},
      {"num_groups does not apply to non-barrier arguments",
       [](Builder& b) {
         auto p = b.node("p", 3, {});
         b.node("c", 8, {res(p)}, opts().gs(2));
       },
       3},
      {"several producers add up; conditional arguments count too",
       [](Builder& b) {
         auto p = b.node("p", 3, {});
         auto q = b.node("q", 5, {});
         b.node("c", 1, {res(p), when(dep(q)), lit(CmTypes::I32(1))});
       },
       8},
      {"factor 0 consumer",
       [](Builder& b) {
         auto p = b.node("p", 2, {});
         b.node("c", 0, {res(p)});
       },
       2},
      {"condition arguments are not counted",
       [](Builder& b) {
         auto p = b.node("p", 2, {});
         b.node("c", 1, {}, opts().cond({res(p)}));
       },
       0},
  };
  for (const auto& c : cases) {
    Builder b;
    c.build(b);
    const auto totals = b.graph().dependency_count_vec();
    // Has to stop the test on a mismatch, since back() on an empty list is undefined.
    ASSERT_EQ(totals.size(), b.graph().nodes.size()) << c.what;
    EXPECT_EQ(totals.back(), c.total) << c.what;
  }
}

TEST(DependencyCounts, OneTotalPerNodeInIdOrder) {
  Builder b;
  auto a = b.node("a", 2, {});
  auto m = b.node("m", 3, {res(a)});
  b.node("z", 1, {res(m), dep(a)});
  // m waits for the 2 instances of a; z waits for 3 of m and 2 of a, so 5.
  EXPECT_EQ(b.graph().dependency_count_vec(), (std::vector<std::uint64_t>{0, 2, 5}));
}

TEST(DependencyCounts, Traces) {
  Builder b;
  auto p = b.node("p", 3, {});
  b.node("c", 8, {barrier(p), res(p)}, opts().gs(2));
  b.node("g", 1, {barrier(p, {0, 1, 2, 3, 4}, 2)});
  b.node("s", 8, {barrier(p)});
  // Placed after the nodes are added, so that only events from the count itself are captured.
  ruvex_core::logging::ScopedCapture cap("debug");
  b.graph().dependency_count_vec();

  // Nodes appear in id order, with the contribution line before the FINAL line. The threshold is
  // total / factor rounded down: 12 / 8 gives 1 and 3 / 8 gives 0. The res argument of c adds no
  // line, as its producer is already counted.
  const std::vector<std::string> expected = {
      "DEPCOUNT FINAL: node=p, factor=3, total_dep_count=0, threshold=0",
      "DEPCOUNT: node=c, factor=8, group_size=Some(2), num_groups=4, group_by=None, contributing=3, "
      "dep_count_before=0, adding=12",
      "DEPCOUNT FINAL: node=c, factor=8, total_dep_count=12, threshold=1",
      "DEPCOUNT: node=g, factor=1, group_size=None, num_barrier_groups=2, group_by=2, indexes.len()=5, "
      "dep_count_before=0, adding=4",
      "DEPCOUNT FINAL: node=g, factor=1, total_dep_count=4, threshold=4",
      "DEPCOUNT: node=s, factor=8, group_size=None, num_groups=1 (<=1), contributing=3, dep_count_before=0, "
      "adding=3",
      "DEPCOUNT FINAL: node=s, factor=8, total_dep_count=3, threshold=0",
  };
  std::vector<std::string> got;
  for (const auto& ev : cap.events()) {
    EXPECT_EQ(ev.target, "ruvex_core::debug");
    EXPECT_EQ(ev.level, ruvex_core::logging::Level::Debug);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (ev.message.rfind("DEPCOUNT", 0) == 0) got.push_back(ev.message);
  }
  EXPECT_EQ(got, expected);
}

TEST(DependencyCounts, NoTraceBelowDebug) {
  Builder b;
  auto p = b.node("p", 3, {});
  b.node("c", 8, {barrier(p)});
  ruvex_core::logging::ScopedCapture cap("info");
  b.graph().dependency_count_vec();
  EXPECT_TRUE(cap.events().empty());
}

TEST(DependencyCounts, OverflowingTotalsStop) {
  constexpr std::uint64_t big = std::uint64_t{1} << 63;
  {
    // c x num_groups
    Builder b;
    auto p = b.node("p", big, {});
    // Four groups times 2^63 is 2^65, which 64 bits cannot hold.
    b.node("c", 8, {barrier(p)}, opts().gs(2));
    EXPECT_THROW(b.graph().dependency_count_vec(), ruvex_core::FatalStop);
  }
  {
    // the sum of two producers
    Builder b;
    auto p = b.node("p", big, {});
    auto q = b.node("q", big, {});
    // Each producer fits alone, but 2^63 + 2^63 = 2^64 is one more than the largest value and
    // would wrap to 0.
    b.node("c", 1, {res(p), res(q)});
    try {
      b.graph().dependency_count_vec();
      ADD_FAILURE() << "no fatal stop";
    } catch (const ruvex_core::FatalStop& s) {
      // The message has to name the consumer whose total overflowed.
      EXPECT_NE(s.message.find("'c'"), std::string::npos) << s.message;
    }
  }
  {
    // offsets whose span overflows 64 bits are just not a window
    Builder b;
    auto p = b.node("p", 4, {});
    // From the smallest to the largest offset the span is 2^64. This must not stop the count: the
    // argument falls back to the producer's factor, 4.
    b.node("c", 2, {res(p, {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})});
    EXPECT_EQ(b.graph().dependency_count_vec().back(), 4u);
  }
}

}  // namespace
