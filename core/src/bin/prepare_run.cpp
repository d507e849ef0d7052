/*
 * Turns the parsed options and the graph specification into the set of parts the runtime builder
 * takes over. The graph is at first only read, for its network setting and its worker ranges,
 * which shape the recorder and the scheduler configuration. Compilation comes last because it
 * needs the finished scheduler and consumes the specification.
 */
#include "prepare_run.hpp"

#include <cstdlib>
#include <unordered_set>

#include "driver.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "worker_range.hpp"

namespace ruvex_driver {

namespace {

namespace log = ruvex_core::logging;
using ruvex_core::worker_range::WorkerAffinityConfig;
using ruvex_core::worker_range::WorkerRangeSpec;

}  // namespace

ruvex_core::runtime::CompileOptions compile_options_from_env() {
  return ruvex_core::runtime::CompileOptions{.disable_arg_templates =
                                                 std::getenv("RUVEX_DISABLE_ARG_TEMPLATES") != nullptr};
}

PreparedRun prepare_run(const Args& args, ruvex_core::graph::GraphSpec spec) {
  // Refers into spec, which is moved into the compile step below, so g must not be read after that
  // call.
  const ruvex_core::graph::Graph& g = spec.graph;
  const std::uint64_t receivers = g.network_config ? args.receiver_threads : 0;

  std::shared_ptr<ruvex_core::async_recorder::AsyncRecorder> recorder;
  if (args.record) {
    recorder = ruvex_core::async_recorder::AsyncRecorder::create(
        ruvex_core::scheduler::record_lane_count(args.workers, args.system_threads, receivers), 1000);
  }

  const auto start = std::chrono::steady_clock::now();

  // A set, so nodes that share the same range contribute one spec; post nodes are added to the
  // same set.
  std::unordered_set<WorkerRangeSpec> specs;
  for (const auto& n : g.nodes) {
    if (n.use_workers) specs.insert(*n.use_workers);
  }
  if (g.post_nodes) {
    for (const auto& n : *g.post_nodes) {
      if (n.use_workers) specs.insert(*n.use_workers);
    }
  }
  // Stays empty when no node names a worker range, and the scheduler then gets no affinity.
  std::optional<WorkerAffinityConfig> affinity;
  if (!specs.empty()) {
    RVX_INFO(kTarget, "detected unique worker specs", log::num("count", specs.size()));
    for (const auto& ws : specs) RVX_DEBUG(kTarget, "worker spec", log::display("ws", ws));
    affinity = WorkerAffinityConfig::from_worker_specs(specs, args.workers);
  }

  ruvex_core::scheduler::SchedulerConfig config;
  config.affinity = std::move(affinity);
  config.start_time = start;
  config.core_offset = args.core_offset;
  config.workers = args.workers;
  // Copied rather than moved, since the same recorder is also handed out in the result.
  config.recorder = recorder;
  config.system_threads = args.system_threads;
  config.receiver_threads = receivers;
  config.record = args.record;
  using ruvex_core::scheduler::SchedulerKind;
  // The fifo option wins when both fifo and custom are set.
  config.scheduler_kind =
      args.fifo ? SchedulerKind::PoolFifo : (args.custom ? SchedulerKind::Custom : SchedulerKind::Pool);
  ruvex_core::scheduler::SchedulerImpl scheduler = ruvex_core::scheduler::create_scheduler(config);

  if (const auto core = scheduler.main_core()) {
    (void)ruvex_core::platform::pin_current_thread(*core);
    RVX_INFO(kTarget, "pinned main thread", log::num("core", *core));
  }

  ruvex_core::runtime::GraphCompiled compiled =
      ruvex_core::graph::GraphSpec::compile(std::move(spec), scheduler, compile_options_from_env());
  return PreparedRun{receivers, std::move(recorder), start, std::move(scheduler), std::move(compiled)};
}

}  // namespace ruvex_driver
