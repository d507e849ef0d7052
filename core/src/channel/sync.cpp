/*
 * Thin wrappers over the Linux futex call: sleep while a word still holds an expected value, up to
 * an absolute deadline, and wake every sleeper on a word. The wait does not report why it ended,
 * so callers check the word and the clock again.
 */
#include "channel/sync.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace ruvex_core::channel::detail {

void futex_wait_until(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                      Clock::time_point deadline) noexcept {
  auto* addr = reinterpret_cast<std::uint32_t*>(word);
  if (deadline == Clock::time_point::max()) {
    ::syscall(SYS_futex, addr, FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, nullptr,
              FUTEX_BITSET_MATCH_ANY);
    return;
  }
  // steady_clock is CLOCK_MONOTONIC, the clock of an absolute bitset wait.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  // A deadline at or before the clock's epoch has passed already, and a negative one would make an
  // invalid timespec.
  if (ns.count() <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  ::syscall(SYS_futex, addr, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace ruvex_core::channel::detail
