#pragma once
// Packet admission: a received packet finds its frame's slot, gets its index
// within the frame and becomes a completion of the network node (node 0);
// packets of frames outside the admission window, or without a free slot,
// wait in the pending-frame buffer, which drops its newest frame when full.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cm_types.hpp"
#include "graph_struct.hpp"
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
// packets, records it and announces the frame's last packet.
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

// The packet intake of one resolution pass (network source, receive not
// finished): takes every waiting datagram, re-admits the parked frames now
// inside the window, extracts each datagram's packet and frame and admits or
// parks it, then resolves the packets of Active slots (`batch`, emptied) at
// once. Raises `slot_activated` when a slot was activated.
void intake_packets(const RuvexRt& rt, const ResolutionThread& self, const ConditionIndexes& conditions,
                    SlotMap& slot_map, bool& slot_activated, std::vector<Completion>& batch);

}  // namespace packet_processing
}  // namespace ruvex_core::runtime
