// The task path: from send_to_scheduler to the first instruction of a ready
// instance's function on each scheduler (4 workers, submitted from outside
// the pool, back to back so that idle workers are still spinning), beside a
// bare closure on the same pool and oneTBB's enqueue into an arena of 4
// threads; and the cost of one instance
// inside a 64-instance bulk task (argument filling with one predecessor
// result, the call, the store), run on the calling thread.
//   build/bench/bench/bench_task_path --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "buffers/result_map.hpp"
#include "platform/cpu.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/task_execution.hpp"
#include "steal_meter.hpp"
#include "support/graph_harness.hpp"

#ifdef RUVEX_BENCH_TBB
#include <oneapi/tbb/task_arena.h>
#endif

namespace {

using namespace ruvex_core::runtime;
using ruvex_core::scheduler::SchedulerKind;
using ruvex_test::GraphHarness;
using ruvex_types::CmTypes;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<std::int64_t> g_started{0};
CmTypes mark_start(std::span<const CmTypes>) {
  g_started.store(now_ns(), std::memory_order_release);
  return CmTypes::None();
}

// Waits for the function's first instruction; returns its time.
std::int64_t await_start() noexcept {
  std::int64_t s = 0;
  while ((s = g_started.load(std::memory_order_acquire)) == 0) ruvex_core::platform::cpu_relax();
  return s;
}

constexpr const char* kOne = R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})";

// Argument: scheduler kind (0 pool first-in-first-out, 1 pool newest-first,
// 2 custom).
void BM_DispatchToRun(benchmark::State& state) {
  GraphHarness h(kOne, GraphHarness::make_scheduler(static_cast<SchedulerKind>(state.range(0)), 4));
  RuntimeConfig cfg;
  h.build(cfg);
  h.set_function("a", &mark_start);
  const NodeInfo a{0, 0, 1, 0, 0, 0, false};
  const std::vector<PreparedArgs> prepared(1);
  // Every run is the frame's one initial instance again: the last one must
  // have finished its completion before it is counted anew (untimed).
  SlotCounters& sc = h.shared().slots.at(0);
  sc.pending_initial.store(0);
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    while (sc.pending_initial.load() != 0 || sc.processing_count.load() != 0) ruvex_core::platform::cpu_relax();
    sc.pending_initial.store(1);
    g_started.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    scheduling::send_to_scheduler(h.rt(), std::span<const NodeInfo>(&a, 1), prepared, std::nullopt);
    state.SetIterationTime(static_cast<double>(await_start() - t0) * 1e-9);
  }
  steal.report(state);
  while (h.shared().slots.at(0).processing_count.load() != 0) ruvex_core::platform::cpu_relax();
}
BENCHMARK(BM_DispatchToRun)->ArgName("scheduler")->Arg(0)->Arg(1)->Arg(2)->UseManualTime();

// The scheduler alone: an empty closure submitted to the same pool, for the
// share of the figure above that the runtime adds.
void BM_PoolSpawnToRun(benchmark::State& state) {
  const auto sched = GraphHarness::make_scheduler(static_cast<SchedulerKind>(state.range(0)), 4);
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    g_started.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    sched->spawn(0, 1, std::nullopt, [] { g_started.store(now_ns(), std::memory_order_release); });
    state.SetIterationTime(static_cast<double>(await_start() - t0) * 1e-9);
  }
  steal.report(state);
}
BENCHMARK(BM_PoolSpawnToRun)->ArgName("scheduler")->Arg(0)->Arg(1)->UseManualTime();

#ifdef RUVEX_BENCH_TBB
void BM_TbbEnqueueToRun(benchmark::State& state) {
  oneapi::tbb::task_arena arena(4);
  arena.initialize();
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    g_started.store(0, std::memory_order_relaxed);
    const std::int64_t t0 = now_ns();
    arena.enqueue([] { g_started.store(now_ns(), std::memory_order_release); });
    state.SetIterationTime(static_cast<double>(await_start() - t0) * 1e-9);
  }
  steal.report(state);
}
BENCHMARK(BM_TbbEnqueueToRun)->UseManualTime();
#endif

// x (64) reads src one-to-one and is read by sink, so it stores its results.
constexpr const char* kBulk = R"({"nodes": [
  {"name": "src", "factor": 64, "function": "noop", "args": []},
  {"name": "x", "factor": 64, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}, {"type": "$ref", "value": "$index"}]},
  {"name": "sink", "function": "noop", "args": [{"type": "$res", "predecessor": {"name": "x", "indexes": "0-63"}}]}]})";

CmTypes scaled(std::span<const CmTypes> args) {
  return CmTypes::I64(args[0].get_i64() + static_cast<std::int64_t>(args[1].get_usize()));
}

void BM_BulkTaskPerInstance(benchmark::State& state) {
  GraphHarness h(kBulk);
  RuntimeConfig cfg;
  cfg.workers = 4;
  h.build(cfg);
  SharedData& sd = h.shared();
  for (std::uint64_t i = 0; i < 64; ++i) {
    sd.exec.result_map->set(arg_resolution::result_key(0, h.id("src"), i), CmTypes::I64(static_cast<std::int64_t>(i)));
  }
  const NodeInfo bulk{0, 0, 64, 0, sd.slots.at(0).gen32(), h.id("x"), false};
  SlotCounters& sc = sd.slots.at(0);
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    // Each run counts the bulk task's 64 instances off the slot again.
    sc.pending_tasks.store(sd.graph_cache.total_tasks_per_frame, std::memory_order_relaxed);
    benchmark::DoNotOptimize(task_execution::execute_bulk_task(h.rt(), &scaled, bulk));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
  steal.report(state);
  h.scheduler().discard_pending();
}
BENCHMARK(BM_BulkTaskPerInstance);

}  // namespace
