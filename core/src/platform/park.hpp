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

}  // namespace ruvex_core::platform
