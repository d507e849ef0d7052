// Construction of the custom scheduler: worker groups from the affinity
// groups, the core plan, the channels and the worker threads.
#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "custom_scheduler/custom_scheduler.hpp"
#include "fatal.hpp"
#include "logging.hpp"

namespace ruvex_core::custom_scheduler {

namespace {

using scheduler::detail::saturating_add;

// Number of distinct workers in at least one range; the ranges come sorted by
// start, so one merge pass suffices.
std::size_t covered_workers(const WorkerAffinityConfig& affinity) {
  // Counts only the part of each range beyond the union so far: [0,4), [2,6) and [8,10) add 4, 2
  // and 2, giving 8. The result is right only for ranges sorted by start.
  std::size_t covered = 0;
  std::size_t reach = 0;  // end of the union so far
  for (const auto& [id, range] : affinity.range_groups) {
    (void)id;
    // A range inside the union adds nothing, and without this skip the unsigned subtraction below
    // would wrap.
    if (range.end <= reach) continue;
    covered += range.end - std::max(range.start, reach);
    reach = range.end;
  }
  return covered;
}

std::string list_text(const std::vector<std::size_t>& values) { return fmt::format("[{}]", fmt::join(values, ", ")); }

std::string optional_core_debug(const std::optional<std::size_t>& core) {
  return core ? fmt::format("Some({})", *core) : std::string("None");
}

}  // namespace

// Copies only part of the config; the worker count, affinity and recorder are passed separately
// through the with_ methods, as make_custom_scheduler does.
CustomSchedulerBuilder::CustomSchedulerBuilder(const scheduler::SchedulerConfig& config)
    : start_time(config.start_time),
      core_offset(config.core_offset),
      system_threads(config.system_threads),
      receiver_threads(config.receiver_threads),
      hook(config.hook),
      record(config.record) {}

// Builds the group list so that a group's position equals its id: the global group first as 0,
// then the ranges by id. build() uses ids as indexes into this list, so the list must be empty
// before the call and the range ids must run 1, 2, 3 without gaps.
CustomSchedulerBuilder& CustomSchedulerBuilder::with_affinity_groups(WorkerAffinityConfig config,
                                                                     std::size_t workers) {
  const std::size_t covered = covered_workers(config);
  if (covered < workers) {
    // Workers outside the ranges go to the global group: 10 workers with [0,4) and [4,8) leave 2.
    RVX_INFO(kTarget, "configuring global worker group", logging::num("global_worker_count", workers - covered));
    groups.push_back(WorkerGroupConfig{workers - covered, 0, kSpinRounds});
  } else {
    RVX_WARN(kTarget, "all workers assigned to ranges; global tasks handled by range workers");
    // The empty global group is still added, to keep position 0 taken and the range ids aligned
    // with their positions.
    groups.push_back(WorkerGroupConfig{0, 0, kSpinRounds});
  }
  // Sorts a copy by id, because the config's own list is kept in order of start.
  std::vector<std::pair<GroupId, worker_range::WorkerRange>> ranges = config.range_groups;
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, range] : ranges) {
    RVX_INFO(kTarget, "configuring range group", logging::num("group_id", id), logging::num("start", range.start),
             logging::num("end", range.end));
    groups.push_back(WorkerGroupConfig{range.end - range.start, id, kSpinRounds});
  }
  affinity = std::move(config);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_group(WorkerGroupConfig group) {
  groups.push_back(group);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_affinity(std::optional<WorkerAffinityConfig> config) {
  affinity = std::move(config);
  return *this;
}

CustomSchedulerBuilder& CustomSchedulerBuilder::with_recorder(std::shared_ptr<AsyncRecorder> rec) {
  recorder = std::move(rec);
  return *this;
}

// Plans the cores, assigns each worker to a group, creates the shared state and then starts the
// threads. The shared state is filled in before the first spawn, since workers receive it as they
// start. The affinity is moved into the scheduler at the end, so a builder is good for one build.
CustomScheduler CustomSchedulerBuilder::build() {
  std::size_t total = 0;
  for (const WorkerGroupConfig& g : groups) total = saturating_add(total, g.num_workers);

  const core_alloc::CoreAllocation plan = core_alloc::allocate_cores({.core_offset = core_offset,
                                                                      .system_threads = system_threads,
                                                                      .receiver_threads = receiver_threads,
                                                                      .worker_threads = total});
  RVX_INFO(kTarget, "custom scheduler core allocation", logging::num("available_cores", plan.cores.size()),
           logging::num("system_threads", plan.system_threads),
           logging::num("system_core_start", plan.system_core_start),
           logging::num("receiver_threads", plan.receiver_threads),
           logging::num("receiver_core_start", plan.receiver_core_start),
           logging::num("worker_threads", plan.worker_threads),
           logging::num("worker_core_start", plan.worker_core_start),
           logging::debug("main_core", optional_core_debug(plan.main_core)));
  // A scaled-down plan keeps at least one worker, so this stops only a build whose groups ask for
  // none. It also covers an empty group list, so group 0 exists from here on.
  if (plan.worker_threads == 0) fatal(std::string(scheduler::kNoWorkersMessage));

  std::shared_ptr<AsyncRecorder> rec;
  // Without the record flag the pointer stays null, even when a recorder was supplied.
  if (record) {
    rec = recorder ? recorder
                   : AsyncRecorder::create(
                         scheduler::record_lane_count(plan.worker_threads, plan.system_threads, plan.receiver_threads),
                         100);
  }

  // Worker-to-group assignment: the lowest range id that holds the worker.
  const std::size_t n_workers = plan.worker_threads;
  std::vector<GroupId> group_of(n_workers, 0);
  std::vector<std::size_t> started(groups.size(), 0);
  for (std::size_t w = 0; w < n_workers; ++w) {
    GroupId g = 0;
    if (affinity) {
      const auto& ids = affinity->groups_of(w);
      // Workers in no range, or whose lowest id has no group in the list, fall back to the global
      // group 0.
      if (!ids.empty() && ids.front() < groups.size()) g = ids.front();
    }
    group_of[w] = g;
    if (g < started.size()) ++started[g];
    RVX_DEBUG(kTarget, "worker-to-group assignment", logging::num("worker_id", w), logging::num("group_idx", g),
              logging::num("core", plan.cores[plan.worker_core_start + w]));
  }

  auto shared = std::make_shared<SharedWorkerState>();
  shared->group_channels.resize(groups.size());
  // Entry 0 stays null, as do those of range groups that get no worker under this plan; users of
  // the list must expect null entries.
  for (std::size_t g = 1; g < groups.size(); ++g) {
    if (started[g] > 0) shared->group_channels[g] = std::make_shared<ChannelSet>();
  }
  shared->start_time = start_time;
  shared->recorder = rec;
  shared->recorder_core_base = plan.system_core_start;
  shared->hook = hook;

  // The scheduler owns the threads from the first spawn on, so that a fatal
  // stop below still stops and joins those already running.
  CustomScheduler sched;
  sched.main_core_ = plan.main_core;
  sched.shared_ = shared;
  sched.system_core_start_ = plan.system_core_start;
  sched.system_threads_ = plan.system_threads;
  sched.receiver_core_start_ = plan.receiver_core_start;
  sched.receiver_threads_ = plan.receiver_threads;
  sched.groups_.reserve(groups.size());
  for (const WorkerGroupConfig& g : groups) sched.groups_.push_back(WorkerGroup{g, {}, {}, {}});

  for (std::size_t w = 0; w < n_workers; ++w) {
    const GroupId g = group_of[w];
    // Worker w sits w cores after the start of the worker block. Every layout of the core plan
    // ends that block within the processor list, so the index is in range.
    const std::size_t core = plan.cores[plan.worker_core_start + w];
    WorkerGroup& group = sched.groups_[g];
    std::shared_ptr<ChannelSet> channels = g == 0 ? nullptr : shared->group_channels[g];
    const std::size_t spin = group.config.spin_rounds;
    try {
      // The thread owns its own references to the shared state and channels, so they do not depend
      // on this function's locals; mutable lets the lambda move them on into worker_main.
      group.handles.emplace_back([w, g, core, shared, channels = std::move(channels), spin]() mutable {
        worker_main(w, g, core, std::move(shared), std::move(channels), spin);
      });
    } catch (const std::system_error& e) {
      fatalf("Failed to spawn worker thread: {}", e.what());
    }
    // Recorded only after the spawn succeeded, so handles, worker_ids and core_ids match index by
    // index.
    group.worker_ids.push_back(w);
    group.core_ids.push_back(core);
  }

  std::size_t assigned = 0;
  for (std::size_t k = 0; k < sched.groups_.size(); ++k) {
    const WorkerGroup& group = sched.groups_[k];
    const std::size_t actual = group.handles.size();
    // A plan with fewer workers than requested lands here. With groups of 2 global, [0,4) and
    // [4,8) cut to 6 workers, group 1 gets its 4, group 2 only workers 4 and 5, and the global
    // group none. That is a warning, not a stop.
    if (actual != group.config.num_workers) {
      RVX_WARN(kTarget, "worker count mismatch", logging::num("group_idx", k),
               logging::num("expected", group.config.num_workers), logging::num("actual", actual));
    }
    RVX_INFO(kTarget, "worker group ready", logging::num("group_idx", k), logging::num("actual_workers", actual),
             logging::display("worker_ids", list_text(group.worker_ids)),
             logging::display("core_ids", list_text(group.core_ids)));
    assigned += actual;
  }
  // Checks the total against the plan, not the request, so a scaled-down run passes.
  if (assigned != n_workers) fatalf("Worker assignment mismatch: {} assigned, {} expected", assigned, n_workers);

  sched.total_workers_ = assigned;
  sched.affinity_ = std::move(affinity);
  return sched;
}

// Uses range groups only when the config has some; otherwise all workers form the single global
// group 0, and the affinity, if set, is still handed to the scheduler.
std::shared_ptr<CustomScheduler> make_custom_scheduler(const scheduler::SchedulerConfig& config) {
  CustomSchedulerBuilder builder(config);
  if (config.affinity && !config.affinity->range_groups.empty()) {
    builder.with_affinity_groups(*config.affinity, config.workers);
  } else {
    builder.with_group(WorkerGroupConfig{config.workers, 0, kSpinRounds});
    builder.with_affinity(config.affinity);
  }
  // May be null; build() then creates a recorder itself if recording is on.
  builder.with_recorder(config.recorder);
  return std::make_shared<CustomScheduler>(builder.build());
}

}  // namespace ruvex_core::custom_scheduler
