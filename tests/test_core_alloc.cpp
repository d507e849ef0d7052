/*
 * Checks how a core count is divided into consecutive ranges for system, receiver and worker
 * threads, with a separate main core when one is spare. A table feeds allocate_cores_for, and each
 * plan is compared together with the warning it logs, so the log capture has to exist before the
 * call. The remaining tests look at the warning's fields, the fatal stop below two cores and the
 * wrapper that finds the core count itself. That wrapper must return the same plan as the explicit
 * call.
 */
#include "core_alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fatal.hpp"
#include "logging.hpp"

using ruvex_core::FatalStop;
using ruvex_core::core_alloc::allocate_cores;
using ruvex_core::core_alloc::allocate_cores_for;
using ruvex_core::core_alloc::CoreAllocation;
namespace logging = ruvex_core::logging;

namespace {

// Adding 1 to this value wraps to 0, so an unchecked sum would make a huge request look as if it
// fits.
constexpr std::size_t kMax = SIZE_MAX;

// A plan logs at most one warning. When the threads do not fit even without an offset, only Over
// is expected, as in all_huge.
enum class Warn { None, Offset, Over };

// Rows are filled by position, so the field order must match the table. A range with no threads
// still has a start, namely where the next range begins.
struct Case {
  const char* name;
  std::size_t n, offset, sys, recv, work;
  std::optional<std::size_t> main_core;
  std::size_t sys_start, sys_count, recv_start, recv_count, work_start, work_count;
  Warn warn;
};

// In offset1_spare, 1 + 2 threads leave room on 8 cores: main takes core 1, system 2 and the
// worker 3. In offset_not_honoured_4, 1 + 4 exceeds 4 but 4 alone fits, so the offset falls back
// to 0. In oversubscribed, 8 threads on 4 cores shrink to one system thread, and the other 3 cores
// become 1 receiver and 2 workers.
const Case kCases[] = {
    // name, n, o, s, r, w, main, sys start/count, recv start/count, worker start/count, warning
    {"offset1_spare", 8, 1, 1, 0, 1, 1, 2, 1, 3, 0, 3, 1, Warn::None},
    {"offset0_spare", 8, 0, 1, 0, 1, 0, 1, 1, 2, 0, 2, 1, Warn::None},
    {"all_kinds_spare", 8, 0, 2, 2, 2, 0, 1, 2, 3, 2, 5, 2, Warn::None},
    {"exact_fit_with_offset", 8, 2, 2, 2, 2, std::nullopt, 2, 2, 4, 2, 6, 2, Warn::None},
    {"offset_not_honoured_2", 2, 1, 1, 0, 1, std::nullopt, 0, 1, 1, 0, 1, 1, Warn::Offset},
    {"offset_not_honoured_4", 4, 1, 3, 0, 1, std::nullopt, 0, 3, 3, 0, 3, 1, Warn::Offset},
    {"offset_not_honoured_spare_left", 8, 6, 1, 1, 1, std::nullopt, 0, 1, 1, 1, 2, 1, Warn::Offset},
    {"exact_fit_offset0", 4, 0, 3, 0, 1, std::nullopt, 0, 3, 3, 0, 3, 1, Warn::None},
    {"oversubscribed", 4, 0, 2, 2, 4, std::nullopt, 0, 1, 1, 1, 2, 2, Warn::Over},
    {"oversubscribed_more_workers", 4, 0, 4, 0, 1, std::nullopt, 0, 1, 1, 0, 1, 3, Warn::Over},
    {"oversubscribed_two_cores", 2, 0, 1, 5, 5, std::nullopt, 0, 1, 1, 0, 1, 1, Warn::Over},
    {"zero_threads", 4, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, Warn::None},
    {"zero_workers_exact", 2, 0, 1, 1, 0, std::nullopt, 0, 1, 1, 1, 2, 0, Warn::None},
    // Values whose sums wrap a word.
    {"huge_offset", 8, kMax, 1, 0, 1, std::nullopt, 0, 1, 1, 0, 1, 1, Warn::Offset},
    {"huge_offset_wraps_to_fit", 8, kMax - 1, 1, 0, 1, std::nullopt, 0, 1, 1, 0, 1, 1, Warn::Offset},
    {"huge_workers", 8, 0, 1, 1, kMax, std::nullopt, 0, 1, 1, 1, 2, 6, Warn::Over},
    {"all_huge", 16, kMax, kMax, kMax, kMax, std::nullopt, 0, 1, 1, 7, 8, 8, Warn::Over},
    {"wrap_to_zero", 8, 0, kMax, 1, 0, std::nullopt, 0, 1, 1, 1, 2, 6, Warn::Over},
};

}  // namespace

TEST(CoreAlloc, PlanTable) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row keeps one row's events out of the next row's counts.
    logging::ScopedCapture cap("trace");
    const CoreAllocation a = allocate_cores_for(c.n, {c.offset, c.sys, c.recv, c.work});
    EXPECT_EQ(a.main_core, c.main_core);
    // Asserted, since the loop below indexes cores up to n.
    ASSERT_EQ(a.cores.size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(a.cores[i], i);
    EXPECT_EQ(a.system_core_start, c.sys_start);
    EXPECT_EQ(a.system_threads, c.sys_count);
    EXPECT_EQ(a.receiver_core_start, c.recv_start);
    EXPECT_EQ(a.receiver_threads, c.recv_count);
    EXPECT_EQ(a.worker_core_start, c.work_start);
    EXPECT_EQ(a.worker_threads, c.work_count);
    EXPECT_LE(a.worker_core_start + a.worker_threads, c.n);

    const auto offset_warn = cap.find("cannot honor core_offset, using offset 0 instead");
    const auto over_warn = cap.find("over-subscription: scaling down thread counts");
    EXPECT_EQ(offset_warn.size(), c.warn == Warn::Offset ? 1u : 0u);
    EXPECT_EQ(over_warn.size(), c.warn == Warn::Over ? 1u : 0u);
    // Counting all events also catches any message other than the two expected ones.
    EXPECT_EQ(cap.events().size(), c.warn == Warn::None ? 0u : 1u);
    for (const auto& ev : cap.events()) {
      EXPECT_EQ(ev.level, logging::Level::Warn);
      EXPECT_EQ(ev.target, "ruvex_core::core_alloc");
    }
    if (c.warn == Warn::Offset) {
      EXPECT_EQ(offset_warn[0].field("core_offset"), std::to_string(c.offset));
    }
  }
}

TEST(CoreAlloc, OverSubscriptionFields) {
  logging::ScopedCapture cap("trace");
  // Requests 2 + 2 + 4 = 8 threads on 4 cores.
  allocate_cores_for(4, {0, 2, 2, 4});
  const auto ev = cap.find("over-subscription: scaling down thread counts");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].field("requested"), "8");
  EXPECT_EQ(ev[0].field("available"), "4");
  EXPECT_EQ(ev[0].field("actual_system"), "1");
  EXPECT_EQ(ev[0].field("actual_receivers"), "1");
  EXPECT_EQ(ev[0].field("actual_workers"), "2");

  // A requested total beyond a word is reported exactly, not wrapped.
  cap.clear();
  // The total covers the three thread counts but not the offset. One core goes to system, and the
  // other 15 split into 7 and 8.
  allocate_cores_for(16, {kMax, kMax, kMax, kMax});
  const auto big = cap.find("over-subscription: scaling down thread counts");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].field("requested"), "55340232221128654845");  // 3 * (2^64 - 1)
  EXPECT_EQ(big[0].field("actual_receivers"), "7");
  EXPECT_EQ(big[0].field("actual_workers"), "8");
}

TEST(CoreAlloc, FewerThanTwoCoresIsFatal) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}}) {
    try {
      allocate_cores_for(n, {0, 1, 0, 1});
      // Without this line, a call that returned normally would let the test pass unnoticed.
      ADD_FAILURE() << "no fatal stop for " << n;
    } catch (const FatalStop& stop) {
      EXPECT_EQ(stop.message, "Insufficient cores: need minimum 2 cores (1 system + 1 worker), found 1");
    }
  }
}

TEST(CoreAlloc, PlatformWrapperCoversEveryOnlineCore) {
  const CoreAllocation a = allocate_cores({0, 1, 0, 1});
  // Needs a machine with at least two cores, and guards the back() call below against an empty
  // list.
  ASSERT_GE(a.cores.size(), 2u);
  EXPECT_EQ(a.cores.back(), a.cores.size() - 1);
  EXPECT_EQ(a, allocate_cores_for(a.cores.size(), {0, 1, 0, 1}));
}
