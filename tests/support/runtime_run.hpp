#pragma once
// Whole runs in process: a harness graph (with its test functions) built by
// the real runtime builder on a real scheduler, ready for run_impl.
//
//   GraphHarness h(json);
//   h.set_function("b", h.fns().returns(CmTypes::I32(1)));
//   RuvexRt rt = build_runtime(h, config, SchedulerKind::Pool);
//   rt.run_impl(deadline_predicate());
#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "runtime/builder.hpp"
#include "runtime/ruvex_rt.hpp"
#include "scheduler.hpp"
#include "support/graph_harness.hpp"

namespace ruvex_test {

using ruvex_core::scheduler::SchedulerKind;

// Takes the harness's compiled graph (h.id and h.set_function no longer work
// afterwards). `config` holds the run's settings; its core plan comes from
// the scheduler, which starts `workers` workers and leaves room for
// `config.system_threads` resolution threads.
inline ruvex_core::runtime::RuvexRt build_runtime(GraphHarness& h, ruvex_core::runtime::RuntimeConfig config,
                                                  SchedulerKind kind, std::uint64_t workers = 2) {
  ruvex_core::scheduler::SchedulerConfig sc;
  sc.start_time = std::chrono::steady_clock::now();
  sc.core_offset = 1;
  sc.workers = workers;
  sc.system_threads = config.system_threads;
  sc.receiver_threads = 0;
  sc.scheduler_kind = kind;
  ruvex_core::runtime::RuvexRtBuilder b;
  b.config = config;
  b.scheduler.emplace(ruvex_core::scheduler::create_scheduler(sc));
  b.compiled = std::move(h.compiled());
  b.start = sc.start_time;
  auto built = std::move(b).build();
  if (!built) throw std::runtime_error(built.error().to_string());
  return std::move(built).value();
}

// A run-until predicate that only ends a run that hangs; the test then finds
// its frames missing.
inline ruvex_core::runtime::threading::RunUntil hang_limit(std::chrono::seconds limit = std::chrono::seconds(60)) {
  return [limit](const ruvex_core::runtime::threading::RunStatus& s) { return s.elapsed > limit; };
}

}  // namespace ruvex_test
