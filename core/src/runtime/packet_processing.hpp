#pragma once
// Packet admission: a received packet finds its frame's slot, gets its index
// within the frame and becomes a completion of the network node (node 0);
// packets of frames outside the admission window, or without a free slot,
// wait in the pending-frame buffer, which drops its newest frame when full.
//
// Datagrams are untrusted: a packet whose index lies outside the frame, a
// second packet with an index already taken, and any packet of a frame that
// is done (all its packets taken, or dropped) are discarded; none of them
// ends the run.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cm_types.hpp"
#include "errors.hpp"
#include "expected.hpp"
#include "graph_struct.hpp"
#include "platform/cache_line.hpp"
#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

// A packet parked in the pending-frame buffer.
struct PendingPacket {
  std::uint64_t core = 0;  // the receiving core
  ruvex_types::CmTypes value;
  std::chrono::steady_clock::time_point arrival;
};

// The packet indexes taken so far by each slot's frame, for frames whose
// index comes from the graph's index function (arrival order cannot repeat
// an index). A word holds 16 index bits under the low 48 bits of the frame
// number it belongs to; a word of another frame reads as empty, so nothing
// is cleared between frames (frame numbers below 2^48 never alias).
class PacketIndexClaims {
 public:
  PacketIndexClaims() = default;
  // Fails when the table of `slots` x `frame_packets` cannot be made.
  static ruvex_types::Expected<PacketIndexClaims, BuildError> create(std::uint64_t slots, std::uint64_t frame_packets);

  // Takes `index` (below frame_packets) for `frame` in `slot`; false when the
  // frame took it before.
  bool claim(std::uint64_t slot, std::uint64_t frame, std::uint64_t index) noexcept;

 private:
  static constexpr std::uint64_t kBitsPerWord = 16;
  std::uint64_t slots_ = 0;
  std::uint64_t stride_ = 0;  // words per slot, rounded up to a cache line
  platform::AlignedArray<std::atomic<std::uint64_t>> words_;
};

namespace packet_processing {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::packet_processing";

// The graph's index function and its arguments (GraphNetworkConfig).
struct IndexFunction {
  std::optional<ruvex_types::NodeFn> function;
  std::span<const graph_struct::Arg> args;
};

// Admits one packet of `frame` (below frames_completed + n): assigns the slot
// (parking the packet when none is free), dispatches the initial nodes of a
// slot it activated (raising `slot_activated`), computes the packet index,
// delivers the completion into `batch` (Active slot) or the slot's buffered
// packets, records it and announces the frame's last packet. The frame is
// marked done when its last packet is counted, before that packet is
// delivered, so it is done before it can complete.
void admit_packet(const RuvexRt& rt, std::uint64_t frame, ruvex_types::CmTypes packet,
                  std::chrono::steady_clock::time_point arrival, std::uint64_t receiving_core,
                  const IndexFunction& index, bool& slot_activated, std::vector<Completion>& batch,
                  const ResolutionThread& self, std::uint64_t frame_packets);

// Parks a packet of `frame` in the pending-frame buffer, dropping the newest
// frame when the buffer is full.
void park_pending_packet(SharedData& shared, std::uint64_t frame, ruvex_types::CmTypes packet,
                         std::chrono::steady_clock::time_point arrival, std::uint64_t receiving_core,
                         std::uint64_t frame_packets);

// Takes the parked frames now inside the admission window out of the buffer
// and admits their packets in frame and arrival order.
void readmit_parked_packets(const RuvexRt& rt, const IndexFunction& index, bool& slot_activated,
                            std::vector<Completion>& batch, const ResolutionThread& self,
                            std::uint64_t frame_packets);

// The packet intake of one resolution pass, when the graph has a network
// source and receive_finished is still false (otherwise it does nothing):
// drains the packet channel, re-admits parked frames, extracts each
// datagram, gives its buffer back to its receiver unless the extracted value
// still holds it, finds its frame with the ID function, admits or parks it,
// and resolves the pass's packet batch (`batch`, left empty) with the
// strategy's drive_batch. Timed as "Packet Received", "Packet Processing",
// "ID Function", "Slot Assignment" and "Batch Resolution". `slot_activated`
// (the slot check's refresh flag) is raised when a slot became Active.
// Fatal stops: a network source without an extract function (at the first
// intake) or without an ID function (at the first datagram), and an ID
// result that is no frame number.
void packet_intake(const RuvexRt& rt, const ResolutionThread& self, const ConditionIndexes& conditions,
                   SlotMap& slot_map, std::vector<Completion>& batch, bool& slot_activated);

}  // namespace packet_processing
}  // namespace ruvex_core::runtime
