// The timing manager's cost on the timed threads.
//
// AddTaskTime: the caller's time per add_task_time, from 1 and 4 threads at
// once, with a short name (kept inline in the string) and a 16-byte one (the
// name copy allocates). "ns_per_call" is each thread's own loop time per
// call, averaged over the threads.
// AddTaskTimeSpaced: the same from 4 threads that each work about 1 µs
// between calls, as workers running tasks do; "ns_per_call" there is the
// mean time inside the call alone (counter readings around each call).
// AddTaskTimeIdleController: one call after the controller has gone to sleep
// (the send then wakes it).
// StartFinishRoundTrip: start_slot_processing + finish_slot_processing, the
// close of a frame that waits for the controller's reply.
// "steal_pct" is the machine's steal time during the run (from /proc/stat);
// drop runs above 2 %.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "steal_meter.hpp"
#include "time_buffer/time_buffer.hpp"
#include "utils_rdtsc.hpp"

namespace {

namespace tb = ruvex_core::time_buffer;
using Clock = std::chrono::steady_clock;

using ruvex_bench::CpuTimes;
using ruvex_bench::read_cpu_times;
using ruvex_bench::steal_pct;

std::shared_ptr<tb::TimeBufferManager> g_manager;
CpuTimes g_cpu_start;

void BM_AddTaskTime(benchmark::State& state) {
  const std::string_view name = state.range(0) == 0 ? "filter" : "Batch Resolution";
  if (state.thread_index() == 0) {
    g_manager = tb::TimeBufferManager::new_async(4, 1, false);
    g_cpu_start = read_cpu_times();
  }
  const auto worker = static_cast<tb::WorkerId>(state.thread_index());
  const tb::Duration d = tb::Duration::from_nanos(1234);
  Clock::time_point t0;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      t0 = Clock::now();
      first = false;
    }
    g_manager->add_task_time(0, name, worker, d);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  state.counters["ns_per_call"] =
      benchmark::Counter(ns / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["steal_pct"] = steal_pct(g_cpu_start, read_cpu_times());
    // Includes waiting for the controller's backlog.
    g_manager.reset();
  }
}
BENCHMARK(BM_AddTaskTime)
    ->ArgName("long_name")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->Iterations(200'000)
    ->Repetitions(5)
    ->UseRealTime();

void BM_AddTaskTimeSpaced(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_manager = tb::TimeBufferManager::new_async(4, 1, false);
    g_cpu_start = read_cpu_times();
  }
  const auto worker = static_cast<tb::WorkerId>(state.thread_index());
  const double ghz = ruvex_core::utils_rdtsc::RDTSC_FREQ_GHZ.get();
  const auto work_cycles = static_cast<std::uint64_t>(1000.0 * ghz);
  std::uint64_t inside = 0;
  for (auto _ : state) {
    const std::uint64_t until = ruvex_core::utils_rdtsc::read_counter() + work_cycles;
    while (ruvex_core::utils_rdtsc::read_counter() < until) {
    }
    const std::uint64_t a = ruvex_core::utils_rdtsc::read_counter();
    g_manager->add_task_time(0, "filter", worker, tb::Duration::from_nanos(1000));
    inside += ruvex_core::utils_rdtsc::read_counter() - a;
  }
  state.counters["ns_per_call"] = benchmark::Counter(
      static_cast<double>(inside) / ghz / static_cast<double>(state.iterations()), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["steal_pct"] = steal_pct(g_cpu_start, read_cpu_times());
    g_manager.reset();
  }
}
BENCHMARK(BM_AddTaskTimeSpaced)->Threads(4)->Iterations(100'000)->Repetitions(5)->UseRealTime();

void BM_AddTaskTimeIdleController(benchmark::State& state) {
  auto m = tb::TimeBufferManager::new_async(4, 1, false);
  const CpuTimes cpu = read_cpu_times();
  for (auto _ : state) {
    state.PauseTiming();
    // Long enough for the controller to stop polling and sleep.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    state.ResumeTiming();
    m->add_task_time(0, "filter", 1, tb::Duration::from_nanos(1));
  }
  state.counters["steal_pct"] = steal_pct(cpu, read_cpu_times());
}
BENCHMARK(BM_AddTaskTimeIdleController)->Iterations(2'000)->Repetitions(5);

void BM_StartFinishRoundTrip(benchmark::State& state) {
  auto m = tb::TimeBufferManager::new_async(4, 1, false);
  const CpuTimes cpu = read_cpu_times();
  for (auto _ : state) {
    m->start_slot_processing(0);
    benchmark::DoNotOptimize(m->finish_slot_processing(0));
  }
  state.counters["steal_pct"] = steal_pct(cpu, read_cpu_times());
}
BENCHMARK(BM_StartFinishRoundTrip)->Iterations(100'000)->Repetitions(5)->UseRealTime();

}  // namespace
