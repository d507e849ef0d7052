/*
 * Builds the scheduler a configuration asks for and hides which one it is behind SchedulerImpl, a
 * variant of a pool, a custom or an external scheduler. For a pool, create_scheduler leads to
 * PoolScheduler::create, which settles the recorder, builds the shared state and then has
 * create_threadpool plan the cores and start the pool with callbacks that set up its threads.
 * Afterwards SchedulerImpl passes queries and spawns to the held scheduler by std::visit. Its
 * handle is null once moved from or released, and must not be used then.
 */
#include "scheduler.hpp"

#include <fmt/format.h>

#include <limits>

#include "async_recorder.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "record.hpp"

namespace ruvex_core::scheduler {

namespace {

constexpr std::string_view kUnreachableSpawnNode =
    "internal error: entered unreachable code: spawn_node requires has_typed_spawn() == true";

// Core 3 is logged as Some(3), an absent one as None.
std::string debug_optional(const std::optional<std::size_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Joins several lambdas into one visitor, so that std::visit picks the one for the handle type.
// The using declaration is needed: without it, a call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- SchedulerBase -----------------------------------------------------------

SchedulerBase::SchedulerBase(std::chrono::steady_clock::time_point start_time, std::shared_ptr<AsyncRecorder> recorder)
    : shared_(std::make_shared<SchedulerShared>()) {
  shared_->start_time = start_time;
  // A null recorder means recording is off; write_records_to_csv tests for it.
  shared_->recorder = std::move(recorder);
}

void SchedulerBase::write_records_to_csv(const std::string& path) const {
  if (!shared_->recorder) {
    RVX_DEBUG(kTarget, "recorder not enabled");
    return;
  }
  // A failed write is only logged, so the caller cannot tell it from a successful one.
  if (const auto written = shared_->recorder->write_to_csv(path); !written) {
    RVX_WARN(kTarget, "failed to write records", logging::text("error", written.error().message()));
  }
}

// ---- pool ----------------------------------------------------------------------

ThreadPoolSetup create_threadpool(const SchedulerConfig& config, std::shared_ptr<AsyncRecorder> recorder,
                                  std::shared_ptr<void> keepalive) {
  const CoreAllocation plan = core_alloc::allocate_cores({.core_offset = config.core_offset,
                                                          .system_threads = config.system_threads,
                                                          .receiver_threads = config.receiver_threads,
                                                          .worker_threads = config.workers});

  // Shared because the start callback runs on pool threads and needs the list after this function
  // has returned. Worker i gets the entry at worker_core_start + i of the plan: with a start of 4,
  // worker 2 gets plan.cores[6].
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
  // Checked after the logging, so that the plan behind the stop can be read in the log.
  if (plan.worker_threads == 0) fatal(std::string(kNoWorkersMessage));

  const std::size_t system_core_start = plan.system_core_start;
  // The callbacks hold their own reference to the hook, because config is only borrowed for this
  // call.
  std::shared_ptr<WorkerHook> hook = config.hook;
  thread_pool::Options options;
  options.threads = plan.worker_threads;
  options.lifo = config.scheduler_kind != SchedulerKind::PoolFifo;
  // Runs with the index of a pool thread. All captures are by value, since the locals here may be
  // gone by then; the captured recorder also backs the raw pointer handed to the thread context.
  options.on_start = [worker_cores, system_core_start, recorder, hook](std::size_t i) {
    if (i >= worker_cores->size()) {
      fatalf("pool thread {} has no worker core (plan has {} worker cores)", i, worker_cores->size());
    }
    const std::size_t core = (*worker_cores)[i];
    thread_context::ThreadStart start(ThreadKind::PoolWorker);
    start.core = core;
    start.pin = true;  // best effort
    // The worker id is the core number, not the pool index, which goes into index. With cores 6
    // and 7, pool thread 1 has worker id 7.
    start.worker_id = core;
    start.index = i;
    start.recorder = recorder.get();
    // Lanes count from system_core_start: core 7 with a start of 2 records in lane 5.
    start.lane = core - system_core_start;
    (void)thread_context::enter(start);
    // Called after the thread context is entered, so the hook already runs inside it.
    if (hook) hook->on_worker_start(i);
  };
  options.on_exit = [hook](std::size_t i) {
    if (hook) hook->on_worker_stop(i);
  };
  // PoolScheduler::create passes the state that holds the recorder. The pool shares its ownership
  // because its threads are not joined on release and may outlast the scheduler.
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

std::unique_ptr<PoolScheduler> PoolScheduler::create(const SchedulerConfig& config) {
  std::shared_ptr<AsyncRecorder> used;
  // With record off, a recorder supplied in config is ignored. With it on, the supplied one is
  // used and a new one is made only if there is none, with lanes for the workers, system threads
  // and receiver threads together.
  if (config.record) {
    used = config.recorder;
    if (!used) {
      used = AsyncRecorder::create(record_lane_count(config.workers, config.system_threads, config.receiver_threads),
                                   100);
    }
  }
  // Built before the pool, which needs base.shared() as its keepalive; base is moved into the
  // scheduler only after that.
  SchedulerBase base(config.start_time, used);
  ThreadPoolSetup setup = create_threadpool(config, used, base.shared());
  // Must stay the same test as for options.lifo in create_threadpool, or the scheduler and its
  // pool would disagree on the order.
  const bool lifo = config.scheduler_kind != SchedulerKind::PoolFifo;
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
  // A count of 4 becomes a span starting at 0 with length 4.
  if (spec->is_count()) return WorkerSpan{0, spec->count_value(), false};
  const auto& r = spec->range_value();
  // Start 2 and end 6 give start 2 and length 4. An end before the start gives length 0, where the
  // unsigned subtraction would wrap to a huge length.
  return WorkerSpan{r.start, r.end >= r.start ? r.end - r.start : 0, false};
}

SchedulerImpl::SchedulerImpl(std::unique_ptr<PoolScheduler> pool) : impl_(std::move(pool)) {}
SchedulerImpl::SchedulerImpl(std::shared_ptr<custom_scheduler::CustomScheduler> custom) : impl_(std::move(custom)) {}
SchedulerImpl::SchedulerImpl(std::shared_ptr<TaskScheduler> external) : impl_(std::move(external)) {}

// The source keeps its kind of handle but the pointer in it is null, so its destructor has nothing
// to shut down.
SchedulerImpl::SchedulerImpl(SchedulerImpl&& o) noexcept = default;

// The old scheduler must be released explicitly: replacing a shared custom handle would only drop
// one reference and not shut it down. The self test keeps an assignment to itself from releasing
// its own scheduler.
SchedulerImpl& SchedulerImpl::operator=(SchedulerImpl&& o) noexcept {
  if (this != &o) {
    release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

SchedulerImpl::~SchedulerImpl() { release(); }

void SchedulerImpl::release() noexcept {
  // The pool is told to end (its threads are not joined); the custom
  // scheduler is shut down even if another holder keeps it.
  if (auto* custom = std::get_if<CustomHandle>(&impl_); custom != nullptr && *custom) (*custom)->shutdown();
  // Leaves a null handle of the same kind, so a later release() finds nothing to do.
  std::visit([](auto& handle) { handle.reset(); }, impl_);
}

// Null when another kind is held. The pointer is borrowed and must not outlive this handle.
PoolScheduler* SchedulerImpl::pool() const noexcept {
  const auto* p = std::get_if<PoolHandle>(&impl_);
  return p != nullptr ? p->get() : nullptr;
}
custom_scheduler::CustomScheduler* SchedulerImpl::custom() const noexcept {
  const auto* p = std::get_if<CustomHandle>(&impl_);
  return p != nullptr ? p->get() : nullptr;
}
const std::shared_ptr<custom_scheduler::CustomScheduler>& SchedulerImpl::custom_shared() const noexcept {
  // The function returns a reference, so the empty result needs an object that outlives the call.
  static const CustomHandle kNone;
  const auto* p = std::get_if<CustomHandle>(&impl_);
  return p != nullptr ? *p : kNone;
}
TaskScheduler* SchedulerImpl::external() const noexcept {
  const auto* p = std::get_if<ExternalHandle>(&impl_);
  return p != nullptr ? p->get() : nullptr;
}

// Each query reads the chosen scheduler's fixed plan.
std::optional<std::size_t> SchedulerImpl::main_core() const {
  return std::visit([](const auto& s) -> std::optional<std::size_t> { return s->main_core(); }, impl_);
}
std::size_t SchedulerImpl::worker_threads() const {
  return std::visit([](const auto& s) -> std::size_t { return s->worker_threads(); }, impl_);
}
std::size_t SchedulerImpl::system_core_start() const {
  return std::visit([](const auto& s) -> std::size_t { return s->system_core_start(); }, impl_);
}
std::size_t SchedulerImpl::system_threads() const {
  return std::visit([](const auto& s) -> std::size_t { return s->system_threads(); }, impl_);
}
std::size_t SchedulerImpl::receiver_core_start() const {
  return std::visit([](const auto& s) -> std::size_t { return s->receiver_core_start(); }, impl_);
}
std::size_t SchedulerImpl::receiver_threads() const {
  return std::visit([](const auto& s) -> std::size_t { return s->receiver_threads(); }, impl_);
}

// Group 0 stands for no particular group, and spawn_boxed then uses the plain spawn calls. A pool
// has no groups and gives 0 for any spec.
std::size_t SchedulerImpl::get_affinity_group(const std::optional<WorkerRangeSpec>& spec) const {
  return std::visit(Overloaded{
                        [](const PoolHandle&) -> std::size_t { return 0; },
                        [&](const CustomHandle& c) -> std::size_t { return c->get_affinity_group(spec); },
                        [&](const ExternalHandle& e) -> std::size_t { return e->affinity_group(worker_span_of(spec)); },
                    },
                    impl_);
}

// Only the custom scheduler takes typed node tasks; with the others this stops the process, so
// callers must check has_typed_spawn() first.
void SchedulerImpl::spawn_node(custom_scheduler::NodeTaskDesc&& desc, std::size_t group, std::uint8_t priority) {
  if (auto* custom = std::get_if<CustomHandle>(&impl_)) {
    (*custom)->spawn_node(std::move(desc), group, priority);
    return;
  }
  fatal(std::string(kUnreachableSpawnNode));
}

void SchedulerImpl::write_record(const std::string& path) {
  std::visit(Overloaded{
                 [&](const PoolHandle& p) { p->write_records_to_csv(path); },
                 [&](const CustomHandle& c) { c->write_record(path); },
                 [&](const ExternalHandle& e) { e->write_record(path); },
             },
             impl_);
}

// What reaches the scheduler depends on its kind: a pool drops group and priority and keeps the
// metadata, an external one drops the metadata, and the custom one gets all of it.
void SchedulerImpl::spawn_boxed(std::size_t group, std::uint8_t priority, const std::optional<TaskMeta>& meta,
                                BoxedTask&& task) {
  std::visit(Overloaded{
                 [&](const PoolHandle& p) { p->spawn_task_with_meta(meta, std::move(task)); },
                 [&](const CustomHandle& c) {
                   if (group == 0) {
                     c->spawn_with_meta_priority(priority, meta, std::move(task));
                   } else {
                     c->spawn_in_group_with_meta(group, priority, meta, std::move(task));
                   }
                 },
                 [&](const ExternalHandle& e) {
                   if (group == 0) {
                     e->spawn(priority, std::move(task));
                   } else {
                     e->spawn_in_group(group, priority, std::move(task));
                   }
                 },
             },
             impl_);
}

std::size_t SchedulerImpl::submitted_count() const {
  return std::visit(Overloaded{
                        [](const PoolHandle& p) -> std::size_t { return p->submitted_count(); },
                        [](const CustomHandle& c) -> std::size_t { return c->submitted_count(); },
                        [](const ExternalHandle&) -> std::size_t { return 0; },
                    },
                    impl_);
}

std::size_t SchedulerImpl::completed_count() const {
  return std::visit(Overloaded{
                        [](const PoolHandle& p) -> std::size_t { return p->completed_count(); },
                        [](const CustomHandle& c) -> std::size_t { return c->completed_count(); },
                        [](const ExternalHandle&) -> std::size_t { return 0; },
                    },
                    impl_);
}

// PoolFifo and Pool share one path because PoolScheduler::create reads the kind again to choose
// the order. An external scheduler is not made here; it enters through its own SchedulerImpl
// constructor.
SchedulerImpl create_scheduler(const SchedulerConfig& config) {
  switch (config.scheduler_kind) {
    case SchedulerKind::PoolFifo:
    case SchedulerKind::Pool:
      return SchedulerImpl(PoolScheduler::create(config));
    case SchedulerKind::Custom:
      break;
  }
  // Custom, and any larger number.
  return SchedulerImpl(custom_scheduler::make_custom_scheduler(config));
}

}  // namespace ruvex_core::scheduler
