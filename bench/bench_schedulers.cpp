// Dispatch cost of the schedulers: submit-to-run latency from an outside
// thread and from a worker, and a fan-out of 64 empty tasks then a join.
// Arg 0 is the scheduler kind (0 pool fifo, 1 pool newest-first, 2 custom).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "custom_scheduler/custom_scheduler.hpp"
#include "platform/cpu.hpp"
#include "scheduler.hpp"

namespace sch = ruvex_core::scheduler;

namespace {

constexpr std::size_t kWorkers = 4;

std::unique_ptr<sch::SchedulerImpl> make_scheduler(std::uint8_t kind) {
  sch::SchedulerConfig c;
  c.scheduler_kind = static_cast<sch::SchedulerKind>(kind);
  c.workers = kWorkers;
  c.system_threads = 1;
  c.start_time = std::chrono::steady_clock::now();
  return std::make_unique<sch::SchedulerImpl>(sch::create_scheduler(c));
}

void wait_flag(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) ruvex_core::platform::cpu_relax();
}

void set_kind_label(benchmark::State& state) {
  static constexpr const char* kLabels[] = {"pool fifo", "pool lifo", "custom"};
  state.SetLabel(kLabels[state.range(0)]);
}

// One task submitted from the benchmark thread; round trip until it has run.
void BM_SubmitToRun_Outside(benchmark::State& state) {
  auto s = make_scheduler(static_cast<std::uint8_t>(state.range(0)));
  alignas(64) std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    s->spawn(0, 1, std::nullopt, [&ran] { ran.store(true, std::memory_order_release); });
    wait_flag(ran);
  }
  set_kind_label(state);
}

// A chain of tasks on the workers, each submitting the next: the time per
// hop is a worker's submit-to-run latency.
struct Chain {
  sch::SchedulerImpl* s;
  std::atomic<long>* left;
  std::atomic<bool>* done;
  void operator()() const {
    if (left->fetch_sub(1, std::memory_order_relaxed) == 1) {
      done->store(true, std::memory_order_release);
      return;
    }
    s->spawn(0, 1, std::nullopt, Chain{*this});
  }
};

void BM_SubmitToRun_Worker(benchmark::State& state) {
  constexpr long kHops = 1000;
  auto s = make_scheduler(static_cast<std::uint8_t>(state.range(0)));
  // Apart: the benchmark thread polls `done` while the workers count down.
  alignas(64) std::atomic<long> left{0};
  alignas(64) std::atomic<bool> done{false};
  for (auto _ : state) {
    left.store(kHops, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    s->spawn(0, 1, std::nullopt, Chain{s.get(), &left, &done});
    wait_flag(done);
  }
  // Time per hop (one iteration is a whole chain).
  state.counters["per_hop"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kHops), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
  set_kind_label(state);
}

// 64 empty tasks and a join (the last one to finish signals).
void BM_FanOut64_Outside(benchmark::State& state) {
  constexpr int kFan = 64;
  auto s = make_scheduler(static_cast<std::uint8_t>(state.range(0)));
  alignas(64) std::atomic<int> left{0};
  alignas(64) std::atomic<bool> done{false};
  for (auto _ : state) {
    left.store(kFan, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    for (int k = 0; k < kFan; ++k) {
      s->spawn(0, 1, std::nullopt, [&] {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.store(true, std::memory_order_release);
      });
    }
    wait_flag(done);
  }
  state.SetItemsProcessed(state.iterations() * kFan);
  set_kind_label(state);
}

// The same fan-out submitted by a task on a worker (how the runtime's
// workers dispatch successors).
void BM_FanOut64_Worker(benchmark::State& state) {
  constexpr int kFan = 64;
  auto s = make_scheduler(static_cast<std::uint8_t>(state.range(0)));
  sch::SchedulerImpl* raw = s.get();
  alignas(64) std::atomic<int> left{0};
  alignas(64) std::atomic<bool> done{false};
  for (auto _ : state) {
    left.store(kFan, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    s->spawn(0, 1, std::nullopt, [&, raw] {
      for (int k = 0; k < kFan; ++k) {
        raw->spawn(0, 1, std::nullopt, [&] {
          if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.store(true, std::memory_order_release);
        });
      }
    });
    wait_flag(done);
  }
  state.SetItemsProcessed(state.iterations() * kFan);
  set_kind_label(state);
}

// The custom scheduler's typed path: node tasks through the executor, as the
// runtime submits main-node tasks.
namespace cs = ruvex_core::custom_scheduler;

cs::NodeTaskDesc bench_desc() {
  cs::NodeTaskDesc d;
  d.task_info.count = 1;
  return d;
}

void BM_Typed_SubmitToRun_Outside(benchmark::State& state) {
  auto s = make_scheduler(2);
  std::atomic<bool> ran{false};
  s->custom()->set_node_executor([&ran](cs::NodeTaskDesc) { ran.store(true, std::memory_order_release); });
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    s->spawn_node(bench_desc(), 0, 1);
    wait_flag(ran);
  }
  state.SetLabel("custom typed");
}

// Each executor call submits the next node task from its worker.
void BM_Typed_SubmitToRun_Worker(benchmark::State& state) {
  constexpr long kHops = 1000;
  auto s = make_scheduler(2);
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
    wait_flag(done);
  }
  state.counters["per_hop"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kHops), benchmark::Counter::kIsRate |
                                                                              benchmark::Counter::kInvert);
  state.SetLabel("custom typed");
}

void BM_Typed_FanOut64_Outside(benchmark::State& state) {
  constexpr int kFan = 64;
  auto s = make_scheduler(2);
  std::atomic<int> left{0};
  std::atomic<bool> done{false};
  s->custom()->set_node_executor([&](cs::NodeTaskDesc) {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) done.store(true, std::memory_order_release);
  });
  for (auto _ : state) {
    left.store(kFan, std::memory_order_relaxed);
    done.store(false, std::memory_order_relaxed);
    for (int k = 0; k < kFan; ++k) s->spawn_node(bench_desc(), 0, 1);
    wait_flag(done);
  }
  state.SetItemsProcessed(state.iterations() * kFan);
  state.SetLabel("custom typed");
}

}  // namespace

BENCHMARK(BM_SubmitToRun_Outside)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_SubmitToRun_Worker)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_FanOut64_Outside)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_FanOut64_Worker)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_Typed_SubmitToRun_Outside)->UseRealTime();
BENCHMARK(BM_Typed_SubmitToRun_Worker)->UseRealTime();
BENCHMARK(BM_Typed_FanOut64_Outside)->UseRealTime();
