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

// Waits for `pred` by yielding; false only after a generous limit, so a
// loaded machine never fails a test that is merely slow.
template <class P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Ends the test process with `what` on standard error unless destroyed
// within `limit`: for waits that cannot be given a deadline (a join).
class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(60))
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mu_);
          if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s (after %lld s)\n", what_.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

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
