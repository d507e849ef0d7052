/*
 * Carries the options and the prepared parts into a runtime builder, builds the runtime and runs
 * it. Failures come back as a ProcessExit value instead of ending the process here, so the caller
 * decides how to finish. On success the caller receives the runtime handle, which the shutdown
 * outputs still need.
 */
#include "run_runtime.hpp"

#include <fmt/format.h>

#include "runtime/builder.hpp"
#include "state_dump_watcher.hpp"

namespace ruvex_driver {

namespace rt = ruvex_core::runtime;

rt::RuvexRtBuilder make_builder(const Args& args, PreparedRun started) {
  rt::RuvexRtBuilder b;
  rt::RuntimeConfig& c = b.config;
  // Zero leaves the configuration's own default in place.
  if (args.max_runtime > 0) c.max_runtime = args.max_runtime;
  c.record_frame = args.record_frame;
  c.slots = args.slots;
  c.max_frames = args.max_frames;
  // Provisional: build takes the counts and first cores from the scheduler.
  c.system_threads = args.system_threads;
  // Taken from the prepared run, not from args: with 4 receiver threads asked for but no network
  // source, this is 0.
  c.receiver_threads = started.receiver_threads;
  c.workers = args.workers;
  c.system_core_start = args.core_offset;
  c.receiver_core_start = 0;
  c.recv_pool_size = args.recv_pool_size;
  c.spin_wait_park_ns = args.spin_wait_park_ns;
  c.spin_wait_spin_iters = args.spin_wait_spin_iters;
  c.spin_wait_yield_iters = args.spin_wait_yield_iters;
  c.batching_size = args.batching_size;
  c.batching_limit = args.batching_limit;
  c.sched_flush_threshold = args.sched_flush_threshold;
  c.spin_iterations = args.spin_iterations;
  c.slot_priority = args.slot_priority;
  c.coalesce_barriers = args.coalesce_barriers;
  c.inline_continuation = args.inline_continuation;
  c.no_fanout_bulk = args.no_fanout_bulk;
  b.scheduler.emplace(std::move(started.scheduler));
  b.compiled = std::move(started.compiled);
  b.start = started.start;
  b.batch_queue_capacity = args.batch_queue_capacity;
  b.socket_recv_buf_bytes = args.socket_recv_buf_bytes;
  b.recorder = std::move(started.recorder);
  // The builder learns only that timing is wanted; the path is used at shutdown.
  b.timing = args.timing.has_value();
  b.use_rdtsc = args.use_rdtsc;
  b.record = args.record;
  return b;
}

ruvex_types::Expected<rt::RuvexRt, ProcessExit> build_and_run(const Args& args, PreparedRun started) {
  auto built = std::move(make_builder(args, std::move(started))).build();
  if (!built) return ruvex_types::unexpected(ProcessExit{1, "", fmt::format("Config error: {}\n", built.error())});
  rt::RuvexRt runtime = std::move(built).value();
  // Comes after the build, as the watcher needs a runtime to render, and before run_impl, so that
  // a snapshot can be asked for during the run.
  start_state_dump_watcher(args, runtime);
  auto ran = runtime.run_impl();
  if (!ran) return ruvex_types::unexpected(ProcessExit{1, "", fmt::format("Runtime error: {}\n", ran.error())});
  return runtime;
}

}  // namespace ruvex_driver
