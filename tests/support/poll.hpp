#pragma once
// The bounded poll under the waits of sync.hpp, free of GoogleTest so that
// the test node functions (and the benchmarks and fuzz targets that run the
// graph harness) can use it.
#include <chrono>
#include <thread>

namespace ruvex_test {

// Generous: a loaded machine must never fail a test that is merely slow.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `pred` (yielding in between) until it holds; false after the limit.
template <class P>
bool eventually(P&& pred, std::chrono::nanoseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ruvex_test
