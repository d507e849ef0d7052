/*
 * Builds and tears down the state that all threads of a run share. make_shared_data checks the
 * configuration, creates the channels, dependency counter, packet bookkeeping and result map from
 * the compiled graph, and moves them through Init into one SharedData. Misuse by the caller ends
 * the run, while configuration and size problems come back as a BuildError before the object
 * exists. Slot counters start out ready for a first frame, and the destructor releases the parts
 * in a fixed order.
 */
#include "runtime/shared_data.hpp"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "buffers/gen_word.hpp"
#include "buffers/result_map.hpp"
#include "dependency_counter.hpp"
#include "fatal.hpp"
#include "logging.hpp"

namespace ruvex_core::runtime {

namespace {

using ruvex_types::unexpected;

// Lower bound for the packet channel of a graph with a network configuration.
constexpr std::uint64_t kMinPacketChannel = 65536;

// Saturates at kMaxCount instead of cutting off high bits, which could turn a large factor into a
// small count.
std::uint32_t low_count(std::uint64_t v) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, buffers::kMaxCount));
}

}  // namespace

// --- SlotData -------------------------------------------------------------

SlotData::SlotData(std::uint64_t slots, std::span<const NodeCacheEntry> node_cache, std::uint64_t total_tasks,
                   std::uint64_t total_cond_tasks)
    : counters(slots),
      remaining_spawns(slots, node_cache.size(),
                       [&](std::uint64_t q) {
                         // A conditional node starts at generation 0 with its factor as the count;
                         // other nodes hold 0, as their word has no spawns to count.
                         return node_cache[q].is_conditional ? buffers::gen_word(0, low_count(node_cache[q].factor))
                                                             : 0;
                       }),
      fanout_ready(slots, node_cache.size(), [](std::uint64_t) { return std::uint64_t{0}; }) {
  for (const NodeCacheEntry& e : node_cache) {
    // Conditional nodes are left out even when they are initial. Initial nodes with factors 4 and
    // 3 plus a conditional one with 5 give 7.
    if (e.is_initial && !e.is_conditional) initial_tasks_per_frame += e.factor;
  }
  for (SlotCounters& c : counters) {
    // Relaxed stores are enough in this constructor: no other thread can see the object yet.
    c.pending_initial.store(initial_tasks_per_frame, std::memory_order_relaxed);
    // A frame without any task to count is finished as it starts.
    c.may_finish.store(total_tasks == 0 && total_cond_tasks == 0 && initial_tasks_per_frame == 0,
                       std::memory_order_relaxed);
    c.pending_tasks.store(total_tasks, std::memory_order_relaxed);
    c.pending_cond_tasks.store(total_cond_tasks, std::memory_order_relaxed);
  }
  // Room for one running frame per slot, so the list need not reallocate while it stays within
  // that.
  running_frames.value.reserve(slots);
  slot_states.value.assign(slots, SlotState::Inactive);
  buffered_packets.value.resize(slots);
}

// The bounds check makes a bad slot number end the run with a message instead of touching foreign
// memory. The 64-bit masks elsewhere do not replace it.
SlotCounters& SlotData::at(std::uint64_t slot) {
  if (slot >= counters.size()) fatalf("slot {} out of range: the runtime has {} slots", slot, counters.size());
  return counters[slot];
}

// The cast is sound because the non-const overload changes nothing itself, and the result is const
// again.
const SlotCounters& SlotData::at(std::uint64_t slot) const { return const_cast<SlotData*>(this)->at(slot); }

void SlotData::release() noexcept {
  buffered_packets.value.clear();
  running_frames.value.clear();
}

// --- DoneFlags ------------------------------------------------------------

ruvex_types::Expected<DoneFlags, BuildError> DoneFlags::create(std::uint64_t max_frames, std::uint64_t slots) {
  // Checked by subtraction, since the sum itself could wrap round to a small frame count.
  if (max_frames > std::numeric_limits<std::uint64_t>::max() - slots) {
    return unexpected(BuildError::invalid_config(
        fmt::format("max_frames {} + {} slots exceeds the largest frame number", max_frames, slots)));
  }
  DoneFlags flags;
  flags.frames_ = max_frames + slots;
  // Rounds up without adding 63 first, which could overflow for a huge frame count. With
  // max_frames 100 and 4 slots there are 104 frames in 2 words; 128 frames also need exactly 2.
  const std::uint64_t words = flags.frames_ / 64 + (flags.frames_ % 64 != 0 ? 1 : 0);
  // The size follows from the configuration, so running out of memory here is reported as a
  // configuration error and not thrown.
  try {
    flags.words_ = platform::AlignedArray<std::atomic<std::uint64_t>>(static_cast<std::size_t>(words));
  } catch (const std::bad_alloc&) {
    return unexpected(BuildError::invalid_config(
        fmt::format("the done flags of {} frames ({} bytes) cannot be allocated", flags.frames_, words * 8)));
  }
  return flags;
}

bool DoneFlags::is_set(std::uint64_t frame) const noexcept {
  // A frame past the end reads as not done, and set reports false for it without storing anything.
  if (frame >= frames_) return false;
  return (words_[frame / 64].load(std::memory_order_acquire) >> (frame % 64) & 1) != 0;
}

bool DoneFlags::set(std::uint64_t frame) noexcept {
  if (frame >= frames_) return false;
  const std::uint64_t bit = std::uint64_t{1} << (frame % 64);
  // fetch_or returns the old word, so among threads setting the same frame exactly one gets true.
  // Frame 70 is bit 6 of word 1. The release half pairs with the acquire load in is_set, so a
  // reader that sees the bit also sees what was written before it.
  return (words_[frame / 64].fetch_or(bit, std::memory_order_acq_rel) & bit) == 0;
}

// --- NetworkInfra ---------------------------------------------------------

NetworkInfra::NetworkInfra(Parts parts)
    : packet_tx(std::move(parts.packet_tx)),
      packet_rx(std::move(parts.packet_rx)),
      sockets(std::move(parts.sockets)),
      drop_counters(std::move(parts.drop_counters)),
      buffer_return_senders(std::move(parts.buffer_return_senders)),
      buffer_return_receivers(parts.buffer_return_receivers.size()),
      done_flags(std::move(parts.done_flags)),
      index_claims(std::move(parts.index_claims)) {
  // Each entry holds a mutex and cannot be moved, so the vector is built at its full size first
  // and the receivers are moved in one by one. This relies on the initializer list having read
  // only the size of the parts' vector.
  for (std::size_t s = 0; s < parts.buffer_return_receivers.size(); ++s) {
    buffer_return_receivers[s].receiver = std::move(parts.buffer_return_receivers[s]);
  }
}

channel::Receiver<network::PacketBuffer> NetworkInfra::take_buffer_return(std::uint64_t socket) {
  if (socket >= buffer_return_receivers.size()) {
    fatalf("index out of range: socket {} of {}", socket, buffer_return_receivers.size());
  }
  BufferReturnReceiver& slot = buffer_return_receivers[socket];
  // Locked per socket, so two threads asking for the same receiver cannot both get it; the second
  // ends the run.
  std::lock_guard<std::mutex> lock(slot.lock);
  if (!slot.receiver) fatal("buffer_return_receivers already taken");
  channel::Receiver<network::PacketBuffer> rx = std::move(*slot.receiver);
  // The moved-from optional would still count as filled; emptying it is what marks the receiver as
  // taken.
  slot.receiver.reset();
  return rx;
}

void NetworkInfra::release() noexcept {
  pending_frames.value.clear();
  buffer_return_receivers.clear();
  buffer_return_senders.clear();
  drop_counters.reset();
  sockets.reset();
  // Assigning an empty end gives up the one held here. Copies held elsewhere are not affected.
  packet_rx = channel::Receiver<network::PacketMessage>();
  packet_tx = channel::Sender<network::PacketMessage>();
}

// --- ExecCtx, Telemetry ---------------------------------------------------

void ExecCtx::release() noexcept {
  // The pool is told to end; the custom scheduler's workers stop and are
  // joined (a worker that drops the last reference is not joined by itself).
  scheduler.reset();
  // These follow the scheduler on purpose: the queue, counter, results and strategy that its tasks
  // work with are let go after the pool was told to end.
  batch_rx = channel::Receiver<NodeInfo>();
  batch_tx = channel::Sender<NodeInfo>();
  dependency_counter.reset();
  result_map.reset();
  strategy.reset();
}

void Telemetry::release() noexcept {
  time_buffers.reset();
  recorder.reset();
}

// --- SharedData -----------------------------------------------------------

struct SharedData::Init {
  RuntimeConfig config;
  graph::Graph graph;
  GraphCache graph_cache;
  std::shared_ptr<std::atomic<bool>> shutdown;
  NetworkInfra::Parts network;
  std::shared_ptr<scheduler::SchedulerImpl> scheduler;
  channel::Sender<NodeInfo> batch_tx;
  channel::Receiver<NodeInfo> batch_rx;
  std::shared_ptr<dependency_counter::DependencyCounter> dependency_counter;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;
  std::shared_ptr<time_buffer::TimeBufferManager> time_buffers;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;
  std::chrono::steady_clock::time_point run_start;
};

// The slots are sized from the members config and graph_cache, not from init, whose cache has been
// moved out by then. Both members must therefore stay declared ahead of slots.
SharedData::SharedData(Init&& init)
    : config(init.config),
      graph(std::move(init.graph)),
      graph_cache(std::move(init.graph_cache)),
      slots(config.slots, graph_cache.node_cache, graph_cache.total_tasks_per_frame,
            graph_cache.total_cond_tasks_per_frame),
      shutdown(std::move(init.shutdown)),
      network(std::move(init.network)) {
  exec.scheduler = std::move(init.scheduler);
  exec.batch_tx = std::move(init.batch_tx);
  exec.batch_rx = std::move(init.batch_rx);
  exec.dependency_counter = std::move(init.dependency_counter);
  exec.result_map = std::move(init.result_map);
  telemetry.time_buffers = std::move(init.time_buffers);
  telemetry.recorder = std::move(init.recorder);
  telemetry.run_start = init.run_start;
}

SharedData::~SharedData() {
  // Members would go in reverse order; the parts go in declaration order.
  graph = graph::Graph();
  graph_cache = GraphCache();
  slots.release();
  shutdown.reset();
  network.release();
  exec.release();
  // Comes after exec, so the time buffers and the recorder are still held while the scheduler is
  // shut down.
  telemetry.release();
}

// Consumes its parts. Factors and the network settings are read while the compiled graph is still
// in place; the moves into Init come last.
ruvex_types::Expected<std::shared_ptr<SharedData>, BuildError> make_shared_data(SharedDataParts parts) {
  const RuntimeConfig& cfg = parts.config;
  const std::uint64_t n = cfg.slots;
  if (n == 0 || n > kMaxSlots) fatalf("shared state for {} slots: the slot count must lie in 1..{}", n, kMaxSlots);
  if (parts.batch_queue_capacity == 0) fatal("shared state with a batch queue of capacity 0");
  if (!parts.scheduler) fatal("shared state without a scheduler");

  GraphCompiled& compiled = parts.compiled;
  // Refers into parts and is good only until the graph is moved into init below.
  const graph::Graph& g = compiled.graph;

  auto counter = std::make_shared<dependency_counter::MultiThreadedCounter>(
      n, std::move(compiled.dependency_counts), std::span<const graph::Node>(g.nodes));
  RVX_DEBUG(kTarget, fmt::format("\nDependencyCounter initialized:\n{}\n", counter->debug_info()));

  auto [batch_tx, batch_rx] = channel::bounded<NodeInfo>(parts.batch_queue_capacity);

  NetworkInfra::Parts net;
  // A missing socket list becomes an empty one, so the pointer can be followed without a null
  // check and num_sockets is 0.
  net.sockets = parts.sockets ? std::move(parts.sockets) : std::make_shared<const std::vector<network::NetworkSocket>>();
  const std::size_t num_sockets = net.sockets->size();
  if (const auto& nc = g.network_config) {
    // Four frames' worth of packets, saturated so the product cannot wrap. 100 packets per frame
    // give 400, which the floor lifts to 65536; 20000 give 80000, which stays.
    const std::uint64_t packets =
        nc->frame_packets > std::numeric_limits<std::uint64_t>::max() / 4 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : 4 * nc->frame_packets;
    std::tie(net.packet_tx, net.packet_rx) = channel::bounded<network::PacketMessage>(std::max(packets, kMinPacketChannel));
    // recv_pool_size is also the capacity of each socket's buffer return channel below, so 0 is
    // refused before those are made.
    if (num_sockets > 0 && cfg.recv_pool_size == 0) {
      return ruvex_types::unexpected(BuildError::invalid_config("recv_pool_size must be > 0 (got 0)"));
    }
    // Only packet admission reads the done flags.
    auto flags = DoneFlags::create(cfg.max_frames, n);
    if (!flags) return ruvex_types::unexpected(flags.error());
    net.done_flags = std::move(*flags);
    auto claims = PacketIndexClaims::create(n, nc->frame_packets);
    if (!claims) return ruvex_types::unexpected(claims.error());
    net.index_claims = std::move(*claims);
  } else {
    // Without a network configuration a channel of capacity 1 still gives both members a working
    // end.
    std::tie(net.packet_tx, net.packet_rx) = channel::bounded<network::PacketMessage>(1);
  }
  net.drop_counters = std::make_shared<network::DropCounters>(num_sockets);
  // Senders and receivers are appended in socket order, so index s means the same socket in both
  // lists and in take_buffer_return.
  for (std::size_t s = 0; s < num_sockets; ++s) {
    auto [tx, rx] = channel::bounded<network::PacketBuffer>(cfg.recv_pool_size);
    net.buffer_return_senders.push_back(std::move(tx));
    net.buffer_return_receivers.push_back(std::move(rx));
  }

  // Protects the row count passed to the result map: 4 slots and 2 system threads make 7 rows. The
  // right side cannot wrap, as n was limited to kMaxSlots above.
  if (cfg.system_threads > std::numeric_limits<std::uint64_t>::max() - n - 1) {
    return ruvex_types::unexpected(BuildError::invalid_config(
        fmt::format("{} slots + {} system threads + 1 result rows exceed 2^64 - 1", n, cfg.system_threads)));
  }
  std::vector<std::uint64_t> factors;
  factors.reserve(compiled.node_cache.size());
  // Must run before the node cache is moved into init, which leaves nothing here to read the
  // factors from.
  for (const NodeCacheEntry& e : compiled.node_cache) factors.push_back(e.factor);
  // Stays empty for a graph without post nodes.
  std::vector<std::uint64_t> post_factors;
  if (g.post_nodes) {
    for (const graph::Node& p : *g.post_nodes) post_factors.push_back(p.factor);
  }
  auto result_map = buffers::LockFreeResultMap::create(factors, n + cfg.system_threads + 1, cfg.post_slot(),
                                                       post_factors);
  if (!result_map) return ruvex_types::unexpected(result_map.error());

  // The checks that can return a BuildError are all behind this point; what follows hands over
  // finished parts.
  SharedData::Init init;
  init.config = cfg;
  init.graph_cache.node_cache = std::move(compiled.node_cache);
  init.graph_cache.successor_arena = std::move(compiled.successor_arena);
  init.graph_cache.pred_index_ranges = std::move(compiled.pred_index_ranges);
  init.graph_cache.pred_group_by = std::move(compiled.pred_group_by);
  init.graph_cache.pred_index_offset = std::move(compiled.pred_index_offset);
  init.graph_cache.init_objects = std::move(compiled.init_objects);
  init.graph_cache.total_tasks_per_frame = compiled.total_tasks_per_frame;
  init.graph_cache.total_cond_tasks_per_frame = compiled.total_cond_tasks_per_frame;
  init.graph = std::move(compiled.graph);
  // Starts false, so the resolution threads enter their loop instead of leaving at the first
  // check.
  init.shutdown = std::make_shared<std::atomic<bool>>(false);
  init.network = std::move(net);
  init.scheduler = std::move(parts.scheduler);
  init.batch_tx = std::move(batch_tx);
  init.batch_rx = std::move(batch_rx);
  init.dependency_counter = std::move(counter);
  init.result_map = std::move(*result_map);
  init.time_buffers = std::move(parts.time_buffers);
  init.recorder = std::move(parts.recorder);
  init.run_start = parts.run_start;
  return std::make_shared<SharedData>(std::move(init));
}

}  // namespace ruvex_core::runtime
