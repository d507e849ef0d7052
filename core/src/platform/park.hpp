#pragma once
// Parking a thread on a 32-bit word (futex) and waking it, and the timed park
// of a polling wait. Every blocking wait in the system sleeps through these.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ruvex_core::platform {

// Sleeps while *word == expected, until woken or `deadline` on the monotonic
// clock (time_point::max() waits without limit). May return spuriously, so
// callers re-check their condition in a loop.
void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) noexcept;

// Wakes one or all threads sleeping on `word`. Only the address is used: the
// word may already be gone (a waiter that left), which the kernel tolerates.
void futex_wake_one(std::atomic<std::uint32_t>* word) noexcept;
void futex_wake_all(std::atomic<std::uint32_t>* word) noexcept;

// A short timed sleep that nobody ends early (a signal may). 0 returns at
// once; any larger value is honoured as far as the kernel's clock reaches.
void park_for(std::uint64_t ns) noexcept;

// The two sides of an asymmetric fence, for a sleeper's last look against
// a waker's check: whoever publishes work and then looks for sleepers calls
// light_fence() between the two (often: on every submission); a thread that
// has announced it will sleep calls heavy_fence() before its last look for
// work (rarely: once per sleep). Then either the waker sees the sleeper or
// the sleeper sees the work. With the system's process-wide barrier
// (membarrier), the light side is only a compiler barrier and the heavy side
// a system call that makes every running thread of the process pass a full
// barrier; without it both are full fences.
namespace detail {
// Registers the process for the system's barrier; false when refused.
bool register_process_barrier() noexcept;
}  // namespace detail
inline bool process_barrier_available() noexcept {
  // Decided once: both sides of every fence must agree on the form.
  static const bool available = detail::register_process_barrier();
  return available;
}
inline void light_fence() noexcept {
  if (process_barrier_available()) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}
void heavy_fence() noexcept;

}  // namespace ruvex_core::platform
