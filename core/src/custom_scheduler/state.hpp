#pragma once
// State shared by the custom scheduler, its workers and every submission.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "async_recorder.hpp"
#include "record.hpp"
#include "custom_scheduler/channels.hpp"
#include "scheduler.hpp"

namespace ruvex_core::custom_scheduler {

// Set-once home of the node executor. Workers read a plain pointer (one
// acquire load per typed task, no reference-count traffic); the owner keeps
// the executor alive as long as this slot.
class ExecutorSlot {
 public:
  // False (and `executor` released) when one is installed already.
  bool install(std::shared_ptr<const NodeExecutor> executor);
  const NodeExecutor* get() const noexcept { return ptr_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::shared_ptr<const NodeExecutor> owner_;
  std::atomic<const NodeExecutor*> ptr_{nullptr};
};

// How far shutdown has got. The first caller takes the handles and joins;
// every later caller waits here instead of returning while workers still run.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;   // a caller has the handles
  bool joined = false;  // that caller has joined all but itself
  std::vector<std::thread::id> workers;
  std::size_t ended = 0;             // workers whose body has returned
  std::size_t stopping_workers = 0;  // workers now inside shutdown
  std::size_t waiting_callers = 0;   // later callers waiting for the end
};

struct SharedWorkerState {
  ChannelSet global;
  // Indexed by group id; null at 0 and for a group that has no worker, whose
  // jobs go to `global` so that they still run.
  std::vector<std::shared_ptr<ChannelSet>> group_channels;
  std::chrono::steady_clock::time_point start_time{};
  std::shared_ptr<AsyncRecorder> recorder;
  std::size_t recorder_core_base = 0;
  ExecutorSlot node_executor;
  std::shared_ptr<scheduler::WorkerHook> hook;

  alignas(64) std::atomic<std::uint64_t> seq{0};
  alignas(64) std::atomic<std::uint64_t> completed{0};
  alignas(64) std::atomic<bool> shutdown{false};
  StopState stop;

  // The channel set for a group id: its own when it has workers, else global.
  ChannelSet& channels_for(GroupId group) noexcept {
    if (group >= 1 && group < group_channels.size() && group_channels[group]) return *group_channels[group];
    return global;
  }
};

}  // namespace ruvex_core::custom_scheduler
