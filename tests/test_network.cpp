// ctest-labels: concurrency
// UDP sockets and receiver threads on real loopback sockets.
#include "network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "runtime/receiver_threads.hpp"
#include "runtime/shared_data.hpp"
#include "support/fatal_stop.hpp"
#include "support/graph_harness.hpp"
#include "support/network_graph.hpp"
#include "support/sync.hpp"

namespace {

namespace net = ruvex_core::network;
namespace ch = ruvex_core::channel;
namespace logging = ruvex_core::logging;
namespace rt = ruvex_core::runtime::threading;
using ruvex_core::FatalStop;
using namespace std::chrono_literals;
using ruvex_test::fatal_message;
using ruvex_test::kNoFatalStop;

// Receive buffer size in bytes that the tests ask for: 1 << 20 is 1 MiB, which the bind line
// reports as recv_buf_mb=1.
constexpr std::uint64_t kBuf = 1 << 20;

// `count` consecutive loopback ports, bound. Other processes take ports too,
// so a range that fails to bind is given up for another.
std::vector<net::NetworkSocket> bind_free_range(std::uint64_t count, std::uint64_t* first = nullptr) {
  // One generator for the whole process, seeded once, so later calls go on to other ports instead
  // of starting the same sequence again.
  static std::mt19937 rng{std::random_device{}()};
  // Both ends are inclusive. The upper bound leaves room above it: for the small counts used here,
  // p + count - 1 stays well below 65535.
  std::uniform_int_distribution<std::uint64_t> pick(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::uint64_t p = pick(rng);
    try {
      auto sockets = net::bind_udp_socket_range("127.0.0.1", p, count, kBuf);
      // Written only once the whole range is bound, so a caller's variable keeps its old value
      // through failed attempts.
      if (first != nullptr) *first = p;
      return sockets;
    } catch (const FatalStop&) {
    }
  }
  // A non-fatal failure, because the ASSERT macros cannot be used in a function that returns a
  // value. The caller gets an empty vector, which some tests check before going on.
  ADD_FAILURE() << "found no " << count << " free consecutive UDP ports";
  return {};
}

// An unbound UDP socket that sends to loopback ports.
class UdpSender {
 public:
  UdpSender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~UdpSender() { ::close(fd_); }
  // The assertion inside leaves only this function when it fails; the calling test is marked as
  // failed but runs on. An empty vector sends a datagram of zero bytes, for which sendto returns 0
  // and the check still holds.
  void send(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << "sendto failed: " << errno;
  }

 private:
  int fd_;
};

// Byte i is seed + i modulo 256, so pattern(4, 254) gives 254, 255, 0, 1. Datagrams of the same
// length with different seeds differ in every byte, which lets a test tell them apart by content.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

// Everything a receiver thread needs, with a test-owned packet channel.
struct Rig {
  // Takes over the bound sockets and builds one packet channel for all of them, plus one
  // buffer-return channel per socket. No thread runs yet; tests start them with spawn() or through
  // inputs() and start_receiver_threads.
  Rig(std::vector<net::NetworkSocket> bound, std::size_t channel_capacity, std::size_t packet_length,
      std::size_t pool = 4)
      : shutdown(std::make_shared<std::atomic<bool>>(false)),
        drops(std::make_shared<net::DropCounters>(bound.size())),
        packet_length(packet_length),
        pool(pool) {
    // The capacity decides how many packets can wait untaken before the receiver starts to drop,
    // so tests choose it large to rule out drops or tiny to force them.
    auto [tx, rx] = ch::bounded<net::PacketMessage>(channel_capacity);
    packets_tx = std::move(tx);
    packets = std::move(rx);
    for (std::size_t s = 0; s < bound.size(); ++s) {
      ports.push_back(bound[s].local_port());
      // The return channel has room for `pool` buffers, so giving back more than that without the
      // receiver taking any finds it full.
      auto [rtx, rrx] = ch::bounded<net::PacketBuffer>(pool);
      return_tx.push_back(std::move(rtx));
      return_rx.push_back(std::move(rrx));
    }
    // Must come after the loop, which still reads the port numbers from `bound`. From here on the
    // list is const and shared with the receiver threads.
    sockets = std::make_shared<const std::vector<net::NetworkSocket>>(std::move(bound));
  }

  // Hands out copies of the shared pointers and of the sender, so threads started from them use
  // the same flag, counters, sockets and packet channel as the rig.
  rt::ReceiverInputs inputs() const {
    return {packet_length, pool, shutdown, packets_tx, sockets, drops};
  }

  // Stops and joins whatever is still running, also after a failed assertion.
  ~Rig() {
    // The flag has to be set before the joins: a receiver loops until it sees it, so joining first
    // would wait forever. The joins in turn must happen before the members go, since destroying a
    // joinable std::thread ends the program.
    shutdown->store(true);
    for (std::thread& t : threads) {
      // Threads a test has already joined, and the empty placeholder from a failed spawn, are not
      // joinable and are skipped.
      if (t.joinable()) t.join();
    }
    for (std::thread& t : started) {
      if (t.joinable()) t.join();
    }
  }

  // Starts one receiver for the sockets in the half-open range start..end, and returns a reference
  // that stays valid when further threads are added, because `threads` is a deque.
  std::thread& spawn(std::string name, std::size_t thread_id, std::size_t start, std::size_t end, std::size_t core) {
    net::ReceiverThreadArgs args{packet_length, pool, shutdown, packets_tx, sockets, drops, thread_id, start, end,
                                 core, {}};
    // Moves the return receivers out of the rig, in socket order. A socket can therefore be given
    // to one spawn() per rig; a second one would pass on a moved-from receiver.
    for (std::size_t s = start; s < end; ++s) args.buffer_returns.push_back(std::move(return_rx[s]));
    auto handle = net::spawn_receiver_thread(std::move(name), std::move(args));
    EXPECT_TRUE(handle.has_value());
    // On failure an empty thread is stored, so there is still an element to refer to and the
    // destructor can pass over it.
    threads.push_back(handle ? std::move(handle).value() : std::thread());
    return threads.back();
  }

  // Waits up to 60 seconds, so a slow machine does not fail the test. On a timeout the failure is
  // recorded with `what`, and the caller goes on with a default message.
  net::PacketMessage next(const char* what) {
    net::PacketMessage msg;
    const auto st = packets.recv_timeout(msg, 60s);
    EXPECT_EQ(st, ch::RecvStatus::Ok) << "no packet message: " << what;
    return msg;
  }

  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<net::DropCounters> drops;
  std::size_t packet_length;
  std::size_t pool;
  ch::Sender<net::PacketMessage> packets_tx;
  ch::Receiver<net::PacketMessage> packets;
  // Indexed by socket. The test holds the sending side and plays the part of the packet consumer
  // that gives buffers back.
  std::vector<ch::Sender<net::PacketBuffer>> return_tx;
  std::vector<ch::Receiver<net::PacketBuffer>> return_rx;
  net::SocketList sockets;
  std::vector<std::uint16_t> ports;
  // A deque rather than a vector: spawn() returns references to its elements, and push_back on a
  // deque leaves those valid.
  std::deque<std::thread> threads;
  std::vector<std::thread> started;  // by start_receiver_threads
};

// The orderly end for tests that look at the thread's last log lines: after the join everything it
// logs has been recorded. The rig's destructor then finds the thread no longer joinable.
void stop_and_join(Rig& rig, std::thread& t) {
  rig.shutdown->store(true);
  if (t.joinable()) t.join();
}

// Polls until at least n events carry the message, since receiver threads log in their own time.
// It does not rule out more than n; tests that need an exact count check it afterwards.
bool wait_for_events(const logging::ScopedCapture& cap, std::string_view message, std::size_t n) {
  return ruvex_test::eventually([&] { return cap.find(message).size() >= n; });
}

// ---------------------------------------------------------------------------
// Binding

TEST(Bind, ConsecutivePortsInOrderWithTheInfoLine) {
  logging::ScopedCapture cap("ruvex_core::network=info");
  std::uint64_t p = 0;
  auto sockets = bind_free_range(3, &p);
  ASSERT_EQ(sockets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(sockets[i].local_port(), p + i);
  const auto lines = cap.find("bound UDP sockets");
  ASSERT_FALSE(lines.empty());
  // The range may have taken several attempts, and the last line belongs to the one that
  // succeeded, so the ports below are compared with that one.
  const auto& ev = lines.back();
  EXPECT_EQ(ev.target, "ruvex_core::network");
  EXPECT_EQ(ev.field("start_port"), std::to_string(p));
  // The logged end port is inclusive: three sockets from p end at p + 2.
  EXPECT_EQ(ev.field("end_port"), std::to_string(p + 2));
  EXPECT_EQ(ev.field("address"), "\"127.0.0.1\"");
  EXPECT_EQ(ev.field("recv_buf_mb"), "1");
  EXPECT_TRUE(cap.find("failed to set SO_RCVBUF").empty());
}

// The end port is start + count - 1 computed with a sign: 5000 + 0 - 1 is 4999, and 0 + 0 - 1 is
// -1, not a huge unsigned number.
TEST(Bind, NoSocketsLogsEndPortOneBelowStart) {
  struct Row {
    std::uint64_t start;
    const char* end_port;
  };
  for (const Row& row : {Row{5000, "4999"}, Row{0, "-1"}}) {
    logging::ScopedCapture cap("ruvex_core::network=info");
    EXPECT_TRUE(net::bind_udp_socket_range("127.0.0.1", row.start, 0, 16 << 20).empty());
    const auto lines = cap.find("bound UDP sockets");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("end_port"), row.end_port);
    EXPECT_EQ(lines[0].field("recv_buf_mb"), "16");
  }
}

TEST(Bind, TakenPortIsAFatalStopNamingIt) {
  // Kept alive to the end of the test, so that the port is still taken when the second bind tries
  // it.
  auto taken = bind_free_range(1);
  ASSERT_EQ(taken.size(), 1u);
  const std::string port = std::to_string(taken[0].local_port());
  // Three ports are asked for, and the first is the taken one, so the stop names the single port
  // that failed and not the range. Error 98 is EADDRINUSE on Linux.
  EXPECT_EQ(fatal_message([&] { net::bind_udp_socket_range("127.0.0.1", taken[0].local_port(), 3, kBuf); }),
            "Failed to bind UDP socket 127.0.0.1:" + port + ": Address already in use (os error 98)");
}

TEST(BindDeath, TakenPortEndsTheMainThreadWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto taken = bind_free_range(1);
  ASSERT_EQ(taken.size(), 1u);
  const std::uint16_t port = taken[0].local_port();
  // The fatal stop must be turned into exit code 101 by run_thread_root. The _Exit(0) is reached
  // only if the bind came back normally, and then the exit code no longer matches.
  EXPECT_EXIT(
      {
        ruvex_core::set_thread_label("main");
        ruvex_core::run_thread_root(ruvex_core::ThreadKind::Main,
                                    [&] { net::bind_udp_socket_range("127.0.0.1", port, 1, kBuf); });
        std::_Exit(0);
      },
      // The threadsafe style runs the test again in the child, on another port.
      ::testing::ExitedWithCode(101), "Failed to bind UDP socket 127\\.0\\.0\\.1:[0-9]+: Address already in use");
}

TEST(Bind, PortsPast65535FailAtTheFirstMissingPortAndNeverWrap) {
  // Port numbers are 64 bits wide here. Cut down to 16 bits, 65536 would be 0, which asks the
  // system for any free port, so it has to be refused before that.
  EXPECT_EQ(fatal_message([] { net::bind_udp_socket_range("127.0.0.1", 65536, 1, kBuf); }),
            "Failed to bind UDP socket 127.0.0.1:65536: invalid port value");
  // The largest 64-bit value: adding 1 for the second socket would wrap to 0. The stop comes at
  // the first port, so that sum does not matter.
  EXPECT_EQ(fatal_message([] { net::bind_udp_socket_range("127.0.0.1", 18446744073709551615ull, 2, kBuf); }),
            "Failed to bind UDP socket 127.0.0.1:18446744073709551615: invalid port value");
  // 65535 binds (when free), then 65536 does not exist.
  const std::string msg = fatal_message([] { net::bind_udp_socket_range("127.0.0.1", 65535, 3, kBuf); });
  // The colon after 65535 means that the bind of this port itself failed, so another process has
  // it and the step to 65536 cannot be tested.
  if (msg.find("127.0.0.1:65535:") != std::string::npos) GTEST_SKIP() << "port 65535 is in use: " << msg;
  EXPECT_EQ(msg, "Failed to bind UDP socket 127.0.0.1:65536: invalid port value");
}

TEST(Bind, AddressForms) {
  // A host name goes through the platform's lookup; an IPv6 literal comes in
  // brackets. Tolerated: the port taken in between by another process, and a
  // machine without IPv6 loopback.
  for (const char* address : {"localhost", "[::1]"}) {
    std::uint64_t p = 0;
    // The returned socket is discarded at once, which frees port p again; the call serves only to
    // find a number that is likely to be free.
    bind_free_range(1, &p);
    // fatal_message gives kNoFatalStop when the callable returns normally, so one string covers
    // both success and the tolerated failures below.
    const std::string msg = fatal_message([&] {
      auto s = net::bind_udp_socket_range(address, p, 1, kBuf);
      EXPECT_EQ(s.at(0).local_port(), p);
    });
    EXPECT_TRUE(msg == kNoFatalStop || msg.find("Address already in use") != std::string::npos ||
                msg.find("Cannot assign requested address") != std::string::npos ||
                msg.find("Address family not supported") != std::string::npos)
        << address << ": " << msg;
  }
  struct Row {
    const char* address;
    const char* error;
  };
  // In order: no closing bracket, not hexadecimal, an interface that does not exist, no address at
  // all, and a literal that brings its own port. In the last case the text becomes
  // "[::1]:80:5000", so the complaint is about the port and not the address.
  for (const Row& row : {Row{"[::1", "invalid socket address"}, Row{"[zz::1]", "invalid socket address"},
                         Row{"[::1%no-such-if0]", "invalid socket address"}, Row{"", "invalid socket address"},
                         Row{"[::1]:80", "invalid port value"}}) {
    EXPECT_EQ(fatal_message([&] { net::bind_udp_socket_range(row.address, 5000, 1, kBuf); }),
              std::string("Failed to bind UDP socket ") + row.address + ":5000: " + row.error)
        << row.address;
  }
}

// ---------------------------------------------------------------------------
// Receiving

TEST(Receiver, SizeTable) {
  logging::ScopedCapture cap("ruvex_core::network=warn");
  Rig rig(bind_free_range(1), 16, 64);
  // An index past the online CPUs cannot be pinned to, which shows that the receiver runs on
  // regardless.
  const std::size_t unpinned_core = ruvex_core::platform::online_cpus() + 3;
  std::thread& t = rig.spawn("rx-0", 0, 0, 1, unpinned_core);
  UdpSender out;
  // Taken before the first send, so every arrival stamp must lie between it and the time of the
  // check.
  const auto before = std::chrono::steady_clock::now();
  // The two short datagrams go first on purpose. One socket delivers in order, so once the 64-byte
  // message has come through, both have been dealt with and their warnings can be counted without
  // waiting.
  out.send(rig.ports[0], pattern(63, 1));
  out.send(rig.ports[0], {});
  const auto exact = pattern(64, 2);
  const auto longer = pattern(100, 3);
  out.send(rig.ports[0], exact);
  out.send(rig.ports[0], longer);

  const net::PacketMessage a = rig.next("64-byte datagram");
  const net::PacketMessage b = rig.next("100-byte datagram");
  EXPECT_EQ(a.data, exact);
  // The 100-byte datagram is cut to the packet length of 64 and passed on. It causes no warning:
  // the two counted below belong to the 63-byte and the empty one.
  EXPECT_EQ(b.data, std::vector<std::uint8_t>(longer.begin(), longer.begin() + 64));
  for (const auto* m : {&a, &b}) {
    EXPECT_EQ(m->socket_index, 0u);
    EXPECT_EQ(m->core, unpinned_core);  // not pinned, still reported
    EXPECT_GE(m->arrival, before);
    EXPECT_LE(m->arrival, std::chrono::steady_clock::now());
  }
  const auto warned = cap.find("unexpected packet size");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("size"), "63");
  EXPECT_EQ(warned[1].field("size"), "0");
  for (const auto& w : warned) {
    EXPECT_EQ(w.field("packet_length"), "64");
    EXPECT_EQ(w.field("thread_id"), "0");
    EXPECT_EQ(w.field("socket_id"), "0");
  }
  EXPECT_TRUE(rig.packets.is_empty());
  // Wrong-sized datagrams are warned about but do not count as drops, which stand for packets that
  // found the channel full.
  EXPECT_EQ((*rig.drops)[0].load(), 0u);
  stop_and_join(rig, t);
}

TEST(Receiver, QueuedDatagramsArriveWholeAndInOrder) {
  // More datagrams wait than one receive takes and than the pool holds, so
  // buffers are replaced, made new and given back while others are in use.
  constexpr int kCount = 300;
  // The channel holds 1024, far more than the 300 datagrams, so none can be dropped even if this
  // thread falls behind.
  Rig rig(bind_free_range(1), 1024, 16, /*pool=*/4);
  UdpSender out;
  // Everything is sent before the receiver exists, so the datagrams pile up in the kernel's socket
  // buffer and the first receives find many at once. The seed wraps at 256, but neighbours still
  // differ, so a swap or a loss shows.
  for (int i = 0; i < kCount; ++i) out.send(rig.ports[0], pattern(16, static_cast<std::uint8_t>(i)));
  rig.spawn("rx-0", 0, 0, 1, 0);
  for (int i = 0; i < kCount; ++i) {
    net::PacketMessage m = rig.next("queued datagram");
    ASSERT_EQ(m.data, pattern(16, static_cast<std::uint8_t>(i))) << "datagram " << i;
    // Half of the buffers go back and the rest are freed with `m`, so the receiver has to mix
    // returned and new ones. The result is ignored because the return channel holds only 4 and may
    // be full.
    if (i % 2 == 0) (void)rig.return_tx[0].try_send(std::move(m.data));
  }
  EXPECT_EQ((*rig.drops)[0].load(), 0u);
}

TEST(Receiver, FullChannelDropsCountsAndWarnsUntilTakenAgain) {
  logging::ScopedCapture cap("ruvex_core::network=warn");
  constexpr std::size_t kCapacity = 2;
  constexpr std::uint64_t kDrops = 5;
  Rig rig(bind_free_range(2), kCapacity, 32);
  std::thread& t = rig.spawn("rx-multi-0", 0, 0, 2, 0);
  UdpSender out;
  // Seven datagrams for a channel of two that nobody empties: the first 2 are kept and the other 5
  // dropped. They go to socket 1, so that a counter or a log field with the wrong index is
  // noticed.
  for (std::size_t i = 0; i < kCapacity + kDrops; ++i) out.send(rig.ports[1], pattern(32, static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(ruvex_test::eventually([&] { return (*rig.drops)[1].load() == kDrops; }))
      << "drops counted: " << (*rig.drops)[1].load();
  // Waited for separately, since counting a drop and logging it are two steps and the counter can
  // be seen first.
  ASSERT_TRUE(wait_for_events(cap, "channel full, packet dropped", kDrops));
  EXPECT_EQ((*rig.drops)[0].load(), 0u);
  const auto warned = cap.find("channel full, packet dropped");
  ASSERT_EQ(warned.size(), kDrops);
  EXPECT_EQ(warned[0].field("socket_id"), "1");
  EXPECT_EQ(warned[0].field("thread_id"), "0");
  // The channel kept the first datagrams; once they are taken, new ones pass.
  EXPECT_EQ(rig.next("first kept").data, pattern(32, 0));
  EXPECT_EQ(rig.next("second kept").data, pattern(32, 1));
  // Sent only after both kept packets are out, so it must find room; the unchanged drop count
  // below confirms it.
  out.send(rig.ports[1], pattern(32, 99));
  const net::PacketMessage later = rig.next("after the channel had room again");
  EXPECT_EQ(later.data, pattern(32, 99));
  EXPECT_EQ(later.socket_index, 1u);
  EXPECT_EQ((*rig.drops)[1].load(), kDrops);
  stop_and_join(rig, t);
}

TEST(Receiver, ReturnedBuffersAreUsedAgain) {
  // One datagram at a time, each buffer given back before the next is sent:
  // the receiver takes the returned buffer for the next datagram, so only
  // its first buffer and one made while that was away ever carry data. (The
  // return channel holds 4, so a return never finds it full, even when it
  // comes before the receiver took the previous one.)
  Rig rig(bind_free_range(1), 16, 48, /*pool=*/4);
  std::thread& t = rig.spawn("rx-0", 0, 0, 1, 0);
  UdpSender out;
  // Moving a vector keeps its storage, so the data address identifies a buffer on its way through
  // both channels.
  std::set<const std::uint8_t*> seen;
  for (int round = 0; round < 20; ++round) {
    out.send(rig.ports[0], pattern(48, static_cast<std::uint8_t>(round)));
    net::PacketMessage m = rig.next("round");
    ASSERT_EQ(m.data, pattern(48, static_cast<std::uint8_t>(round)));
    seen.insert(m.data.data());
    // The return must succeed. A lost buffer would make the receiver allocate another, and the
    // count of addresses would no longer say anything about reuse.
    ASSERT_EQ(rig.return_tx[0].try_send(std::move(m.data)), ch::SendStatus::Ok);
  }
  EXPECT_LE(seen.size(), 2u);
  stop_and_join(rig, t);
}

TEST(Receiver, FlagSetBeforeTheFirstPassReadsNothing) {
  logging::ScopedCapture cap("ruvex_core::network=info");
  Rig rig(bind_free_range(2), 16, 16);
  UdpSender out;
  for (int i = 0; i < 5; ++i) out.send(rig.ports[0], pattern(16, 0));
  // Set before the thread starts, so the receiver sees it on its first look, although datagrams
  // are already waiting.
  rig.shutdown->store(true);
  std::thread& t = rig.spawn("rx-multi-0", 3, 0, 2, 0);
  stop_and_join(rig, t);
  const auto down = cap.find("multi-socket receiver shutting down");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].field("thread_id"), "3");
  // No pass was made, so the duration is exactly zero. The other shutdown test can only check the
  // format.
  EXPECT_EQ(down[0].field("duration"), "0ns");
  EXPECT_TRUE(rig.packets.is_empty());
  // All five are still waiting in the socket.
  std::uint8_t buf[16];
  // The receiver has been joined, so nobody else reads this socket. MSG_DONTWAIT makes the call
  // fail when the queue is empty, which ends the loop instead of blocking it.
  int left = 0;
  while (::recv((*rig.sockets)[0].fd(), buf, sizeof buf, MSG_DONTWAIT) == 16) ++left;
  EXPECT_EQ(left, 5);
}

TEST(Receiver, RoundRobinThreadsServeTheirSocketsAndEachEndsOnTheFlagWithItsLine) {
  logging::ScopedCapture cap("ruvex_core=debug");
  Rig rig(bind_free_range(3), 64, 8);
  // Three sockets on two threads from core 0: thread 0 gets sockets 0 and 1 on core 0, thread 1
  // gets socket 2 on core 1. The core check on each message below follows from this.
  auto plan = rt::plan_receiver_threads(3, 2, 0);
  ASSERT_TRUE(plan.has_value());
  auto started = rt::start_receiver_threads(*plan, rig.inputs(), [&](std::size_t s) { return std::move(rig.return_rx[s]); });
  ASSERT_TRUE(started.has_value());
  // The handles are stored in the rig, and `handles` is just a reference to them, so a failed
  // assertion further down still gets the threads stopped and joined.
  std::vector<std::thread>& handles = rig.started = std::move(started).value();
  ASSERT_EQ(handles.size(), 2u);
  ASSERT_TRUE(wait_for_events(cap, "multi-socket receiver thread started", 2));
  char name[32] = {};
  ASSERT_EQ(::pthread_getname_np(handles[1].native_handle(), name, sizeof name), 0);
  EXPECT_STREQ(name, "rx-multi-1");

  UdpSender out;
  // A multiset, because the order between sockets is not fixed but each must deliver exactly two
  // packets, one per round.
  std::multiset<std::size_t> sockets_seen;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t s = 0; s < 3; ++s) out.send(rig.ports[s], pattern(8, static_cast<std::uint8_t>(s)));
  }
  for (int i = 0; i < 6; ++i) {
    const net::PacketMessage m = rig.next("round-robin");
    EXPECT_EQ(m.data, pattern(8, static_cast<std::uint8_t>(m.socket_index)));
    EXPECT_EQ(m.core, m.socket_index < 2 ? 0u : 1u);
    sockets_seen.insert(m.socket_index);
  }
  EXPECT_EQ(sockets_seen, (std::multiset<std::size_t>{0, 0, 1, 1, 2, 2}));

  const std::atomic<std::uint64_t> dropped_frames{0};
  rt::shutdown_receiver_threads(*rig.shutdown, handles, *rig.drops, dropped_frames);
  EXPECT_TRUE(rig.shutdown->load());
  EXPECT_TRUE(handles.empty());
  const auto down = cap.find("multi-socket receiver shutting down");
  ASSERT_EQ(down.size(), 2u);
  const std::regex duration(R"(\d+(\.\d+)?(ns|µs|ms|s))");
  // Collected in a set, since the two threads may log their last lines in either order. The join
  // lines further down come from the one thread that joins, so these are checked by position.
  std::set<std::string> ids;
  for (const auto& d : down) {
    ids.insert(d.field("thread_id"));
    EXPECT_TRUE(std::regex_match(d.field("duration"), duration)) << d.field("duration");
  }
  EXPECT_EQ(ids, (std::set<std::string>{"0", "1"}));
  const auto stopping = cap.find("shutting down receiver threads");
  ASSERT_EQ(stopping.size(), 1u);
  EXPECT_EQ(stopping[0].field("count"), "2");
  const auto joined = cap.find("receiver thread shut down");
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].field("idx"), "0");
  EXPECT_EQ(joined[1].field("idx"), "1");
  EXPECT_EQ(cap.find("no packets dropped").size(), 1u);
}

TEST(Receiver, PinsToItsCoreWhenTheCoreExists) {
  logging::ScopedCapture cap("ruvex_core::network=info");
  const auto allowed = ruvex_core::platform::current_thread_affinity();
  ASSERT_FALSE(allowed.empty());
  // Taken from the cores this thread may use, not simply core 0, since a container or taskset may
  // exclude that one and pinning to it would fail.
  const std::size_t core = allowed.back();
  Rig rig(bind_free_range(1), 4, 8);
  std::thread& t = rig.spawn("rx-0", 0, 0, 1, core);
  // Waits for the thread to have got going before its affinity is read from outside.
  ASSERT_TRUE(wait_for_events(cap, "multi-socket receiver thread started", 1));
  const auto started = cap.find("multi-socket receiver thread started");
  EXPECT_EQ(started[0].field("socket_range"), "0..1");
  EXPECT_EQ(started[0].field("core_id"), std::to_string(core));
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::pthread_getaffinity_np(t.native_handle(), sizeof set, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(core, &set));
  stop_and_join(rig, t);
}

// Does nothing but has to exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a blocked call.
extern "C" void ignore_signal(int) {}

TEST(Receiver, SignalsDoNotEndIt) {
  logging::ScopedCapture cap("ruvex_core::network=info");
  struct sigaction sa{};
  struct sigaction old{};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: an interrupted call fails with EINTR
  sigemptyset(&sa.sa_mask);
  // Signal handling belongs to the whole process, so the previous action is saved in `old` and put
  // back at the end of the test.
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  // The packets are taken only after all 200 were sent, so the channel must hold them all; 4096
  // leaves ample room.
  Rig rig(bind_free_range(2), 4096, 8);
  std::thread& t = rig.spawn("rx-multi-0", 0, 0, 2, 0);
  ASSERT_TRUE(wait_for_events(cap, "multi-socket receiver thread started", 1));
  UdpSender out;
  for (int round = 0; round < 200; ++round) {
    // Twenty signals before each send make it likely that some arrive while the thread is inside a
    // system call. Pending signals of the same kind merge, so the number actually handled can be
    // lower.
    for (int k = 0; k < 20; ++k) ASSERT_EQ(::pthread_kill(t.native_handle(), SIGUSR1), 0);
    out.send(rig.ports[round % 2], pattern(8, static_cast<std::uint8_t>(round)));
  }
  for (int round = 0; round < 200; ++round) {
    const net::PacketMessage m = rig.next("datagram sent between signals");
    // Packets of two sockets may come in either order, so only the size is checked. That all 200
    // arrive is proved by next().
    EXPECT_EQ(m.data.size(), 8u);
  }
  EXPECT_TRUE(cap.find("recv error, exiting").empty());
  stop_and_join(rig, t);
  EXPECT_EQ(cap.find("multi-socket receiver shutting down").size(), 1u);
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(Receiver, ReceiveErrorEndsTheThreadWithoutTheShutdownLine) {
  logging::ScopedCapture cap("ruvex_core::network=info");
  // A stream socket that is not connected fails every receive.
  std::vector<net::NetworkSocket> bad;
  bad.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(bad[0].fd(), 0);
  Rig rig(std::move(bad), 4, 8);
  std::thread& t = rig.spawn("rx-0", 0, 0, 1, 0);
  // Joined without setting the flag: the receive error alone must end the thread.
  t.join();
  // The failing receiver does not raise the shared flag, so other threads using it would go on.
  // Error 107 below is ENOTCONN on Linux.
  EXPECT_FALSE(rig.shutdown->load());
  const auto err = cap.find("recv error, exiting");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].level, logging::Level::Error);
  EXPECT_EQ(err[0].field("socket_id"), "0");
  EXPECT_EQ(err[0].field("error"), "Transport endpoint is not connected (os error 107)");
  EXPECT_TRUE(cap.find("multi-socket receiver shutting down").empty());
}

TEST(Receiver, MismatchedArgumentsAreAFatalStopBeforeAnyThreadStarts) {
  Rig rig(bind_free_range(1), 4, 8);
  // Serves sockets 0..2 where just one exists. Its return receivers are missing as well, so the
  // expected message also shows that the range is checked first.
  net::ReceiverThreadArgs beyond{8, 1, rig.shutdown, rig.packets_tx, rig.sockets, rig.drops, 0, 0, 2, 0, {}};
  EXPECT_EQ(fatal_message([&] { (void)net::spawn_receiver_thread("rx-multi-0", std::move(beyond)); }),
            "receiver thread 'rx-multi-0' serves sockets 0..2, but 1 sockets and 1 drop counters exist");
  // Here the range fits, and the empty list of return receivers is what stops it: one is needed
  // per socket served.
  net::ReceiverThreadArgs no_returns{8, 1, rig.shutdown, rig.packets_tx, rig.sockets, rig.drops, 0, 0, 1, 0, {}};
  EXPECT_EQ(fatal_message([&] { (void)net::spawn_receiver_thread("rx-0", std::move(no_returns)); }),
            "receiver thread 'rx-0' got 0 buffer-return receivers for 1 sockets");
}

// ---------------------------------------------------------------------------
// The socket-to-thread plan, the start walk and the shutdown report

TEST(ReceiverPlan, MappingTable) {
  using P = rt::ReceiverThreadPlan;
  struct Row {
    std::size_t sockets, threads;
    bool round_robin;
    std::vector<P> plan;
  };
  // A plan entry is name, thread id, first socket, end socket (exclusive) and core, with the core
  // being 10 plus the thread id. With fewer threads than sockets each takes the quotient rounded
  // up: 5 on 2 gives 3, so 0..3 and 3..5. Otherwise each socket gets its own thread and spare
  // threads are left out.
  const std::vector<Row> rows = {
      {5, 2, true, {P{"rx-multi-0", 0, 0, 3, 10}, P{"rx-multi-1", 1, 3, 5, 11}}},
      // per = 2: a fourth thread would get 6..5, nothing to read; it is not started.
      {5, 4, true, {P{"rx-multi-0", 0, 0, 2, 10}, P{"rx-multi-1", 1, 2, 4, 11}, P{"rx-multi-2", 2, 4, 5, 12}}},
      {2, 4, false, {P{"rx-0", 0, 0, 1, 10}, P{"rx-1", 1, 1, 2, 11}}},
      {3, 3, false, {P{"rx-0", 0, 0, 1, 10}, P{"rx-1", 1, 1, 2, 11}, P{"rx-2", 2, 2, 3, 12}}},
      {7, 1, true, {P{"rx-multi-0", 0, 0, 7, 10}}},
      {0, 4, false, {}},
      {0, 0, false, {}},
  };
  for (const Row& row : rows) {
    auto plan = rt::plan_receiver_threads(row.sockets, row.threads, 10);
    ASSERT_TRUE(plan.has_value()) << row.sockets << " on " << row.threads;
    EXPECT_EQ(plan->round_robin, row.round_robin) << row.sockets << " on " << row.threads;
    EXPECT_EQ(plan->threads, row.plan) << row.sockets << " on " << row.threads;
  }
  // No threads is an error only when there are sockets to read; the row with 0 sockets and 0
  // threads above yields an empty plan.
  auto none = rt::plan_receiver_threads(3, 0, 10);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(),
            "the network source has 3 UDP sockets but no receiver thread to read them "
            "(--receiver-threads is 0, or the core plan left no core for receivers)");
}

TEST(ReceiverPlan, StartLogsTheMappingAndEachThread) {
  struct Row {
    std::size_t sockets, threads;
    const char* mode_message;
    const char* per_thread_message;
  };
  for (const Row& row : {Row{2, 1, "receiver_threads < num_sockets, using round-robin polling",
                             "multi-socket receiver spawned"},
                         Row{2, 2, "using 1:1 thread-to-socket mapping", "receiver thread spawned"}}) {
    logging::ScopedCapture cap("ruvex_core::runtime::threading=debug");
    Rig rig(bind_free_range(row.sockets), 4, 8);
    auto plan = rt::plan_receiver_threads(row.sockets, row.threads, 5);
    ASSERT_TRUE(plan.has_value());
    auto started =
        rt::start_receiver_threads(*plan, rig.inputs(), [&](std::size_t s) { return std::move(rig.return_rx[s]); });
    ASSERT_TRUE(started.has_value());
    std::vector<std::thread>& handles = rig.started = std::move(started).value();
    // This and the per-thread lines are logged by the caller inside start_receiver_threads, so
    // they are complete on return and need no waiting.
    const auto mode = cap.find(row.mode_message);
    ASSERT_EQ(mode.size(), 1u) << row.mode_message;
    if (plan->round_robin) {
      // Sharing a thread between sockets is announced as a warning, with the two numbers that led
      // to it.
      EXPECT_EQ(mode[0].level, logging::Level::Warn);
      EXPECT_EQ(mode[0].field("receiver_threads"), "1");
      EXPECT_EQ(mode[0].field("num_sockets"), "2");
      const auto spawned = cap.find(row.per_thread_message);
      ASSERT_EQ(spawned.size(), 1u);
      EXPECT_EQ(spawned[0].field("socket_range_display"), "0..2");
      EXPECT_EQ(spawned[0].field("core_id"), "5");
    } else {
      const auto spawned = cap.find(row.per_thread_message);
      ASSERT_EQ(spawned.size(), 2u);
      EXPECT_EQ(spawned[1].field("socket_id"), "1");
      // The first core is 5, so the second thread reports core 6. The number is logged whether or
      // not the machine has such a core.
      EXPECT_EQ(spawned[1].field("core_id"), "6");
    }
    const std::atomic<std::uint64_t> dropped_frames{0};
    // Ends the threads within the round, before this round's capture and rig go away.
    rt::shutdown_receiver_threads(*rig.shutdown, handles, *rig.drops, dropped_frames);
  }
}

TEST(ReceiverPlan, AFatalStopWhileStartingLeavesStartedThreadsRunning) {
  logging::ScopedCapture cap("ruvex_core::network=info");
  Rig rig(bind_free_range(2), 4, 8);
  auto plan = rt::plan_receiver_threads(2, 2, 0);
  ASSERT_TRUE(plan.has_value());
  const std::string msg = fatal_message([&] {
    (void)rt::start_receiver_threads(*plan, rig.inputs(), [&](std::size_t s) {
      // The callback is asked for socket 1 only after the thread for socket 0 has been started, so
      // the stop hits a half-finished start.
      if (s == 1) ruvex_core::fatal("buffer_return_receivers already taken");
      return std::move(rig.return_rx[s]);
    });
  });
  EXPECT_EQ(msg, "buffer_return_receivers already taken");
  // rx-0 runs on, detached; it still serves its socket and ends on the flag.
  UdpSender out;
  out.send(rig.ports[0], pattern(8, 7));
  EXPECT_EQ(rig.next("from the detached receiver").data, pattern(8, 7));
  // The start did not hand back any thread, so the rig's destructor has nothing to join; the flag
  // is the one way left to end the detached receiver.
  rig.shutdown->store(true);
  // Its last line, so that it logs nothing into a later test.
  EXPECT_TRUE(wait_for_events(cap, "multi-socket receiver shutting down", 1));
}

TEST(ReceiverShutdown, DropReport) {
  struct Row {
    std::vector<std::uint64_t> drops;
    std::uint64_t dropped_frames;
    std::vector<std::pair<std::string, std::string>> per_socket;  // socket_id, drops
    const char* total;  // "" for "no packets dropped"
  };
  // First row: sockets 1 and 3 dropped 3 and 2 packets, so two lines and a total of 5, while
  // sockets with zero stay silent. Last row: dropped frames are counted apart from packets, so one
  // lost frame is reported along with "no packets dropped".
  const std::vector<Row> rows = {
      {{0, 3, 0, 2}, 4, {{"1", "3"}, {"3", "2"}}, "5"},
      {{0, 0}, 0, {}, ""},
      {{}, 1, {}, ""},
  };
  for (const Row& row : rows) {
    logging::ScopedCapture cap("ruvex_core::runtime::threading=debug");
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    net::DropCounters drops(row.drops.size());
    for (std::size_t s = 0; s < row.drops.size(); ++s) drops[s] = row.drops[s];
    std::vector<std::thread> receivers;
    // A plain thread that waits for the flag plays the receiver. One is needed, because with an
    // empty list the shutdown does nothing and would print no report.
    receivers.emplace_back([shutdown] {
      while (!shutdown->load()) std::this_thread::yield();
    });
    const std::atomic<std::uint64_t> dropped_frames{row.dropped_frames};
    rt::shutdown_receiver_threads(*shutdown, receivers, drops, dropped_frames);
    // find must compare the whole message here: "no packets dropped" contains this text too, yet
    // rows without drops expect zero hits.
    const auto per = cap.find("packets dropped");
    ASSERT_EQ(per.size(), row.per_socket.size());
    for (std::size_t i = 0; i < per.size(); ++i) {
      EXPECT_EQ(per[i].level, logging::Level::Warn);
      EXPECT_EQ(per[i].field("socket_id"), row.per_socket[i].first);
      EXPECT_EQ(per[i].field("drops"), row.per_socket[i].second);
    }
    const auto total = cap.find("total packets dropped across all sockets");
    if (*row.total != '\0') {
      ASSERT_EQ(total.size(), 1u);
      EXPECT_EQ(total[0].field("total_drops"), row.total);
      EXPECT_TRUE(cap.find("no packets dropped").empty());
    } else {
      EXPECT_TRUE(total.empty());
      EXPECT_EQ(cap.find("no packets dropped").size(), 1u);
    }
    const auto frames = cap.find("frames dropped (no available slots)");
    ASSERT_EQ(frames.size(), row.dropped_frames != 0 ? 1u : 0u);
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].field("dropped_frames"), std::to_string(row.dropped_frames));
    }
  }
}

TEST(ReceiverShutdown, WithoutReceiversNothingHappens) {
  // Lets every level and target through, so an empty event list means that nothing was logged at
  // all.
  logging::ScopedCapture cap("trace");
  std::atomic<bool> shutdown{false};
  std::vector<std::thread> none;
  net::DropCounters drops(2);
  // Non-zero on purpose, like the dropped frames below: there would be something to report, and it
  // still stays unreported.
  drops[0] = 9;
  const std::atomic<std::uint64_t> dropped_frames{3};
  rt::shutdown_receiver_threads(shutdown, none, drops, dropped_frames);
  EXPECT_FALSE(shutdown.load());
  EXPECT_TRUE(cap.events().empty());
}

// ---------------------------------------------------------------------------
// The runtime's receiver start and shutdown over its shared state

std::string network_graph(std::uint64_t num_sockets) {
  return ruvex_test::network_graph_text({.frame_packets = 2, .num_sockets = num_sockets});
}

// Two sockets on two receiver threads: the start lines, one "rx-{s}" thread
// per socket reading into the state's packet channel, each buffer-return
// receiver taken once; then the shutdown with its report.
TEST(RuntimeReceivers, StartReadStop) {
  ruvex_test::GraphHarness h(network_graph(2));
  auto bound = bind_free_range(2);
  ASSERT_EQ(bound.size(), 2u);
  // Read before the sockets are moved into the harness, where `bound` can no longer be used.
  const std::uint16_t second_port = bound[1].local_port();
  ruvex_core::runtime::RuntimeConfig cfg;
  cfg.receiver_threads = 2;
  cfg.receiver_core_start = 100000;  // no such core: unpinned
  cfg.recv_pool_size = 4;
  h.build(cfg, 64, std::make_shared<const std::vector<net::NetworkSocket>>(std::move(bound)));
  ruvex_core::runtime::SharedData& sd = h.shared();

  ::unsetenv("DYLIB_PATH");
  logging::ScopedCapture cap("ruvex_core::runtime::threading=debug");
  auto started = rt::spawn_receiver_threads(sd);
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  std::vector<std::thread> receivers = std::move(started).value();
  ASSERT_EQ(receivers.size(), 2u);
  std::vector<std::string> lines;
  for (const auto& e : cap.events()) lines.push_back(e.message);
  // The order of the lines is fixed because the capture takes just the runtime's target, whose
  // lines come from this thread. What the receivers log themselves goes to ruvex_core::network and
  // is filtered out.
  EXPECT_EQ(lines, (std::vector<std::string>{"initializing network receiver infrastructure",
                                             "spawning receiver threads", "using 1:1 thread-to-socket mapping",
                                             "receiver thread spawned", "receiver thread spawned",
                                             "network receiver infrastructure ready"}));
  const auto init = cap.find("initializing network receiver infrastructure");
  EXPECT_EQ(init[0].field("num_sockets"), "2");
  EXPECT_EQ(init[0].field("buffer_depth"), "128");
  const auto spawning = cap.find("spawning receiver threads");
  EXPECT_EQ(spawning[0].field("receiver_threads"), "2");
  EXPECT_EQ(spawning[0].field("receiver_offset"), "100000");
  // The fallback shown when DYLIB_PATH is not set, which is why the variable is removed before the
  // call. It is a text field, hence the quotes.
  EXPECT_EQ(spawning[0].field("dylib"), "\"./libdravlib.so\"");
  // The start already took the receiver for socket 1, and taking it a second time is a fatal stop.
  EXPECT_EQ(ruvex_test::fatal_message([&] { (void)sd.network.take_buffer_return(1); }),
            "buffer_return_receivers already taken");

  UdpSender sender;
  // Sent to the second port, so a socket index of 1 shows that the right thread and socket served
  // it; index 0 could also be a mere default.
  sender.send(second_port, pattern(8, 1));
  net::PacketMessage msg;
  ASSERT_EQ(sd.network.packet_rx.recv_timeout(msg, 60s), ch::RecvStatus::Ok);
  EXPECT_EQ(msg.socket_index, 1u);
  EXPECT_EQ(msg.data, pattern(8, 1));

  rt::shutdown_receiver_threads(sd, receivers);
  EXPECT_TRUE(sd.is_shutdown());
  EXPECT_TRUE(receivers.empty());
  EXPECT_EQ(cap.find("no packets dropped").size(), 1u);
}

TEST(RuntimeReceivers, DylibPathIsLoggedOnly) {
  // No sockets, so no thread starts, yet the spawning line with the path is still logged.
  ruvex_test::GraphHarness h(network_graph(0));
  h.build();
  ::setenv("DYLIB_PATH", "/opt/lib/libx.so", 1);
  logging::ScopedCapture cap("ruvex_core::runtime::threading=debug");
  auto started = rt::spawn_receiver_threads(h.shared());
  ::unsetenv("DYLIB_PATH");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->empty()) << "no sockets, no receivers";
  EXPECT_EQ(cap.find("spawning receiver threads")[0].field("dylib"), "\"/opt/lib/libx.so\"");
  std::vector<std::thread> none;
  rt::shutdown_receiver_threads(h.shared(), none);
  EXPECT_FALSE(h.shared().is_shutdown()) << "without receivers the flag is not set";
}

// Without a network source nothing starts; sockets without a receiver
// thread (--receiver-threads 0, or a core plan without receiver cores) are a
// run error; a socket list that does not match the configuration is fatal.
TEST(RuntimeReceivers, NoNetworkNoReceiverThreadsAndAWrongSocketCount) {
  {
    ruvex_test::GraphHarness h(R"({"nodes": [{"name": "a", "function": "noop", "args": []}]})");
    h.build();
    logging::ScopedCapture cap("trace");
    // A missing network section is not an error: the result is an empty list, and one line says
    // that the setup was skipped.
    auto started = rt::spawn_receiver_threads(h.shared());
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->empty());
    EXPECT_EQ(cap.find("No network_config present - skipping network receiver setup").size(), 1u);
  }
  {
    ruvex_test::GraphHarness h(network_graph(2));
    ruvex_core::runtime::RuntimeConfig cfg;
    cfg.receiver_threads = 0;
    h.build(cfg, 64, std::make_shared<const std::vector<net::NetworkSocket>>(bind_free_range(2)));
    auto started = rt::spawn_receiver_threads(h.shared());
    ASSERT_FALSE(started.has_value());
    // Comes back as an error value that the caller can handle, unlike the wrong socket count
    // below, which is a fatal stop.
    EXPECT_EQ(started.error().kind(), ruvex_core::RuntimeError::Kind::NoReceivers);
    EXPECT_EQ(started.error().to_string(),
              "the network source has 2 UDP sockets but no receiver thread to read them (--receiver-threads is 0, "
              "or the core plan left no core for receivers)");
  }
  ruvex_test::GraphHarness h(network_graph(2));
  // The graph asks for two sockets and the list holds one.
  h.build(ruvex_core::runtime::RuntimeConfig{}, 64,
          std::make_shared<const std::vector<net::NetworkSocket>>(bind_free_range(1)));
  EXPECT_EQ(ruvex_test::fatal_message([&] { (void)rt::spawn_receiver_threads(h.shared()); }),
            "Network config expected 2 sockets but 1 were allocated");
}

TEST(Network, DurationTextAndSocketType) {
  struct Row {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // The text uses the largest unit that gives at least 1 and drops trailing zeros: 999 stays in
  // ns, 1500ns becomes 1.5µs, and 2000001ns becomes 2.000001ms with no digit lost. A negative
  // duration is shown as 0ns.
  for (const Row& row : {Row{0ns, "0ns"}, Row{999ns, "999ns"}, Row{1500ns, "1.5µs"}, Row{12000ns, "12µs"},
                         Row{2000001ns, "2.000001ms"}, Row{1234567890ns, "1.23456789s"}, Row{3s, "3s"},
                         Row{-5ns, "0ns"}}) {
    EXPECT_EQ(net::duration_text(row.d), row.text);
  }
  EXPECT_EQ(net::debug_text(net::SocketType::Udp), "Udp");
}

}  // namespace
