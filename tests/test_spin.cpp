// ctest-labels: concurrency
// The spin policy's phases and the parking primitive.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/park.hpp"
#include "platform/spin.hpp"
#include "support/sync.hpp"

namespace {

using ruvex_core::platform::SpinPhase;
using ruvex_core::platform::SpinPolicy;
using ruvex_core::platform::SpinWait;

struct Phases {
  int pause = 0;
  int yield = 0;
  int park = 0;
};

Phases count_waits(SpinWait& w, int waits) {
  Phases n;
  for (int i = 0; i < waits; ++i) {
    switch (w.wait()) {
      case SpinPhase::Pause: ++n.pause; break;
      case SpinPhase::Yield: ++n.yield; break;
      case SpinPhase::Park: ++n.park; break;
    }
  }
  return n;
}

// The argument wait's form: the counter starts at 1, pauses below the spin
// limit, yields below the yield limit, parks after.
TEST(SpinWait, PhasesFollowTheAttemptCounter) {
  struct Case {
    std::uint32_t pause_until;
    std::uint32_t yield_until;
    int pauses;
    int yields;
  };
  const Case cases[] = {
      {64, 256, 63, 192},  // the command line's defaults: 63 pauses, 192 yields (256 - 64)
      {1, 1, 0, 0},        // parks from the first retry
      {10, 4, 9, 0},       // a yield limit below the spin limit: no yield phase
      {1, 3, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pause_until << "/" << c.yield_until);
    const SpinPolicy policy{.pause_until = c.pause_until, .yield_until = c.yield_until, .park_ns = 1, .max_pause_log2 = 0};
    SpinWait w(policy, 1);
    const Phases n = count_waits(w, c.pauses + c.yields + 5);
    EXPECT_EQ(n.pause, c.pauses);
    EXPECT_EQ(n.yield, c.yields);
    EXPECT_EQ(n.park, 5);
  }
}

TEST(SpinWait, CounterSaturatesAndResets) {
  SpinWait w(SpinPolicy{.pause_until = 2, .yield_until = 4, .park_ns = 0, .max_pause_log2 = 0},
             std::numeric_limits<std::uint32_t>::max() - 1);
  EXPECT_EQ(w.wait(), SpinPhase::Park);
  EXPECT_EQ(w.wait(), SpinPhase::Park);  // no wrap back to spinning
  EXPECT_EQ(w.attempts(), std::numeric_limits<std::uint32_t>::max());
  w.reset();
  EXPECT_EQ(w.phase(), SpinPhase::Pause);
}

// pause() is for retrying a contended exchange: it never moves the wait on
// to yielding by itself.
TEST(SpinWait, PauseStepsStopAtTheEndOfThePausePhase) {
  SpinWait w(SpinPolicy{.pause_until = 3, .yield_until = SpinPolicy::kNever, .park_ns = 0, .max_pause_log2 = 2});
  for (int i = 0; i < 10; ++i) w.pause();
  EXPECT_EQ(w.attempts(), 3u);
  EXPECT_EQ(w.wait(), SpinPhase::Yield);
}

// A timed policy changes phase by the time since the wait's first step
// (only lower bounds: a loaded machine may take longer), and reset()
// starts the clock again.
TEST(SpinWait, TimedPhasesFollowTheClock) {
  using Clock = std::chrono::steady_clock;
  const SpinPolicy policy{.max_pause_log2 = 3, .pause_for_ns = 2'000'000, .yield_for_ns = 4'000'000};
  SpinWait w(policy);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(w.phase(), SpinPhase::Pause);
    const auto start = Clock::now();
    int steps = 0;
    while (w.phase() != SpinPhase::Park) {
      const SpinPhase p = w.wait();
      ++steps;
      // A preempted thread may skip a phase, never enter one early.
      if (p == SpinPhase::Yield) {
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2));
      } else if (p == SpinPhase::Park) {
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4));
      }
    }
    EXPECT_GT(steps, 1);
    w.reset();
  }
  // A yield window at or below the pause window: no yield phase.
  SpinWait no_yield(SpinPolicy{.pause_for_ns = 1'000'000, .yield_for_ns = 0});
  while (no_yield.phase() != SpinPhase::Park) EXPECT_NE(no_yield.wait(), SpinPhase::Yield);
}

// Nobody ends a timed park early: it lasts at least its time (only a lower
// bound; a loaded machine may take longer).
TEST(Park, TimedParkLastsItsTime) {
  ruvex_core::platform::park_for(0);
  const auto start = std::chrono::steady_clock::now();
  ruvex_core::platform::park_for(2'000'000);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
}

TEST(Futex, WaitReturnsOnChangeWakeOrDeadline) {
  std::atomic<std::uint32_t> word{0};
  // A value that differs, or a deadline already past, returns at once.
  ruvex_core::platform::futex_wait(&word, 1);
  ruvex_core::platform::futex_wait(&word, 0, std::chrono::steady_clock::now() - std::chrono::seconds(1));

  for (const bool wake_all : {false, true}) {
    word.store(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
      waiters.emplace_back([&] {
        while (word.load() == 0) ruvex_core::platform::futex_wait(&word, 0);
        woken.fetch_add(1);
      });
    }
    word.store(1);
    if (wake_all) {
      ruvex_core::platform::futex_wake_all(&word);
    } else {
      // One wake per sleeper; a waiter that had not slept yet sees the change.
      for (int t = 0; t < 3; ++t) ruvex_core::platform::futex_wake_one(&word);
    }
    for (auto& th : waiters) th.join();
    EXPECT_EQ(woken.load(), 3);
  }
}

}  // namespace
