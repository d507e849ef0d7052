#pragma once
// The state every runtime thread and every submitted task shares: the
// settings, the compiled graph, the slot tables, the network intake, the
// execution context and the telemetry. Built once before any runtime thread
// exists and reached through RuvexRt.
//
// Cache lines. A task of slot s reads s's frame line (generation, frame_id),
// writes s's work line (pending counts, processing_count, needs_check) once
// per completion, and touches the counter words of its successors and its
// result cell; slots never share a line, and words that different actors
// write (packet admission, workers, the slot check, telemetry) sit apart.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "errors.hpp"
#include "expected.hpp"
#include "fatal.hpp"
#include "graph.hpp"
#include "network.hpp"
#include "platform/cache_line.hpp"
#include "runtime/init.hpp"
#include "runtime/node_info.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/slots.hpp"

namespace ruvex_core::scheduler {
class SchedulerImpl;
}  // namespace ruvex_core::scheduler
namespace ruvex_core::dependency_counter {
class DependencyCounter;
}  // namespace ruvex_core::dependency_counter
namespace ruvex_core::buffers {
class LockFreeResultMap;
}  // namespace ruvex_core::buffers
namespace ruvex_core::time_buffer {
class TimeBufferManager;
}  // namespace ruvex_core::time_buffer
namespace ruvex_core::async_recorder {
class AsyncRecorder;
}  // namespace ruvex_core::async_recorder

namespace ruvex_core::runtime {

class ResolutionStrategy;

inline constexpr std::string_view kTarget = "ruvex_core::runtime";

// Slots in flight at most: the completion and active masks are 64-bit.
inline constexpr std::uint64_t kMaxSlots = 64;
// frame_id of a slot that holds no frame.
inline constexpr std::uint64_t kNoFrame = std::numeric_limits<std::uint64_t>::max();

// The runtime's settings; fixed once the runtime is built.
struct RuntimeConfig {
  std::optional<std::uint64_t> max_runtime;   // whole seconds; none = no watch limit
  std::optional<std::uint64_t> record_frame;  // records only for this frame
  std::uint64_t slots = 1;                    // the effective slot count n once built
  std::uint64_t max_frames = 1;
  // The core plan (taken from the scheduler when built).
  std::uint64_t system_threads = 1;
  std::uint64_t receiver_threads = 1;
  std::uint64_t workers = 1;
  std::uint64_t system_core_start = 0;
  std::uint64_t receiver_core_start = 0;
  std::uint64_t recv_pool_size = 1024;
  // The argument wait: pauses, then yields, then timed parks.
  std::uint64_t spin_wait_park_ns = 100;
  std::uint32_t spin_wait_spin_iters = 64;
  std::uint32_t spin_wait_yield_iters = 256;
  // The batch-queue drain.
  std::uint64_t batching_size = 1;
  std::uint32_t spin_iterations = 32;
  std::uint64_t batching_limit = 10;  // carried, read by nothing
  std::uint64_t sched_flush_threshold = 32;
  bool slot_priority = false;
  bool coalesce_barriers = false;
  bool inline_continuation = false;
  bool no_fanout_bulk = false;
  bool single_slot = false;  // n == 1

  // The slot of post-node tasks and the result-map row of their results.
  std::uint64_t post_slot() const noexcept { return slots + system_threads; }
};

// A value behind its own lock; `value` is read or written only under `lock`.
template <class T, class Mutex = std::shared_mutex>
struct Guarded {
  mutable Mutex lock;
  T value;
};

// The compiled graph's per-node data, edges and totals.
struct GraphCache {
  std::vector<NodeCacheEntry> node_cache;  // entry i belongs to node i
  SuccessorArena successor_arena;
  PairTable<IndexWindow> pred_index_ranges;  // [consumer][producer]
  PairTable<std::uint64_t> pred_group_by;
  PairTable<std::int64_t> pred_index_offset;
  std::vector<std::vector<ruvex_types::CmTypes>> init_objects;
  std::uint64_t total_tasks_per_frame = 0;       // T
  std::uint64_t total_cond_tasks_per_frame = 0;  // C

  // Node `id`'s entry; an id beyond the nodes is a fatal stop.
  const NodeCacheEntry& node(std::uint64_t id) const {
    if (id >= node_cache.size()) fatalf("index out of range: node id {} but the graph has {} nodes", id, node_cache.size());
    return node_cache[id];
  }
};

// The counters of one slot, on three cache lines by who writes them.
struct SlotCounters {
  // The frame line: read by every task of the slot (stamp, stale checks,
  // record flag); written when the slot changes frames.
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> frame_id{kNoFrame};
  // The work line: written by every resolution of one of the slot's
  // completions (all four in one resolution, so one line moves).
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> pending_tasks{0};
  std::atomic<std::uint64_t> pending_cond_tasks{0};
  std::atomic<std::uint64_t> processing_count{0};
  // Instances of initial nodes (not conditional) still to run: they are not
  // part of T, yet the frame is complete only once they ran.
  std::atomic<std::uint64_t> pending_initial{0};
  // Their own line: every resolution pass reads needs_check, and a read of
  // the work line would take that line from the worker in the middle of a
  // task. may_finish is raised by the resolution that saw every count of the
  // work line at 0; until then the check does not read that line.
  alignas(platform::kCacheLine) std::atomic<bool> needs_check{false};
  std::atomic<bool> may_finish{false};
  // The packet line: packet admission only.
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> packet_count{0};
  std::atomic<bool> packet_complete{false};

  // The slot's generation as tasks carry it.
  std::uint32_t gen32() const noexcept {
    return static_cast<std::uint32_t>(generation.load(std::memory_order_acquire));
  }
  // Asks the slot check to look at the slot; a flag still set is left alone
  // (the check's exchange comes later in the one order, so it sees every
  // count written before), so the line moves only when the check took it.
  void request_check() noexcept {
    if (!needs_check.load()) needs_check.store(true);
  }
  // The end of a resolution bracket: lowers processing_count and, when it
  // finds every count of the work line at 0, marks the frame and asks for a
  // check. The last change of a frame's counts is always such an end (every
  // pending count falls inside a bracket) and sees them at 0, so a finished
  // frame is always marked; an unfinished one costs the check nothing.
  void end_resolution() noexcept {
    if (processing_count.fetch_sub(1) == 1 && pending_tasks.load() == 0 && pending_cond_tasks.load() == 0 &&
        pending_initial.load() == 0) {
      may_finish.store(true);
      request_check();
    }
  }
};

// Per slot and node, one generation-tagged word (buffers/gen_word.hpp). Each
// slot's row starts a cache line.
class SlotNodeWords {
 public:
  SlotNodeWords() = default;
  // Every word of node q starts as initial(q).
  template <class Initial>
  SlotNodeWords(std::uint64_t slots, std::uint64_t nodes, Initial&& initial)
      : slots_(slots), nodes_(nodes), stride_(round_up_to_line(nodes)), words_(slots * stride_) {
    for (std::uint64_t s = 0; s < slots; ++s) {
      for (std::uint64_t q = 0; q < nodes; ++q) words_[s * stride_ + q].store(initial(q), std::memory_order_relaxed);
    }
  }

  std::uint64_t slots() const noexcept { return slots_; }
  std::uint64_t nodes() const noexcept { return nodes_; }
  // Null outside the table.
  std::atomic<std::uint64_t>* find(std::uint64_t slot, std::uint64_t node) noexcept {
    return slot < slots_ && node < nodes_ ? &words_[slot * stride_ + node] : nullptr;
  }
  const std::atomic<std::uint64_t>* find(std::uint64_t slot, std::uint64_t node) const noexcept {
    return slot < slots_ && node < nodes_ ? &words_[slot * stride_ + node] : nullptr;
  }

 private:
  static constexpr std::uint64_t kWordsPerLine = platform::kCacheLine / sizeof(std::uint64_t);
  static std::uint64_t round_up_to_line(std::uint64_t n) noexcept {
    return (n + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
  }
  std::uint64_t slots_ = 0;
  std::uint64_t nodes_ = 0;
  std::uint64_t stride_ = 0;
  platform::AlignedArray<std::atomic<std::uint64_t>> words_;
};

// The slot tables. Locks are taken in one order: running_frames, then the
// slot states, then the buffered packets.
class SlotData {
 public:
  // n slots for a graph of `node_cache`: pending_tasks T, pending_cond_tasks
  // C, pending_initial the initial instances, remaining_spawns (0, factor)
  // for conditional nodes.
  SlotData(std::uint64_t slots, std::span<const NodeCacheEntry> node_cache, std::uint64_t total_tasks,
           std::uint64_t total_cond_tasks);
  SlotData(const SlotData&) = delete;
  SlotData& operator=(const SlotData&) = delete;

  std::uint64_t slot_count() const noexcept { return counters.size(); }
  // Slot `slot`'s counters; a slot outside the tables is a fatal stop.
  SlotCounters& at(std::uint64_t slot);
  const SlotCounters& at(std::uint64_t slot) const;

  // Empties the tables that own values (state release).
  void release() noexcept;

  platform::AlignedArray<SlotCounters> counters;  // per slot
  // Instances of the initial nodes that are not conditional (conditional
  // ones count in C): a slot's pending_initial at the start of each frame.
  std::uint64_t initial_tasks_per_frame = 0;
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> active_bitmap{0};  // bit s: slot s Active
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> last_assigned{0};  // the assignment cursor
  SlotNodeWords remaining_spawns;  // conditional instances not yet passed; stale reads as the factor
  SlotNodeWords fanout_ready;      // one-to-one successor instances ready; stale reads as 0
  Guarded<std::vector<std::pair<std::uint64_t, std::uint64_t>>> running_frames;  // (frame, slot), assignment order
  Guarded<std::vector<SlotState>> slot_states;
  Guarded<std::vector<std::vector<Completion>>> buffered_packets;  // per slot
};

// One flag per frame number 0 .. max_frames + n - 1, as bits. Only packet
// admission reads them, so a runtime without a network source has none.
class DoneFlags {
 public:
  DoneFlags() = default;
  // Fails when max_frames + n does not fit 64 bits.
  static ruvex_types::Expected<DoneFlags, BuildError> create(std::uint64_t max_frames, std::uint64_t slots);

  std::uint64_t size() const noexcept { return frames_; }
  bool tracks(std::uint64_t frame) const noexcept { return frame < frames_; }
  // An untracked frame reads as not done.
  bool is_set(std::uint64_t frame) const noexcept;
  // Sets the flag; true for the one caller that found it clear. An untracked
  // frame is never set.
  bool set(std::uint64_t frame) noexcept;

 private:
  std::uint64_t frames_ = 0;
  platform::AlignedArray<std::atomic<std::uint64_t>> words_;
};

// A socket's buffer-return receiver, taken out once by the run.
struct BufferReturnReceiver {
  std::mutex lock;
  std::optional<channel::Receiver<network::PacketBuffer>> receiver;
};

// The network intake; without a network source its lists are empty and the
// packet channel has capacity 1.
class NetworkInfra {
 public:
  struct Parts {
    channel::Sender<network::PacketMessage> packet_tx;
    channel::Receiver<network::PacketMessage> packet_rx;
    network::SocketList sockets;
    std::shared_ptr<network::DropCounters> drop_counters;
    std::vector<channel::Sender<network::PacketBuffer>> buffer_return_senders;
    std::vector<channel::Receiver<network::PacketBuffer>> buffer_return_receivers;
    DoneFlags done_flags;
    PacketIndexClaims index_claims;
  };
  explicit NetworkInfra(Parts parts);
  NetworkInfra(const NetworkInfra&) = delete;
  NetworkInfra& operator=(const NetworkInfra&) = delete;

  // Socket s's return receiver; a second take is a fatal stop
  // ("buffer_return_receivers already taken").
  channel::Receiver<network::PacketBuffer> take_buffer_return(std::uint64_t socket);

  void release() noexcept;

  // Read by every resolution pass.
  alignas(platform::kCacheLine) std::atomic<bool> receive_finished{false};
  std::atomic<std::uint64_t> parked_packets{0};
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> dropped_frames{0};
  channel::Sender<network::PacketMessage> packet_tx;
  channel::Receiver<network::PacketMessage> packet_rx;
  network::SocketList sockets;
  std::shared_ptr<network::DropCounters> drop_counters;
  std::vector<channel::Sender<network::PacketBuffer>> buffer_return_senders;  // per socket
  std::vector<BufferReturnReceiver> buffer_return_receivers;                  // per socket
  DoneFlags done_flags;
  PacketIndexClaims index_claims;  // with a network source
  Guarded<std::map<std::uint64_t, std::vector<PendingPacket>>, std::mutex> pending_frames;
};

struct ExecCtx {
  std::shared_ptr<scheduler::SchedulerImpl> scheduler;
  channel::Sender<NodeInfo> batch_tx;  // completions for the resolution threads
  channel::Receiver<NodeInfo> batch_rx;
  std::shared_ptr<dependency_counter::DependencyCounter> dependency_counter;
  std::shared_ptr<buffers::LockFreeResultMap> result_map;  // n + S + 1 rows
  alignas(platform::kCacheLine) std::atomic<bool> initial_prep_claimed{false};
  // Set once the initial preparation has assigned its frames: the other
  // resolution threads admit no packet before, or a frame admitted, run and
  // released meanwhile would be assigned again (or find no slot).
  std::atomic<bool> initial_prep_done{false};
  std::shared_ptr<ResolutionStrategy> strategy;

  void release() noexcept;
};

struct Telemetry {
  std::shared_ptr<time_buffer::TimeBufferManager> time_buffers;  // with timing only
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;       // with records only
  std::chrono::steady_clock::time_point run_start{};
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> jobs_recorded{0};  // record sequence
  alignas(platform::kCacheLine) std::atomic<std::uint64_t> frames_completed{0};

  void release() noexcept;
};

class SharedData {
 public:
  struct Init;  // assembled by make_shared_data
  explicit SharedData(Init&& init);
  SharedData(const SharedData&) = delete;
  SharedData& operator=(const SharedData&) = delete;
  // Releases the parts in declaration order: the graph first, the scheduler
  // (in the execution context) before the time buffers and the record
  // collector.
  ~SharedData();

  const RuntimeConfig config;
  graph::Graph graph;
  GraphCache graph_cache;
  SlotData slots;
  std::shared_ptr<std::atomic<bool>> shutdown;  // shared on its own with the receivers
  NetworkInfra network;
  ExecCtx exec;
  Telemetry telemetry;

  bool is_shutdown() const noexcept { return shutdown->load(std::memory_order_acquire); }
};

// What make_shared_data builds the state from.
struct SharedDataParts {
  RuntimeConfig config;  // final: n in `slots`, the core plan, single_slot
  GraphCompiled compiled;
  std::shared_ptr<scheduler::SchedulerImpl> scheduler;
  std::uint64_t batch_queue_capacity = 65536;
  network::SocketList sockets;  // the bound sockets; none without a network source
  std::shared_ptr<time_buffer::TimeBufferManager> time_buffers;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;
  std::chrono::steady_clock::time_point run_start{};
};

// Creates the dependency counter (logging its text at debug level), the batch
// queue, the packet channel, the per-socket lists, the result map, the slot
// tables, the done flags and the flags, and assembles SharedData in one
// allocation (every part but `exec.strategy`, which the resolution strategy's
// unit installs). Sizes that overflow are an error; n outside 1..64, a batch
// queue capacity of 0 or a network source without receive buffers are
// refused as well.
ruvex_types::Expected<std::shared_ptr<SharedData>, BuildError> make_shared_data(SharedDataParts parts);

}  // namespace ruvex_core::runtime
