// The shared runtime state: every part's initial values, the network intake
// with and without a source, the done flags, size errors, the release order
// of the parts and the handle.
#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "buffers/gen_word.hpp"
#include "buffers/result_map.hpp"
#include "dependency_counter.hpp"
#include "fatal.hpp"
#include "support/fatal_stop.hpp"
#include "support/sanitizers.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/shared_data.hpp"
#include "runtime/resolution_strategy.hpp"
#include "support/graph_harness.hpp"
#include "support/sync.hpp"

using namespace ruvex_core::runtime;
using ruvex_core::buffers::gen_word;
using ruvex_test::GraphHarness;
using ruvex_types::CmTypes;

using ruvex_test::fatal_message;

namespace {

// a (initial, 2) -> c (node condition, 3) and d (argument condition, 2) -> e (1); one post node.
constexpr const char* kConditionalGraph = R"({
  "nodes": [
    {"name": "a", "factor": 2, "function": "noop", "args": []},
    {"name": "c", "factor": 3, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}],
     "condition": {"function": "noop", "value_type": "bool", "value": "true", "operation": "Eq", "args": []}},
    {"name": "d", "factor": 2, "function": "noop",
     "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"},
               "condition": {"operation": "Eq", "value": "1", "value_type": "i32"}}]},
    {"name": "e", "function": "noop",
     "args": [{"type": "$dep", "predecessor": {"name": "c", "indexes": "0-2"}},
              {"type": "$dep", "predecessor": {"name": "d", "indexes": "0-1"}}]}],
  "post_nodes": [{"name": "flush", "factor": 2, "function": "noop", "args": []}]})";

// The packet count goes into both the node's factor and frame_packets, so decode has one task per
// packet: 4 gives a factor of 4. num_sockets stays 0 in the text, and a test that needs sockets
// hands them to build itself.
std::string network_graph(int frame_packets) {
  return R"({"nodes": [{"name": "decode", "factor": )" + std::to_string(frame_packets) +
         R"(, "function": "noop",
      "args": [{"type": "$res", "predecessor": {"name": "$network", "indexes": "0"}}]}],
    "network_config": {"socket_type": "UDP", "num_sockets": 0, "packet_length": 64, "frame_packets": )" +
         std::to_string(frame_packets) + R"(, "address": "127.0.0.1", "start_port": 9000,
      "extract_packet_func": "extract", "id_function": "id", "index_function": {"function": "idx", "args": []}}})";
}

// Sets just the fields that these tests vary. A test that needs another one, such as
// recv_pool_size, assigns it on the returned value before build.
RuntimeConfig config(std::uint64_t slots, std::uint64_t max_frames, std::uint64_t system_threads = 1) {
  RuntimeConfig c;
  c.slots = slots;
  c.max_frames = max_frames;
  c.system_threads = system_threads;
  return c;
}

// The arguments are chosen so that each number can be told apart in the results: 3 slots, 10
// frames, 2 system threads and a batch channel of 123.
TEST(SharedData, InitialValues) {
  GraphHarness h(kConditionalGraph);
  const SharedData& sd = h.build(config(3, 10, 2), 123).shared();
  const auto a = h.id("a"), c = h.id("c"), d = h.id("d"), e = h.id("e");

  EXPECT_EQ(sd.config.slots, 3u);
  // The initial node a is in neither total. What remains is 1 task for e, whose factor defaults to
  // 1, and 3 + 2 = 5 for c and d.
  EXPECT_EQ(sd.graph_cache.total_tasks_per_frame, 1u);       // e
  EXPECT_EQ(sd.graph_cache.total_cond_tasks_per_frame, 5u);  // c and d
  ASSERT_EQ(sd.slots.slot_count(), 3u);
  for (std::uint64_t s = 0; s < 3; ++s) {
    const SlotCounters& k = sd.slots.at(s);
    EXPECT_EQ(k.generation.load(), 0u);
    EXPECT_EQ(k.frame_id.load(), kNoFrame);
    EXPECT_EQ(k.pending_tasks.load(), 1u);
    EXPECT_EQ(k.pending_cond_tasks.load(), 5u);
    EXPECT_EQ(k.processing_count.load(), 0u);
    EXPECT_FALSE(k.needs_check.load());
    EXPECT_EQ(k.packet_count.load(), 0u);
    EXPECT_FALSE(k.packet_complete.load());
    // Conditional nodes start with their factor as the second part of the word, 3 for c and 2 for
    // d, under generation 0. The nodes without a condition start at plain 0.
    EXPECT_EQ(sd.slots.remaining_spawns.find(s, c)->load(), gen_word(0, 3));
    EXPECT_EQ(sd.slots.remaining_spawns.find(s, d)->load(), gen_word(0, 2));
    for (const auto q : {a, e}) EXPECT_EQ(sd.slots.remaining_spawns.find(s, q)->load(), 0u);
    for (const auto q : {a, c, d, e}) EXPECT_EQ(sd.slots.fanout_ready.find(s, q)->load(), 0u);
    EXPECT_TRUE(sd.slots.buffered_packets.value[s].empty());
  }
  // Slots run from 0 to 2 and node ids from 0 to 3, so 3 and 4 are the first values past the end.
  // find answers them with null, while slots.at stops with a fatal message, as checked at the end
  // of this test.
  EXPECT_EQ(sd.slots.remaining_spawns.find(3, a), nullptr);
  EXPECT_EQ(sd.slots.fanout_ready.find(0, 4), nullptr);
  EXPECT_EQ(sd.slots.slot_states.value, std::vector<SlotState>(3, SlotState::Inactive));
  EXPECT_TRUE(sd.slots.running_frames.value.empty());
  EXPECT_EQ(sd.slots.active_bitmap.load(), 0u);
  EXPECT_EQ(sd.slots.last_assigned.load(), 0u);
  EXPECT_FALSE(sd.is_shutdown());

  // Without a network source: a packet channel of capacity 1 and empty lists.
  EXPECT_EQ(sd.network.packet_tx.capacity(), std::optional<std::size_t>(1));
  EXPECT_TRUE(sd.network.sockets->empty());
  EXPECT_TRUE(sd.network.drop_counters->empty());
  EXPECT_TRUE(sd.network.buffer_return_senders.empty());
  EXPECT_TRUE(sd.network.buffer_return_receivers.empty());
  EXPECT_EQ(sd.network.frames_received.load(), 0u);
  EXPECT_EQ(sd.network.dropped_frames.load(), 0u);
  EXPECT_EQ(sd.network.parked_packets.load(), 0u);
  EXPECT_FALSE(sd.network.receive_finished.load());
  EXPECT_TRUE(sd.network.pending_frames.value.empty());
  EXPECT_EQ(sd.network.done_flags.size(), 0u) << "only packet admission reads them";

  // The 123 given to build sizes the batch channel; the packet channel above keeps its capacity of
  // 1.
  EXPECT_EQ(sd.exec.batch_tx.capacity(), std::optional<std::size_t>(123));
  ASSERT_TRUE(sd.exec.dependency_counter);
  ASSERT_TRUE(sd.exec.result_map);
  // One row per slot, one per system thread and one for the post nodes: 3 + 2 + 1 = 6. The post
  // row is the last, index 5, and config and result map must agree on it, since both compute a row
  // number for the same table.
  EXPECT_EQ(sd.exec.result_map->num_rows(), 3u + 2u + 1u);
  EXPECT_EQ(sd.exec.result_map->post_slot(), 5u);
  EXPECT_EQ(sd.config.post_slot(), 5u);
  EXPECT_FALSE(sd.exec.initial_prep_claimed.load());
  ASSERT_TRUE(sd.exec.strategy) << "installed by the harness, as by the runtime builder";
  EXPECT_EQ(sd.exec.strategy->name(), "multi-slot-batch");
  EXPECT_FALSE(sd.telemetry.time_buffers);
  EXPECT_FALSE(sd.telemetry.recorder);
  EXPECT_EQ(sd.telemetry.jobs_recorded.load(), 0u);
  EXPECT_EQ(sd.telemetry.frames_completed.load(), 0u);

  EXPECT_EQ(fatal_message([&] { h.shared().slots.at(3); }), "slot 3 out of range: the runtime has 3 slots");
}

// Four slots are asked for but there is one frame to run, so the count drops to 1 and single_slot
// is switched on. The slot table has to follow the reduced count, not the requested one.
TEST(SharedData, SlotCountAndSingleSlotAsTheBuilderSetsThem) {
  GraphHarness h(kConditionalGraph);
  const SharedData& sd = h.build(config(4, 1)).shared();
  EXPECT_EQ(sd.config.slots, 1u);
  EXPECT_TRUE(sd.config.single_slot);
  EXPECT_EQ(sd.slots.slot_count(), 1u);
}

// The node b waits for a result but has no condition, so it counts as a plain task. Each slot
// therefore starts with 2 pending tasks, from b's factor, and nothing conditional; a is initial
// and is left out.
TEST(SharedData, WithoutConditionalNodes) {
  GraphHarness h(R"({"nodes": [{"name": "a", "factor": 2, "function": "noop", "args": []},
      {"name": "b", "factor": 2, "function": "noop",
       "args": [{"type": "$res", "predecessor": {"name": "a", "indexes": "0"}}]}]})");
  const SharedData& sd = h.build(config(2, 2)).shared();
  for (std::uint64_t s = 0; s < 2; ++s) {
    EXPECT_EQ(sd.slots.at(s).pending_cond_tasks.load(), 0u);
    EXPECT_EQ(sd.slots.at(s).pending_tasks.load(), 2u);
    for (std::uint16_t q = 0; q < 2; ++q) EXPECT_EQ(sd.slots.remaining_spawns.find(s, q)->load(), 0u);
  }
}

TEST(SharedData, NetworkIntake) {
  {
    // The capacity of 80000 is four times the 20000 packets of a frame. With 4 packets per frame
    // the same product would be 16, and the channel below has 65536 places instead.
    GraphHarness h(network_graph(20000));
    const SharedData& sd = h.build(config(3, 10)).shared();
    EXPECT_EQ(sd.network.packet_tx.capacity(), std::optional<std::size_t>(80000));
  }
  GraphHarness h(network_graph(4));
  RuntimeConfig cfg = config(3, 10);
  // An unusual pool size, so that the 7 found again as the capacity of a buffer return channel can
  // have come from nowhere else.
  cfg.recv_pool_size = 7;
  // Two default-constructed sockets. Their count is what matters here: the drop counters and the
  // buffer return channels are made one per socket.
  auto sockets = std::make_shared<const std::vector<ruvex_core::network::NetworkSocket>>(2);
  SharedData& sd = h.build(cfg, 65536, sockets).shared();
  EXPECT_EQ(sd.network.packet_tx.capacity(), std::optional<std::size_t>(65536));
  EXPECT_EQ(sd.network.sockets->size(), 2u);
  EXPECT_EQ(sd.network.drop_counters->size(), 2u);
  ASSERT_EQ(sd.network.buffer_return_senders.size(), 2u);
  EXPECT_EQ(sd.network.buffer_return_senders[1].capacity(), std::optional<std::size_t>(7));
  // The 8 is made of 4 tasks of decode and 4 of the network node.
  EXPECT_EQ(sd.graph_cache.total_tasks_per_frame, 8u) << "the network node counts with its factor";

  // max_frames 10 with n 3: 13 done flags.
  EXPECT_EQ(sd.network.done_flags.size(), 13u);
  // Frame numbers start at 0, so 13 flags cover 0 to 12 and 13 is the first one outside.
  EXPECT_TRUE(sd.network.done_flags.tracks(12));
  EXPECT_FALSE(sd.network.done_flags.tracks(13));

  // A receiver is moved out to its one user, so asking for the same socket again is fatal. An
  // index equal to the socket count is fatal too, with a message of its own.
  auto rx = sd.network.take_buffer_return(1);
  EXPECT_TRUE(static_cast<bool>(rx));
  EXPECT_EQ(fatal_message([&] { sd.network.take_buffer_return(1); }), "buffer_return_receivers already taken");
  EXPECT_EQ(fatal_message([&] { sd.network.take_buffer_return(2); }), "index out of range: socket 2 of 2");
}

// Bad sizes surface from build as a runtime_error carrying the full text. ADD_FAILURE catches the
// case where build returns normally, which would otherwise pass unnoticed.
TEST(SharedData, SizeErrors) {
  {
    GraphHarness h(network_graph(4));
    // The largest 64-bit number plus 1 slot would wrap to 0, so the sum has to be refused before
    // anything is sized by it.
    RuntimeConfig cfg = config(1, std::numeric_limits<std::uint64_t>::max());
    try {
      h.build(cfg);
      ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid config: max_frames 18446744073709551615 + 1 slots exceeds the largest frame number");
    }
  }
  GraphHarness h(network_graph(4));
  RuntimeConfig cfg = config(1, 1);
  // A socket is passed along with the empty pool, because the pool size is what gives each
  // socket's return channel its capacity.
  cfg.recv_pool_size = 0;
  try {
    h.build(cfg, 1, std::make_shared<const std::vector<ruvex_core::network::NetworkSocket>>(1));
    ADD_FAILURE() << "built";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid config: recv_pool_size must be > 0 (got 0)");
  }
}

// The flags cover max_frames plus the slots, here 130 + 2 = 132, since frames beyond the limit can
// already hold a slot.
TEST(DoneFlags, BitsPerFrame) {
  auto flags = DoneFlags::create(130, 2);
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(flags->size(), 132u);
  // Frames 63 and 64 lie on both sides of a 64-bit word edge, and 131 is the last one tracked.
  for (const std::uint64_t f : {0u, 63u, 64u, 131u}) {
    EXPECT_FALSE(flags->is_set(f)) << f;
    // set returns true for the call that changes the flag and false for a repeat, which lets a
    // caller act once per frame.
    EXPECT_TRUE(flags->set(f)) << f;
    EXPECT_FALSE(flags->set(f)) << "set once: " << f;
    EXPECT_TRUE(flags->is_set(f)) << f;
  }
  // Neighbours in the same words stay clear, so setting a flag touches one bit.
  EXPECT_FALSE(flags->is_set(1));
  EXPECT_FALSE(flags->is_set(65));
  // A frame past the end is answered with false by both calls, not with a fatal stop.
  EXPECT_FALSE(flags->set(132)) << "untracked";
  EXPECT_FALSE(flags->is_set(132));
  // 2^64 - 2 plus 2 is exactly 2^64, which wraps to 0.
  const auto wrapped = DoneFlags::create(std::numeric_limits<std::uint64_t>::max() - 1, 2);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().to_string(),
            "invalid config: max_frames 18446744073709551614 + 2 slots exceeds the largest frame number");
#if !defined(RUVEX_TEST_ASAN)  // its allocator ends the process on such a request instead of failing it
  // 2^64 - 65 frames do not wrap, so this reaches the allocation. They round up to 2^58 - 1 words
  // of 8 bytes, the byte count in the message.
  const auto huge = DoneFlags::create(std::numeric_limits<std::uint64_t>::max() - 64, 0);
  ASSERT_FALSE(huge.has_value()) << "2^64 bits cannot be allocated";
  EXPECT_EQ(huge.error().to_string(),
            "invalid config: the done flags of 18446744073709551551 frames (2305843009213693944 bytes) cannot be "
            "allocated");
#endif
}

// Values whose release is seen, one per part.
std::vector<std::string> g_released;
// Writes its name to g_released when destroyed, which makes the moment of release observable.
struct Token {
  std::string name;
  ~Token() { g_released.push_back(name); }
};
// The token sits behind a shared_ptr, so copies of the value share it and its name is logged once,
// when the last copy goes. A bare Token would log every temporary copy.
CmTypes probe(const std::string& name) {
  auto t = std::make_shared<Token>();
  t->name = name;
  return CmTypes::CustomType(std::any(std::move(t)));
}

TEST(SharedData, PartsAreReleasedInDeclarationOrder) {
  GraphHarness h(kConditionalGraph);
  SharedDataParts parts;
  parts.config = config(2, 4);
  // The compiled graph is moved out of the harness, so h must not be used to build afterwards.
  parts.compiled = std::move(h.compiled());
  // The scheduler's release is seen through a task still queued in it.
  auto sched = std::make_shared<ruvex_test::RecordingScheduler>();
  parts.scheduler = std::make_shared<ruvex_core::scheduler::SchedulerImpl>(
      std::shared_ptr<ruvex_core::scheduler::TaskScheduler>(sched));
  parts.scheduler->spawn(0, 1, std::nullopt, [v = probe("scheduler")] { (void)v; });
  // Drops the local owner. With it, the queued task and its probe would live until the end of the
  // test, after the order has been compared.
  sched.reset();
  auto made = make_shared_data(std::move(parts));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<SharedData> sd = std::move(made).value();
  std::weak_ptr<SharedData> weak = sd;
  // From here each part gets one probe, placed in a container that the part owns, so its name
  // appears when that part is destroyed.
  sd->graph.nodes[0].args.push_back(ruvex_core::graph::Arg{std::nullopt, std::nullopt, probe("graph")});
  sd->graph_cache.init_objects.push_back({probe("graph_cache")});
  sd->slots.buffered_packets.value[1].push_back(Completion{NodeInfo{}, probe("slots")});
  sd->network.pending_frames.value[7].push_back(PendingPacket{0, probe("network"), {}});
  sd->exec.result_map->set(NodeInfo{.slot = 0, .index = 1, .count = 1, .id = 0}, probe("result_map"));

  // Forgets anything released while the parts were being set up.
  g_released.clear();
  {
    // The handle takes over the pointer and leaves sd empty, so rt and copy are the owners and the
    // state ends with this block.
    RuvexRt rt(std::move(sd));
    RuvexRt copy = rt;
    EXPECT_EQ(&copy.shared(), &rt.shared());
    EXPECT_FALSE(rt.weak().expired());
  }
  // Nothing else may keep the state alive; a part that held a shared pointer back to it would
  // leave this unexpired.
  EXPECT_TRUE(weak.expired());
  // The scheduler goes before the result map, so tasks still queued are destroyed while the
  // results exist.
  EXPECT_EQ(g_released,
            (std::vector<std::string>{"graph", "graph_cache", "slots", "network", "scheduler", "result_map"}));
}

}  // namespace
