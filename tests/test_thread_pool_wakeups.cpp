// ctest-labels: concurrency
// The pool's sleep protocol and its deques under stress: a task submitted
// around every idle transition (searching, the last searcher's long window,
// the idle spin, parked) always runs, and a deque that grows while thieves
// steal loses or repeats no task.
#include "support/sync.hpp"
#include "thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace tp = ruvex_core::thread_pool;
using ruvex_test::wait_ready;

namespace {
tp::Options opts(std::size_t threads, bool lifo) {
  tp::Options o;
  o.threads = threads;
  o.lifo = lifo;
  return o;
}
// Timing variation only (never synchronisation): busy for `ns`.
void spin_ns(std::uint64_t ns) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
  while (std::chrono::steady_clock::now() < end) {
  }
}
// Gaps that sweep the search (50 us), last-search (2 ms) and idle-spin
// (100 us) boundaries.
std::uint64_t gap(std::mt19937& rng) {
  static const std::uint64_t centres[] = {0, 5'000, 50'000, 150'000, 2'050'000, 2'150'000};
  const std::uint64_t c = centres[rng() % 6];
  return c + rng() % 40'000;
}
}  // namespace

class PoolWakeups : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(PoolWakeups, NoLostWakeups) {
  const auto [threads, lifo] = GetParam();
  tp::ThreadPool pool(opts(static_cast<std::size_t>(threads), lifo));
  std::mt19937 rng(threads * 7 + lifo);
  const int rounds = 1500;
  for (int round = 0; round < rounds; ++round) {
    std::promise<void> done;
    std::future<void> f = done.get_future();
    switch (round % 4) {
      case 0:
        pool.submit([&] { done.set_value(); });
        break;
      case 1:
        pool.submit([&] { pool.submit([&] { done.set_value(); }); });
        break;
      case 2:
        // A child left in a blocked owner's deque.
        pool.submit([&] {
          std::promise<void> child_ran;
          std::future<void> child = child_ran.get_future();
          pool.submit([&] { child_ran.set_value(); });
          wait_ready(child, "a child stolen from a blocked owner");
          done.set_value();
        });
        break;
      case 3: {
        // Outside submitters racing, a burst through the shared queue; each
        // task waits for all to have started (needs min(n, threads) at once).
        const int n = threads;
        auto started = std::make_shared<std::atomic<int>>(0);
        auto fin = std::make_shared<std::atomic<int>>(0);
        std::vector<std::thread> subs;
        for (int s = 0; s < 2; ++s)
          subs.emplace_back([&, s] {
            for (int k = s; k < n; k += 2)
              pool.submit([&, started, fin, n] {
                started->fetch_add(1);
                ruvex_test::wait_until([&] { return started->load() == n; }, "every burst task running");
                if (fin->fetch_add(1) == n - 1) done.set_value();
              });
          });
        for (auto& t : subs) t.join();
        break;
      }
    }
    wait_ready(f, "a task after a pause (a lost wake-up)");
    spin_ns(gap(rng));
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolWakeups,
                         ::testing::Combine(::testing::Values(2, 3, 4, 8), ::testing::Bool()));

TEST(PoolDeque, GrowthWhileThievesSteal) {
  for (bool lifo : {true, false}) {
    for (int rep = 0; rep < 30; ++rep) {
      tp::ThreadPool pool(opts(6, lifo));
      constexpr int kN = 20000;
      auto hits = std::make_unique<std::atomic<int>[]>(kN);
      std::atomic<int> ran{0};
      std::promise<void> all;
      std::future<void> f = all.get_future();
      pool.submit([&] {
        for (int k = 0; k < kN; ++k)
          pool.submit([&, k] {
            hits[k].fetch_add(1);
            if (ran.fetch_add(1) == kN - 1) all.set_value();
          });
      });
      wait_ready(f, "every grown-deque task");
      for (int k = 0; k < kN; ++k) ASSERT_EQ(hits[k].load(), 1) << k;
    }
  }
}
