#include "scheduler.hpp"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "async_recorder.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "record.hpp"


namespace ruvex_core::scheduler {

thread_local constinit std::size_t WORKER_ID = kUnset;
thread_local constinit std::size_t WORKER_INDEX = kUnset;

namespace {

constexpr std::string_view kUnreachableSpawnNode =
    "internal error: entered unreachable code: spawn_node requires has_typed_spawn() == true";

std::string debug_optional(const std::optional<std::size_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// ---- platform and record services ----------------------------------------

using detail::saturating_add;

std::shared_ptr<AsyncRecorder> make_fallback_recorder(std::size_t lanes) {
  return async_recorder::AsyncRecorder::create(lanes, 100);
}

}  // namespace

namespace detail {

void install_record_lane(const AsyncRecorder& recorder, std::size_t lane) {
  if (auto sender = recorder.lane(lane)) async_recorder::set_worker_recorder(std::move(*sender));
}

unsigned __int128 nanos_since(std::chrono::steady_clock::time_point start) noexcept {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

void submit_task_record(std::size_t slot, std::size_t job_id, unsigned __int128 start_ns, unsigned __int128 end_ns,
                        std::size_t worker, std::uint16_t node_id, std::size_t index) {
  Record r;
  r.slot = slot;
  r.job_id = job_id;
  r.start_ns = start_ns;
  r.end_ns = end_ns;
  r.worker = worker;
  r.task_id = node_id;
  r.index = index;
  async_recorder::submit_record(r);
}

}  // namespace detail

// ---- SchedulerBase -----------------------------------------------------------

SchedulerBase::SchedulerBase(std::chrono::steady_clock::time_point start_time, std::shared_ptr<AsyncRecorder> recorder)
    : shared_(std::make_shared<SchedulerShared>()) {
  shared_->start_time = start_time;
  shared_->recorder = std::move(recorder);
}

void SchedulerBase::write_records_to_csv(const std::string& path) const {
  if (!shared_->recorder) {
    RVX_DEBUG(kTarget, "recorder not enabled");
    return;
  }
  if (const std::error_code ec = shared_->recorder->write_to_csv(path)) {
    RVX_WARN(kTarget, "failed to write records", logging::text("error", ec.message()));
  }
}

// ---- pool ----------------------------------------------------------------------

ThreadPoolSetup create_threadpool(bool lifo, std::size_t core_offset, std::size_t workers,
                                  std::size_t receiver_threads, std::size_t system_threads,
                                  std::shared_ptr<AsyncRecorder> recorder, std::shared_ptr<WorkerHook> hook,
                                  std::shared_ptr<void> keepalive) {
  const CoreAllocation plan = core_alloc::allocate_cores(core_offset, system_threads, receiver_threads, workers);

  auto worker_cores = std::make_shared<std::vector<std::size_t>>();
  worker_cores->reserve(plan.worker_threads);
  for (std::size_t i = 0; i < plan.worker_threads; ++i) worker_cores->push_back(plan.cores.at(plan.worker_core_start + i));

  RVX_INFO(kTarget, "core allocation", logging::num("available_cores", plan.cores.size()),
           logging::num("system_threads", plan.system_threads), logging::num("system_core_start", plan.system_core_start),
           logging::num("receiver_threads", plan.receiver_threads),
           logging::num("receiver_core_start", plan.receiver_core_start),
           logging::num("worker_threads", plan.worker_threads), logging::num("worker_core_start", plan.worker_core_start),
           logging::debug("main_core", debug_optional(plan.main_core)));
  for (std::size_t i = 0; i < worker_cores->size(); ++i) {
    RVX_DEBUG(kTarget, "worker core assignment", logging::num("worker", i), logging::num("core", (*worker_cores)[i]));
  }
  if (plan.worker_threads == 0) fatal(std::string(kNoWorkersMessage));

  const std::size_t system_core_start = plan.system_core_start;
  thread_pool::Options options;
  options.threads = plan.worker_threads;
  options.lifo = lifo;
  options.on_start = [worker_cores, system_core_start, recorder, hook](std::size_t i) {
    if (i >= worker_cores->size()) {
      fatalf("pool thread {} has no worker core (plan has {} worker cores)", i, worker_cores->size());
    }
    const std::size_t core = (*worker_cores)[i];
    (void)platform::pin_current_thread(core);  // best effort
    WORKER_ID = core;
    WORKER_INDEX = i;
    if (recorder) detail::install_record_lane(*recorder, core - system_core_start);
    if (hook) hook->on_worker_start(i);
  };
  options.on_exit = [hook](std::size_t i) {
    if (hook) hook->on_worker_stop(i);
  };
  options.keepalive = std::move(keepalive);

  ThreadPoolSetup setup;
  setup.main_core = plan.main_core;
  setup.pool = std::make_unique<thread_pool::ThreadPool>(std::move(options));
  setup.system_core_start = plan.system_core_start;
  setup.system_threads = plan.system_threads;
  setup.receiver_core_start = plan.receiver_core_start;
  setup.receiver_threads = plan.receiver_threads;
  setup.worker_core_start = plan.worker_core_start;
  return setup;
}

std::unique_ptr<PoolScheduler> PoolScheduler::create(bool lifo, std::size_t core_offset, std::size_t workers,
                                                     bool record, std::shared_ptr<AsyncRecorder> recorder,
                                                     std::chrono::steady_clock::time_point start_time,
                                                     std::size_t system_threads, std::size_t receiver_threads,
                                                     std::shared_ptr<WorkerHook> hook) {
  std::shared_ptr<AsyncRecorder> used;
  if (record) used = recorder ? std::move(recorder) : make_fallback_recorder(saturating_add(saturating_add(workers, system_threads), receiver_threads));
  SchedulerBase base(start_time, used);
  ThreadPoolSetup setup =
      create_threadpool(lifo, core_offset, workers, receiver_threads, system_threads, used, std::move(hook), base.shared());
  std::unique_ptr<PoolScheduler> s(new PoolScheduler(std::move(base), lifo));
  s->main_core_ = setup.main_core;
  s->pool_ = std::move(setup.pool);
  s->system_core_start_ = setup.system_core_start;
  s->system_threads_ = setup.system_threads;
  s->receiver_core_start_ = setup.receiver_core_start;
  s->receiver_threads_ = setup.receiver_threads;
  return s;
}

PoolScheduler::~PoolScheduler() = default;

// ---- the handle ------------------------------------------------------------------

std::optional<WorkerSpan> worker_span_of(const std::optional<WorkerRangeSpec>& spec) {
  if (!spec) return std::nullopt;
  if (spec->is_count()) return WorkerSpan{0, spec->count_value(), false};
  const auto& r = spec->range_value();
  return WorkerSpan{r.start, r.end >= r.start ? r.end - r.start : 0, false};
}

SchedulerImpl::SchedulerImpl(std::unique_ptr<PoolScheduler> pool) : kind_(Kind::Pool), pool_(std::move(pool)) {}
SchedulerImpl::SchedulerImpl(std::shared_ptr<custom_scheduler::CustomScheduler> custom)
    : kind_(Kind::Custom), custom_(std::move(custom)) {}
SchedulerImpl::SchedulerImpl(std::shared_ptr<TaskScheduler> external)
    : kind_(Kind::External), external_(std::move(external)) {}

SchedulerImpl::SchedulerImpl(SchedulerImpl&& o) noexcept
    : kind_(o.kind_), pool_(std::move(o.pool_)), custom_(std::move(o.custom_)), external_(std::move(o.external_)) {}

SchedulerImpl& SchedulerImpl::operator=(SchedulerImpl&& o) noexcept {
  if (this != &o) {
    release();
    kind_ = o.kind_;
    pool_ = std::move(o.pool_);
    custom_ = std::move(o.custom_);
    external_ = std::move(o.external_);
  }
  return *this;
}

SchedulerImpl::~SchedulerImpl() { release(); }

void SchedulerImpl::release() noexcept {
  pool_.reset();  // the pool is told to end; its threads are not joined
  if (custom_) custom_->shutdown();
  custom_.reset();
  external_.reset();
}

// The handle dispatches on its kind; each query reads the chosen
// scheduler's fixed plan.
template <class Fn>
decltype(auto) SchedulerImpl::visit(Fn&& fn) const {
  switch (kind_) {
    case Kind::Pool:
      return fn(*pool_);
    case Kind::Custom:
      return fn(*custom_);
    case Kind::External:
      break;
  }
  return fn(*external_);
}

std::optional<std::size_t> SchedulerImpl::main_core() const {
  return visit([](auto& s) -> std::optional<std::size_t> { return s.main_core(); });
}
std::size_t SchedulerImpl::worker_threads() const {
  return visit([](auto& s) -> std::size_t { return s.worker_threads(); });
}
std::size_t SchedulerImpl::system_core_start() const {
  return visit([](auto& s) -> std::size_t { return s.system_core_start(); });
}
std::size_t SchedulerImpl::system_threads() const {
  return visit([](auto& s) -> std::size_t { return s.system_threads(); });
}
std::size_t SchedulerImpl::receiver_core_start() const {
  return visit([](auto& s) -> std::size_t { return s.receiver_core_start(); });
}
std::size_t SchedulerImpl::receiver_threads() const {
  return visit([](auto& s) -> std::size_t { return s.receiver_threads(); });
}

std::size_t SchedulerImpl::get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const {
  switch (kind_) {
    case Kind::Pool:
      return 0;
    case Kind::Custom:
      return custom_->get_affinity_group(spec);
    case Kind::External:
      return external_->affinity_group(worker_span_of(spec));
  }
  return 0;
}

void SchedulerImpl::spawn_node(custom_scheduler::NodeTaskDesc&& desc, std::size_t group, std::uint8_t priority) {
  if (kind_ == Kind::Custom) {
    custom_->spawn_node(std::move(desc), group, priority);
    return;
  }
  fatal(std::string(kUnreachableSpawnNode));
}

void SchedulerImpl::write_record(const std::string& path) {
  switch (kind_) {
    case Kind::Pool:
      pool_->write_records_to_csv(path);
      return;
    case Kind::Custom:
      custom_->write_record(path);
      return;
    case Kind::External:
      external_->write_record(path);
      return;
  }
}

void SchedulerImpl::spawn_boxed(std::size_t group, std::uint8_t priority, const std::optional<TaskMeta>& meta,
                                BoxedTask&& task) {
  switch (kind_) {
    case Kind::Pool:
      pool_->spawn_task_with_meta(meta, std::move(task));
      return;
    case Kind::Custom:
      if (group == 0) {
        custom_->spawn_with_meta_priority(priority, meta, std::move(task));
      } else {
        custom_->spawn_in_group_with_meta(group, priority, meta, std::move(task));
      }
      return;
    case Kind::External:
      if (group == 0) {
        external_->spawn(priority, std::move(task));
      } else {
        external_->spawn_in_group(group, priority, std::move(task));
      }
      return;
  }
}

std::size_t SchedulerImpl::submitted_count() const {
  switch (kind_) {
    case Kind::Pool:
      return pool_->base().seq();
    case Kind::Custom:
      return custom_->submitted_count();
    case Kind::External:
      return 0;
  }
  return 0;
}

std::size_t SchedulerImpl::completed_count() const {
  switch (kind_) {
    case Kind::Pool:
      return pool_->base().completed();
    case Kind::Custom:
      return custom_->completed_count();
    case Kind::External:
      return 0;
  }
  return 0;
}

SchedulerImpl create_scheduler(const SchedulerConfig& config) {
  switch (config.scheduler_kind) {
    case 0:
    case 1:
      return SchedulerImpl(PoolScheduler::create(config.scheduler_kind == 1, config.core_offset, config.workers,
                                                 config.record, config.recorder, config.start_time,
                                                 config.system_threads, config.receiver_threads, config.hook));
    default:
      return SchedulerImpl(custom_scheduler::make_custom_scheduler(config));
  }
}

}  // namespace ruvex_core::scheduler
