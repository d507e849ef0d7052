#pragma once
// The body of each "worker-{w}" thread of the custom scheduler.
#include <chrono>
#include <cstddef>
#include <memory>

#include "custom_scheduler/channels.hpp"
#include "custom_scheduler/state.hpp"

namespace ruvex_core::custom_scheduler {

// Per-thread identity of a custom worker; all zero on any other thread.
struct WorkerState {
  std::size_t worker_id = 0;
  std::size_t group_idx = 0;
  std::size_t core_id = 0;

  friend bool operator==(const WorkerState&, const WorkerState&) = default;
};

// WORKER_STATE of the calling thread, read from its thread context:
// `const WorkerState s = WORKER_STATE;`.
struct WorkerStateView {
  operator WorkerState() const noexcept;  // NOLINT: reads like the value
  WorkerState get() const noexcept { return *this; }
};
inline constexpr WorkerStateView WORKER_STATE{};

// Non-blocking polling passes before a worker waits, and how long it waits.
inline constexpr std::size_t kSpinRounds = 64;
inline constexpr std::chrono::microseconds kWaitDeadline{500};

// The thread body: sets the worker's thread context (name, core, WORKER_ID,
// WORKER_INDEX, WORKER_STATE, record lane), then runs the worker loop until
// it sees the shutdown flag. `group` is null for a worker of the global group.
void worker_main(std::size_t worker, GroupId group_id, std::size_t core, std::shared_ptr<SharedWorkerState> shared,
                 std::shared_ptr<ChannelSet> group, std::size_t spin_rounds);

// Runs one boxed job, with a record when it carries meta and a recorder exists.
void execute_boxed(SharedWorkerState& shared, BoxedTask& job, bool has_recorder);

}  // namespace ruvex_core::custom_scheduler
