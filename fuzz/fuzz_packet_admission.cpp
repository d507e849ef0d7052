// Packet admission in process: datagrams of any length and content go through
// the resolution threads' packet intake into a graph whose extract function
// is the identity (or a copy), whose ID function reads a u32 at byte 0 and
// whose index function a u16 at byte 4 (bytes past the end read as 0). Frames
// far outside the window, indexes beyond the frame and duplicates all occur.
// Between intakes the slot check completes the frames that have all their
// packets, so the window moves and parked frames come back.
//
// Input: three setting bytes, then datagrams, each a length byte and that
// many bytes; a length byte of 255 ends one intake pass instead.
//   byte 0: slots 1 + (b & 3); bit 2 index function; bit 3 an initial node;
//           bit 4 extract copies the datagram (its buffer goes back)
//   byte 1: frame_packets 1 + (b & 7)
//   byte 2: max_frames 1 + (b & 15)
// None of the test functions fails, so any fatal stop is a finding: it is
// not caught, and libFuzzer reports the uncaught exception.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>


#include "fuzz_support.hpp"
#include "network.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_management.hpp"
#include "runtime/slots.hpp"
#include "support/graph_harness.hpp"
#include "support/network_graph.hpp"

namespace {

namespace rt = ruvex_core::runtime;
namespace net = ruvex_core::network;
using ruvex_types::CmTypes;

using namespace ruvex_test::packets;

// One socket, bound once, for the buffer-return channel of socket 0.
const net::SocketList& one_socket() {
  static const net::SocketList sockets =
      std::make_shared<const std::vector<net::NetworkSocket>>(net::bind_udp_socket_range("127.0.0.1", 0, 1, 1 << 16));
  return sockets;
}

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "fuzz_packet_admission: %s\n", what);
  std::abort();
}

struct Run {
  Run(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
      : frame_packets(1 + (b1 & 7u)),
        h(ruvex_test::network_graph_text({.frame_packets = frame_packets,
                                          .num_sockets = 1,
                                          .initial_node = (b0 & 8u) != 0,
                                          .index_args = R"([{"type": "u8", "value": "1"}])"})) {
    h.set_network_functions((b0 & 16u) != 0 ? &copy_bytes : &identity, &frame_u32,
                            (b0 & 4u) != 0 ? std::optional<ruvex_types::NodeFn>(&index_u16) : std::nullopt);
    rt::RuntimeConfig cfg;
    cfg.slots = 1 + (b0 & 3u);
    cfg.max_frames = 1 + (b2 & 15u);
    cfg.slot_priority = true;
    h.build(cfg, 65536, one_socket());
    self = rt::ResolutionThread{0, 0, shared().config.slots};
  }
  ~Run() { shared().shutdown->store(true); }

  rt::SharedData& shared() { return h.shared(); }

  void intake(std::vector<net::PacketMessage>& pass) {
    for (net::PacketMessage& m : pass) (void)shared().network.packet_tx.try_send(m);
    pass.clear();
    rt::packet_processing::packet_intake(h.rt(), self, conditions, slot_map, batch, locals.refresh);
    if (!batch.empty()) finding("the intake left packet completions unresolved");
    run_tasks();
    check_slots();
  }

  // Runs the dispatched tasks and resolves their completions, as workers and
  // the batch-queue drain would, until nothing is left.
  void run_tasks() {
    std::vector<rt::NodeInfo> drained;
    for (;;) {
      h.scheduler().run_all();
      drained.clear();
      shared().exec.batch_rx.drain_into(drained);
      if (drained.empty()) return;
      std::vector<rt::Completion> completions;
      for (const rt::NodeInfo& t : drained) {
        if (!t.is_post && t.gen == shared().slots.at(t.slot).gen32()) completions.push_back({t, std::nullopt});
      }
      shared().exec.strategy->drive_batch(h.rt(), completions, self, conditions, slot_map, 0);
    }
  }

  // The slot check, as a resolution thread runs it between passes: frames
  // with no work left complete, their slots are released, and Buffering
  // slots start; their tasks run before the next check.
  void check_slots() {
    for (std::uint64_t round = 0; round <= shared().config.max_frames; ++round) {
      const std::uint64_t before = shared().telemetry.frames_completed.load();
      rt::slot_management::check_slots(h.rt(), slot_map, self, conditions, locals);
      run_tasks();
      if (shared().telemetry.frames_completed.load() == before) return;
    }
  }

  rt::SlotState state(std::uint64_t slot) {
    std::shared_lock lock(shared().slots.slot_states.lock);
    return shared().slots.slot_states.value[slot];
  }

  // What must hold after every input.
  void check_invariants() {
    rt::SharedData& sd = shared();
    std::uint64_t parked = 0;
    {
      std::lock_guard<std::mutex> lock(sd.network.pending_frames.lock);
      for (const auto& [frame, list] : sd.network.pending_frames.value) {
        if (list.empty()) finding("an empty list in the pending-frame buffer");
        if (!sd.network.done_flags.tracks(frame)) finding("an untrackable frame parked");
        parked += list.size();
      }
    }
    if (parked != sd.network.parked_packets.load()) finding("parked_packets differs from the buffer");
    if (parked > frame_packets * sd.config.slots) finding("the pending-frame buffer holds more than its capacity");
    const std::uint64_t total = sd.graph_cache.total_tasks_per_frame;
    for (std::uint64_t slot = 0; slot < sd.slots.slot_count(); ++slot) {
      const rt::SlotCounters& c = sd.slots.counters[slot];
      if (c.pending_tasks.load() > total) finding("pending_tasks above the frame's total");
      if (state(slot) == rt::SlotState::Active) {
        std::shared_lock lock(sd.slots.buffered_packets.lock);
        if (!sd.slots.buffered_packets.value[slot].empty()) finding("packets stranded in an Active slot's buffer");
      }
      if (state(slot) == rt::SlotState::Inactive && c.packet_count.load() != 0) {
        finding("packets counted in an Inactive slot");
      }
    }
  }

  std::uint64_t frame_packets;
  ruvex_test::GraphHarness h;
  rt::ResolutionThread self;
  rt::ConditionIndexes conditions;
  rt::SlotMap slot_map;
  std::vector<rt::Completion> batch;
  rt::slot_management::SlotCheckLocals locals;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return -1;
  const ruvex_fuzz::CapturedLogs logs;
  Run run(data[0], data[1], data[2]);
  std::vector<net::PacketMessage> pass;
  const auto now = std::chrono::steady_clock::now();
  std::size_t at = 3;
  while (at < size) {
    const std::uint8_t len = data[at++];
    if (len == 255) {
      run.intake(pass);
      continue;
    }
    const std::size_t n = std::min<std::size_t>(len, size - at);
    pass.push_back(net::PacketMessage{net::PacketBuffer(data + at, data + at + n), now, 0, 0});
    at += n;
  }
  run.intake(pass);
  run.intake(pass);  // re-admission of what the last pass's completions let in
  run.check_invariants();
  return 0;
}
