#pragma once
// The scheduler handle of a run and the work-stealing pool scheduler.
//
// SchedulerImpl is one of: the pool scheduler (kinds 0 and 1), the custom
// scheduler (kind 2) or an external TaskScheduler object, held in a variant.
//
// ---------------------------------------------------------------------------
// What the custom scheduler provides to plug in here
// ---------------------------------------------------------------------------
// Header "custom_scheduler/custom_scheduler.hpp" (included by scheduler.cpp),
// namespace ruvex_core::custom_scheduler:
//
//   struct NodeTaskDesc;              // complete type; moved into spawn_node
//   class CustomScheduler {           // held as std::shared_ptr<CustomScheduler>
//     void spawn_node(NodeTaskDesc desc, std::size_t group, std::uint8_t priority);
//     void spawn_with_meta_priority(std::uint8_t priority,
//                                   std::optional<scheduler::TaskMeta> meta,
//                                   scheduler::BoxedTask task);
//     void spawn_in_group_with_meta(std::size_t group, std::uint8_t priority,
//                                   std::optional<scheduler::TaskMeta> meta,
//                                   scheduler::BoxedTask task);
//     std::size_t get_affinity_group(
//         const std::optional<worker_range::WorkerRangeSpec>& spec) const;
//     void write_record(const std::string& path);
//     void shutdown();                // idempotent: the handle calls it on release,
//                                     // the destructor may call it again
//     std::optional<std::size_t> main_core() const;
//     std::size_t worker_threads() const;      // workers started
//     std::size_t system_core_start() const;
//     std::size_t system_threads() const;
//     std::size_t receiver_core_start() const;
//     std::size_t receiver_threads() const;
//     std::size_t submitted_count() const;     // seq
//     std::size_t completed_count() const;     // completed
//   };
//   // Builds it from the handle's configuration (builder, groups, recorder)
//   // with every worker started.
//   std::shared_ptr<CustomScheduler> make_custom_scheduler(
//       const scheduler::SchedulerConfig& config);
//
// The spawn functions are called as f(priority, meta, std::move(task)), so
// by-value or rvalue-reference parameters both fit. A core plan without any
// worker is a fatal stop with scheduler::kNoWorkersMessage.
// ---------------------------------------------------------------------------
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async_recorder.hpp"
#include "core_alloc.hpp"
#include "thread_context.hpp"
#include "thread_pool.hpp"
#include "worker_hook.hpp"
#include "worker_range.hpp"

namespace ruvex_core::custom_scheduler {
class CustomScheduler;
struct NodeTaskDesc;
}  // namespace ruvex_core::custom_scheduler

namespace ruvex_core::scheduler {

using async_recorder::AsyncRecorder;
using core_alloc::CoreAllocation;
using worker_hook::WorkerHook;
using worker_range::WorkerRangeSpec;

inline constexpr std::string_view kTarget = "ruvex_core::scheduler";

// Shared by both schedulers: a plan with no worker thread cannot run a task.
inline constexpr std::string_view kNoWorkersMessage =
    "no worker threads: the core plan has 0 workers, so no task could run (--workers must be at least 1)";

// Per-thread values (views of the thread context, see thread_context.hpp);
// the largest value means unset. Read and assigned like plain variables:
// `std::size_t w = WORKER_ID;`, `WORKER_ID = n + i;`.
inline constexpr std::size_t kUnset = thread_context::kUnset;
// The core of a pool or custom worker, n + i on resolution thread i.
inline constexpr thread_context::ContextValue<&thread_context::ThreadContext::worker_id> WORKER_ID{};
// The index of a pool or custom worker.
inline constexpr thread_context::ContextValue<&thread_context::ThreadContext::index> WORKER_INDEX{};

// A boxed run-once task. The runtime's closures (a handle and a NodeInfo)
// fit inline, so submitting one allocates nothing.
inline constexpr std::size_t kBoxedTaskCapacity = 112;
using BoxedTask = thread_pool::SmallTask<kBoxedTaskCapacity>;

// Record data passed with a boxed task.
struct TaskMeta {
  std::size_t slot = 0;
  std::size_t index = 0;
  std::uint16_t node_id = 0;
  bool record_flag = false;
};

// The scheduler of a run as the command line numbers it.
enum class SchedulerKind : std::uint8_t {
  PoolFifo = 0,  // the pool, first-in-first-out local submission
  Pool = 1,      // the pool, newest-first local submission
  Custom = 2,    // the custom scheduler (so is any larger number)
};

// What the driver hands to create_scheduler.
struct SchedulerConfig {
  std::optional<WorkerAffinityConfig> affinity;
  std::chrono::steady_clock::time_point start_time{};
  std::size_t core_offset = 0;
  std::size_t workers = 0;
  std::shared_ptr<AsyncRecorder> recorder;
  std::size_t system_threads = 0;
  std::size_t receiver_threads = 0;
  std::shared_ptr<WorkerHook> hook;
  bool record = false;
  SchedulerKind scheduler_kind = SchedulerKind::Pool;
};

// Argument of an external scheduler's group query.
struct WorkerSpan {
  std::size_t first_worker = 0;
  std::size_t worker_count = 0;
  bool span_flag = false;
};
// The span of a node's worker restriction (none without one).
std::optional<WorkerSpan> worker_span_of(const std::optional<WorkerRangeSpec>& spec);

// An external scheduler object (never created by the system itself).
class TaskScheduler {
 public:
  virtual ~TaskScheduler() = default;
  virtual void spawn(std::uint8_t priority, BoxedTask task) = 0;
  virtual void spawn_in_group(std::size_t group, std::uint8_t priority, BoxedTask task) = 0;
  virtual std::size_t affinity_group(std::optional<WorkerSpan> span) = 0;
  virtual std::size_t worker_threads() = 0;
  virtual std::size_t system_core_start() = 0;
  virtual std::size_t system_threads() = 0;
  virtual std::size_t receiver_core_start() = 0;
  virtual std::size_t receiver_threads() = 0;
  virtual void write_record(const std::string& path) = 0;
  virtual std::optional<std::size_t> main_core() = 0;
};

// Bookkeeping shared with every recorded task's wrapper. The pool counts
// submissions and finished tasks itself, per thread; a sequence number is
// drawn only while there is a recorder (it is a record's job id).
struct SchedulerShared {
  alignas(64) std::atomic<std::size_t> seq{0};
  alignas(64) std::chrono::steady_clock::time_point start_time{};
  std::shared_ptr<AsyncRecorder> recorder;  // only when recording is on
};

class SchedulerBase {
 public:
  SchedulerBase(std::chrono::steady_clock::time_point start_time, std::shared_ptr<AsyncRecorder> recorder);

  std::chrono::steady_clock::time_point start_time() const noexcept { return shared_->start_time; }
  const std::shared_ptr<AsyncRecorder>& recorder() const noexcept { return shared_->recorder; }
  bool has_recorder() const noexcept { return shared_->recorder != nullptr; }

  // Writes the collected records; failures are logged, never returned.
  void write_records_to_csv(const std::string& path) const;

  const std::shared_ptr<SchedulerShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<SchedulerShared> shared_;
};

namespace detail {
// a + b, or the largest size_t when the sum would wrap.
constexpr std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The run's clock (kept here for callers of the scheduler's helpers).
using async_recorder::nanos_since;

// Runs a task on a pool thread with its record. The shared bookkeeping is
// reached through a plain pointer: pool threads keep it alive until the
// last of them has ended.
template <class F>
struct PoolTaskWrapper {
  F task;
  SchedulerShared* shared;
  std::size_t slot;
  std::size_t job_id;
  std::size_t index;
  std::uint16_t node_id;

  void operator()() {
    async_recorder::run_recorded(shared->start_time,
                                 {.slot = slot, .job_id = job_id, .task_id = node_id, .index = index}, task);
  }
};
}  // namespace detail

// The record lanes a collector needs for one core plan: workers + resolution
// (system) threads + receiver threads, saturating (a collector makes at most
// async_recorder::kMaxLanes).
constexpr std::size_t record_lane_count(std::size_t workers, std::size_t system_threads,
                                        std::size_t receiver_threads) noexcept {
  return detail::saturating_add(detail::saturating_add(workers, system_threads), receiver_threads);
}

// The runtime's boxed tasks must stay in the pool's inline storage: one field
// more in the wrapper would move every task to the heap without a word.
static_assert(thread_pool::Task::fits_inline<detail::PoolTaskWrapper<BoxedTask>>(),
              "the pool's wrapper of a BoxedTask no longer fits the pool's inline task capacity");

// Runs every task on a work-stealing pool pinned to the worker cores.
class PoolScheduler {
 public:
  // All pool threads are started (and pin themselves) when this returns.
  // The kind picks the submission order (PoolFifo: first-in-first-out).
  static std::unique_ptr<PoolScheduler> create(const SchedulerConfig& config);
  // Tells the pool to end; outstanding tasks still run; nothing is joined.
  ~PoolScheduler();

  // Never blocks. Group and priority do not apply to the pool.
  // (GCC 12 reports the payload of a disengaged optional as maybe
  // uninitialized after inlining, though it is read only when engaged.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  template <class F>
  void spawn_task_with_meta(const std::optional<TaskMeta>& meta, F&& task) {
    SchedulerShared* s = base_.shared().get();
    // Without a recorder no sequence number is ever read: the task goes to
    // the pool as it is.
    if (s->recorder == nullptr) {
      pool_->submit(std::forward<F>(task));
      return;
    }
    // Job ids count every submission, recorded or not.
    const std::size_t n = s->seq.fetch_add(1, std::memory_order_relaxed);
    if (meta.has_value() && meta->record_flag) {
      const TaskMeta& m = *meta;
      pool_->submit(detail::PoolTaskWrapper<std::decay_t<F>>{std::forward<F>(task), s, m.slot, n, m.index, m.node_id});
    } else {
      pool_->submit(std::forward<F>(task));
    }
  }
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  std::optional<std::size_t> main_core() const noexcept { return main_core_; }
  std::size_t worker_threads() const noexcept { return pool_->num_threads(); }
  std::size_t system_core_start() const noexcept { return system_core_start_; }
  std::size_t system_threads() const noexcept { return system_threads_; }
  std::size_t receiver_core_start() const noexcept { return receiver_core_start_; }
  std::size_t receiver_threads() const noexcept { return receiver_threads_; }
  bool lifo() const noexcept { return lifo_; }
  const SchedulerBase& base() const noexcept { return base_; }
  // Submissions so far and finished tasks, exact once the calls they count
  // have returned (summed over the pool's threads when asked).
  std::size_t submitted_count() const noexcept { return pool_->submitted(); }
  std::size_t completed_count() const noexcept { return pool_->finished(); }
  void write_records_to_csv(const std::string& path) const { base_.write_records_to_csv(path); }

 private:
  PoolScheduler(SchedulerBase base, bool lifo) : base_(std::move(base)), lifo_(lifo) {}

  std::optional<std::size_t> main_core_;
  std::unique_ptr<thread_pool::ThreadPool> pool_;
  SchedulerBase base_;
  std::size_t system_core_start_ = 0;
  std::size_t system_threads_ = 0;
  std::size_t receiver_core_start_ = 0;
  std::size_t receiver_threads_ = 0;
  bool lifo_ = true;
};

// The pool, its core plan blocks and main core, as the pool scheduler keeps
// them.
struct ThreadPoolSetup {
  std::optional<std::size_t> main_core;
  std::unique_ptr<thread_pool::ThreadPool> pool;
  std::size_t system_core_start = 0;
  std::size_t system_threads = 0;
  std::size_t receiver_core_start = 0;
  std::size_t receiver_threads = 0;
  std::size_t worker_core_start = 0;
};
// Allocates the cores of `config`, logs the plan and starts the pool pinned
// to the worker cores. `recorder` is the collector in use (or none); the
// pool threads keep `keepalive` until the last of them has ended.
ThreadPoolSetup create_threadpool(const SchedulerConfig& config, std::shared_ptr<AsyncRecorder> recorder,
                                  std::shared_ptr<void> keepalive);

// The one scheduler handle of a run. Every operation may be called from any
// thread. Releasing it stops the scheduler: the pool is told to end its
// threads (not joined), the custom scheduler is shut down and joined.
class SchedulerImpl {
 public:
  // The order of the variant's alternatives.
  enum class Kind : std::uint8_t { Pool, Custom, External };

  explicit SchedulerImpl(std::unique_ptr<PoolScheduler> pool);
  explicit SchedulerImpl(std::shared_ptr<custom_scheduler::CustomScheduler> custom);
  explicit SchedulerImpl(std::shared_ptr<TaskScheduler> external);
  SchedulerImpl(SchedulerImpl&&) noexcept;
  SchedulerImpl& operator=(SchedulerImpl&&) noexcept;
  SchedulerImpl(const SchedulerImpl&) = delete;
  SchedulerImpl& operator=(const SchedulerImpl&) = delete;
  ~SchedulerImpl();

  Kind kind() const noexcept { return static_cast<Kind>(impl_.index()); }
  PoolScheduler* pool() const noexcept;
  custom_scheduler::CustomScheduler* custom() const noexcept;
  const std::shared_ptr<custom_scheduler::CustomScheduler>& custom_shared() const noexcept;
  TaskScheduler* external() const noexcept;

  std::optional<std::size_t> main_core() const;
  std::size_t worker_threads() const;
  std::size_t system_core_start() const;
  std::size_t system_threads() const;
  std::size_t receiver_core_start() const;
  std::size_t receiver_threads() const;

  std::size_t get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const;
  bool has_typed_spawn() const noexcept { return kind() == Kind::Custom; }
  // Typed node tasks: only with has_typed_spawn(), else a fatal stop.
  void spawn_node(custom_scheduler::NodeTaskDesc&& desc, std::size_t group, std::uint8_t priority);
  // Never reports a failure: each scheduler logs its own.
  void write_record(const std::string& path);

  // Submits a boxed task. On the pool the closure goes straight into the
  // pool's task node; the others get it as a BoxedTask.
  template <class F>
  void spawn(std::size_t group, std::uint8_t priority, const std::optional<TaskMeta>& meta, F&& task) {
    if (auto* pool = std::get_if<PoolHandle>(&impl_)) {
      (*pool)->spawn_task_with_meta(meta, std::forward<F>(task));
    } else {
      spawn_boxed(group, priority, meta, BoxedTask(std::forward<F>(task)));
    }
  }
  void spawn_boxed(std::size_t group, std::uint8_t priority, const std::optional<TaskMeta>& meta, BoxedTask&& task);

  // The state dump's totals: submissions and finished tasks so far.
  std::size_t submitted_count() const;
  std::size_t completed_count() const;

 private:
  using PoolHandle = std::unique_ptr<PoolScheduler>;
  using CustomHandle = std::shared_ptr<custom_scheduler::CustomScheduler>;
  using ExternalHandle = std::shared_ptr<TaskScheduler>;

  void release() noexcept;

  std::variant<PoolHandle, CustomHandle, ExternalHandle> impl_;
};

// Builds the scheduler that `config.scheduler_kind` asks for, with every
// worker thread started.
SchedulerImpl create_scheduler(const SchedulerConfig& config);

}  // namespace ruvex_core::scheduler
