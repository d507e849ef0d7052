/*
 * Runs the custom worker threads: each one takes jobs from its group's lanes and the global ones,
 * runs them and counts them as completed. worker_main describes the thread to run_thread_root,
 * which runs worker_loop; the loop polls, spins, then waits, and hands each job to run_job. Typed
 * jobs go to the installed node executor, boxed ones to execute_boxed. The shutdown flag is read
 * only between jobs, so a running job finishes first and jobs still queued stay unrun.
 */
#include "custom_scheduler/worker.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include <fmt/format.h>

#include "fatal.hpp"
#include "platform/spin.hpp"

namespace ruvex_core::custom_scheduler {

WorkerStateView::operator WorkerState() const noexcept {
  const thread_context::ThreadContext& c = thread_context::current();
  // The zero state also equals that of worker 0 in group 0 on core 0, so it does not prove that
  // the caller is off the workers.
  if (c.kind != ThreadKind::CustomWorker) return WorkerState{};
  return WorkerState{c.index, c.group, c.core};
}

namespace {

// One poll, then pause passes polling again, then the wait on every channel.
platform::SpinPolicy poll_policy(std::size_t spin_rounds) noexcept {
  // Clamped before the cast to 32 bits, where a count of 2^32 would wrap to 0 passes.
  const std::size_t rounds = std::min<std::size_t>(spin_rounds, platform::SpinPolicy::kNever);
  return platform::SpinPolicy{
      .pause_until = static_cast<std::uint32_t>(rounds), .yield_until = 0, .park_ns = 0, .max_pause_log2 = 0};
}

// The worker's channels in polling order: strict priority tiers, the own
// group before the global channels within a tier.
struct PollSet {
  std::array<channel::Receiver<Job>, 6> rx;
  // These point into this object's own `rx`, so a copied or moved PollSet would still point at the
  // old one. Six entries fit two sets of three lanes.
  std::array<channel::Receiver<Job>*, 6> ptrs{};
  std::size_t count = 0;

  void add(const channel::Receiver<Job>& r) {
    rx[count] = r;
    ptrs[count] = &rx[count];
    ++count;
  }

  bool poll(Job& out) {
    // Each call starts again at the first lane, so lower tiers get a turn only when the higher
    // ones are found empty.
    for (std::size_t i = 0; i < count; ++i) {
      if (ptrs[i]->try_recv(out) == channel::RecvStatus::Ok) return true;
    }
    return false;
  }

  bool wait(Job& out, std::chrono::steady_clock::time_point deadline) {
    const std::span<channel::Receiver<Job>* const> all(ptrs.data(), count);
    return channel::select_recv_until(all, out, deadline) >= 0;
  }
};

void run_node_task(SharedWorkerState& shared, NodeTask& job, bool has_recorder) {
  if (const NodeExecutor* exec = shared.node_executor.get()) {
    if (has_recorder && job.desc.record_flag) {
      // `info` refers into `job.desc`; the record fields are copied from it before the lambda
      // moves the descriptor away.
      const runtime::NodeInfo& info = job.desc.task_info;
      async_recorder::run_recorded(
          shared.start_time, {.slot = info.slot, .job_id = job.desc.seq, .task_id = info.id, .index = info.index},
          [&] { (*exec)(std::move(job.desc)); });
    } else {
      (*exec)(std::move(job.desc));
    }
  }
  // Typed tasks before any executor are dropped, and counted all the same.
  shared.completed.fetch_add(1, std::memory_order_relaxed);
}

void run_job(SharedWorkerState& shared, Job& job, bool has_recorder) {
  if (auto* node = std::get_if<NodeTask>(&job)) {
    run_node_task(shared, *node, has_recorder);
  } else {
    execute_boxed(shared, std::get<BoxedTask>(job), has_recorder);
  }
}

}  // namespace

void execute_boxed(SharedWorkerState& shared, BoxedTask& job, bool has_recorder) {
  // Taken out so that what the closure holds is released when it has run.
  scheduler::BoxedTask task = std::move(job.task);
  if (job.meta && has_recorder) {
    const BoxedMeta& meta = *job.meta;
    async_recorder::run_recorded(
        shared.start_time, {.slot = meta.slot, .job_id = meta.seq, .task_id = meta.node_id, .index = meta.index}, task);
  } else {
    task();
  }
  // Counted once the closure has returned but before `task` is destroyed, so the total can rise
  // while its captures are still alive.
  shared.completed.fetch_add(1, std::memory_order_relaxed);
}

namespace {

void worker_loop(SharedWorkerState& shared, ChannelSet* group, std::size_t worker, std::size_t spin_rounds) {
  const bool has_recorder = shared.recorder != nullptr;
  if (shared.hook) shared.hook->on_worker_start(worker);

  PollSet set;
  if (group != nullptr) {
    set.add(group->high.rx);
    set.add(shared.global.high.rx);
    set.add(group->normal.rx);
    set.add(shared.global.normal.rx);
    set.add(group->low.rx);
    set.add(shared.global.low.rx);
  } else {
    set.add(shared.global.high.rx);
    set.add(shared.global.normal.rx);
    set.add(shared.global.low.rx);
  }

  const platform::SpinPolicy policy = poll_policy(spin_rounds);
  Job job;
  while (!shared.shutdown.load(std::memory_order_acquire)) {
    bool found = set.poll(job);
    for (platform::SpinWait passes(policy); !found && passes.phase() == platform::SpinPhase::Pause;) {
      passes.wait();
      found = set.poll(job);
    }
    // Shutdown sets a flag but sends nothing on the channels, so the deadline is what lets an idle
    // worker see it, after about 500 microseconds at most.
    if (!found) found = set.wait(job, std::chrono::steady_clock::now() + kWaitDeadline);
    if (found) {
      run_job(shared, job, has_recorder);
      // Releases what is left of the finished job now, not when the next one arrives.
      job = Job{};
    }
  }

  if (shared.hook) shared.hook->on_worker_stop(worker);
}

}  // namespace

void worker_main(std::size_t worker, GroupId group_id, std::size_t core, std::shared_ptr<SharedWorkerState> shared,
                 std::shared_ptr<ChannelSet> group, std::size_t spin_rounds) {
  // Counted on every way out, a fatal stop included, so that shutdown callers
  // that cannot join this thread still see it end.
  struct EndNotice {
    StopState& stop;
    ~EndNotice() {
      {
        // The count changes under the mutex so that a waiting shutdown caller cannot miss it. With
        // 4 workers, 2 ended and 2 inside shutdown, 4 - 2 == 2 releases a caller on a worker.
        std::lock_guard lock(stop.mu);
        ++stop.ended;
      }
      stop.cv.notify_all();
    }
  } end_notice{shared->stop};
  const std::string name = fmt::format("worker-{}", worker);
  thread_context::ThreadStart start(ThreadKind::CustomWorker);
  start.name = name;
  start.name_thread = true;
  start.core = core;
  start.pin = true;  // best effort
  start.worker_id = core;
  start.index = worker;
  start.group = group_id;
  start.recorder = shared->recorder.get();
  // Lanes count from the recorder's base core: core 6 with base 4 gives lane 2. The subtraction is
  // unsigned, so `core` must not be below the base.
  start.lane = core - shared->recorder_core_base;
  run_thread_root(start, [&] { worker_loop(*shared, group.get(), worker, spin_rounds); });
}

}  // namespace ruvex_core::custom_scheduler
