#pragma once
// Waiting helpers for concurrency tests: block until events happened, never
// sleep as synchronisation, and never wait without a limit. A wait that
// passes the limit fails with a message naming what it waited for; the
// helpers that cannot let the test go on (other threads still use its state)
// then end the test program at once instead of hanging until ctest's time-out.
// Every test of a program that includes this header is also bounded as a
// whole (HangGuard below), which covers blocking calls such as joins and
// channel receives.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/poll.hpp"

namespace ruvex_test {

[[noreturn]] inline void wait_timed_out(std::string_view what) {
  ADD_FAILURE() << "timed out after " << kWaitLimit.count() << " s waiting for " << what;
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

namespace detail {

// Ends the test program with a message when a test runs past kTestLimit.
// A timer signal rather than a watching thread: the program stays
// single-threaded for death tests that fork, and a forked child does not
// inherit the timer.
class HangGuard : public ::testing::EmptyTestEventListener {
 public:
  static constexpr unsigned kTestLimitSeconds = 200;

  HangGuard() {
    struct sigaction sa {};
    sa.sa_handler = &HangGuard::expired;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, nullptr);
  }

  void OnTestStart(const ::testing::TestInfo& info) override {
    std::snprintf(name(), kNameSize, "%s.%s did not finish within %u s: a hang\n", info.test_suite_name(),
                  info.name(), kTestLimitSeconds);
    ::alarm(kTestLimitSeconds);
  }
  void OnTestEnd(const ::testing::TestInfo&) override { ::alarm(0); }

 private:
  static constexpr std::size_t kNameSize = 512;
  static char* name() {
    static char text[kNameSize] = "a test did not finish: a hang\n";
    return text;
  }
  // Only async-signal-safe calls here.
  static void expired(int) {
    const char* text = name();
    std::size_t n = 0;
    while (n < kNameSize && text[n] != '\0') ++n;
    (void)!::write(STDERR_FILENO, text, n);
    std::abort();
  }
};

inline const bool kHangGuardInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new HangGuard);
  return true;
}();

}  // namespace detail

// Polls `pred` until it holds; past the limit the test program ends with a
// message naming `what`.
template <class P>
void wait_until(P&& pred, std::string_view what) {
  if (!eventually(std::forward<P>(pred))) wait_timed_out(what);
}

// Waits for a future or shared future to become ready.
template <class Future>
void wait_ready(const Future& f, std::string_view what) {
  if (f.wait_for(kWaitLimit) != std::future_status::ready) wait_timed_out(what);
}

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  void wait_for(int n, std::string_view what = "events") {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return count_ >= n; })) {
      const std::string message = std::to_string(n) + " " + std::string(what) + " (saw " + std::to_string(count_) + ")";
      lock.unlock();
      wait_timed_out(message);
    }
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
    done_.wait_for(n, "traced tasks");
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
  Counter done_;
};

// A chain of `hops` tasks, each submitted by the one before through
// `submit` (a callable taking the next task); returns once the last has run.
template <class Submit>
void run_chain(Submit& submit, long hops, std::string_view what) {
  struct Link {
    Submit* submit;
    std::atomic<long>* left;
    std::promise<void>* done;
    void operator()() const {
      if (left->fetch_sub(1) == 1) {
        done->set_value();
        return;
      }
      (*submit)(Link{*this});
    }
  };
  std::atomic<long> left{hops};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  submit(Link{&submit, &left, &done});
  wait_ready(finished, what);
}

}  // namespace ruvex_test
