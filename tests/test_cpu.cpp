// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>

#include "platform/cpu.hpp"
#include "support/sync.hpp"

using namespace ruvex_core::platform;

TEST(Cpu, OnlineCountIsPositiveAndCoversTheAffinity) {
  std::size_t n = online_cpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(current_thread_affinity().size(), n);
}

TEST(Cpu, PinningNarrowsTheAffinityToOneCore) {
  // Pinning lasts as long as the thread, so it is done on a throwaway one and the test runner
  // keeps its own mask.
  std::thread t([] {
    auto allowed = current_thread_affinity();
    // `back()` needs a non-empty list; a failed ASSERT leaves only this lambda, and the join below
    // still happens.
    ASSERT_FALSE(allowed.empty());
    std::size_t core = allowed.back();
    ASSERT_TRUE(pin_current_thread(core));
    EXPECT_EQ(current_thread_affinity(), std::vector<std::size_t>{core});
    // A core that does not exist leaves the affinity as it was.
    EXPECT_FALSE(pin_current_thread(std::numeric_limits<std::size_t>::max()));
    EXPECT_FALSE(pin_current_thread(online_cpus() + 4096));
    EXPECT_EQ(current_thread_affinity(), std::vector<std::size_t>{core});
  });
  t.join();
}

TEST(Cpu, ThreadNamesAreCutTo15Bytes) {
  // A separate thread keeps the runner's own name unchanged.
  std::thread t([] {
    set_current_thread_name("worker-3");
    EXPECT_EQ(current_thread_name(), "worker-3");
    // Of these 26 letters, 15 survive, ending at "o": Linux holds 16 bytes including the
    // terminating null.
    set_current_thread_name("abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(current_thread_name(), "abcdefghijklmno");
    set_current_thread_name("");
    EXPECT_EQ(current_thread_name(), "");
  });
  t.join();
}
