// The schedulers side by side with oneTBB, in one process, alternating.
//
// The work: a frame of 1 source -> 64 empty tasks -> 1 sink, released as a
// task-graph runtime does it: each task, as it finishes, decrements its
// successors' counters and submits (from inside the task) those that reach
// zero. Scenarios:
//   one_at_a_time   one frame submitted from outside, the caller spinning
//                   until its sink ran; mean and p99 per frame
//   gap_1ms         the same with 1 ms of idle time before each frame (a
//                   frame every millisecond: what the idle policy costs)
//   work_10us       one frame at a time whose 64 tasks each work 10 us
//                   (4 workers can do it in 160 us: how well work spreads)
//   in_flight_8/64  8 or 64 frames kept in flight; time per frame
//   chain_64        64 tasks, each submitting the next; time per hop (the
//                   first task's start to the last one's, over 63)
//   outside_submit  one empty task from outside; submit to start, p50, p99
// Schedulers (4 workers each, pinned as the core plan pins them: main core,
// one system core, then the worker block; the caller on the main core,
// outside the workers): the pool through the scheduler handle ("pool"), the
// bare thread pool ("pool_bare"), the custom scheduler ("custom", built per
// run: its idle workers wake every 500 us), oneTBB ("tbb": a task_arena of 4
// workers, the caller outside, frames enqueued and successors spawned in a
// task_group) and, for one frame at a time, a floor of 4 spinning threads
// that split the 64 items statically ("spin_floor").
//
// Each (scenario, scheduler) runs once per round; rounds rotate the order.
// Steal time is read from /proc/stat around each run, machine-wide and on the
// cores used; runs above 2 % are dropped. The summary prints the medians of
// the kept runs and each one's ratio to oneTBB's. Then the pool's idle cost:
// the CPU its threads use with a frame every 1 ms, 10 ms and 100 ms.
//
// Environment: RUVEX_BENCH_CORE_OFFSET (the plan's first core, default 0;
// run under `taskset` with the same cores), RUVEX_BENCH_ROUNDS (default 5),
// RUVEX_BENCH_RUNS (frames per run, default 20000). Profile one pair with
// --benchmark_filter, e.g. 'one_at_a_time/pool/' and RUVEX_BENCH_ROUNDS=1.
#include <benchmark/benchmark.h>
#include <time.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_alloc.hpp"
#include "custom_scheduler/custom_scheduler.hpp"
#include "platform/cpu.hpp"
#include "platform/park.hpp"
#include "scheduler.hpp"
#include "steal_meter.hpp"
#include "thread_pool.hpp"

namespace {

namespace sch = ruvex_core::scheduler;
namespace tp = ruvex_core::thread_pool;
namespace platform = ruvex_core::platform;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorkers = 4;
constexpr int kWidth = 64;
constexpr int kChain = 64;
constexpr int kMaxInFlight = 64;

std::size_t env_or(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoul(v, nullptr, 10) : fallback;
}

double ns_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

void spin_until(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) platform::cpu_relax();
}

// ---- the core plan -------------------------------------------------------------

struct Plan {
  std::size_t offset = 0;
  std::size_t main_core = 0;
  std::vector<std::size_t> workers;
  std::vector<std::size_t> used() const {
    std::vector<std::size_t> u = workers;
    u.push_back(main_core);
    return u;
  }
};

const Plan& plan() {
  static const Plan p = [] {
    Plan r;
    r.offset = env_or("RUVEX_BENCH_CORE_OFFSET", 0);
    const auto a = ruvex_core::core_alloc::allocate_cores(
        {.core_offset = r.offset, .system_threads = 1, .receiver_threads = 0, .worker_threads = kWorkers});
    r.main_core = a.main_core.value_or(a.system_core_start);
    for (std::size_t i = 0; i < a.worker_threads; ++i) r.workers.push_back(a.cores[a.worker_core_start + i]);
    return r;
  }();
  return p;
}

// ---- the frame -------------------------------------------------------------------

struct Frame {
  std::atomic<int> mid[kWidth];  // each has the source as its one predecessor
  alignas(64) std::atomic<int> sink{0};
  alignas(64) std::atomic<bool> done{false};
  alignas(64) oneapi::tbb::task_group* group = nullptr;  // oneTBB only
  double work_ns = 0;                                    // of each middle task
  void reset() {
    for (auto& m : mid) m.store(1, std::memory_order_relaxed);
    sink.store(kWidth, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
  }
};
Frame g_frames[kMaxInFlight];

// A scheduler S offers outside(frame, f) (from the caller) and spawn(frame, f)
// (from inside a task).
template <class S>
struct Dag {
  static void sink(Frame* f) { f->done.store(true, std::memory_order_release); }
  static void mid(S* s, Frame* f) {
    if (f->work_ns > 0) {
      const auto until = Clock::now() + std::chrono::nanoseconds(static_cast<long>(f->work_ns));
      while (Clock::now() < until) benchmark::ClobberMemory();
    }
    if (f->sink.fetch_sub(1, std::memory_order_acq_rel) == 1) s->spawn(f, [f] { sink(f); });
  }
  static void source(S* s, Frame* f) {
    for (int i = 0; i < kWidth; ++i) {
      if (f->mid[i].fetch_sub(1, std::memory_order_acq_rel) == 1) s->spawn(f, [s, f] { mid(s, f); });
    }
  }
  static void start(S* s, Frame* f) {
    f->reset();
    s->outside(f, [s, f] { source(s, f); });
  }
};

// ---- the schedulers ------------------------------------------------------------------

sch::SchedulerConfig handle_config(sch::SchedulerKind kind) {
  sch::SchedulerConfig c;
  c.scheduler_kind = kind;
  c.workers = kWorkers;
  c.system_threads = 1;
  c.core_offset = plan().offset;
  c.start_time = Clock::now();
  return c;
}

// The scheduler handle: the pool as the runtime uses it, or the custom one.
struct HandleSched {
  sch::SchedulerImpl handle;
  explicit HandleSched(sch::SchedulerKind kind) : handle(sch::create_scheduler(handle_config(kind))) {}
  template <class F>
  void spawn(Frame*, F&& f) {
    handle.spawn(0, 1, std::nullopt, std::forward<F>(f));
  }
  template <class F>
  void outside(Frame* fr, F&& f) {
    spawn(fr, std::forward<F>(f));
  }
};

struct BarePool {
  tp::ThreadPool pool;
  static tp::Options options() {
    tp::Options o;
    o.threads = kWorkers;
    o.on_start = [](std::size_t i) { (void)platform::pin_current_thread(plan().workers[i]); };
    return o;
  }
  BarePool() : pool(options()) {}
  template <class F>
  void spawn(Frame*, F&& f) {
    pool.submit(std::forward<F>(f));
  }
  template <class F>
  void outside(Frame* fr, F&& f) {
    spawn(fr, std::forward<F>(f));
  }
};

// oneTBB in the same shape: 4 workers, the caller outside; a frame is
// enqueued from outside and its tasks spawn their successors locally.
class PinObserver : public oneapi::tbb::task_scheduler_observer {
 public:
  explicit PinObserver(oneapi::tbb::task_arena& a) : task_scheduler_observer(a) { observe(true); }
  void on_scheduler_entry(bool) override {
    const int idx = oneapi::tbb::this_task_arena::current_thread_index();
    if (idx >= 0) (void)platform::pin_current_thread(plan().workers[static_cast<std::size_t>(idx) % kWorkers]);
  }
};
struct Tbb {
  // 4 worker threads in the whole process (the limit counts the caller).
  oneapi::tbb::global_control workers{oneapi::tbb::global_control::max_allowed_parallelism, kWorkers + 1};
  oneapi::tbb::task_arena arena{static_cast<int>(kWorkers), 0};
  std::unique_ptr<PinObserver> observer;
  std::vector<oneapi::tbb::task_group> groups;
  Tbb() : groups(kMaxInFlight) {
    arena.initialize();
    observer = std::make_unique<PinObserver>(arena);
  }
  ~Tbb() {
    // Every task has finished; the groups only need their wait.
    arena.execute([this] {
      for (auto& g : groups) g.wait();
    });
  }
  template <class F>
  void spawn(Frame* fr, F&& f) {
    fr->group->run(std::forward<F>(f));
  }
  template <class F>
  void outside(Frame* fr, F&& f) {
    fr->group = &groups[static_cast<std::size_t>(fr - g_frames)];
    arena.enqueue(std::forward<F>(f));
  }
};

// 4 pinned threads spinning on a frame counter; thread t runs items t, t+4,
// ... and reports in its own line. No queue, no counter, no allocation.
class SpinFloor {
 public:
  SpinFloor() {
    for (std::size_t t = 0; t < kWorkers; ++t) {
      threads_.emplace_back([this, t] {
        (void)platform::pin_current_thread(plan().workers[t]);
        std::uint64_t seen = 0;
        for (;;) {
          const std::uint32_t on = on_.load(std::memory_order_acquire);
          if (on == kStop) return;
          if (on == kOff) {
            platform::futex_wait(&on_, kOff);
            continue;
          }
          const std::uint64_t e = epoch_.load(std::memory_order_acquire);
          if (e == seen) {
            platform::cpu_relax();
            continue;
          }
          seen = e;
          for (int i = static_cast<int>(t); i < kWidth; i += static_cast<int>(kWorkers)) benchmark::ClobberMemory();
          done_[t].v.store(e, std::memory_order_release);
        }
      });
    }
  }
  ~SpinFloor() {
    set(kStop);
    for (auto& t : threads_) t.join();
  }
  void set(std::uint32_t state) {
    on_.store(state, std::memory_order_release);
    platform::futex_wake_all(&on_);
  }
  void frame() {
    const std::uint64_t e = ++epoch_seq_;
    epoch_.store(e, std::memory_order_release);
    for (auto& d : done_) {
      while (d.v.load(std::memory_order_acquire) != e) platform::cpu_relax();
    }
  }
  static constexpr std::uint32_t kOff = 0, kOn = 1, kStop = 2;

 private:
  struct alignas(64) Flag {
    std::atomic<std::uint64_t> v{0};
  };
  alignas(64) std::atomic<std::uint32_t> on_{kOff};
  alignas(64) std::atomic<std::uint64_t> epoch_{0};
  std::uint64_t epoch_seq_ = 0;
  Flag done_[kWorkers];
  std::vector<std::thread> threads_;
};

// The long-lived ones, made on first use.
HandleSched& pool_handle() {
  static HandleSched s(sch::SchedulerKind::Pool);
  return s;
}
BarePool& bare_pool() {
  static BarePool s;
  return s;
}
Tbb& tbb() {
  static Tbb s;
  return s;
}
SpinFloor& spin_floor() {
  static SpinFloor s;
  return s;
}

// ---- measurements ----------------------------------------------------------------

// One run's figures; `value` is what the summary compares.
struct Figures {
  double value = 0;
  double p50 = 0;
  double p99 = 0;
};

struct Samples {
  std::vector<double> v;
  Figures summarize(bool mean_value) {
    std::sort(v.begin(), v.end());
    Figures f;
    if (v.empty()) return f;
    double sum = 0;
    for (const double x : v) sum += x;
    f.p50 = v[v.size() / 2];
    f.p99 = v[std::min(v.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(v.size() - 1)))];
    f.value = mean_value ? sum / static_cast<double>(v.size()) : f.p50;
    return f;
  }
};

void idle_gap(double gap_us) {
  if (gap_us <= 0) return;
  const auto until = Clock::now() + std::chrono::nanoseconds(static_cast<long>(gap_us * 1e3));
  while (Clock::now() < until) platform::cpu_relax();
}

template <class S>
Figures one_at_a_time(S& s, std::size_t runs, double gap_us, double work_ns = 0) {
  Frame* f = &g_frames[0];
  f->work_ns = work_ns;
  for (int i = 0; i < 2000 && gap_us == 0 && work_ns == 0; ++i) {
    Dag<S>::start(&s, f);
    spin_until(f->done);
  }
  Samples lat;
  lat.v.reserve(runs);
  for (std::size_t i = 0; i < runs; ++i) {
    idle_gap(gap_us);
    const auto a = Clock::now();
    Dag<S>::start(&s, f);
    spin_until(f->done);
    lat.v.push_back(ns_between(a, Clock::now()) / 1e3);
  }
  f->work_ns = 0;
  return lat.summarize(true);
}

Figures spin_floor_frames(std::size_t runs) {
  SpinFloor& s = spin_floor();
  s.set(SpinFloor::kOn);
  for (int i = 0; i < 2000; ++i) s.frame();
  Samples lat;
  lat.v.reserve(runs);
  for (std::size_t i = 0; i < runs; ++i) {
    const auto a = Clock::now();
    s.frame();
    lat.v.push_back(ns_between(a, Clock::now()) / 1e3);
  }
  s.set(SpinFloor::kOff);
  return lat.summarize(true);
}

// K frames in flight: a new one starts as soon as the oldest has finished.
template <class S>
Figures in_flight(S& s, std::size_t frames, int k) {
  auto pass = [&](std::size_t n) {
    for (int j = 0; j < k; ++j) Dag<S>::start(&s, &g_frames[j]);
    for (std::size_t i = 0; i < n; ++i) {
      Frame* f = &g_frames[i % static_cast<std::size_t>(k)];
      spin_until(f->done);
      if (i + static_cast<std::size_t>(k) < n) Dag<S>::start(&s, f);
    }
  };
  pass(2000);
  const auto a = Clock::now();
  pass(frames);
  return {ns_between(a, Clock::now()) / 1e3 / static_cast<double>(frames), 0, 0};
}

struct alignas(64) ChainState {
  std::atomic<int> left{0};
  Clock::time_point first, last;
  alignas(64) std::atomic<bool> done{false};
};

template <class S>
void chain_link(S* s, Frame* f, ChainState* c) {
  const int left = c->left.fetch_sub(1, std::memory_order_relaxed);
  if (left == kChain) c->first = Clock::now();
  if (left == 1) {
    c->last = Clock::now();
    c->done.store(true, std::memory_order_release);
    return;
  }
  s->spawn(f, [s, f, c] { chain_link(s, f, c); });
}

template <class S>
Figures chain(S& s, std::size_t chains) {
  Frame* f = &g_frames[0];
  ChainState c;
  Samples hop;
  hop.v.reserve(chains);
  for (std::size_t i = 0; i < chains + 1000; ++i) {
    c.left.store(kChain, std::memory_order_relaxed);
    c.done.store(false, std::memory_order_relaxed);
    s.outside(f, [p = &s, f, cp = &c] { chain_link(p, f, cp); });
    spin_until(c.done);
    if (i >= 1000) hop.v.push_back(ns_between(c.first, c.last) / (kChain - 1));
  }
  return hop.summarize(true);
}

template <class S>
Figures outside_submit(S& s, std::size_t runs) {
  Frame* f = &g_frames[0];
  struct alignas(64) Box {
    Clock::time_point started;
    std::atomic<bool> done{false};
  } box;
  Samples lat;
  lat.v.reserve(runs);
  for (std::size_t i = 0; i < runs + 2000; ++i) {
    box.done.store(false, std::memory_order_relaxed);
    const auto a = Clock::now();
    s.outside(f, [b = &box] {
      b->started = Clock::now();
      b->done.store(true, std::memory_order_release);
    });
    spin_until(box.done);
    if (i >= 2000) lat.v.push_back(ns_between(a, box.started) / 1e3);
  }
  return lat.summarize(false);
}

// ---- the table -------------------------------------------------------------------

enum class Scenario { OneAtATime, Gap1ms, Work10us, InFlight8, InFlight64, Chain64, OutsideSubmit };
enum class Sched { Pool, PoolBare, Custom, Tbb, SpinFloor };

const char* name_of(Scenario s) {
  switch (s) {
    case Scenario::OneAtATime: return "one_at_a_time";
    case Scenario::Gap1ms: return "gap_1ms";
    case Scenario::Work10us: return "work_10us";
    case Scenario::InFlight8: return "in_flight_8";
    case Scenario::InFlight64: return "in_flight_64";
    case Scenario::Chain64: return "chain_64";
    case Scenario::OutsideSubmit: return "outside_submit";
  }
  return "?";
}
const char* name_of(Sched s) {
  switch (s) {
    case Sched::Pool: return "pool";
    case Sched::PoolBare: return "pool_bare";
    case Sched::Custom: return "custom";
    case Sched::Tbb: return "tbb";
    case Sched::SpinFloor: return "spin_floor";
  }
  return "?";
}
const char* unit_of(Scenario s) {
  switch (s) {
    case Scenario::OneAtATime:
    case Scenario::Gap1ms:
    case Scenario::Work10us: return "us per frame (mean), p99";
    case Scenario::InFlight8:
    case Scenario::InFlight64: return "us per frame";
    case Scenario::Chain64: return "ns per hop (mean), p99";
    case Scenario::OutsideSubmit: return "us submit to start (p50), p99";
  }
  return "";
}

struct Kept {
  std::vector<Figures> runs;
  std::size_t dropped = 0;
};
std::map<std::pair<Scenario, Sched>, Kept> g_table;

template <class S>
Figures measure(S& s, Scenario scen, std::size_t runs) {
  switch (scen) {
    case Scenario::OneAtATime: return one_at_a_time(s, runs, 0);
    case Scenario::Gap1ms: return one_at_a_time(s, std::max<std::size_t>(runs / 40, 50), 1000);
    case Scenario::Work10us: return one_at_a_time(s, std::max<std::size_t>(runs / 40, 50), 0, 10'000);
    case Scenario::InFlight8: return in_flight(s, 2 * runs, 8);
    case Scenario::InFlight64: return in_flight(s, 2 * runs, 64);
    case Scenario::Chain64: return chain(s, runs);
    case Scenario::OutsideSubmit: return outside_submit(s, runs);
  }
  return {};
}

Figures run_one(Scenario scen, Sched sched, std::size_t runs) {
  switch (sched) {
    case Sched::Pool: return measure(pool_handle(), scen, runs);
    case Sched::PoolBare: return measure(bare_pool(), scen, runs);
    case Sched::Tbb: return measure(tbb(), scen, runs);
    case Sched::SpinFloor: return spin_floor_frames(runs);
    case Sched::Custom: {
      HandleSched custom(sch::SchedulerKind::Custom);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its workers start
      return measure(custom, scen, runs);
    }
  }
  return {};
}

void bm_table(benchmark::State& state, Scenario scen, Sched sched) {
  const std::size_t runs = env_or("RUVEX_BENCH_RUNS", 20000);
  for (auto _ : state) {
    (void)platform::pin_current_thread(plan().main_core);
    const ruvex_bench::StealMeter steal(plan().used());
    const auto a = Clock::now();
    const Figures f = run_one(scen, sched, runs);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - a).count());
    const auto st = steal.read();
    Kept& k = g_table[{scen, sched}];
    if (st.high()) {
      ++k.dropped;
    } else {
      k.runs.push_back(f);
    }
    state.counters["value"] = f.value;
    state.counters["p99"] = f.p99;
    state.counters["steal_pct"] = st.all_pct;
    state.counters["steal_used_pct"] = st.cores_pct;
  }
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void print_table() {
  std::printf("\nmedians of the kept runs (steal <= %.0f %%), ratio to oneTBB; cores: main %zu, workers", ruvex_bench::kMaxStealPct,
              plan().main_core);
  for (const std::size_t c : plan().workers) std::printf(" %zu", c);
  std::printf("\n");
  Scenario last = Scenario::OneAtATime;
  bool first = true;
  for (const auto& [key, kept] : g_table) {
    if (first || key.first != last) std::printf("%s (%s)\n", name_of(key.first), unit_of(key.first));
    first = false;
    last = key.first;
    std::vector<double> value, p99;
    for (const Figures& f : kept.runs) {
      value.push_back(f.value);
      p99.push_back(f.p99);
    }
    const double v = median_of(value);
    std::printf("  %-11s %9.3f", name_of(key.second), v);
    if (key.first != Scenario::InFlight8 && key.first != Scenario::InFlight64) std::printf(" %9.3f", median_of(p99));
    else std::printf("          ");
    const auto peer = g_table.find({key.first, Sched::Tbb});
    if (peer != g_table.end() && key.second != Sched::Tbb && !peer->second.runs.empty() && v > 0) {
      std::vector<double> pv;
      for (const Figures& f : peer->second.runs) pv.push_back(f.value);
      std::printf("   x%.2f of tbb", v / median_of(pv));
    }
    std::printf("   (%zu kept, %zu dropped)\n", kept.runs.size(), kept.dropped);
  }
}

// CPU the pool's threads use between frames that come every `period`: the
// process's CPU time minus the caller's own, per second of wall time. Runs
// first, while no other scheduler exists in the process.
struct IdleCost {
  int period_ms;
  double cores_busy;
  double us_per_frame;
};
std::vector<IdleCost> g_idle;

void bm_idle_cost(benchmark::State& state) {
  auto cpu_ns = [](clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  };
  for (auto _ : state) {
    (void)platform::pin_current_thread(plan().main_core);
    HandleSched& s = pool_handle();
    Frame* f = &g_frames[0];
    const auto started = Clock::now();
    for (const int period_ms : {1, 10, 100}) {
      const int frames = std::max(2000 / period_ms, 10);
      const double p0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID), t0 = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      const auto a = Clock::now();
      for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(a + std::chrono::milliseconds(period_ms) * (i + 1));
        Dag<HandleSched>::start(&s, f);
        spin_until(f->done);
      }
      const double wall = ns_between(a, Clock::now());
      const double pool = (cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - p0) - (cpu_ns(CLOCK_THREAD_CPUTIME_ID) - t0);
      g_idle.push_back({period_ms, pool / wall, pool / frames / 1e3});
      state.counters["cores_busy_" + std::to_string(period_ms) + "ms"] = pool / wall;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}

void print_idle_cost() {
  if (g_idle.empty()) return;
  std::printf("\npool idle cost (CPU of its %zu threads; a frame every period, the caller asleep between)\n", kWorkers);
  for (const IdleCost& c : g_idle) {
    std::printf("  period %3d ms: %.2f cores busy (%.0f us of CPU per frame)\n", c.period_ms, c.cores_busy,
                c.us_per_frame);
  }
}

// ---- the custom scheduler's typed path -------------------------------------------

// Node tasks through the executor, as the runtime submits main-node tasks
// with the custom scheduler (Google Benchmark loops; they run first).
namespace cs = ruvex_core::custom_scheduler;

cs::NodeTaskDesc bench_desc() {
  cs::NodeTaskDesc d;
  d.task_info.count = 1;
  return d;
}

void BM_Typed_SubmitToRun_Outside(benchmark::State& state) {
  auto s = std::make_unique<sch::SchedulerImpl>(sch::create_scheduler(handle_config(sch::SchedulerKind::Custom)));
  std::atomic<bool> ran{false};
  s->custom()->set_node_executor([&ran](cs::NodeTaskDesc) { ran.store(true, std::memory_order_release); });
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    s->spawn_node(bench_desc(), 0, 1);
    spin_until(ran);
  }
  state.SetLabel("custom typed");
}

// Each executor call submits the next node task from its worker.
void BM_Typed_SubmitToRun_Worker(benchmark::State& state) {
  constexpr long kHops = 1000;
  auto s = std::make_unique<sch::SchedulerImpl>(sch::create_scheduler(handle_config(sch::SchedulerKind::Custom)));
  sch::SchedulerImpl* raw = s.get();
  std::atomic<long> left{0};
  std::atomic<bool> done{false};
  s->custom()->set_node_executor([raw, &left, &done](cs::NodeTaskDesc) {
    if (left.fetch_sub(1, std::memory_order_relaxed) == 1) {
      done.store(true, std::memory_order_release);
      return;
    }
    raw->spawn_node(bench_desc(), 0, 1);
  });
  for (auto _ : state) {
    left.store(kHops, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    s->spawn_node(bench_desc(), 0, 1);
    spin_until(done);
  }
  state.counters["per_hop"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kHops), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
  state.SetLabel("custom typed");
}

void BM_Typed_FanOut64_Outside(benchmark::State& state) {
  constexpr int kFan = 64;
  auto s = std::make_unique<sch::SchedulerImpl>(sch::create_scheduler(handle_config(sch::SchedulerKind::Custom)));
  std::atomic<int> left{0};
  std::atomic<bool> done{false};
  s->custom()->set_node_executor([&](cs::NodeTaskDesc) {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.store(true, std::memory_order_release);
  });
  for (auto _ : state) {
    left.store(kFan, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    for (int k = 0; k < kFan; ++k) s->spawn_node(bench_desc(), 0, 1);
    spin_until(done);
  }
  state.SetItemsProcessed(state.iterations() * kFan);
  state.SetLabel("custom typed");
}

}  // namespace

BENCHMARK(BM_Typed_SubmitToRun_Outside)->UseRealTime();
BENCHMARK(BM_Typed_SubmitToRun_Worker)->UseRealTime();
BENCHMARK(BM_Typed_FanOut64_Outside)->UseRealTime();

int main(int argc, char** argv) {
  const std::size_t rounds = std::max<std::size_t>(env_or("RUVEX_BENCH_ROUNDS", 5), 1);
  const Scenario scenarios[] = {Scenario::OneAtATime, Scenario::Gap1ms,  Scenario::Work10us,     Scenario::InFlight8,
                                Scenario::InFlight64, Scenario::Chain64, Scenario::OutsideSubmit};
  const Sched scheds[] = {Sched::Pool, Sched::PoolBare, Sched::Custom, Sched::Tbb, Sched::SpinFloor};
  benchmark::RegisterBenchmark("idle_cost/pool", bm_idle_cost)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (std::size_t r = 0; r < rounds; ++r) {
    for (const Scenario scen : scenarios) {
      for (std::size_t k = 0; k < std::size(scheds); ++k) {
        const Sched sched = scheds[(k + r) % std::size(scheds)];
        if (sched == Sched::SpinFloor && scen != Scenario::OneAtATime) continue;
        const std::string name = std::string(name_of(scen)) + "/" + name_of(sched) + "/round:" + std::to_string(r);
        benchmark::RegisterBenchmark(name.c_str(), [scen, sched](benchmark::State& st) { bm_table(st, scen, sched); })
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_table.empty()) print_table();
  print_idle_cost();
  std::fflush(stdout);
  // Pool threads are detached and oneTBB's are its own: no ordered teardown.
  std::_Exit(0);
}
