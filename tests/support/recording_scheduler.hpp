#pragma once
// A scheduler double: an external TaskScheduler that records every
// submission and runs the queued tasks only when the test says, on the
// calling thread, oldest first. Tasks may submit more tasks while they run.
//
//   auto sched = std::make_shared<RecordingScheduler>();
//   scheduler::SchedulerImpl impl(sched);      // what the runtime holds
//   ... the runtime submits ...
//   EXPECT_EQ(sched->pending(), 3u);
//   sched->run_all();
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scheduler.hpp"

namespace ruvex_test {

// The core plan the double reports.
struct SchedulerPlan {
  std::size_t workers = 1;
  std::size_t system_core_start = 0;
  std::size_t system_threads = 1;
  std::size_t receiver_core_start = 0;
  std::size_t receiver_threads = 0;
};

class RecordingScheduler final : public ruvex_core::scheduler::TaskScheduler {
 public:
  using Plan = SchedulerPlan;
  struct Submission {
    std::uint8_t priority = 0;
    std::size_t group = 0;  // 0 for spawn()
    bool in_group = false;  // spawn_in_group()
  };
  using BoxedTask = ruvex_core::scheduler::BoxedTask;

  explicit RecordingScheduler(Plan plan = {}) : plan_(plan) {}

  void spawn(std::uint8_t priority, BoxedTask task) override { submit({priority, 0, false}, std::move(task)); }
  void spawn_in_group(std::size_t group, std::uint8_t priority, BoxedTask task) override {
    submit({priority, group, true}, std::move(task));
  }
  std::size_t affinity_group(std::optional<ruvex_core::scheduler::WorkerSpan>) override { return 0; }
  std::size_t worker_threads() override { return plan().workers; }
  std::size_t system_core_start() override { return plan().system_core_start; }
  std::size_t system_threads() override { return plan().system_threads; }
  std::size_t receiver_core_start() override { return plan().receiver_core_start; }
  std::size_t receiver_threads() override { return plan().receiver_threads; }
  void write_record(const std::string&) override {}
  std::optional<std::size_t> main_core() override { return std::nullopt; }

  void set_plan(Plan plan) {
    std::lock_guard<std::mutex> lock(mu_);
    plan_ = plan;
  }
  // Called on the submitting thread after each submission is queued.
  void set_on_submit(std::function<void(const Submission&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    on_submit_ = std::move(hook);
  }
  // WORKER_ID while a task runs in run_one (unset by default).
  void set_worker_id(std::size_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    worker_id_ = id;
  }

  // Every submission so far, in order.
  std::vector<Submission> submissions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }
  std::size_t pending() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

  // Runs the oldest queued task here; false when none is queued. A fatal
  // stop of the task reaches the caller.
  bool run_one() {
    BoxedTask task;
    std::size_t worker = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queue_.empty()) return false;
      task = std::move(queue_.front());
      queue_.pop_front();
      worker = worker_id_;
    }
    struct WorkerIdScope {
      std::size_t saved = ruvex_core::scheduler::WORKER_ID;
      explicit WorkerIdScope(std::size_t id) { ruvex_core::scheduler::WORKER_ID = id; }
      ~WorkerIdScope() { ruvex_core::scheduler::WORKER_ID = saved; }
    } scope(worker);
    task();
    return true;
  }
  // Runs tasks until none is queued; more than `limit` fails (a task chain
  // that never ends).
  std::size_t run_all(std::size_t limit = 1'000'000) {
    std::size_t ran = 0;
    while (run_one()) {
      if (++ran > limit) throw std::runtime_error("RecordingScheduler::run_all: more tasks than the limit");
    }
    return ran;
  }
  // Drops the queued tasks unrun (they may hold the runtime alive).
  void discard_pending() {
    std::deque<BoxedTask> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      dropped.swap(queue_);
    }
  }

 private:
  Plan plan() const {
    std::lock_guard<std::mutex> lock(mu_);
    return plan_;
  }
  void submit(Submission s, BoxedTask task) {
    std::function<void(const Submission&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      log_.push_back(s);
      queue_.push_back(std::move(task));
      hook = on_submit_;
    }
    if (hook) hook(s);
  }

  mutable std::mutex mu_;
  Plan plan_;
  std::deque<BoxedTask> queue_;
  std::vector<Submission> log_;
  std::function<void(const Submission&)> on_submit_;
  std::size_t worker_id_ = ruvex_core::scheduler::kUnset;
};

}  // namespace ruvex_test
