/*
 * Runs the receiver side of a run from its start to its drop report. The SharedData overloads
 * unpack the run's state and call the general functions, which take plain arguments. Starting goes
 * from the socket count check through the plan, which is pure arithmetic, to the threads; a plan
 * error therefore comes back before any thread exists. The caller owns the returned handles and
 * passes them to the shutdown, which joins them before it reads the drop counters.
 */
#include "runtime/receiver_threads.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fatal.hpp"
#include "logging.hpp"
#include "runtime/shared_data.hpp"
#include "text_escape.hpp"

namespace ruvex_core::runtime::threading {

namespace {

constexpr std::string_view kTarget = "ruvex_core::runtime::threading";

using ruvex_types::unexpected;

}  // namespace

// The plan keeps the requested thread count even when fewer threads are listed, so
// `threads.size()` is the number to start.
ruvex_types::Expected<ReceiverPlan, std::string> plan_receiver_threads(std::size_t num_sockets,
                                                                       std::size_t receiver_threads,
                                                                       std::size_t receiver_core_start) {
  ReceiverPlan plan;
  plan.num_sockets = num_sockets;
  plan.receiver_threads = receiver_threads;
  if (num_sockets > 0 && receiver_threads == 0) {
    return unexpected(fmt::format(
        "the network source has {} UDP sockets but no receiver thread to read them "
        "(--receiver-threads is 0, or the core plan left no core for receivers)",
        num_sockets));
  }
  // Zero sockets also land here, even with zero threads, and give an empty plan; that keeps a zero
  // divisor away from the division below.
  if (receiver_threads >= num_sockets) {
    for (std::size_t s = 0; s < num_sockets; ++s) {
      // The socket number doubles as thread id and core offset: 2 sockets, 4 threads and start
      // core 8 give rx-0 on core 8 and rx-1 on core 9.
      plan.threads.push_back({fmt::format("rx-{}", s), s, s, s + 1, receiver_core_start + s});
    }
    return plan;
  }
  plan.round_robin = true;
  // Rounding up can use fewer threads than requested: 5 sockets on 4 threads give per = 2 and the
  // ranges [0, 2), [2, 4) and [4, 5). The fourth thread would start at socket 6, so the loop
  // condition ends the plan, and min cuts the third range from 6 to 5.
  const std::size_t per = num_sockets / receiver_threads + (num_sockets % receiver_threads != 0 ? 1 : 0);
  for (std::size_t t = 0; t < receiver_threads && t * per < num_sockets; ++t) {
    const std::size_t start = t * per;
    const std::size_t end = std::min(start + per, num_sockets);
    plan.threads.push_back({fmt::format("rx-multi-{}", t), t, start, end, receiver_core_start + t});
  }
  return plan;
}

ruvex_types::Expected<std::vector<std::thread>, std::error_code> start_receiver_threads(
    const ReceiverPlan& plan, const ReceiverInputs& inputs, const TakeBufferReturn& take_buffer_return) {
  if (plan.round_robin) {
    RVX_WARN(kTarget, "receiver_threads < num_sockets, using round-robin polling",
             logging::num("receiver_threads", plan.receiver_threads), logging::num("num_sockets", plan.num_sockets));
  } else {
    RVX_DEBUG(kTarget, "using 1:1 thread-to-socket mapping");
  }
  std::vector<std::thread> started;
  started.reserve(plan.threads.size());
  // On an error or a fatal stop the threads already running stay running:
  // a joinable handle must not be destroyed.
  struct DetachUnlessKept {
    // A reference to `started`, which is declared earlier and so destroyed later: the destructor
    // here still finds the handles and detaches them before the vector goes away.
    std::vector<std::thread>& threads;
    bool keep = false;
    ~DetachUnlessKept() {
      if (keep) return;
      for (std::thread& h : threads) h.detach();
    }
  } guard{started};
  for (const ReceiverThreadPlan& t : plan.threads) {
    network::ReceiverThreadArgs args{
        .packet_length = inputs.packet_length,
        .recv_pool_size = inputs.recv_pool_size,
        .shutdown = inputs.shutdown,
        .packets = inputs.packets,
        .sockets = inputs.sockets,
        .drops = inputs.drops,
        .thread_id = t.thread_id,
        .socket_start = t.socket_start,
        .socket_end = t.socket_end,
        .core = t.core,
        .buffer_returns = {},
    };
    // The planned ranges do not overlap, so each socket's buffer-return receiver is taken once
    // over the whole loop.
    for (std::size_t s = t.socket_start; s < t.socket_end; ++s) args.buffer_returns.push_back(take_buffer_return(s));
    auto handle = network::spawn_receiver_thread(t.name, std::move(args));
    if (!handle) return unexpected(handle.error());
    started.push_back(std::move(handle).value());
    if (plan.round_robin) {
      RVX_DEBUG(kTarget, "multi-socket receiver spawned", logging::num("thread_id", t.thread_id),
                logging::debug("socket_range_display", fmt::format("{}..{}", t.socket_start, t.socket_end)),
                logging::num("core_id", t.core));
    } else {
      RVX_DEBUG(kTarget, "receiver thread spawned", logging::num("socket_id", t.socket_start),
                logging::num("core_id", t.core));
    }
  }
  // Must come before the return, because the guard is destroyed after the result is built; from
  // here on the caller has to join or detach the handles.
  guard.keep = true;
  return started;
}

void shutdown_receiver_threads(std::atomic<bool>& shutdown, std::vector<std::thread>& receivers,
                               std::span<const std::atomic<std::uint64_t>> drops,
                               const std::atomic<std::uint64_t>& dropped_frames) {
  // The list is cleared after the joins, so a second call with the same vector ends here and does
  // not repeat the report.
  if (receivers.empty()) return;
  RVX_INFO(kTarget, "shutting down receiver threads", logging::num("count", receivers.size()));
  // Raised once before the first join, so all receivers can wind down at the same time while this
  // thread waits for them in turn.
  shutdown.exchange(true, std::memory_order_acq_rel);
  // A receiver that stopped fatally has already ended the process.
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    // Joining a handle that is not joinable would throw std::system_error.
    if (receivers[i].joinable()) receivers[i].join();
    RVX_DEBUG(kTarget, "receiver thread shut down", logging::num("idx", i));
  }
  receivers.clear();

  // Read after the joins, so the receivers can no longer raise the counters while they are summed.
  std::uint64_t total = 0;
  for (std::size_t s = 0; s < drops.size(); ++s) {
    const std::uint64_t n = drops[s].load(std::memory_order_acquire);
    if (n != 0) RVX_WARN(kTarget, "packets dropped", logging::num("socket_id", s), logging::num("drops", n));
    total += n;
  }
  if (total != 0) {
    RVX_WARN(kTarget, "total packets dropped across all sockets", logging::num("total_drops", total));
  } else {
    RVX_INFO(kTarget, "no packets dropped");
  }
  // Counted apart from the packet drops, so this warning can follow the "no packets dropped" line.
  if (const std::uint64_t frames = dropped_frames.load(std::memory_order_acquire); frames != 0) {
    RVX_WARN(kTarget, "frames dropped (no available slots)", logging::num("dropped_frames", frames));
  }
}

ruvex_types::Expected<std::vector<std::thread>, RuntimeError> spawn_receiver_threads(SharedData& shared) {
  const auto& nc = shared.graph.network_config;
  if (!nc) {
    RVX_DEBUG(kTarget, "No network_config present - skipping network receiver setup");
    return std::vector<std::thread>{};
  }
  RVX_INFO(kTarget, "initializing network receiver infrastructure", logging::num("num_sockets", nc->num_sockets),
           logging::num("buffer_depth", nc->buffer_depth));
  NetworkInfra& net = shared.network;
  // A missing socket list counts as 0 sockets, which passes the check below only if the
  // configuration also asks for 0.
  const std::size_t sockets = net.sockets ? net.sockets->size() : 0;
  if (sockets != nc->num_sockets) {
    fatalf("Network config expected {} sockets but {} were allocated", nc->num_sockets, sockets);
  }
  // Only logged.
  const char* env = std::getenv("DYLIB_PATH");
  // The null test has to come first, since a string_view must not be built from a null pointer.
  const std::string_view dylib =
      env != nullptr && ruvex_types::is_valid_utf8(env) ? std::string_view(env) : std::string_view("./libdravlib.so");
  const RuntimeConfig& cfg = shared.config;
  RVX_INFO(kTarget, "spawning receiver threads", logging::num("receiver_threads", cfg.receiver_threads),
           logging::num("receiver_offset", cfg.receiver_core_start), logging::text("dylib", dylib));

  auto plan = plan_receiver_threads(sockets, cfg.receiver_threads, cfg.receiver_core_start);
  if (!plan) return ruvex_types::unexpected(RuntimeError::no_receivers(std::move(plan).error()));
  const ReceiverInputs inputs{
      .packet_length = nc->packet_length,
      .recv_pool_size = cfg.recv_pool_size,
      .shutdown = shared.shutdown,
      .packets = net.packet_tx,
      .sockets = net.sockets,
      .drops = net.drop_counters,
  };
  // Capturing `net` by reference is enough here: the callback is used during this call, and the
  // state outlives it.
  auto started =
      start_receiver_threads(*plan, inputs, [&net](std::size_t s) { return net.take_buffer_return(s); });
  if (!started) return ruvex_types::unexpected(RuntimeError::thread_spawn(started.error()));
  RVX_INFO(kTarget, "network receiver infrastructure ready");
  return std::move(started).value();
}

void shutdown_receiver_threads(SharedData& shared, std::vector<std::thread>& receivers) {
  static const network::DropCounters kNone;
  // Both branches are lvalues, so this binds to the existing table without copying its atomics.
  // Without a table the empty one gives an empty span and a total of 0.
  const network::DropCounters& drops = shared.network.drop_counters ? *shared.network.drop_counters : kNone;
  shutdown_receiver_threads(*shared.shutdown, receivers, drops, shared.network.dropped_frames);
}

}  // namespace ruvex_core::runtime::threading
