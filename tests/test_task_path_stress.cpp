// Frames streamed through the task path by several resolution threads at
// once, on the pool and on the custom scheduler: every (frame, node,
// instance) runs exactly once and every frame completes.
//
// The resolution threads here are a small stand-in for the resolution loop
// and the slot check: they drain the batch queue (dropping stale
// completions), resolve batches with drive_batch, and complete and restart
// finished slots with the exactly-once protocol (needs_check exchange,
// completion claim, counters read again).
// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "buffers/result_map.hpp"
#include "dependency_counter.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/slots.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using namespace ruvex_test;
using namespace ruvex_core::runtime;
using ruvex_core::scheduler::SchedulerKind;
using ruvex_types::CmTypes;

namespace {

// src -> fan (one-to-one: fan-out bulk tasks) -> join
// src -> mid -> gate (node condition reading src, passes: mid's completions
//                     go to the resolution threads) and cond (fails)
// src -> argc (argument condition, resolved on the worker unevaluated)
// Every instance becomes ready only once the results it reads exist: a
// task that waits inside a worker for a result whose task is queued behind
// it could hold every worker.
constexpr const char* kGraph = R"({"nodes": [
  {"name": "src", "factor": 4, "function": "noop", "args": [{"type": "$ref", "value": "$index"}]},
  {"name": "fan", "factor": 4, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}, {"type": "$ref", "value": "$index"}]},
  {"name": "join", "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "fan", "indexes": "0-3"}}, {"type": "$ref", "value": "$index"}]},
  {"name": "mid", "factor": 4, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}, {"type": "$ref", "value": "$index"}]},
  {"name": "gate", "factor": 2, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "mid", "indexes": "0-1"}}, {"type": "$ref", "value": "$index"}],
   "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq",
                 "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0"}}]}},
  {"name": "cond", "factor": 2, "function": "noop",
   "args": [{"type": "$dep", "predecessor": {"name": "mid", "indexes": "0-3"}}, {"type": "$ref", "value": "$index"}],
   "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}},
  {"name": "argc", "factor": 2, "function": "noop",
   "args": [{"type": "$res", "predecessor": {"name": "src", "indexes": "0-3"},
             "condition": {"operation": "Eq", "value": "0", "value_type": "i32"}},
            {"type": "$ref", "value": "$index"}]}]})";

constexpr std::size_t kNodes = 7;
constexpr std::size_t kMaxFactor = 4;
std::array<std::array<std::atomic<std::uint64_t>, kMaxFactor>, kNodes> g_runs;

template <std::size_t Node>
CmTypes counted(std::span<const CmTypes> args) {
  g_runs[Node][args.back().get_usize()].fetch_add(1);
  return CmTypes::I32(static_cast<std::int32_t>(Node));
}
CmTypes yes(std::span<const CmTypes>) { return CmTypes::Bool(true); }
CmTypes no(std::span<const CmTypes>) { return CmTypes::Bool(false); }

struct StressRun {
  SchedulerKind scheduler_kind;
  std::size_t resolution_threads;
  bool inline_continuation;
};

class Stress {
 public:
  Stress(const StressRun& run, std::uint64_t frames)
      : h_(kGraph, GraphHarness::make_scheduler(run.scheduler_kind, 3)), frames_(frames) {
    RuntimeConfig cfg;
    cfg.slots = 4;
    cfg.max_frames = frames;
    cfg.inline_continuation = run.inline_continuation;
    cfg.sched_flush_threshold = 4;
    h_.build(cfg);
    h_.set_function("src", &counted<0>).set_function("fan", &counted<1>).set_function("join", &counted<2>);
    h_.set_function("mid", &counted<3>).set_function("gate", &counted<4>).set_function("cond", &counted<5>);
    h_.set_function("argc", &counted<6>);
    h_.set_condition_function("gate", &yes).set_condition_function("cond", &no);
    threads_ = run.resolution_threads;
  }

  void run() {
    SharedData& sd = h_.shared();
    const std::uint64_t n = sd.config.slots;
    std::vector<std::uint64_t> slots;
    for (std::uint64_t s = 0; s < n; ++s) slots.push_back(s);
    started_ = n;
    scheduling::dispatch_nodes(h_.rt(), initial_nodes(sd.graph, slots), 0, n);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < threads_; ++i) threads.emplace_back([this, i] { resolve(i); });
    for (auto& t : threads) t.join();
  }

  SharedData& shared() { return h_.shared(); }

 private:
  void resolve(std::size_t index) {
    SharedData& sd = h_.shared();
    const std::uint64_t n = sd.config.slots;
    const ResolutionThread self{0, index, n + index};
    const ConditionIndexes conditions = sd.graph.get_condition_indexes();
    SlotMap slot_map;
    std::vector<NodeInfo> drained;
    std::vector<Completion> batch;
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (sd.telemetry.frames_completed.load() < frames_) {
      if (std::chrono::steady_clock::now() > deadline) report_hang();
      drained.clear();
      sd.exec.batch_rx.drain_into(drained, 16);
      batch.clear();
      for (const NodeInfo& t : drained) {
        if (t.is_post || t.gen != sd.slots.at(t.slot).gen32()) continue;
        batch.push_back(Completion{t, std::nullopt});
      }
      sd.exec.strategy->drive_batch(h_.rt(), batch, self, conditions, slot_map, 0);
      check_slots(self);
      if (drained.empty()) std::this_thread::yield();
    }
  }

  static bool idle(const SlotCounters& sc) {
    return sc.pending_tasks.load() == 0 && sc.pending_cond_tasks.load() == 0 && sc.pending_initial.load() == 0 &&
           sc.processing_count.load() == 0;
  }

  void check_slots(const ResolutionThread& self) {
    SharedData& sd = h_.shared();
    for (std::uint64_t s = 0; s < sd.config.slots; ++s) {
      SlotCounters& sc = sd.slots.at(s);
      if (!sc.needs_check.exchange(false) || !idle(sc)) continue;
      if (!sd.exec.dependency_counter->try_complete_slot(s)) continue;
      if (!idle(sc)) {
        sd.exec.dependency_counter->unmark_slot_completed(s);
        continue;
      }
      sc.generation.fetch_add(1);
      sc.pending_tasks.store(sd.graph_cache.total_tasks_per_frame);
      sc.pending_cond_tasks.store(sd.graph_cache.total_cond_tasks_per_frame);
      sc.pending_initial.store(sd.slots.initial_tasks_per_frame);
      sc.may_finish.store(false);
      sc.needs_check.store(false);
      sd.exec.result_map->reinit_slot(s);
      sd.exec.dependency_counter->unmark_slot_completed(s);
      sd.telemetry.frames_completed.fetch_add(1);
      if (started_.fetch_add(1) < frames_) {
        scheduling::dispatch_nodes(h_.rt(), initial_nodes(sd.graph, {s}), self.core, self.time_slot);
      }
    }
  }

  [[noreturn]] void report_hang() {
    SharedData& sd = h_.shared();
    std::fprintf(stderr, "frames completed %llu of %llu\n",
                 static_cast<unsigned long long>(sd.telemetry.frames_completed.load()),
                 static_cast<unsigned long long>(frames_));
    for (std::uint64_t s = 0; s < sd.config.slots; ++s) {
      const SlotCounters& sc = sd.slots.at(s);
      std::fprintf(stderr, "slot %llu: gen %llu pending %llu cond %llu processing %llu\n",
                   static_cast<unsigned long long>(s), static_cast<unsigned long long>(sc.generation.load()),
                   static_cast<unsigned long long>(sc.pending_tasks.load()),
                   static_cast<unsigned long long>(sc.pending_cond_tasks.load()),
                   static_cast<unsigned long long>(sc.processing_count.load()));
    }
    wait_timed_out("the frames of the stress run");
  }

  GraphHarness h_;
  std::uint64_t frames_;
  std::size_t threads_ = 1;
  std::atomic<std::uint64_t> started_{0};
};

TEST(TaskPathStress, EveryInstanceRunsOncePerFrame) {
  const StressRun runs[] = {{SchedulerKind::PoolFifo, 2, false}, {SchedulerKind::Pool, 3, true}, {SchedulerKind::Custom, 4, false}, {SchedulerKind::Custom, 2, true}};
  constexpr std::uint64_t kFrames = 1500;
  const std::uint64_t factors[kNodes] = {4, 4, 1, 4, 2, 2, 2};
  for (const StressRun& run : runs) {
    for (auto& node : g_runs) {
      for (auto& c : node) c.store(0);
    }
    Stress stress(run, kFrames);
    stress.run();
    const std::string what = "scheduler kind " + std::to_string(static_cast<int>(run.scheduler_kind)) + ", " +
                             std::to_string(run.resolution_threads) + " resolution threads" +
                             (run.inline_continuation ? ", inline continuation" : "");
    EXPECT_EQ(stress.shared().telemetry.frames_completed.load(), kFrames) << what;
    // The last frame's tasks are done once its slot completed, but a boxed
    // task may still be finishing its own bookkeeping.
    wait_until(
        [&] {
          for (std::uint64_t s = 0; s < stress.shared().config.slots; ++s) {
            if (stress.shared().slots.at(s).processing_count.load() != 0) return false;
          }
          return true;
        },
        "the last resolutions");
    for (std::size_t node = 0; node < kNodes; ++node) {
      for (std::size_t i = 0; i < factors[node]; ++i) {
        // 'cond' never passes; 'argc' runs unevaluated (its condition holds
        // only on the worker side, which evaluates nothing).
        const std::uint64_t expected = node == 5 ? 0 : kFrames;
        EXPECT_EQ(g_runs[node][i].load(), expected) << what << ": node " << node << " instance " << i;
      }
    }
  }
}

}  // namespace
