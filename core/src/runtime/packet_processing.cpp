/*
 * Turns received datagrams into completions of node 0 and hands them to batch resolution. Each
 * packet is extracted, given a frame number and then either admitted to a slot or parked until the
 * window of admissible frames reaches it. Admission picks the packet's index, counts it and
 * delivers it to the caller's batch or to the slot's buffer; the last packet closes the frame. The
 * done flags link these paths: they turn away packets of frames that are full or were dropped.
 * Parked packets and their count are changed together under one lock.
 */
#include "runtime/packet_processing.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "async_recorder.hpp"
#include "debug.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/slots.hpp"
#include "runtime/thread_locals.hpp"
#include "runtime/timing.hpp"
#include "scheduler.hpp"
#include "time_buffer/buffer.hpp"

namespace ruvex_core::runtime {

using ruvex_types::CmTypes;
using Clock = std::chrono::steady_clock;

// --- PacketIndexClaims ----------------------------------------------------

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWordsPerLine = platform::kCacheLine / sizeof(std::uint64_t);
// A claim word holds the low 48 bits of the frame number above 16 claim bits.
constexpr std::uint64_t kTagMask = (std::uint64_t{1} << 48) - 1;

}  // namespace

ruvex_types::Expected<PacketIndexClaims, BuildError> PacketIndexClaims::create(std::uint64_t slots,
                                                                             std::uint64_t frame_packets) {
  const auto too_large = [&] {
    return ruvex_types::unexpected(BuildError::invalid_config(fmt::format(
        "the packet index table of {} slots x {} packets cannot be allocated", slots, frame_packets)));
  };
  // The remainder is tested apart from the division, so a packet count near 2^64 cannot wrap as it
  // would by adding first.
  const std::uint64_t words = frame_packets / kBitsPerWord + (frame_packets % kBitsPerWord != 0 ? 1 : 0);
  // Rounded up to whole cache lines, so that two slots do not share one. With 16 packets a word
  // and 8 words a line, 100 packets need 7 words and get a stride of 8.
  const std::uint64_t stride = (words + kWordsPerLine - 1) / kWordsPerLine * kWordsPerLine;
  // Dividing the limit by the stride finds an overflow of slots * stride before the product is
  // formed.
  if (stride < words || (stride != 0 && slots > kMax / stride)) return too_large();
  PacketIndexClaims claims;
  claims.slots_ = slots;
  claims.stride_ = stride;
  try {
    claims.words_ = platform::AlignedArray<std::atomic<std::uint64_t>>(static_cast<std::size_t>(slots * stride));
  } catch (const std::bad_alloc&) {
    return too_large();
  }
  return claims;
}

// Returns true to just one caller per frame and index. The bound is the rounded stride, not the
// packet count, so the caller must check the index against frame_packets itself. With 16 bits a
// word, frame 3 claiming index 18 sets bit 2 of word 1, which then holds 3 << 16 | 4.
bool PacketIndexClaims::claim(std::uint64_t slot, std::uint64_t frame, std::uint64_t index) noexcept {
  const std::uint64_t w = index / kBitsPerWord;
  if (slot >= slots_ || w >= stride_) return false;
  std::atomic<std::uint64_t>& word = words_[slot * stride_ + w];
  const std::uint64_t tag = frame & kTagMask;
  const std::uint64_t bit = std::uint64_t{1} << (index % kBitsPerWord);
  std::uint64_t old = word.load(std::memory_order_acquire);
  for (;;) {
    // A word tagged with another frame counts as empty, so a reused slot needs no clearing: the
    // first claim of the new frame overwrites the old bits.
    const std::uint64_t bits = (old >> kBitsPerWord) == tag ? old & 0xFFFF : 0;
    if ((bits & bit) != 0) return false;
    // A failed exchange reloads `old`, and the loop then works out tag and bits again. A racing
    // claim of the same index is thus seen as a duplicate.
    if (word.compare_exchange_weak(old, tag << kBitsPerWord | bits | bit, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return true;
    }
  }
}

namespace packet_processing {

namespace {

using time_buffer::kRuntimeWorker;

// The datagram's bytes as a shared Bytes value; while nobody else holds it,
// its buffer can go back to the receiver's pool.
class DatagramBytes final : public ruvex_types::BytesBuffer {
 public:
  explicit DatagramBytes(network::PacketBuffer data) noexcept : data_(std::move(data)) {
    set_view(data_.data(), data_.size());
  }
  // The view set in the constructor is not reset here, so this is for the last holder, when nobody
  // can read the bytes through it any more.
  network::PacketBuffer take() noexcept { return std::move(data_); }

 private:
  network::PacketBuffer data_;
};

// Gives the largest 64-bit value in place of a product that would wrap, and 0 when either factor
// is 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return b != 0 && a > kMax / b ? kMax : a * b;
}

// The admission window's end: frames below it may hold a slot.
std::uint64_t window_end(const SharedData& shared) noexcept {
  // With 10 frames completed and 4 slots the end is 14, so frame 13 is inside and frame 14 has to
  // wait.
  return scheduler::detail::saturating_add(shared.telemetry.frames_completed.load(std::memory_order_seq_cst),
                                          shared.config.slots);
}

// Clearing the arguments drops their references. The test for a sole holder in packet_intake
// relies on this, as the list would otherwise still hold the datagram.
CmTypes call(ruvex_types::NodeFn fn, std::vector<CmTypes>& args) {
  CmTypes out = fn(args);
  args.clear();
  return out;
}

// The index function's result for a packet in `slot`: the packet first,
// then the values of its arguments without a condition (node 0, instance 0).
std::uint64_t index_function_result(const SharedData& shared, const IndexFunction& index, const CmTypes& packet,
                                    std::uint64_t slot) {
  CmTypes result;
  {
    auto args = packet_args_buf().take();
    args->clear();
    args->push_back(packet);
    bool stale = false;
    for (const graph_struct::Arg& a : index.args) {
      if (a.condition) continue;
      if (auto values = arg_resolution::collect_arg_result(a, 0, 0, 0, slot, 0, shared, stale)) {
        for (CmTypes& v : *values) args->push_back(std::move(v));
      }
    }
    result = call(*index.function, *args);
  }
  const std::optional<std::uint64_t> i = result.as_index();
  // A result that is no index is a fatal stop, unlike an index that is too large, which costs just
  // the packet.
  if (!i) fatal("index_function must return usize");
  return *i;
}

void warn_discarded(std::string_view message, std::uint64_t frame, std::uint64_t slot, std::uint64_t index,
                    std::uint64_t frame_packets) {
  RVX_WARN(kTarget, message, logging::num("frame", frame), logging::num("slot", slot), logging::num("index", index),
           logging::num("frame_packets", frame_packets));
}

// Into the caller's batch when the slot is Active, else into its buffered
// packets. The Active test is repeated under the buffered-packets lock: an
// activation sets the slot's bit before it takes the list under that lock,
// so a packet either lands in the list it takes or sees the bit.
void deliver(SharedData& shared, Completion completion, std::vector<Completion>& batch) {
  SlotData& slots = shared.slots;
  // One bit per slot in a 64-bit word: slot numbers must stay below 64.
  const std::uint64_t bit = std::uint64_t{1} << completion.task.slot;
  if ((slots.active_bitmap.load(std::memory_order_seq_cst) & bit) == 0) {
    std::unique_lock lock(slots.buffered_packets.lock);
    if ((slots.active_bitmap.load(std::memory_order_seq_cst) & bit) == 0) {
      slots.buffered_packets.value[completion.task.slot].push_back(std::move(completion));
      return;
    }
  }
  batch.push_back(std::move(completion));
}

// Writes a trace record for one packet under the post slot, not the packet's own slot. Nothing is
// recorded without a recorder, or when a single frame was chosen and the slot holds another one.
void record_packet(SharedData& shared, std::uint64_t slot, std::uint64_t index, Clock::time_point arrival,
                   std::uint64_t receiving_core) {
  Telemetry& tel = shared.telemetry;
  if (!tel.recorder) return;
  if (const auto& frame = shared.config.record_frame) {
    if (shared.slots.at(slot).frame_id.load(std::memory_order_acquire) != *frame) return;
  }
  const unsigned __int128 start_ns = async_recorder::nanos_between(tel.run_start, arrival);
  // The record gets a fixed length of 10,000 ns from the packet's arrival, not a measured
  // duration.
  async_recorder::submit_record(Record{shared.config.post_slot(), tel.jobs_recorded.fetch_add(1), start_ns,
                                       start_ns + 10'000, receiving_core, 0, index});
}

void announce_frame(SharedData& shared, std::uint64_t slot, const ResolutionThread& self,
                    std::uint64_t frame_packets) {
  SlotCounters& c = shared.slots.at(slot);
  // The exchange lets one thread through per completed slot, so a frame is counted as received
  // once.
  if (c.packet_complete.exchange(true, std::memory_order_acq_rel)) {
    debug::print_debug([&] {
      return fmt::format("Thread {} -- Slot {} completion already claimed by another thread", self.index, slot);
    });
    return;
  }
  debug::print_debug([&] {
    return fmt::format("Thread {} -- All {} packets received for slot {} | pending_tasks={}, pending_cond={}",
                       self.index, frame_packets, slot, c.pending_tasks.load(), c.pending_cond_tasks.load());
  });
  NetworkInfra& net = shared.network;
  const std::uint64_t received = net.frames_received.fetch_add(1, std::memory_order_acq_rel) + 1;
  // With max_frames at 100, the hundredth announcement sets receive_finished, and packet_intake
  // returns at once from then on.
  if (received >= shared.config.max_frames) {
    RVX_INFO(kTarget, "all frames received, receivers will shut down", logging::num("frames", shared.config.max_frames),
             logging::num("packets_per_frame", frame_packets));
    net.receive_finished.store(true, std::memory_order_release);
  }
}

}  // namespace

// Takes one packet through slot assignment, index choice, counting and delivery. A packet that
// finds no slot is parked; one that is late, out of range or a duplicate is discarded.
// `slot_activated` is set but not cleared here, so it adds up over a whole intake.
void admit_packet(const RuvexRt& rt, std::uint64_t frame, CmTypes packet, Clock::time_point arrival,
                  std::uint64_t receiving_core, const IndexFunction& index, bool& slot_activated,
                  std::vector<Completion>& batch, const ResolutionThread& self, std::uint64_t frame_packets) {
  SharedData& shared = rt.shared();
  NetworkInfra& net = shared.network;
  // Tested before a slot is asked for, so a late packet cannot take one for a frame that is
  // already done.
  if (net.done_flags.is_set(frame)) return;

  const StepTimer timer = StepTimer::start(shared.telemetry);
  const std::optional<SlotAssignment> assigned = assign_frame_to_available_slot(shared, frame);
  if (!assigned) {
    park_pending_packet(shared, frame, std::move(packet), arrival, receiving_core, frame_packets);
    return;
  }
  timer.finish(self.time_slot, "Slot Assignment", kRuntimeWorker);
  const std::uint64_t slot = assigned->slot;

  // Reported by the assignment that activated the slot; the frame's initial nodes are dispatched
  // here because they wait for no packet.
  if (assigned->activated) {
    slot_activated = true;
    auto tasks = initial_tasks_buf().take();
    tasks->clear();
    initial_nodes_into(shared.graph, std::span(&slot, 1), *tasks);
    if (!tasks->empty()) {
      debug::print_debug([&] {
        return fmt::format("Slot {} newly activated (frame {}), spawning {} initial nodes", slot, frame, tasks->size());
      });
      scheduling::dispatch_nodes(rt, *tasks, self.core, self.time_slot);
    }
  }
  // Done since the first test: this packet came late (the frame has all its
  // packets), or the frame was dropped.
  if (net.done_flags.is_set(frame)) return;

  SlotCounters& counters = shared.slots.at(slot);
  std::uint64_t packet_index = 0;
  std::uint64_t counted = 0;  // packets of the frame counted before this one
  if (!index.function) {
    // Without an index function the arrival order is the index. The atomic add gives each thread a
    // different number, so no claim is needed.
    counted = counters.packet_count.fetch_add(1, std::memory_order_acq_rel);
    packet_index = counted;
    if (packet_index >= frame_packets) {
      warn_discarded("packet index out of range, discarded", frame, slot, packet_index, frame_packets);
      return;
    }
  } else {
    packet_index = index_function_result(shared, index, packet, slot);
    if (packet_index >= frame_packets) {
      warn_discarded("packet index out of range, discarded", frame, slot, packet_index, frame_packets);
      return;
    }
    // The range check and the claim both come before the count. A discarded packet is then not
    // counted, and the count reaches frame_packets only when each index has come once.
    if (!net.index_claims.claim(slot, frame, packet_index)) {
      warn_discarded("duplicate packet index, discarded", frame, slot, packet_index, frame_packets);
      return;
    }
    counted = counters.packet_count.fetch_add(1, std::memory_order_acq_rel);
  }
  // The last packet: the frame takes no further packet from now on.
  const bool last = counted + 1 == frame_packets;
  // Set before delivery, because a delivered last packet may let the frame finish on another
  // thread, and latecomers must be turned away by then.
  if (last) net.done_flags.set(frame);

  deliver(shared,
          Completion{NodeInfo{.slot = slot, .index = packet_index, .count = 1, .trigger_index = 0, .gen = 0, .id = 0,
                              .is_post = false},
                     std::move(packet)},
          batch);
  record_packet(shared, slot, packet_index, arrival, receiving_core);
  if (last) announce_frame(shared, slot, self, frame_packets);
}

// Holds a packet for a frame that has no slot yet. When the store is full, the highest frame among
// the parked ones and the new one is dropped whole, which keeps the frames that are due soonest.
void park_pending_packet(SharedData& shared, std::uint64_t frame, CmTypes packet, Clock::time_point arrival,
                         std::uint64_t receiving_core, std::uint64_t frame_packets) {
  NetworkInfra& net = shared.network;
  // A frame that the flags cannot track could not be marked as done or dropped later.
  if (!net.done_flags.tracks(frame)) {
    RVX_WARN(kTarget, "packet beyond trackable frame range, discarded", logging::num("frame", frame));
    return;
  }
  if (net.done_flags.is_set(frame)) return;

  std::vector<PendingPacket> victim;  // released after the lock
  std::optional<std::uint64_t> dropped;
  std::uint64_t total_dropped = 0;
  bool keep = true;
  {
    std::lock_guard<std::mutex> lock(net.pending_frames.lock);
    auto& pending = net.pending_frames.value;
    // Room for as many packets as all slots together take: 4 slots of 100 packets allow 400.
    const std::uint64_t capacity = saturating_mul(frame_packets, shared.config.slots);
    if (net.parked_packets.load(std::memory_order_acquire) >= capacity) {
      // The map is sorted, so its last key is the highest frame. With 12 and 15 parked, a packet
      // for 13 evicts 15, while one for 17 makes 17 itself the victim.
      const std::uint64_t v = pending.empty() ? frame : std::max(frame, pending.rbegin()->first);
      if (auto it = pending.find(v); it != pending.end()) {
        victim = std::move(it->second);
        net.parked_packets.fetch_sub(victim.size(), std::memory_order_acq_rel);
        pending.erase(it);
      }
      // Counted only if this call set the flag, so one frame is not dropped twice. It is added to
      // frames_completed to let the window move past a frame that will not run.
      if (net.done_flags.set(v)) {
        shared.telemetry.frames_completed.fetch_add(1, std::memory_order_seq_cst);
        total_dropped = net.dropped_frames.fetch_add(1, std::memory_order_acq_rel) + 1;
        dropped = v;
      }
      // False when the new packet's own frame was dropped: the packet is then released, not
      // parked.
      keep = v != frame;
    }
    if (keep) {
      pending[frame].push_back(PendingPacket{receiving_core, std::move(packet), arrival});
      net.parked_packets.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  if (dropped) {
    RVX_WARN(kTarget, "frame dropped", logging::num("frame", *dropped), logging::num("total_dropped", total_dropped),
             logging::text("reason", "pending-frame buffer full"));
  }
}

// Admits parked packets whose frame has come into the window since they were stored, lowest frame
// first.
void readmit_parked_packets(const RuvexRt& rt, const IndexFunction& index, bool& slot_activated,
                            std::vector<Completion>& batch, const ResolutionThread& self,
                            std::uint64_t frame_packets) {
  SharedData& shared = rt.shared();
  NetworkInfra& net = shared.network;
  // A look without the lock, so that an intake with nothing parked does not contend for it.
  if (net.parked_packets.load(std::memory_order_acquire) == 0) return;
  const std::uint64_t w = window_end(shared);
  // The map's nodes move out whole: nothing is allocated under the lock.
  std::map<std::uint64_t, std::vector<PendingPacket>> ready;
  {
    std::lock_guard<std::mutex> lock(net.pending_frames.lock);
    auto& pending = net.pending_frames.value;
    // Sorted keys let the loop stop at the first frame outside: with an end of 14 and frames 12,
    // 13 and 15 parked, 12 and 13 leave and 15 stays.
    while (!pending.empty() && pending.begin()->first < w) {
      auto node = pending.extract(pending.begin());
      net.parked_packets.fetch_sub(node.mapped().size(), std::memory_order_acq_rel);
      ready.insert(std::move(node));
    }
  }
  for (auto& [frame, packets] : ready) {
    debug::print_debug([&, f = frame, k = packets.size()] {
      return fmt::format("Thread {} -- Re-injecting {} parked packets for frame {}", self.index, k, f);
    });
    for (PendingPacket& p : packets) {
      // Must run without the lock: a packet that still finds no slot is parked again, which takes
      // the same non-recursive mutex.
      admit_packet(rt, frame, std::move(p.value), p.arrival, p.core, index, slot_activated, batch, self, frame_packets);
    }
  }
}

// One round of intake: drains the receive channel, retries parked packets, handles the new
// datagrams in turn and resolves the collected batch once at the end. It does nothing without a
// network source or after all frames were received.
void packet_intake(const RuvexRt& rt, const ResolutionThread& self, const ConditionIndexes& conditions,
                   SlotMap& slot_map, std::vector<Completion>& batch, bool& slot_activated) {
  SharedData& shared = rt.shared();
  const auto& config = shared.graph.network_config;
  if (!config || shared.network.receive_finished.load(std::memory_order_acquire)) return;
  const graph_struct::GraphNetworkConfig& nc = *config;
  if (!nc.extract_packet_func) fatal("the network source has no packet extraction function (extract_packet_func)");
  const Telemetry& tel = shared.telemetry;
  NetworkInfra& net = shared.network;
  const IndexFunction index{nc.index_function, nc.index_args};

  auto drained = packet_drain_buf().take();
  drained->clear();
  net.packet_rx.drain_into(*drained);
  // One time for the whole drained set, taken only when step times are kept; each packet's waiting
  // time is measured up to it.
  const Clock::time_point intake = tel.time_buffers ? Clock::now() : Clock::time_point{};

  // Parked packets go before the new ones, so frames that have waited are offered free slots
  // first.
  readmit_parked_packets(rt, index, slot_activated, batch, self, nc.frame_packets);

  for (network::PacketMessage& m : *drained) {
    if (tel.time_buffers) {
      add_step_time(tel, self.time_slot, "Packet Received", kRuntimeWorker,
                    time_buffer::Duration::from_std(intake - m.arrival));
    }
    auto bytes = ruvex_types::make_shared_block<DatagramBytes>(std::move(m.data));
    CmTypes packet;
    {
      auto args = packet_args_buf().take();
      args->clear();
      args->push_back(CmTypes::Bytes(ruvex_types::Shared<ruvex_types::BytesBuffer>(bytes)));
      const StepTimer timer = StepTimer::start(tel);
      packet = call(*nc.extract_packet_func, *args);
      timer.finish(self.time_slot, "Packet Processing", kRuntimeWorker);
    }
    // Held only here: the buffer goes back to its receiver's pool (or is
    // freed when the pool's channel is full).
    if (bytes.use_count() == 1 && m.socket_index < net.buffer_return_senders.size()) {
      (void)net.buffer_return_senders[m.socket_index].try_send(bytes->take());
    }
    bytes = nullptr;

    if (!nc.id_function) fatal("the network source has no ID function (id_function)");
    CmTypes id;
    {
      auto args = packet_args_buf().take();
      args->clear();
      // Passed as a copy, because the packet itself is moved into admission or parking below.
      args->push_back(packet);
      const StepTimer timer = StepTimer::start(tel);
      id = call(*nc.id_function, *args);
      timer.finish(self.time_slot, "ID Function", kRuntimeWorker);
    }
    const std::optional<std::uint64_t> frame = id.as_index();
    if (!frame) fatal("ID function did not return a valid number for frame");

    if (*frame < window_end(shared)) {
      admit_packet(rt, *frame, std::move(packet), m.arrival, m.core, index, slot_activated, batch, self,
                   nc.frame_packets);
    } else {
      // A frame beyond the window is parked without asking for a slot, which leaves the slots to
      // earlier frames.
      park_pending_packet(shared, *frame, std::move(packet), m.arrival, m.core, nc.frame_packets);
    }
  }
  drained->clear();

  // Empty when the packets were parked, discarded or buffered for slots that are not active yet.
  if (batch.empty()) return;
  const unsigned __int128 batch_start = scheduler::detail::nanos_since(tel.run_start);
  const StepTimer timer = StepTimer::start(tel);
  shared.exec.strategy->drive_batch(rt, batch, self, conditions, slot_map, batch_start);
  timer.finish(self.time_slot, "Batch Resolution", kRuntimeWorker);
}

}  // namespace packet_processing
}  // namespace ruvex_core::runtime
