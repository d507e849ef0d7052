#pragma once
// Waiting helpers for concurrency tests: block until events happened, never
// sleep as synchronisation.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ruvex_test {

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }
  int get() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Appends names in run order.
class Trace {
 public:
  void add(std::string s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(s));
    }
    done_.add();
  }
  std::vector<std::string> wait_for(int n) {
    done_.wait_for(n);
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
  Counter done_;
};

// A hang must fail with a message, not with the ctest time-out: the test
// process ends (a waiting thread cannot be abandoned safely).
[[noreturn]] inline void hang_detected(const char* what) {
  std::fprintf(stderr, "timed out waiting for %s\n", what);
  std::abort();
}

inline constexpr std::chrono::seconds kHangTimeout{30};

// Polls `done` (yielding) until it holds.
template <class Pred>
void wait_until(Pred&& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) hang_detected(what);
    std::this_thread::yield();
  }
}

// The future's value, once it is ready.
template <class T>
T await(std::future<T>& f, const char* what) {
  if (f.wait_for(kHangTimeout) != std::future_status::ready) hang_detected(what);
  return f.get();
}

}  // namespace ruvex_test
