#pragma once
// The custom scheduler: pinned, named worker threads in groups (the global
// group 0 and one per affinity group), fed by three priority channels per
// group plus a global set.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async_recorder.hpp"
#include "core_alloc.hpp"
#include "custom_scheduler/channels.hpp"
#include "custom_scheduler/state.hpp"
#include "custom_scheduler/worker.hpp"
#include "scheduler.hpp"
#include "worker_range.hpp"

namespace ruvex_core::custom_scheduler {

using worker_range::WorkerAffinityConfig;
using worker_range::WorkerRangeSpec;

inline constexpr std::string_view kTarget = "ruvex_core::custom_scheduler";

struct WorkerGroupConfig {
  std::size_t num_workers = 0;
  GroupId group_id = 0;
  std::size_t spin_rounds = kSpinRounds;
};

struct WorkerGroup {
  WorkerGroupConfig config;
  std::vector<std::thread> handles;  // spawn order
  std::vector<std::size_t> worker_ids;
  std::vector<std::size_t> core_ids;
};

class CustomScheduler;

class CustomSchedulerBuilder {
 public:
  // Takes the start instant, core offset, system and receiver thread counts,
  // hook and record flag of `config`; no groups yet.
  explicit CustomSchedulerBuilder(const scheduler::SchedulerConfig& config);

  // One group 0 for the workers outside every range, then one group per range
  // in id order.
  CustomSchedulerBuilder& with_affinity_groups(WorkerAffinityConfig affinity, std::size_t workers);
  CustomSchedulerBuilder& with_group(WorkerGroupConfig group);
  CustomSchedulerBuilder& with_affinity(std::optional<WorkerAffinityConfig> affinity);
  CustomSchedulerBuilder& with_recorder(std::shared_ptr<AsyncRecorder> recorder);

  // Allocates the cores and starts every worker thread.
  CustomScheduler build();

  std::vector<WorkerGroupConfig> groups;
  std::optional<WorkerAffinityConfig> affinity;
  std::chrono::steady_clock::time_point start_time;
  std::size_t core_offset = 0;
  std::size_t system_threads = 0;
  std::size_t receiver_threads = 0;
  std::shared_ptr<AsyncRecorder> recorder;
  std::shared_ptr<scheduler::WorkerHook> hook;
  bool record = false;
};

class CustomScheduler {
 public:
  CustomScheduler(CustomScheduler&& other) noexcept;
  CustomScheduler& operator=(CustomScheduler&&) = delete;
  CustomScheduler(const CustomScheduler&) = delete;
  CustomScheduler& operator=(const CustomScheduler&) = delete;
  ~CustomScheduler();

  // Submissions; none blocks. Priority 0 high, 1 normal, anything else low.
  void spawn_node(NodeTaskDesc desc, GroupId group, std::uint8_t priority);
  void spawn_with_meta_priority(std::uint8_t priority, std::optional<scheduler::TaskMeta> meta, scheduler::BoxedTask task);
  void spawn_in_group_with_meta(GroupId group, std::uint8_t priority, std::optional<scheduler::TaskMeta> meta,
                                scheduler::BoxedTask task);

  // The first executor stays; later ones are released with a warning.
  void set_node_executor(std::shared_ptr<const NodeExecutor> executor);
  void set_node_executor(NodeExecutor executor);

  GroupId get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const;

  // Sets the stop flag and joins every worker (the calling thread, when it is
  // one of them, is detached instead). Queued jobs are never run. Concurrent
  // callers all return only once the workers have ended; a caller on a worker
  // does not wait for workers that are themselves inside shutdown.
  void shutdown() noexcept;
  void write_record(const std::string& path) const;

  std::optional<std::size_t> main_core() const noexcept { return main_core_; }
  std::size_t worker_threads() const noexcept { return total_workers_; }
  std::size_t system_core_start() const noexcept { return system_core_start_; }
  std::size_t system_threads() const noexcept { return system_threads_; }
  std::size_t receiver_core_start() const noexcept { return receiver_core_start_; }
  std::size_t receiver_threads() const noexcept { return receiver_threads_; }

  // Submissions so far and jobs finished by workers (the state dump's totals).
  std::size_t submitted_count() const noexcept { return shared_->seq.load(std::memory_order_relaxed); }
  std::size_t completed_count() const noexcept { return shared_->completed.load(std::memory_order_relaxed); }

  const std::vector<WorkerGroup>& groups() const noexcept { return groups_; }
  const std::shared_ptr<SharedWorkerState>& shared() const noexcept { return shared_; }

 private:
  friend class CustomSchedulerBuilder;
  CustomScheduler() = default;

  std::optional<std::size_t> main_core_;
  std::vector<WorkerGroup> groups_;
  std::optional<WorkerAffinityConfig> affinity_;
  std::shared_ptr<SharedWorkerState> shared_;
  std::size_t system_core_start_ = 0;
  std::size_t system_threads_ = 0;
  std::size_t receiver_core_start_ = 0;
  std::size_t receiver_threads_ = 0;
  std::size_t total_workers_ = 0;
};

// Kind 2 of create_scheduler: groups from the affinity configuration when it
// has range groups, else one global group of all workers.
std::shared_ptr<CustomScheduler> make_custom_scheduler(const scheduler::SchedulerConfig& config);

}  // namespace ruvex_core::custom_scheduler
