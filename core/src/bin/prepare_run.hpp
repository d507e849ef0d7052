#pragma once
// Start-up from the record collector through graph compilation.
#include <chrono>
#include <cstdint>
#include <memory>

#include "args.hpp"
#include "async_recorder.hpp"
#include "graph.hpp"
#include "runtime/init.hpp"
#include "scheduler.hpp"

namespace ruvex_driver {

// What the runtime builder takes over.
struct PreparedRun {
  std::uint64_t receiver_threads = 0;  // effective: 0 without a network source
  std::shared_ptr<ruvex_core::async_recorder::AsyncRecorder> recorder;  // only with --record
  std::chrono::steady_clock::time_point start;
  ruvex_core::scheduler::SchedulerImpl scheduler;
  ruvex_core::runtime::GraphCompiled compiled;
};

// The compilation's settings from the environment: argument templates off
// when RUVEX_DISABLE_ARG_TEMPLATES is present (with any value, also empty).
ruvex_core::runtime::CompileOptions compile_options_from_env();

// The collector (with --record), the start instant, the worker ranges, the
// scheduler with its threads, the main thread's pinning, and compilation.
PreparedRun prepare_run(const Args& args, ruvex_core::graph::GraphSpec spec);

}  // namespace ruvex_driver
