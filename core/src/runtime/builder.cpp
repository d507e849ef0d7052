/*
 * Turns the builder's settings into a finished runtime in one pass: check, complete the
 * configuration, gather the parts, create the shared state. Unusable settings come back as a
 * BuildError, while a missing scheduler or an overflowing total is a fatal stop. The thread counts
 * must be in the configuration before the time buffers and recorder are sized from them. The
 * strategy and the custom scheduler's executor come last because both are made from the completed
 * state.
 */
#include "runtime/builder.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "custom_scheduler/custom_scheduler.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "network.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/scheduling.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_core::runtime {

namespace {

namespace log = logging;
using ruvex_types::unexpected;

BuildError invalid(std::string text) { return BuildError::invalid_config(std::move(text)); }

// The builtin reports overflow instead of letting a wrapped, far too small sum be used as a buffer
// count.
std::uint64_t checked_sum(std::initializer_list<std::uint64_t> terms, std::string_view what) {
  std::uint64_t sum = 0;
  for (const std::uint64_t t : terms) {
    if (__builtin_add_overflow(sum, t, &sum)) fatalf("{} does not fit 64 bits", what);
  }
  return sum;
}

void log_wrapper_selection(const std::vector<NodeCacheEntry>& nodes) {
  // Only the presence of the variable counts, so setting it to 0 or to nothing selects this branch
  // too.
  if (std::getenv("RUVEX_DISABLE_UNCHECKED_WRAPPERS") != nullptr) {
    RVX_INFO(kInitTarget, "unchecked wrappers disabled via RUVEX_DISABLE_UNCHECKED_WRAPPERS");
    return;
  }
  std::uint64_t selected = 0;
  for (const NodeCacheEntry& e : nodes) selected += e.unchecked_wrapper ? 1 : 0;
  RVX_INFO(kInitTarget, "unchecked wrapper selection complete", log::num("selected", selected),
           log::num("total", nodes.size()));
}

// T: instances of the nodes neither initial nor conditional ("$network"
// included); C: instances of the conditional nodes.
void per_frame_totals(GraphCompiled& compiled) {
  // Initial nodes are left out of both totals unless they are conditional. Plain nodes of factors
  // 4 and 2, an initial node of factor 8 and a conditional one of factor 3 give T = 6 and C = 3.
  std::uint64_t tasks = 0;
  std::uint64_t cond = 0;
  for (const NodeCacheEntry& e : compiled.node_cache) {
    std::uint64_t& total = e.is_conditional ? cond : tasks;
    if (!e.is_conditional && e.is_initial) continue;
    if (__builtin_add_overflow(total, e.factor, &total)) fatal("the instances of one frame do not fit 64 bits");
  }
  compiled.total_tasks_per_frame = tasks;
  compiled.total_cond_tasks_per_frame = cond;
}

}  // namespace

ruvex_types::Expected<RuvexRt, BuildError> RuvexRtBuilder::build() && {
  // Everything the builder held goes when build returns, also on an error.
  RuvexRtBuilder b = std::move(*this);
  RuntimeConfig& cfg = b.config;

  // More slots than frames could not all be used, so 8 slots for 3 frames become 3. A max_frames
  // of 0 ends in the refusal below as well.
  const std::uint64_t n = std::min(cfg.slots, cfg.max_frames);
  cfg.slots = n;
  if (n == 0) return unexpected(invalid("slots must be >= 1 (got 0)"));
  if (n > kMaxSlots) {
    return unexpected(invalid(fmt::format(
        "Ruvex supports at most {} concurrent slots (got {}); this limit is enforced by the u64 completion bitmaps",
        kMaxSlots, n)));
  }
  if (b.batch_queue_capacity == 0) return unexpected(invalid("batch_queue_capacity must be > 0 (got 0)"));
  const graph::Graph& graph = b.compiled.graph;
  // Frames start from initial nodes or from packets; with neither the run
  // could never complete one.
  if (graph.initial_nodes.empty() && !graph.network_config) {
    return unexpected(invalid("the graph has nothing to run: it has no initial nodes and no network source"));
  }
  if (!b.scheduler) fatal("runtime built without a scheduler");

  log_wrapper_selection(b.compiled.node_cache);
  per_frame_totals(b.compiled);

  scheduler::SchedulerImpl& sched = *b.scheduler;
  // The scheduler's plan replaces whatever thread settings the caller had put in the
  // configuration.
  cfg.system_threads = sched.system_threads();
  cfg.system_core_start = sched.system_core_start();
  cfg.receiver_threads = sched.receiver_threads();
  cfg.receiver_core_start = sched.receiver_core_start();
  cfg.workers = sched.worker_threads();
  cfg.single_slot = n == 1;

  SharedDataParts parts;
  if (b.timing) {
    // One time slot for each frame slot and each system thread: 4 slots and 2 system threads make
    // 6.
    parts.time_buffers = time_buffer::TimeBufferManager::new_async(checked_sum({n, cfg.system_threads}, "time slots"),
                                                                   cfg.system_threads, b.use_rdtsc);
  }
  if (b.record) {
    // A collector supplied by the caller is taken as it is; the lane count is computed only for
    // one created here.
    parts.recorder = b.recorder ? std::move(b.recorder)
                                : async_recorder::AsyncRecorder::create(
                                      checked_sum({n, cfg.system_threads, cfg.receiver_threads}, "record lanes"), 100);
  }
  // Also releases a supplied collector when recording is off.
  b.recorder.reset();

  // `graph` refers into b.compiled, so the sockets must be bound before the compiled graph is
  // moved into the parts.
  if (const auto& net = graph.network_config) {
    parts.sockets = std::make_shared<const std::vector<network::NetworkSocket>>(network::bind_udp_socket_range(
        net->address, net->start_port, net->num_sockets, b.socket_recv_buf_bytes));
  }
  parts.config = cfg;
  parts.compiled = std::move(b.compiled);
  parts.scheduler = std::make_shared<scheduler::SchedulerImpl>(std::move(*b.scheduler));
  // Ends the life of the object behind `sched`; the scheduler is reached through the shared state
  // from here on.
  b.scheduler.reset();
  parts.batch_queue_capacity = b.batch_queue_capacity;
  parts.run_start = b.start;
  auto shared = make_shared_data(std::move(parts));
  if (!shared) return unexpected(std::move(shared).error());
  std::shared_ptr<SharedData> state = std::move(shared).value();
  // Needs the complete shared state as its argument, so it cannot be one of the parts.
  state->exec.strategy = make_resolution_strategy(*state);

  // The executor holds the state weakly: the scheduler must not keep it alive.
  if (custom_scheduler::CustomScheduler* custom = state->exec.scheduler->custom()) {
    custom->set_node_executor(scheduling::make_node_executor(state));
  }
  return RuvexRt(std::move(state));
}

}  // namespace ruvex_core::runtime
