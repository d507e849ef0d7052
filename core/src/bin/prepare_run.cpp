#include "prepare_run.hpp"

#include <limits>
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

__extension__ typedef unsigned __int128 u128;

std::uint64_t lane_count(const Args& args, std::uint64_t receivers) {
  const u128 lanes = static_cast<u128>(args.workers) + args.system_threads + receivers;
  if (lanes > std::numeric_limits<std::uint64_t>::max()) {
    ruvex_core::fatalf("record lane count {} + {} + {} does not fit 64 bits", args.workers, args.system_threads,
                       receivers);
  }
  return static_cast<std::uint64_t>(lanes);
}

}  // namespace

PreparedRun prepare_run(const Args& args, ruvex_core::graph::GraphSpec spec) {
  const ruvex_core::graph::Graph& g = spec.graph;
  const std::uint64_t receivers = g.network_config ? args.receiver_threads : 0;

  std::shared_ptr<ruvex_core::async_recorder::AsyncRecorder> recorder;
  if (args.record) recorder = ruvex_core::async_recorder::AsyncRecorder::create(lane_count(args, receivers), 1000);

  const auto start = std::chrono::steady_clock::now();

  std::unordered_set<WorkerRangeSpec> specs;
  for (const auto& n : g.nodes) {
    if (n.use_workers) specs.insert(*n.use_workers);
  }
  if (g.post_nodes) {
    for (const auto& n : *g.post_nodes) {
      if (n.use_workers) specs.insert(*n.use_workers);
    }
  }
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
  config.recorder = recorder;
  config.system_threads = args.system_threads;
  config.receiver_threads = receivers;
  config.record = args.record;
  config.scheduler_kind = args.fifo ? 0 : (args.custom ? 2 : 1);
  ruvex_core::scheduler::SchedulerImpl scheduler = ruvex_core::scheduler::create_scheduler(config);

  if (const auto core = scheduler.main_core()) {
    (void)ruvex_core::platform::pin_current_thread(*core);
    RVX_INFO(kTarget, "pinned main thread", log::num("core", *core));
  }

  ruvex_core::runtime::GraphCompiled compiled = ruvex_core::graph::GraphSpec::compile(std::move(spec), scheduler);
  return PreparedRun{receivers, std::move(recorder), start, std::move(scheduler), std::move(compiled)};
}

}  // namespace ruvex_driver
