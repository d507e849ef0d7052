// ctest-labels: concurrency
// Packet admission in process: graphs from the harness with test extract, ID
// and index functions (a packet is 8 bytes: u32 frame, u16 index, padding).
#include "runtime/packet_processing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "async_recorder.hpp"
#include "buffers/result_map.hpp"
#include "logging.hpp"
#include "network.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/slot_management.hpp"
#include "runtime/slots.hpp"
#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/network_graph.hpp"
#include "support/sync.hpp"
#include "time_buffer/time_buffer.hpp"

namespace {

namespace rt = ruvex_core::runtime;
namespace pp = ruvex_core::runtime::packet_processing;
namespace net = ruvex_core::network;
using ruvex_core::logging::ScopedCapture;
using ruvex_test::fatal_message;
using ruvex_test::GraphHarness;
using ruvex_test::kNoFatalStop;
using ruvex_types::CmTypes;
using ruvex_types::NodeFn;
using Clock = std::chrono::steady_clock;

// --- the packet format and the network functions -------------------------

using namespace ruvex_test::packets;
CmTypes returns_none(std::span<const CmTypes>) { return CmTypes::None(); }

struct Options {
  std::uint64_t frame_packets = 4;
  std::uint64_t slots = 2;
  std::uint64_t max_frames = 20;
  std::optional<NodeFn> index = &index_u16;
  NodeFn extract = &identity;
  bool initial_node = false;
  std::string index_args = "[]";
  net::SocketList sockets = nullptr;
};

// One built runtime with the test functions, and one resolution thread's
// view of it (thread 0, core 0, time slot n).
struct Rig {
  explicit Rig(Options o = {})
      : opts(o),
        h(ruvex_test::network_graph_text(
            {.frame_packets = o.frame_packets, .initial_node = o.initial_node, .index_args = o.index_args})) {
    h.set_network_functions(o.extract, &frame_u32, o.index);
    rt::RuntimeConfig cfg;
    cfg.slots = o.slots;
    cfg.max_frames = o.max_frames;
    h.build(cfg, 65536, o.sockets);
    self = rt::ResolutionThread{0, 0, shared().config.slots};
  }
  rt::SharedData& shared() { return h.shared(); }
  const rt::RuvexRt& runtime() { return h.rt(); }
  pp::IndexFunction index() {
    const auto& nc = *shared().graph.network_config;
    return {nc.index_function, nc.index_args};
  }
  void admit(std::uint32_t frame, std::uint16_t index, std::vector<rt::Completion>& into) {
    pp::admit_packet(runtime(), frame, packet(frame, index), Clock::now(), 3, this->index(), activated, into, self,
                     opts.frame_packets);
  }
  void admit(std::uint32_t frame, std::uint16_t index) { admit(frame, index, batch); }
  void park(std::uint32_t frame, std::uint16_t index = 0) {
    pp::park_pending_packet(shared(), frame, packet(frame, index), Clock::now(), 3, opts.frame_packets);
  }
  void intake() { pp::packet_intake(runtime(), self, conditions, slot_map, batch, activated); }
  void send(std::uint32_t frame, std::uint16_t index, std::size_t socket = 0) {
    net::PacketMessage m{datagram(frame, index), Clock::now(), socket, 5};
    ASSERT_EQ(shared().network.packet_tx.try_send(m), ruvex_core::channel::SendStatus::Ok);
  }
  void drive(std::vector<rt::Completion>& completions) {
    shared().exec.strategy->drive_batch(runtime(), completions, self, conditions, slot_map, 0);
  }

  // Frame -> packet count, of the pending-frame buffer.
  std::map<std::uint64_t, std::size_t> parked() {
    auto& pf = shared().network.pending_frames;
    std::lock_guard<std::mutex> lock(pf.lock);
    std::map<std::uint64_t, std::size_t> out;
    for (const auto& [f, list] : pf.value) out[f] = list.size();
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> running() { return h.running_frames(); }
  rt::SlotState state(std::uint64_t slot) { return h.slot_state(slot); }
  std::size_t buffered(std::uint64_t slot) {
    std::shared_lock lock(shared().slots.buffered_packets.lock);
    return shared().slots.buffered_packets.value[slot].size();
  }

  // The slot check's release of a slot, as far as admission sees it.
  void release(std::uint64_t slot) {
    rt::SlotData& s = shared().slots;
    std::unique_lock frames(s.running_frames.lock);
    std::unique_lock states(s.slot_states.lock);
    s.slot_states.value[slot] = rt::SlotState::Inactive;
    s.active_bitmap.fetch_and(~(std::uint64_t{1} << slot));
    s.counters[slot].frame_id.store(rt::kNoFrame);
    auto& rf = s.running_frames.value;
    rf.erase(std::find_if(rf.begin(), rf.end(), [&](const auto& p) { return p.second == slot; }));
    s.counters[slot].packet_count.store(0);
    s.counters[slot].packet_complete.store(false);
  }
  // The slot check's activation of a Buffering slot: its state and bit under
  // the slot-state lock, then its buffered packets taken out and resolved.
  // The slot check's activation of a Buffering slot.
  void activate(std::uint64_t slot) {
    ruvex_core::runtime::slot_management::SlotCheckLocals locals;
    ASSERT_TRUE(ruvex_core::runtime::slot_management::activate_buffering_slot(runtime(), slot, std::nullopt, self,
                                                                              conditions, slot_map, locals));
  }

  Options opts;
  GraphHarness h;
  rt::ResolutionThread self;
  rt::ConditionIndexes conditions;
  rt::SlotMap slot_map;
  std::vector<rt::Completion> batch;
  bool activated = false;
};

std::vector<std::uint64_t> indexes_of(const std::vector<rt::Completion>& batch) {
  std::vector<std::uint64_t> out;
  for (const rt::Completion& c : batch) out.push_back(c.task.index);
  return out;
}

// --- admission ------------------------------------------------------------

// The first frame goes Active in slot 0, the next Buffering in slot 1: one
// packet reaches the caller's batch, the other the slot's buffered packets,
// each as a completion of node 0 at its index with the packet as its value.
TEST(Admission, ActiveSlotToTheBatchBufferingSlotToItsBuffer) {
  Rig r;
  r.admit(0, 2);
  r.admit(1, 3);
  ASSERT_EQ(r.batch.size(), 1u);
  EXPECT_EQ(r.batch[0].task, (rt::NodeInfo{0, 2, 1, 0, 0, 0, false}));
  EXPECT_EQ(r.batch[0].value->get_bytes()[4], 2u);
  EXPECT_EQ(r.state(0), rt::SlotState::Active);
  EXPECT_EQ(r.state(1), rt::SlotState::Buffering);
  EXPECT_EQ(r.buffered(1), 1u);
  EXPECT_TRUE(r.activated) << "the first assignment made slot 0 Active";
  EXPECT_EQ(r.shared().slots.counters[0].packet_count.load(), 1u);
  EXPECT_EQ(r.shared().slots.counters[1].packet_count.load(), 1u);

  // Resolved: stored as instance 2 of node 0, one pending task less.
  const std::uint64_t before = r.shared().slots.counters[0].pending_tasks.load();
  r.drive(r.batch);
  EXPECT_EQ(r.shared().slots.counters[0].pending_tasks.load(), before - 1);
  ASSERT_TRUE(r.shared().exec.result_map->get(rt::NodeInfo{0, 2, 1, 0, 0, 0, false}).has_value());
}

// A slot that the admission activates gets its initial nodes dispatched; a
// graph without initial nodes logs and dispatches nothing about them.
TEST(Admission, ActivationDispatchesTheInitialNodes) {
  {
    Rig r({.initial_node = true});
    ScopedCapture capture("trace");
    r.admit(0, 0);
    EXPECT_TRUE(r.activated);
    EXPECT_EQ(r.h.scheduler().pending(), 2u) << "setup has two instances";
    EXPECT_EQ(capture.find("Slot 0 newly activated (frame 0), spawning 2 initial nodes").size(), 1u);
    r.activated = false;
    r.admit(0, 1);
    EXPECT_FALSE(r.activated);
    EXPECT_EQ(r.h.scheduler().pending(), 2u);
  }
  Rig r;
  ScopedCapture capture("trace");
  r.admit(0, 0);
  EXPECT_TRUE(r.activated);
  EXPECT_EQ(r.h.scheduler().pending(), 0u);
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("initial nodes"), std::string::npos) << e.message;
}

// The last packet is announced once; the frame is then done and further
// packets of it are discarded silently, also once its slot was released (so
// a late packet never starts the frame again). receive_finished is set when
// max_frames frames have all their packets.
TEST(Admission, LastPacketAnnouncedOnceThenTheFrameTakesNoMorePackets) {
  Rig r({.max_frames = 2});
  ScopedCapture capture("trace");
  for (std::uint16_t i = 0; i < 4; ++i) r.admit(0, i);
  EXPECT_EQ(capture.find("Thread 0 -- All 4 packets received for slot 0 | pending_tasks=8, pending_cond=0").size(),
            1u);
  EXPECT_EQ(r.shared().network.frames_received.load(), 1u);
  EXPECT_TRUE(r.shared().slots.counters[0].packet_complete.load());
  EXPECT_TRUE(r.shared().network.done_flags.is_set(0));
  EXPECT_FALSE(r.shared().network.receive_finished.load());

  capture.clear();
  r.admit(0, 1);  // a late copy while the frame still holds its slot
  r.release(0);
  r.admit(0, 2);  // and after its slot was released
  EXPECT_EQ(indexes_of(r.batch), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(r.running().empty()) << "a late packet must not take a slot";
  EXPECT_TRUE(r.parked().empty());
  EXPECT_TRUE(capture.events().empty());

  for (std::uint16_t i = 0; i < 4; ++i) r.admit(1, i);
  const auto all = capture.find("all frames received, receivers will shut down");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].field("frames"), "2");
  EXPECT_EQ(all[0].field("packets_per_frame"), "4");
  EXPECT_TRUE(r.shared().network.receive_finished.load());
}

// Untrusted indexes: beyond the frame, or taken twice, are discarded with a
// warning and not counted, so the frame still completes with exactly one
// packet per index and its resolution never underflows a count.
TEST(Admission, DuplicateAndOutOfRangeIndexesAreDiscarded) {
  Rig r;
  ScopedCapture capture("warn");
  r.admit(0, 0);
  r.admit(0, 0);
  r.admit(0, 4);
  r.admit(0, 65535);
  EXPECT_EQ(capture.find("duplicate packet index, discarded").size(), 1u);
  const auto out = capture.find("packet index out of range, discarded");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].field("index"), "4");
  EXPECT_EQ(out[0].field("frame_packets"), "4");
  EXPECT_EQ(r.shared().slots.counters[0].packet_count.load(), 1u);
  for (std::uint16_t i : {3, 1, 2}) r.admit(0, i);
  EXPECT_EQ(r.shared().network.frames_received.load(), 1u);
  EXPECT_EQ(indexes_of(r.batch), (std::vector<std::uint64_t>{0, 3, 1, 2}));

  const std::uint64_t before = r.shared().slots.counters[0].pending_tasks.load();
  EXPECT_EQ(fatal_message([&] { r.drive(r.batch); }), kNoFatalStop);
  EXPECT_EQ(r.shared().slots.counters[0].pending_tasks.load(), before - 4);
}

// Without an index function the index is the arrival order; the frame's
// fifth datagram finds it done and is discarded.
TEST(Admission, ArrivalOrderWithoutAnIndexFunction) {
  Rig r({.index = std::nullopt});
  for (std::uint16_t i = 0; i < 6; ++i) r.admit(0, 9);
  EXPECT_EQ(indexes_of(r.batch), (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(r.shared().network.frames_received.load(), 1u);
  EXPECT_EQ(fatal_message([&] { r.drive(r.batch); }), kNoFatalStop);
}

CmTypes index_u128(std::span<const CmTypes>) {
  return CmTypes::U128((static_cast<ruvex_types::u128>(1) << 64) + 3);
}
CmTypes index_i32_minus_one(std::span<const CmTypes>) { return CmTypes::I32(-1); }
CmTypes index_f64(std::span<const CmTypes>) { return CmTypes::F64(1.0); }
CmTypes index_isize(std::span<const CmTypes>) { return CmTypes::Isize(1); }

TEST(Admission, IndexFunctionResultTable) {
  {
    Rig r({.index = &index_u128});
    r.admit(0, 0);
    EXPECT_EQ(indexes_of(r.batch), (std::vector<std::uint64_t>{3})) << "the low 64 bits of 2^64 + 3";
  }
  for (NodeFn f : {&index_i32_minus_one, &index_f64, &index_isize, &returns_none}) {
    Rig r({.index = f});
    EXPECT_EQ(fatal_message([&] { r.admit(0, 0); }), "index_function must return usize");
  }
}

// The index function gets the packet, then the values of its arguments.
TEST(Admission, IndexFunctionArguments) {
  ruvex_test::TestFunctions fns;
  const ruvex_test::TestFn idx = fns.recording(CmTypes::Usize(1));
  Rig r({.index = idx.fn(),
         .index_args = R"([{"type": "usize", "value": "7"}, {"type": "$factor", "value": "0"}])"});
  r.admit(0, 0);
  const auto calls = idx.recorded_args();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 3u);
  EXPECT_TRUE(calls[0][0].is(ruvex_types::CmTag::Bytes));
  EXPECT_EQ(calls[0][1], CmTypes::Usize(7));
  EXPECT_EQ(calls[0][2], CmTypes::Usize(0)) << "instance 0";
  EXPECT_EQ(indexes_of(r.batch), (std::vector<std::uint64_t>{1}));
}

// The packet record: slot n + S, a 10 µs span from the arrival, the
// receiving core and the packet index.
TEST(Admission, PacketRecord) {
  Rig r;
  r.shared().telemetry.recorder = ruvex_core::async_recorder::AsyncRecorder::create(1, 100);
  auto [tx, rx] = ruvex_core::channel::unbounded<ruvex_core::Record>();
  ruvex_core::async_recorder::set_worker_recorder(tx);
  const Clock::time_point arrival = r.shared().telemetry.run_start + std::chrono::microseconds(5);
  pp::admit_packet(r.runtime(), 0, packet(0, 2), arrival, 7, r.index(), r.activated, r.batch, r.self, 4);
  ruvex_core::async_recorder::WORKER_RECORDER.reset();
  ruvex_core::Record rec;
  ASSERT_EQ(rx.try_recv(rec), ruvex_core::channel::RecvStatus::Ok);
  EXPECT_EQ(rec, (ruvex_core::Record{3, 0, 5000, 15000, 7, 0, 2}));
  EXPECT_EQ(r.shared().telemetry.jobs_recorded.load(), 1u);
}

// --- the pending-frame buffer ---------------------------------------------

// frame_packets 4 and two slots: the buffer holds 8 packets. A ninth packet
// of a new frame 12 drops frame 12; a ninth packet of frame 10 drops frame 11
// with its packets and is parked. Packets of a dropped frame are discarded
// silently, in parking and in admission.
TEST(PendingFrames, ParkDropTable) {
  Rig r;
  ScopedCapture capture("trace");
  for (std::uint16_t i = 0; i < 4; ++i) r.park(10, i);
  for (std::uint16_t i = 0; i < 4; ++i) r.park(11, i);
  EXPECT_EQ(r.shared().network.parked_packets.load(), 8u);

  r.park(12);
  EXPECT_EQ(r.parked(), (std::map<std::uint64_t, std::size_t>{{10, 4}, {11, 4}}));
  auto dropped = capture.find("frame dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("frame"), "12");
  EXPECT_EQ(dropped[0].field("total_dropped"), "1");
  EXPECT_EQ(dropped[0].field("reason"), "\"pending-frame buffer full\"");
  EXPECT_EQ(dropped[0].target, pp::kTarget);

  capture.clear();
  r.park(10);
  EXPECT_EQ(r.parked(), (std::map<std::uint64_t, std::size_t>{{10, 5}}));
  EXPECT_EQ(r.shared().network.parked_packets.load(), 5u);
  dropped = capture.find("frame dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("frame"), "11");
  EXPECT_EQ(dropped[0].field("total_dropped"), "2");
  EXPECT_EQ(r.shared().telemetry.frames_completed.load(), 2u) << "a dropped frame counts as completed";
  EXPECT_EQ(r.shared().network.dropped_frames.load(), 2u);

  capture.clear();
  r.park(11);
  r.park(12);
  r.admit(11, 0);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(r.shared().network.parked_packets.load(), 5u);
  EXPECT_TRUE(r.running().empty());
}

// max_frames 10 with 2 slots tracks frames 0..11: through the intake, frame
// 12 is discarded with the warning and frame 11 is parked (outside the
// window 0..1).
TEST(PendingFrames, WindowEdges) {
  Rig r({.max_frames = 10});
  ScopedCapture capture("warn");
  r.send(12, 0);
  r.send(11, 0);
  r.send(1, 0);
  r.intake();
  const auto beyond = capture.find("packet beyond trackable frame range, discarded");
  ASSERT_EQ(beyond.size(), 1u);
  EXPECT_EQ(beyond[0].field("frame"), "12");
  EXPECT_EQ(r.parked(), (std::map<std::uint64_t, std::size_t>{{11, 1}}));
  EXPECT_EQ(r.running(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}}));
}

// Parked frames that entered the window are admitted at the next intake,
// before new datagrams, in frame and arrival order; one that again finds no
// slot is parked again.
TEST(PendingFrames, ReadmissionWhenTheWindowMoves) {
  Rig r;
  r.admit(0, 0);
  r.admit(1, 0);
  r.park(2, 1);
  r.park(2, 0);
  r.park(3, 0);
  r.intake();
  EXPECT_EQ(r.parked(), (std::map<std::uint64_t, std::size_t>{{2, 2}, {3, 1}})) << "both outside the window";

  // Frame 0 completes: the window is 1..2 and slot 0 is free.
  r.release(0);
  r.shared().telemetry.frames_completed.store(1);
  ScopedCapture capture("trace");
  r.intake();
  EXPECT_EQ(capture.find("Thread 0 -- Re-injecting 2 parked packets for frame 2").size(), 1u);
  EXPECT_EQ(r.parked(), (std::map<std::uint64_t, std::size_t>{{3, 1}}));
  EXPECT_EQ(r.state(0), rt::SlotState::Buffering) << "the cursor rests on slot 1, so frame 2 buffers in slot 0";
  {
    std::shared_lock lock(r.shared().slots.buffered_packets.lock);
    const auto& list = r.shared().slots.buffered_packets.value[0];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].task.index, 1u) << "arrival order";
    EXPECT_EQ(list[1].task.index, 0u);
  }
  EXPECT_EQ(r.shared().network.parked_packets.load(), 1u);
}

// A frame that is done gets no new slot (a late packet that passed the first
// test must not start it again); a done frame that still holds its slot
// keeps it.
TEST(PendingFrames, ADoneFrameGetsNoNewSlot) {
  Rig r;
  r.admit(4, 0);
  r.shared().network.done_flags.set(4);
  r.shared().network.done_flags.set(5);
  EXPECT_EQ(rt::assign_frame_to_available_slot(r.shared(), 4), (rt::SlotAssignment{0, false}));
  EXPECT_EQ(rt::assign_frame_to_available_slot(r.shared(), 5), std::nullopt);
  EXPECT_EQ(r.running(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 0}}));
}

// --- the packet intake ------------------------------------------------------

TEST(Intake, ExtractsIdentifiesAdmitsAndResolvesTheBatch) {
  Rig r;
  for (std::uint16_t i = 0; i < 4; ++i) r.send(0, i);
  r.send(1, 0);
  r.intake();
  EXPECT_TRUE(r.batch.empty()) << "resolved and emptied";
  EXPECT_EQ(r.shared().slots.counters[0].pending_tasks.load(), 4u) << "T = 8, four packets counted off";
  for (std::uint64_t i = 0; i < 4; ++i) {
    const auto v = r.shared().exec.result_map->get(rt::NodeInfo{0, i, 1, 0, 0, 0, false});
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(v->get_bytes()[4], i);
  }
  EXPECT_EQ(r.buffered(1), 1u);
  EXPECT_TRUE(r.shared().slots.counters[0].needs_check.load());
  EXPECT_TRUE(r.activated) << "the slot check's candidates must be refreshed";
}

// A datagram's buffer goes back to its receiver's pool when the extracted
// packet does not hold it, and stays with the packet when it does.
TEST(Intake, BuffersGoBackToTheirReceiverUnlessThePacketHoldsThem) {
  for (const bool copy : {true, false}) {
    auto sockets = std::make_shared<const std::vector<net::NetworkSocket>>(
        net::bind_udp_socket_range("127.0.0.1", 0, 1, 1 << 16));
    Rig r({.extract = copy ? &copy_bytes : &identity, .sockets = sockets});
    r.send(0, 0, 0);
    r.intake();
    auto& returns = *r.shared().network.buffer_return_receivers[0].receiver;
    EXPECT_EQ(returns.len(), copy ? 1u : 0u) << (copy ? "copying extract" : "identity extract");
    if (copy) {
      net::PacketBuffer back;
      ASSERT_EQ(returns.try_recv(back), ruvex_core::channel::RecvStatus::Ok);
      EXPECT_EQ(back, datagram(0, 0));
    }
  }
}

TEST(Intake, StepTimings) {
  Rig r;
  const std::uint64_t n = r.shared().config.slots;
  const std::uint64_t s = r.shared().config.system_threads;
  auto manager = ruvex_core::time_buffer::TimeBufferManager::new_async(n + s, s, false);
  const auto buffer = manager->async_buffer().buffer;
  manager->start_slot_processing(r.self.time_slot);
  r.shared().telemetry.time_buffers = manager;
  r.send(0, 0);
  r.park(5);
  r.intake();
  r.shared().telemetry.time_buffers.reset();
  manager.reset();  // applies every request, then joins
  const auto& times = buffer->lock()->open_task_times(r.self.time_slot);
  for (const char* step : {"Packet Received", "Packet Processing", "ID Function", "Slot Assignment",
                           "Batch Resolution"}) {
    EXPECT_EQ(times.count(step), 1u) << step;
  }
  EXPECT_EQ(times.at("Slot Assignment").size(), 1u) << "a parked packet is not timed";
}

// Fatal stops: no extract function at the first intake (with nothing
// waiting), no ID function at the first datagram, an ID that is no number.
// After receive_finished the intake leaves datagrams in the channel.
TEST(Intake, MissingFunctionsAndTheEndOfReception) {
  {
    Rig r;
    r.h.graph().network_config->extract_packet_func.reset();
    EXPECT_EQ(fatal_message([&] { r.intake(); }),
              "the network source has no packet extraction function (extract_packet_func)");
  }
  {
    Rig r;
    r.h.graph().network_config->id_function.reset();
    EXPECT_EQ(fatal_message([&] { r.intake(); }), kNoFatalStop);
    r.send(0, 0);
    EXPECT_EQ(fatal_message([&] { r.intake(); }), "the network source has no ID function (id_function)");
  }
  {
    Rig r;
    r.h.graph().network_config->id_function = &returns_none;
    r.send(0, 0);
    EXPECT_EQ(fatal_message([&] { r.intake(); }), "ID function did not return a valid number for frame");
  }
  Rig r;
  r.shared().network.receive_finished.store(true);
  r.send(0, 0);
  r.intake();
  EXPECT_EQ(r.shared().network.packet_rx.len(), 1u);
}

// --- concurrency ------------------------------------------------------------

// Threads admit the packets of a Buffering frame while the slot check
// activates it: every packet is resolved exactly once, none stays behind in
// the slot's buffered packets.
TEST(AdmissionStress, PacketsOfABufferingFrameDuringItsActivation) {
  constexpr std::uint16_t kPackets = 256;
  constexpr int kThreads = 4;
  for (int round = 0; round < 40; ++round) {
    Rig r({.frame_packets = kPackets});
    r.admit(0, 0);  // frame 0 Active in slot 0
    r.admit(1, 0);  // frame 1 Buffering in slot 1
    std::atomic<int> ready{0};
    std::vector<std::vector<rt::Completion>> batches(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        rt::ResolutionThread self{0, static_cast<std::uint64_t>(t), r.self.time_slot};
        bool activated = false;
        ready.fetch_add(1);
        while (ready.load() < kThreads + 1) {
        }
        for (std::uint16_t i = 1 + t; i < kPackets; i += kThreads) {
          pp::admit_packet(r.runtime(), 1, packet(1, i), Clock::now(), 0, r.index(), activated, batches[t], self,
                           kPackets);
        }
        rt::SlotMap slot_map;  // each resolution thread has its own
        r.shared().exec.strategy->drive_batch(r.runtime(), batches[t], self, r.conditions, slot_map, 0);
      });
    }
    std::thread activator([&] {
      ready.fetch_add(1);
      while (ready.load() < kThreads + 1) {
      }
      for (int k = 0; k < round % 8 * 4; ++k) std::this_thread::yield();
      r.activate(1);
    });
    for (auto& t : threads) t.join();
    activator.join();
    ASSERT_EQ(r.buffered(1), 0u) << "round " << round << ": a packet stranded in the buffered list";
    ASSERT_EQ(r.shared().slots.counters[1].pending_tasks.load(), kPackets * 2u - kPackets) << "round " << round;
    for (std::uint64_t i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(r.shared().exec.result_map->get(rt::NodeInfo{1, i, 1, 0, 0, 0, false}).has_value())
          << "round " << round << " packet " << i;
    }
  }
}

// Every index sent four times by four threads at once: each index is
// admitted once and the frame announced once.
TEST(AdmissionStress, ConcurrentDuplicatesAreAdmittedOnce) {
  constexpr std::uint16_t kPackets = 64;
  constexpr int kThreads = 4;
  ScopedCapture capture("warn");
  for (int round = 0; round < 20; ++round) {
    Rig r({.frame_packets = kPackets});
    std::vector<std::vector<rt::Completion>> batches(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        rt::ResolutionThread self{0, static_cast<std::uint64_t>(t), r.self.time_slot};
        bool activated = false;
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        for (std::uint16_t i = 0; i < kPackets; ++i) {
          pp::admit_packet(r.runtime(), 0, packet(0, i), Clock::now(), 0, r.index(), activated, batches[t], self,
                           kPackets);
        }
      });
    }
    for (auto& t : threads) t.join();
    std::multiset<std::uint64_t> seen;
    for (const auto& b : batches) {
      for (std::uint64_t i : indexes_of(b)) seen.insert(i);
    }
    ASSERT_EQ(seen.size(), kPackets) << "round " << round;
    ASSERT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), kPackets) << "round " << round;
    ASSERT_EQ(r.shared().network.frames_received.load(), 1u) << "round " << round;
  }
}

}  // namespace
