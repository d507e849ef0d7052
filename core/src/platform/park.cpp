#include "platform/park.hpp"

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "fatal.hpp"
#include "platform/fd_io.hpp"

namespace ruvex_core::platform {

namespace {

constexpr std::uint64_t kNsPerSec = 1'000'000'000;

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t val, const timespec* ts,
           std::uint32_t bits) noexcept {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, val, ts, nullptr, bits);
}

}  // namespace

namespace detail {
bool register_process_barrier() noexcept {
  const long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}
}  // namespace detail

void heavy_fence() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!process_barrier_available()) return;
  // Once registered it can still fail for a moment: the kernel may allocate
  // a CPU mask for it (ENOMEM). Submitters rely on this barrier alone, so a
  // sleeper must not go on without it: try again until it is done.
  while (::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
    const int err = errno;
    if (err != ENOMEM && err != EAGAIN && err != EINTR) {
      fatal_now(fmt::format("the process-wide memory barrier failed: {}", os_error_text(err)));
    }
    ::sched_yield();
  }
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                std::chrono::steady_clock::time_point deadline) noexcept {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    (void)futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, nullptr, FUTEX_BITSET_MATCH_ANY);
    return;
  }
  // steady_clock is CLOCK_MONOTONIC, the clock of an absolute bitset wait.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  if (ns <= 0) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(static_cast<std::uint64_t>(ns) / kNsPerSec);
  ts.tv_nsec = static_cast<long>(static_cast<std::uint64_t>(ns) % kNsPerSec);
  (void)futex(word, FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_one(std::atomic<std::uint32_t>* word) noexcept { (void)futex(word, FUTEX_WAKE_PRIVATE, 1, nullptr, 0); }

void futex_wake_all(std::atomic<std::uint32_t>* word) noexcept {
  (void)futex(word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, 0);
}

void park_for(std::uint64_t ns) noexcept {
  if (ns == 0) return;
  // A relative wait on a word of our own that nobody wakes: it ends on the
  // time-out (the kernel caps what its clock cannot reach).
  std::atomic<std::uint32_t> word{0};
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
  ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
  (void)futex(&word, FUTEX_WAIT_PRIVATE, 0, &ts, 0);
}

}  // namespace ruvex_core::platform
