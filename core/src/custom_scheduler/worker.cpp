#include "custom_scheduler/worker.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <string>

#include <fmt/format.h>

#include "fatal.hpp"
#include "platform/cpu.hpp"

namespace ruvex_core::custom_scheduler {

thread_local constinit WorkerState WORKER_STATE{};

namespace {

using scheduler::detail::nanos_since;

// The worker's channels in polling order: strict priority tiers, the own
// group before the global channels within a tier.
struct PollSet {
  std::array<channel::Receiver<Job>, 6> rx;
  std::array<channel::Receiver<Job>*, 6> ptrs{};
  std::size_t count = 0;

  void add(const channel::Receiver<Job>& r) {
    rx[count] = r;
    ptrs[count] = &rx[count];
    ++count;
  }

  bool poll(Job& out) {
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
      const std::uint64_t slot = job.desc.task_info.slot;
      const std::uint64_t index = job.desc.task_info.index;
      const std::uint16_t node_id = job.desc.task_info.id;
      const std::uint64_t seq = job.desc.seq;
      const u128 start_ns = nanos_since(shared.start_time);
      (*exec)(std::move(job.desc));
      const u128 end_ns = nanos_since(shared.start_time);
      async_recorder::submit_record(Record{slot, seq, start_ns, end_ns, WORKER_STATE.core_id, node_id, index});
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
    const BoxedMeta meta = *job.meta;
    const u128 start_ns = nanos_since(shared.start_time);
    task();
    const u128 end_ns = nanos_since(shared.start_time);
    async_recorder::submit_record(Record{meta.slot, meta.seq, start_ns, end_ns, WORKER_STATE.core_id, meta.node_id, meta.index});
  } else {
    task();
  }
  shared.completed.fetch_add(1, std::memory_order_relaxed);
}

void worker_main(std::size_t worker, GroupId group_id, std::size_t core, std::shared_ptr<SharedWorkerState> shared,
                 std::shared_ptr<ChannelSet> group, std::size_t spin_rounds) {
  // Counted on every way out, a fatal stop included, so that shutdown callers
  // that cannot join this thread still see it end.
  struct EndNotice {
    StopState& stop;
    ~EndNotice() {
      {
        std::lock_guard lock(stop.mu);
        ++stop.ended;
      }
      stop.cv.notify_all();
    }
  } end_notice{shared->stop};
  const std::string name = fmt::format("worker-{}", worker);
  platform::set_current_thread_name(name);
  set_thread_label(name);

  (void)platform::pin_current_thread(core);
  scheduler::WORKER_ID = core;
  scheduler::WORKER_INDEX = worker;
  WORKER_STATE = WorkerState{worker, group_id, core};

  const bool has_recorder = shared->recorder != nullptr;
  if (has_recorder) scheduler::detail::install_record_lane(*shared->recorder, core - shared->recorder_core_base);
  if (shared->hook) shared->hook->on_worker_start(worker);

  PollSet set;
  if (group) {
    set.add(group->high.rx);
    set.add(shared->global.high.rx);
    set.add(group->normal.rx);
    set.add(shared->global.normal.rx);
    set.add(group->low.rx);
    set.add(shared->global.low.rx);
  } else {
    set.add(shared->global.high.rx);
    set.add(shared->global.normal.rx);
    set.add(shared->global.low.rx);
  }

  Job job;
  while (!shared->shutdown.load(std::memory_order_acquire)) {
    bool found = set.poll(job);
    for (std::size_t pass = 0; !found && pass < spin_rounds; ++pass) {
      platform::cpu_relax();
      found = set.poll(job);
    }
    if (!found) found = set.wait(job, std::chrono::steady_clock::now() + kWaitDeadline);
    if (found) {
      run_job(*shared, job, has_recorder);
      job = Job{};
    }
  }

  if (shared->hook) shared->hook->on_worker_stop(worker);
}

}  // namespace ruvex_core::custom_scheduler
