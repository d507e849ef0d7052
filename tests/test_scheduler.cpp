// ctest-labels: concurrency
#include "support/sync.hpp"
#include "scheduler.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "async_recorder.hpp"
#include "core_alloc.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"

namespace sch = ruvex_core::scheduler;
using ruvex_core::FatalStop;
using ruvex_core::worker_range::WorkerRange;
using ruvex_core::worker_range::WorkerRangeSpec;

namespace {

using ruvex_test::Counter;
using ruvex_test::Trace;
using Kind = sch::SchedulerKind;

// Counts starts and stops, and checks they run on the worker itself.
class CountingHook : public ruvex_core::worker_hook::WorkerHook {
 public:
  // The index passed in must match WORKER_INDEX on the calling thread, so a call made from another
  // thread, or before the index is set, counts as bad. The mismatch is counted ahead of starts, so
  // a test that has waited for starts then reads a bad value covering those calls.
  void on_worker_start(std::size_t i) override {
    if (sch::WORKER_INDEX != i) bad.fetch_add(1);
    starts.add();
  }
  void on_worker_stop(std::size_t i) override {
    if (sch::WORKER_INDEX != i) bad.fetch_add(1);
    stops.add();
  }
  Counter starts;
  Counter stops;
  std::atomic<int> bad{0};
};

// The layout values here (offset 0, one system thread, no receivers) must stay equal to those in
// plan_for, because tests compare the scheduler's cores with that plan.
sch::SchedulerConfig pool_config(sch::SchedulerKind kind, std::size_t workers) {
  sch::SchedulerConfig c;
  c.scheduler_kind = kind;
  c.workers = workers;
  c.system_threads = 1;
  c.receiver_threads = 0;
  c.core_offset = 0;
  c.start_time = std::chrono::steady_clock::now();
  return c;
}

// A shared handle lets a task capture a copy; whichever owner drops the last one, the test or a
// task, releases the scheduler on its own thread.
std::shared_ptr<sch::SchedulerImpl> make_shared_scheduler(const sch::SchedulerConfig& c) {
  return std::make_shared<sch::SchedulerImpl>(sch::create_scheduler(c));
}

std::size_t online() { return ruvex_core::platform::online_cpus(); }
std::vector<std::size_t> current_affinity() { return ruvex_core::platform::current_thread_affinity(); }

// The process id keeps test processes running side by side apart. Two calls with the same name in
// one process give the same path, so each test uses a name of its own.
std::string temp_csv(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + ".csv")).string();
}

// The two times stay as text and are converted where they are compared. The field order is not the
// column order: the numeric fields come first.
struct Row {
  std::uint64_t slot, job_id, worker, task_id, index;
  std::string start_ns, end_ns;
};

// Checks the header, then turns each line into a Row. A file that is missing leaves the first line
// empty, so the header check fails and the result has no rows. A count field that is not a number
// makes std::stoull throw.
std::vector<Row> read_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<Row> rows;
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "slot,job_id,start_ns,end_ns,worker,task_id,index");
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f[7];
    for (auto& x : f) std::getline(ss, x, ',');
    // Columns 4 to 6 move ahead of the times to fit Row. For example "2,6,10,20,3,13,106" becomes
    // slot 2, job 6, worker 3, task 13, index 106, start "10" and end "20".
    rows.push_back(Row{std::stoull(f[0]), std::stoull(f[1]), std::stoull(f[4]), std::stoull(f[5]), std::stoull(f[6]),
                       f[2], f[3]});
  }
  return rows;
}

// Pool threads are not joined, so a recorder they share may lose its last
// reference on one of them as it ends; the test drops it on its own thread
// instead, so that the collector is joined before the process exits.
void release_on_this_thread(std::shared_ptr<ruvex_core::async_recorder::AsyncRecorder>& r) {
  // The caller must first drop its scheduler handle and clear any config that holds the recorder;
  // such a copy keeps the count above one and the wait cannot succeed.
  ruvex_test::wait_until([&] { return r.use_count() == 1; }, "the pool threads to release the recorder");
  r.reset();
}

// The plan the pool configurations below get on this machine.
ruvex_core::core_alloc::CoreAllocation plan_for(std::size_t workers) {
  // Repeats the settings of pool_config with the same worker count, so the result can be compared
  // with what a scheduler built from that config reports.
  return ruvex_core::core_alloc::allocate_cores_for(
      online(), {.core_offset = 0, .system_threads = 1, .receiver_threads = 0, .worker_threads = workers});
}

// Waits for at least n, so callers that need an exact number compare again afterwards. A counter
// raised inside the task body is no substitute, since completion is counted after the body has
// run.
void wait_completed(const sch::SchedulerImpl& s, std::size_t n) {
  ruvex_test::wait_until([&] { return s.completed_count() >= n; }, "tasks to complete");
}

}  // namespace

// With one worker: tasks submitted from inside a task run newest-first with
// kind 1 and in order with kind 0 (--fifo); from an outside thread in order
// with both.
TEST(PoolScheduler, SubmissionOrderByKind) {
  // The expected names are in the order the bodies ran. When the submissions come from a task,
  // "outer" is part of that order too.
  struct Case {
    Kind kind;
    bool from_task;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {Kind::Pool, true, {"outer", "C", "B", "A"}},
      {Kind::PoolFifo, true, {"outer", "A", "B", "C"}},
      {Kind::Pool, false, {"A", "B", "C"}},
      {Kind::PoolFifo, false, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind=" << int(c.kind) << " from_task=" << c.from_task);
    Trace trace;
    // One worker makes the order a fixed one; with two, tasks could overlap and the trace would
    // vary from run to run.
    auto s = make_shared_scheduler(pool_config(c.kind, 1));
    ASSERT_EQ(s->kind(), sch::SchedulerImpl::Kind::Pool);
    EXPECT_EQ(s->pool()->lifo(), c.kind == Kind::Pool);
    auto submit_abc = [&trace, s] {
      for (const char* name : {"A", "B", "C"}) s->spawn(0, 1, std::nullopt, [&trace, name] { trace.add(name); });
    };
    if (c.from_task) {
      // The submissions come before "outer" is traced, yet "outer" is first in both kinds: the
      // sole worker is still busy with this task, so A, B and C are all queued before one is
      // picked. Newest-first then gives C, B, A.
      s->spawn(0, 1, std::nullopt, [&trace, submit_abc] {
        submit_abc();
        trace.add("outer");
      });
    } else {
      std::thread outside(submit_abc);  // a thread that is not the scheduler's
      outside.join();
    }
    // Waiting for the full number of names (4 from a task, 3 from outside) makes the comparison
    // cover the complete order and not a prefix of it.
    EXPECT_EQ(trace.wait_for(static_cast<int>(c.expected.size())), c.expected);
  }
}

// Inside a task WORKER_ID is the planned core and the thread's mask holds
// just that core; WORKER_INDEX is the worker's position.
TEST(PoolScheduler, WorkersArePinnedToThePlannedCores) {
  // Five or more online CPUs give three workers; a machine with four or fewer gives one.
  const std::size_t workers = std::min<std::size_t>(3, online() >= 5 ? 3 : 1);
  const auto plan = plan_for(workers);
  // Read before the scheduler exists. The plan is built from the online CPU count, while a
  // container or a CPU mask may allow this process fewer cores, and a worker cannot be expected on
  // a core outside that set.
  const std::vector<std::size_t> allowed = current_affinity();
  for (std::size_t i = 0; i < plan.worker_threads; ++i) {
    const std::size_t core = plan.cores[plan.worker_core_start + i];
    if (std::find(allowed.begin(), allowed.end(), core) == allowed.end()) {
      GTEST_SKIP() << "planned worker core " << core << " is outside this process's allowed CPU set";
    }
  }
  EXPECT_EQ(sch::WORKER_ID, sch::kUnset);  // the main thread keeps the unset value
  EXPECT_EQ(sch::WORKER_INDEX, sch::kUnset);

  // The test keeps its own reference to the hook, so the counts can be read whatever the scheduler
  // does with the one in the config.
  auto hook = std::make_shared<CountingHook>();
  sch::SchedulerConfig cfg = pool_config(Kind::Pool, workers);
  cfg.hook = hook;
  auto s = make_shared_scheduler(cfg);
  EXPECT_EQ(s->worker_threads(), plan.worker_threads);
  EXPECT_EQ(s->main_core(), plan.main_core);
  EXPECT_EQ(s->system_core_start(), plan.system_core_start);
  EXPECT_EQ(s->system_threads(), plan.system_threads);
  EXPECT_EQ(s->receiver_core_start(), plan.receiver_core_start);
  EXPECT_EQ(s->receiver_threads(), plan.receiver_threads);
  // Worker threads may still be starting when the scheduler is returned, so the start counts are
  // waited for and not read at once.
  hook->starts.wait_for(static_cast<int>(plan.worker_threads), "worker starts");

  std::mutex mu;
  // Both sets are written by several workers at the same time, so each access goes through mu.
  std::set<std::size_t> bad_cores;
  std::set<std::size_t> seen_indexes;
  Counter ran;
  constexpr int kTasks = 300;
  for (int k = 0; k < kTasks; ++k) {
    s->spawn(0, 1, std::nullopt, [&] {
      const std::size_t id = sch::WORKER_ID;
      const std::size_t index = sch::WORKER_INDEX;
      // The mask is asked from the platform inside the task, so WORKER_ID is checked against the
      // real pinning and not against another stored value.
      const std::vector<std::size_t> mask = current_affinity();
      {
        std::lock_guard<std::mutex> lock(mu);
        seen_indexes.insert(index);
        // The bounds test must stay first: && stops there when the index is unset or too large,
        // before it is used to read plan.cores. A worker with index 1 must then report the second
        // planned worker core, and a mask of that one core.
        const bool ok = index < plan.worker_threads && id == plan.cores[plan.worker_core_start + index] &&
                        mask == std::vector<std::size_t>{id};
        if (!ok) bad_cores.insert(id);
      }
      // Counted after the sets are updated, so once 300 tasks are counted, all their findings are
      // in place.
      ran.add();
    });
  }
  ran.wait_for(kTasks, "tasks run");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(bad_cores.empty());
  // Only some index is required. Which workers pick up the tasks is up to the pool, and one worker
  // could run them all.
  EXPECT_FALSE(seen_indexes.empty());
  EXPECT_EQ(hook->bad.load(), 0);
}

// The last handle dropped inside a task: the pool lets its threads end by
// themselves and each one runs the exit handler.
TEST(PoolScheduler, LastHandleDroppedInsideATask) {
  for (Kind kind : {Kind::PoolFifo, Kind::Pool}) {
    auto hook = std::make_shared<CountingHook>();
    sch::SchedulerConfig cfg = pool_config(kind, 2);
    cfg.hook = hook;
    auto s = make_shared_scheduler(cfg);
    const int workers = static_cast<int>(s->worker_threads());
    Counter ran;
    std::promise<void> gate;
    // A shared future lets every task wait on the same gate through its own copy; a plain future
    // has a single owner.
    std::shared_future<void> opened = gate.get_future().share();
    // Each task holds a handle, as the runtime's tasks do.
    for (int k = 0; k < 20; ++k) {
      // The lambda is mutable because it resets its captured handle, which would otherwise be
      // const inside the body.
      s->spawn(0, 1, std::nullopt, [s, opened, &ran]() mutable {
        ruvex_test::wait_ready(opened, "the test to open the gate");
        // This submission needs the handle, so it must precede the reset. Each of the 20 tasks
        // counts itself and one nested task, which makes the 40 waited for below.
        s->spawn(0, 1, std::nullopt, [&ran] { ran.add(); });
        s.reset();
        ran.add();
      });
    }
    // The test gives up its handle while the gate is still closed. No task can have passed the
    // gate by then, so the last reference is sure to be dropped inside a task.
    s.reset();
    gate.set_value();
    ran.wait_for(40, "tasks run");
    // A count equal to the number of workers shows that the exit handler ran for the whole pool,
    // although no thread outside it asked the pool to end.
    hook->stops.wait_for(workers, "worker stops");
    EXPECT_EQ(hook->bad.load(), 0);
  }
}

// Release while a task is blocked returns at once; the task and every exit
// handler still run afterwards.
TEST(PoolScheduler, ReleaseWhileATaskIsBlocked) {
  auto hook = std::make_shared<CountingHook>();
  sch::SchedulerConfig cfg = pool_config(Kind::Pool, 2);
  cfg.hook = hook;
  // A unique_ptr makes this the sole handle, so the reset below is the release itself and happens
  // on the test thread.
  auto s = std::make_unique<sch::SchedulerImpl>(sch::create_scheduler(cfg));
  const int workers = static_cast<int>(s->worker_threads());
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Counter entered;
  Counter finished;
  s->spawn(0, 1, std::nullopt, [&, opened] {
    entered.add();
    ruvex_test::wait_ready(opened, "the test to open the gate");
    finished.add();
  });
  // Without this wait the release could come before the task has started, and the test would
  // exercise a queued task instead of a blocked one.
  entered.wait_for(1, "the blocking task to start");
  s.reset();  // would deadlock here if release waited for the task
  EXPECT_EQ(finished.get(), 0);
  EXPECT_EQ(hook->stops.get(), 0);  // a task is outstanding: no thread has ended
  // Opened only after both zero checks; any earlier and the task could finish and the workers stop
  // before the counts are read.
  gate.set_value();
  finished.wait_for(1, "the blocking task to finish");
  hook->stops.wait_for(workers, "worker stops");
}

TEST(PoolScheduler, CountsSubmissionsAndCompletions) {
  auto s = make_shared_scheduler(pool_config(Kind::Pool, 2));
  EXPECT_EQ(s->submitted_count(), 0u);
  Counter ran;
  for (int k = 0; k < 25; ++k) {
    // Even tasks carry meta without the record flag and odd ones carry none, so the counts are
    // shown not to depend on meta.
    const std::optional<sch::TaskMeta> meta =
        k % 2 == 0 ? std::optional<sch::TaskMeta>(sch::TaskMeta{1, std::size_t(k), 3, false}) : std::nullopt;
    s->spawn(0, 1, meta, [&ran] { ran.add(); });
  }
  // Can be compared without waiting: all submissions were made by this thread, and they are
  // counted by the time spawn returns.
  EXPECT_EQ(s->submitted_count(), 25u);
  ran.wait_for(25, "tasks run");
  // The count follows the task; wait for it without a clock.
  wait_completed(*s, 25);
  // The wait accepts 25 or more; this comparison rules out a task counted twice.
  EXPECT_EQ(s->completed_count(), 25u);
  EXPECT_EQ(s->submitted_count(), 25u);

  // A running task is not counted as completed.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  Counter entered;
  s->spawn(0, 1, std::nullopt, [&entered, opened] {
    entered.add();
    ruvex_test::wait_ready(opened, "the test to open the gate");
  });
  // The task is known to be running from here on, so the next two checks see one outstanding task:
  // 26 submitted and 25 completed.
  entered.wait_for(1, "the blocking task to start");
  EXPECT_EQ(s->submitted_count(), 26u);
  EXPECT_EQ(s->completed_count(), 25u);
  gate.set_value();
  wait_completed(*s, 26);
  EXPECT_EQ(s->completed_count(), 26u);
}

// The pool has no groups to choose from: no range, a range and a count each give group 0. The
// count of 4 is larger than the single worker and is still accepted.
TEST(PoolScheduler, GroupQueriesAndTypedSpawn) {
  auto s = make_shared_scheduler(pool_config(Kind::Pool, 1));
  EXPECT_FALSE(s->has_typed_spawn());
  EXPECT_EQ(s->get_affinity_group(std::nullopt), 0u);
  EXPECT_EQ(s->get_affinity_group(WorkerRangeSpec::range(WorkerRange{0, 1})), 0u);
  EXPECT_EQ(s->get_affinity_group(WorkerRangeSpec::count(4)), 0u);
  try {
    // A typed task is refused on the calling thread, where the fatal stop arrives as an exception.
    // The zero count afterwards shows that the refused task was not counted as submitted.
    s->spawn_node(ruvex_core::custom_scheduler::NodeTaskDesc{}, 0, 1);
    ADD_FAILURE() << "expected a fatal stop";
  } catch (const FatalStop& stop) {
    EXPECT_EQ(stop.message, "internal error: entered unreachable code: spawn_node requires has_typed_spawn() == true");
  }
  EXPECT_EQ(s->submitted_count(), 0u);
}

TEST(PoolScheduler, CoreAllocationLogLines) {
  // The capture is opened before the scheduler is made, because the lines come from its creation.
  // The level is trace so that the debug line is kept as well as the info line.
  ruvex_core::logging::ScopedCapture cap("trace");
  const auto plan = plan_for(1);
  {
    auto s = make_shared_scheduler(pool_config(Kind::Pool, 1));
  }
  const auto lines = cap.find("core allocation");
  ASSERT_EQ(lines.size(), 1u);
  const auto& e = lines[0];
  EXPECT_EQ(e.level, ruvex_core::logging::Level::Info);
  EXPECT_EQ(e.target, "ruvex_core::scheduler");
  EXPECT_EQ(e.field("available_cores"), std::to_string(online()));
  EXPECT_EQ(e.field("system_threads"), "1");
  EXPECT_EQ(e.field("worker_threads"), "1");
  EXPECT_EQ(e.field("worker_core_start"), std::to_string(plan.worker_core_start));
  // An optional core is logged as Some(n) or None, so main core 0 reads "Some(0)" and stays
  // distinct from having no main core.
  EXPECT_EQ(e.field("main_core"), plan.main_core ? "Some(" + std::to_string(*plan.main_core) + ")" : "None");
  const auto assign = cap.find("worker core assignment");
  ASSERT_EQ(assign.size(), 1u);
  EXPECT_EQ(assign[0].level, ruvex_core::logging::Level::Debug);
  EXPECT_EQ(assign[0].field("worker"), "0");
  EXPECT_EQ(assign[0].field("core"), std::to_string(plan.cores[plan.worker_core_start]));
}

// A plan without workers cannot run anything: one clear fatal stop.
TEST(PoolScheduler, NoWorkerThreadIsAFatalStop) {
  for (Kind kind : {Kind::PoolFifo, Kind::Pool}) {
    try {
      // The stop comes from creation itself, so there is no scheduler to release and the failure
      // line below is reached only if creation returns.
      sch::create_scheduler(pool_config(kind, 0));
      ADD_FAILURE() << "expected a fatal stop";
    } catch (const FatalStop& stop) {
      EXPECT_EQ(stop.message, sch::kNoWorkersMessage);
    }
  }
}

// ---- the external form ---------------------------------------------------------

namespace {
// Runs each task on the caller's thread before returning, so the logs and the test's plain int
// need no lock. The layout numbers differ from one another, which makes a handle that forwards to
// the wrong method show up.
class FakeExternal : public sch::TaskScheduler {
 public:
  void spawn(std::uint8_t priority, sch::BoxedTask task) override {
    calls.push_back("spawn p" + std::to_string(priority));
    task();
  }
  void spawn_in_group(std::size_t group, std::uint8_t priority, sch::BoxedTask task) override {
    calls.push_back("group " + std::to_string(group) + " p" + std::to_string(priority));
    task();
  }
  // Stores what it was asked for and answers 9, a value that can be told from the pool's answer of
  // 0.
  std::size_t affinity_group(std::optional<sch::WorkerSpan> span) override {
    spans.push_back(span);
    return 9;
  }
  std::size_t worker_threads() override { return 4; }
  std::size_t system_core_start() override { return 1; }
  std::size_t system_threads() override { return 2; }
  std::size_t receiver_core_start() override { return 3; }
  std::size_t receiver_threads() override { return 5; }
  void write_record(const std::string& path) override { calls.push_back("write " + path); }
  std::optional<std::size_t> main_core() override { return 0; }

  std::vector<std::string> calls;
  std::vector<std::optional<sch::WorkerSpan>> spans;
};
}  // namespace

TEST(SchedulerHandle, ExternalFormForwardsEverything) {
  // The test shares ownership with the handle so that it can read the logs afterwards.
  auto ext = std::make_shared<FakeExternal>();
  sch::SchedulerImpl s{std::shared_ptr<sch::TaskScheduler>(ext)};
  EXPECT_EQ(s.kind(), sch::SchedulerImpl::Kind::External);
  EXPECT_FALSE(s.has_typed_spawn());
  EXPECT_EQ(s.worker_threads(), 4u);
  EXPECT_EQ(s.system_core_start(), 1u);
  EXPECT_EQ(s.system_threads(), 2u);
  EXPECT_EQ(s.receiver_core_start(), 3u);
  EXPECT_EQ(s.receiver_threads(), 5u);
  EXPECT_EQ(s.main_core(), std::optional<std::size_t>(0));

  int ran = 0;
  // The first argument is the group and the second the priority. Group 0 takes the plain spawn and
  // gives "spawn p2"; group 3 takes spawn_in_group and gives "group 3 p0". The meta has no
  // parameter in this interface and is not passed on.
  s.spawn(0, 2, sch::TaskMeta{1, 2, 3, true}, [&ran] { ++ran; });
  s.spawn(3, 0, std::nullopt, [&ran] { ++ran; });
  s.write_record("x.csv");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(ext->calls, (std::vector<std::string>{"spawn p2", "group 3 p0", "write x.csv"}));

  // A range is half open: workers 2 to 6 become first worker 2 and count 6 - 2 = 4. A count of 3
  // starts at worker 0, and no range is passed on as no span.
  EXPECT_EQ(s.get_affinity_group(WorkerRangeSpec::range(WorkerRange{2, 6})), 9u);
  EXPECT_EQ(s.get_affinity_group(WorkerRangeSpec::count(3)), 9u);
  EXPECT_EQ(s.get_affinity_group(std::nullopt), 9u);
  ASSERT_EQ(ext->spans.size(), 3u);
  ASSERT_TRUE(ext->spans[0]);
  EXPECT_EQ(ext->spans[0]->first_worker, 2u);
  EXPECT_EQ(ext->spans[0]->worker_count, 4u);
  EXPECT_FALSE(ext->spans[0]->span_flag);
  ASSERT_TRUE(ext->spans[1]);
  EXPECT_EQ(ext->spans[1]->first_worker, 0u);
  EXPECT_EQ(ext->spans[1]->worker_count, 3u);
  EXPECT_FALSE(ext->spans[2]);
  // An inverted range spans nothing.
  EXPECT_EQ(sch::worker_span_of(WorkerRangeSpec::range(WorkerRange{5, 2}))->worker_count, 0u);

  // A weak pointer observes the object without owning it. After the reset the handle holds the
  // last reference, so assigning a new scheduler to the handle must destroy the first one.
  std::weak_ptr<FakeExternal> watch = ext;
  ext.reset();
  s = sch::SchedulerImpl{std::shared_ptr<sch::TaskScheduler>(std::make_shared<FakeExternal>())};
  EXPECT_TRUE(watch.expired());  // released with the handle
}

// Chains of tasks through the handle, each link submitted by the worker
// that ran the one before.
TEST(PoolScheduler, ChainsOfWorkerSubmissions) {
  for (Kind kind : {Kind::PoolFifo, Kind::Pool}) {
    auto s = make_shared_scheduler(pool_config(kind, 4));
    // The link is taken as auto because its type belongs to run_chain. The handle is captured by
    // reference, so s must outlive the chains that submit through it.
    auto submit = [&s](auto link) { s->spawn(0, 1, std::nullopt, std::move(link)); };
    // For each kind this makes 100 x 1000 hand-overs from one task to the next, many chances for a
    // submission and a worker going idle to meet.
    for (int round = 0; round < 100; ++round) ruvex_test::run_chain(submit, 1000, "a chain of 1000 worker submissions");
  }
}

// ---- records ---------------------------------------------------------------------

// Only tasks whose meta asks for a record are recorded; job ids count every
// submission from 0; the worker column is the running worker's core.
TEST(PoolScheduler, RecordsOfFlaggedTasks) {
  sch::SchedulerConfig cfg = pool_config(Kind::Pool, 2);
  cfg.record = true;  // no recorder given: the fallback one
  auto s = make_shared_scheduler(cfg);
  ASSERT_TRUE(s->pool()->base().has_recorder());
  // Keeps the recorder alive past the scheduler, so that the test thread can be the one to drop it
  // at the end.
  auto recorder = s->pool()->base().recorder();
  const auto plan = plan_for(2);
  // Either worker may run a given task, so a row's worker is checked against the set of planned
  // cores and not against one core.
  std::set<std::size_t> worker_cores;
  for (std::size_t i = 0; i < plan.worker_threads; ++i) worker_cores.insert(plan.cores[plan.worker_core_start + i]);

  constexpr std::size_t kTasks = 30;
  for (std::size_t k = 0; k < kTasks; ++k) {
    std::optional<sch::TaskMeta> meta;
    // The fields are derived from k, and k equals the job id because one thread submits in order.
    // Task 6 gets slot 2, index 106 and task id 13, so each row can be checked from its job id
    // alone.
    if (k % 3 == 0) meta = sch::TaskMeta{k % 4, 100 + k, static_cast<std::uint16_t>(7 + k), true};
    if (k % 3 == 1) meta = sch::TaskMeta{1, 2, 3, false};  // meta without the flag
    s->spawn(0, 1, meta, [] {});
  }
  // The file is written once all tasks are complete, so none of the ten flagged ones can still be
  // running and be left out.
  wait_completed(*s, kTasks);
  const std::string path = temp_csv("pool_records");
  s->write_record(path);
  const std::vector<Row> rows = read_rows(path);
  // Removed before the assertions, so a failed one leaves no file behind.
  std::filesystem::remove(path);

  ASSERT_EQ(rows.size(), kTasks / 3);
  std::set<std::uint64_t> jobs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.job_id);
    EXPECT_EQ(r.job_id % 3, 0u);
    jobs.insert(r.job_id);
    EXPECT_EQ(r.slot, r.job_id % 4);
    EXPECT_EQ(r.index, 100 + r.job_id);
    EXPECT_EQ(r.task_id, 7 + r.job_id);
    EXPECT_TRUE(worker_cores.count(r.worker)) << r.worker;
    // Equal times are accepted, since an empty task may start and end within one clock step.
    EXPECT_LE(std::stod(r.start_ns), std::stod(r.end_ns));
  }
  // A job recorded twice would make the set smaller than the list of rows.
  EXPECT_EQ(jobs.size(), rows.size());
  s.reset();
  release_on_this_thread(recorder);
}

TEST(PoolScheduler, RecorderChoice) {
  auto given = ruvex_core::async_recorder::AsyncRecorder::create(8, 100);
  {
    sch::SchedulerConfig cfg = pool_config(Kind::Pool, 1);
    cfg.recorder = given;
    cfg.record = false;  // recording off: no recorder, whatever was given
    auto s = make_shared_scheduler(cfg);
    EXPECT_FALSE(s->pool()->base().has_recorder());
    ruvex_core::logging::ScopedCapture cap("trace");
    // The task asks for a record, and without a recorder it must still run and be counted as
    // completed.
    s->spawn(0, 1, sch::TaskMeta{0, 0, 1, true}, [] {});
    wait_completed(*s, 1);
    s->write_record(temp_csv("never_written"));
    EXPECT_EQ(cap.find("recorder not enabled").size(), 1u);
  }
  {
    sch::SchedulerConfig cfg = pool_config(Kind::Pool, 1);
    cfg.recorder = given;
    cfg.record = true;
    auto s = make_shared_scheduler(cfg);
    // Compares pointers: the scheduler must use the very recorder it was given and not the
    // fallback one.
    EXPECT_EQ(s->pool()->base().recorder(), given);
  }
  // Both inner blocks have ended, taking their configs and handles with them, so only pool threads
  // can still share the recorder with this test.
  release_on_this_thread(given);
}

// A worker whose lane (core - first system core) is beyond the recorder's
// lane count records nothing; a failed write is a warning.
TEST(PoolScheduler, NoLaneNoRecordAndFailedWrite) {
  auto one_lane = ruvex_core::async_recorder::AsyncRecorder::create(1, 100);  // lane 0 only
  sch::SchedulerConfig cfg = pool_config(Kind::Pool, 1);
  cfg.record = true;
  cfg.recorder = one_lane;
  const auto plan = plan_for(1);
  // The case needs a worker lane of 1 or more. With first system core 1 and worker core 2, for
  // example, the lane is 2 - 1 = 1, just past the single lane 0.
  ASSERT_GE(plan.cores[plan.worker_core_start] - plan.system_core_start, 1u);
  auto s = make_shared_scheduler(cfg);
  s->spawn(0, 1, sch::TaskMeta{0, 0, 1, true}, [] {});
  wait_completed(*s, 1);
  const std::string path = temp_csv("no_lane");
  s->write_record(path);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing was recorded

  sch::SchedulerConfig cfg2 = pool_config(Kind::Pool, 1);
  cfg2.record = true;
  auto s2 = make_shared_scheduler(cfg2);
  // This scheduler's recorder does have a record to write. That matters because a recorder with
  // nothing in it creates no file, and the failed open would not be reached.
  auto fallback = s2->pool()->base().recorder();
  s2->spawn(0, 1, sch::TaskMeta{0, 0, 1, true}, [] {});
  wait_completed(*s2, 1);
  ruvex_core::logging::ScopedCapture cap("trace");
  // The directory does not exist, so the file cannot be opened. The call must still return
  // normally and leave one warning that carries the error.
  s2->write_record("/nonexistent-dir-for-ruvex-tests/records.csv");
  const auto warns = cap.find("failed to write records");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, ruvex_core::logging::Level::Warn);
  EXPECT_TRUE(warns[0].has_field("error"));
  s.reset();
  s2.reset();
  // The config holds a reference of its own to one_lane; without this reset the wait below would
  // never see a count of one. The second config was given no recorder, so it needs no such step.
  cfg.recorder.reset();
  release_on_this_thread(one_lane);
  release_on_this_thread(fallback);
}

// A fatal stop inside a task on the pool ends the whole process at once.
TEST(PoolSchedulerDeathTest, FatalStopInATaskAborts) {
  // The threadsafe style starts the test program afresh for the child. Plain forking would copy
  // just the calling thread, while pool threads from earlier tests may still be around.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement loops for ever after submitting, so the child can end only through the fatal
  // stop on the worker. If that stop ended just the task, the test would hang instead of passing.
  EXPECT_DEATH(
      {
        auto s = make_shared_scheduler(pool_config(Kind::Pool, 1));
        s->spawn(0, 1, std::nullopt, [] { ruvex_core::fatal("task gave up"); });
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      "task gave up");
}
