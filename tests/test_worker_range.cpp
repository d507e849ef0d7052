/*
 * Checks the path from worker text to affinity groups. Text such as 0-3 names its last worker,
 * while the parsed range stores an exclusive end, here 4, and display turns it back. Parsing
 * reports bad text as an error value, but building groups from ranges that do not fit the worker
 * total is a fatal stop. Groups are numbered from 1 in sorted range order, and each worker then
 * gets the ascending list of groups that cover it.
 */
#include "worker_range.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "fatal.hpp"
#include "support/fatal_stop.hpp"

using ruvex_test::fatal_message;
using ruvex_core::worker_range::GroupId;
using ruvex_core::worker_range::WorkerAffinityConfig;
using ruvex_core::worker_range::WorkerRange;
using ruvex_core::worker_range::WorkerRangeSpec;

namespace {


}  // namespace

TEST(WorkerRange, ParsesInclusiveEndIntoExclusiveField) {
  struct Case {
    const char* text;
    std::size_t start, end;
  };
  // The stored end is the typed end plus one, so 3-3 is one worker, {3, 4}. The last row is the
  // largest end that still works, since adding one gives the maximum 64-bit value.
  const Case cases[] = {
      {"0-3", 0, 4},  {"3-3", 3, 4},     {" 2 - 5 ", 2, 6},    {"+1-+2", 1, 3},
      {"\t7-\n9", 7, 10}, {"0-18446744073709551614", 0, 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    const auto r = WorkerRange::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(r.value(), (WorkerRange{c.start, c.end})) << c.text;
  }
}

TEST(WorkerRange, ParseErrorsQuoteUntrimmedParts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Numbers are trimmed for reading but quoted untrimmed. A minus is only ever the separator, so
  // -3 has an empty start and 1-2-3 has too many parts. An end of 18446744073709551615 fits 64
  // bits but would wrap to 0 once one is added, so it has its own message; one more no longer fits
  // and is simply an invalid value.
  const Case cases[] = {
      {"1-2-3", "Invalid range format: '1-2-3'. Expected 'start-end'"},
      {"7", "Invalid range format: '7'. Expected 'start-end'"},
      {"", "Invalid range format: ''. Expected 'start-end'"},
      {"a-3", "Invalid start value 'a' in range 'a-3'"},
      {"-3", "Invalid start value '' in range '-3'"},
      {" x -3", "Invalid start value ' x ' in range ' x -3'"},
      {"1- y", "Invalid end value ' y' in range '1- y'"},
      {"1-", "Invalid end value '' in range '1-'"},
      {"1-+", "Invalid end value '+' in range '1-+'"},
      {"1-++2", "Invalid end value '++2' in range '1-++2'"},
      {"1-2 3", "Invalid end value '2 3' in range '1-2 3'"},
      {"0-18446744073709551616", "Invalid end value '18446744073709551616' in range '0-18446744073709551616'"},
      {"5-2", "Invalid range '5-2': start 5 > end 2"},
      {"0-18446744073709551615",
       "Invalid range '0-18446744073709551615': end 18446744073709551615 is too large (largest worker index is "
       "18446744073709551614)"},
  };
  for (const auto& c : cases) {
    const auto r = WorkerRange::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(WorkerRange, DisplayDebugAndOrdering) {
  EXPECT_EQ((WorkerRange{0, 4}).display(), "0-3");
  EXPECT_EQ(fmt::format("{}", WorkerRange{3, 4}), "3-3");
  // With start at or past end there is no last worker to print, and subtracting one from the end
  // would give a misleading range.
  EXPECT_EQ((WorkerRange{4, 4}).display(), "[empty]");
  EXPECT_EQ((WorkerRange{5, 2}).display(), "[empty]");
  EXPECT_EQ((WorkerRange{0, 4}).debug(), "WorkerRange { start: 0, end: 4 }");

  // Start is compared first and end only breaks ties, so {0, 9} sorts before {1, 2} despite its
  // larger end. Group numbering below relies on this order.
  EXPECT_LT((WorkerRange{0, 9}), (WorkerRange{1, 2}));
  EXPECT_LT((WorkerRange{0, 3}), (WorkerRange{0, 4}));
  std::unordered_set<WorkerRange> set{{0, 4}, {0, 4}, {0, 5}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(WorkerRangeSpec, ParsesCountsAndRanges) {
  const auto r = WorkerRangeSpec::parse(" 2 - 5 ");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r.value().is_range());
  EXPECT_EQ(r.value().range_value(), (WorkerRange{2, 6}));
  EXPECT_EQ(r.value().display(), "workers 2-5");

  const auto r2 = WorkerRangeSpec::parse("0-3");
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(fmt::format("{}", r2.value()), "workers 0-3");
  EXPECT_EQ(r2.value().debug(), "Range(WorkerRange { start: 0, end: 4 })");

  // The last text wraps the digit in U+00A0 and U+3000. Its literal is split because 4 is a hex
  // digit and would otherwise join the escape before it.
  for (const char* text : {"4", "+4", " 4\t", "\xC2\xA0" "4" "\xE3\x80\x80"}) {
    const auto c = WorkerRangeSpec::parse(text);
    ASSERT_TRUE(c.has_value()) << text << ": " << c.error();
    ASSERT_TRUE(c.value().is_count());
    EXPECT_EQ(c.value().count_value(), 4u);
    EXPECT_EQ(c.value().display(), "4 workers");
    EXPECT_EQ(c.value().debug(), "Count(4)");
  }
  // A count is stored as typed with nothing added, so the maximum value that a range end must
  // refuse is accepted here.
  const auto big = WorkerRangeSpec::parse("18446744073709551615");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big.value().count_value(), 18446744073709551615ULL);
}

TEST(WorkerRangeSpec, ParseErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Unlike the range messages, the format message quotes the trimmed text, which is why three
  // spaces are shown as an empty value.
  const Case cases[] = {
      {"0", "Worker count must be > 0"},
      {" +0 ", "Worker count must be > 0"},
      {"four", "Invalid use_workers format 'four'. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {"", "Invalid use_workers format ''. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {"   ", "Invalid use_workers format ''. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {" 1 2 ", "Invalid use_workers format '1 2'. Expected count (e.g., '4') or range (e.g., '0-7')"},
      {"18446744073709551616",
       "Invalid use_workers format '18446744073709551616'. Expected count (e.g., '4') or range (e.g., '0-7')"},
      // The range parser sees the trimmed text; its errors pass unchanged.
      {"  5-2 ", "Invalid range '5-2': start 5 > end 2"},
      {" 1-2-3", "Invalid range format: '1-2-3'. Expected 'start-end'"},
      {" -3 ", "Invalid start value '' in range '-3'"},
  };
  for (const auto& c : cases) {
    const auto r = WorkerRangeSpec::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// The three survivors are the count 4, the range {0, 4} and the range {0, 5}. A count never equals
// a range, even one covering the same number of workers.
TEST(WorkerRangeSpec, EqualityAndHashByVariantAndPayload) {
  std::unordered_set<WorkerRangeSpec> set;
  set.insert(WorkerRangeSpec::count(4));
  set.insert(WorkerRangeSpec::count(4));
  set.insert(WorkerRangeSpec::range({0, 4}));
  set.insert(WorkerRangeSpec::range({0, 4}));
  set.insert(WorkerRangeSpec::range({0, 5}));
  EXPECT_EQ(set.size(), 3u);
  EXPECT_NE(WorkerRangeSpec::count(4), WorkerRangeSpec::range({0, 4}));
  EXPECT_EQ(WorkerRangeSpec::range({1, 2}), WorkerRangeSpec::range({1, 2}));
}

TEST(WorkerAffinityConfig, SpecsGiveGroupsInRangeOrder) {
  // The count takes no part in grouping, and the set has no fixed iteration order, so the group
  // numbers can only come from sorting the ranges.
  const std::unordered_set<WorkerRangeSpec> specs{WorkerRangeSpec::count(2), WorkerRangeSpec::range({4, 8}),
                                                  WorkerRangeSpec::range({0, 4})};
  const auto cfg = WorkerAffinityConfig::from_worker_specs(specs, 8);
  const std::vector<std::pair<GroupId, WorkerRange>> expected{{1, {0, 4}}, {2, {4, 8}}};
  EXPECT_EQ(cfg.range_groups, expected);
  EXPECT_EQ(cfg.range_to_group.size(), 2u);
  EXPECT_EQ(cfg.group_of({0, 4}), 1u);
  EXPECT_EQ(cfg.group_of({4, 8}), 2u);
  // Lookup needs the exact range: {0, 8} is the union of both groups, yet it has no number of its
  // own.
  EXPECT_EQ(cfg.group_of({0, 8}), std::nullopt);
  ASSERT_EQ(cfg.worker_groups.size(), 8u);
  for (std::size_t w = 0; w < 8; ++w) {
    EXPECT_EQ(cfg.worker_groups.at(w), std::vector<GroupId>{w < 4 ? 1u : 2u}) << w;
  }
}

TEST(WorkerAffinityConfig, OverlappingRangesListEveryGroupAscending) {
  const auto cfg = WorkerAffinityConfig::from_worker_ranges({{2, 6}, {0, 4}}, 6);
  // Sorted, {0, 4} is group 1 and {2, 6} is group 2, so workers 2 and 3 fall in both.
  const std::vector<std::vector<GroupId>> expected{{1}, {1}, {1, 2}, {1, 2}, {2}, {2}};
  ASSERT_EQ(cfg.worker_groups.size(), 6u);
  for (std::size_t w = 0; w < 6; ++w) EXPECT_EQ(cfg.worker_groups.at(w), expected[w]) << w;
  // A worker outside the table gives an empty list, not an error.
  EXPECT_EQ(cfg.groups_of(99), std::vector<GroupId>{});

  // Numbering follows range order, not insertion order.
  const auto nested = WorkerAffinityConfig::from_worker_ranges({{0, 6}, {1, 3}, {0, 4}}, 6);
  const std::vector<std::pair<GroupId, WorkerRange>> order{{1, {0, 4}}, {2, {0, 6}}, {3, {1, 3}}};
  EXPECT_EQ(nested.range_groups, order);
  EXPECT_EQ(nested.groups_of(1), (std::vector<GroupId>{1, 2, 3}));
  // Worker 5 lies only in {0, 6}, which sorts after {0, 4} and so is group 2.
  EXPECT_EQ(nested.groups_of(5), (std::vector<GroupId>{2}));
}

TEST(WorkerAffinityConfig, CountsOnlyGiveEmptyLists) {
  const auto cfg = WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::count(3)}, 4);
  EXPECT_TRUE(cfg.range_groups.empty());
  EXPECT_TRUE(cfg.range_to_group.empty());
  // Workers keep an entry even when no group covers them, so the table size always matches the
  // worker total.
  ASSERT_EQ(cfg.worker_groups.size(), 4u);
  for (const auto& [w, groups] : cfg.worker_groups) EXPECT_TRUE(groups.empty()) << w;
}

TEST(WorkerAffinityConfig, RangeBeyondWorkerCountIsFatal) {
  const auto r = WorkerRangeSpec::parse("0-4");
  ASSERT_TRUE(r.has_value());
  // The message prints the stored exclusive end, so 0-4 is reported as end 5 against a total of 4.
  EXPECT_EQ(fatal_message([&] { WorkerAffinityConfig::from_worker_specs({r.value()}, 4); }),
            "Worker range WorkerRange { start: 0, end: 5 } exceeds total workers 4");
  EXPECT_EQ(fatal_message([&] { WorkerAffinityConfig::from_worker_ranges({{0, 5}}, 4); }),
            "Worker range WorkerRange { start: 0, end: 5 } exceeds total workers 4");
  // The first offending range in range order is named.
  EXPECT_EQ(fatal_message([&] {
              WorkerAffinityConfig::from_worker_specs(
                  {WorkerRangeSpec::range({3, 9}), WorkerRangeSpec::range({2, 7})}, 4);
            }),
            "Worker range WorkerRange { start: 2, end: 7 } exceeds total workers 4");
  // An exclusive end equal to the total is allowed, as the last worker is then 3.
  EXPECT_NO_THROW(WorkerAffinityConfig::from_worker_specs({WorkerRangeSpec::range({0, 4})}, 4));
}

TEST(WorkerAffinityConfig, HugeWorkerCountIsRefusedNotAllocated) {
  // The range itself fits, so the refusal comes from the total alone; it has to precede building
  // the table, which holds one entry per worker.
  EXPECT_EQ(fatal_message([] { WorkerAffinityConfig::from_worker_ranges({{0, 4}}, 18446744073709551615ULL); }),
            "Total workers 18446744073709551615 too large for worker affinity groups (at most 1048576)");
}
