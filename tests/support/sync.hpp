#pragma once
// Waiting helpers for concurrency tests: block until events happened, never
// sleep as synchronisation.
#include <condition_variable>
#include <mutex>
#include <string>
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

}  // namespace ruvex_test
