// UDP receive throughput: datagrams per second through one receiver thread
// into the packet channel (a consumer drains it and gives the buffers back,
// as the resolution threads do), beside a plain non-waiting recv loop on the
// same core in the same run, and beside that loop offering each datagram to
// the channel (the hand-over's own cost). Loopback senders on their own
// cores blast 64-byte datagrams with sendmmsg, so that the receiving side,
// not the senders, sets the rate (RUVEX_BENCH_SENDERS, default 3).
//
// Runs alternate; the summary prints the medians of the runs whose steal
// time stayed at or below 2 %, the ratios and the channel drops. Counters per
// run: dgram_per_s, sent_per_s (what the senders got into the kernel),
// steal_pct, channel_drops.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "network.hpp"
#include "platform/cpu.hpp"
#include "steal_meter.hpp"

namespace {

namespace net = ruvex_core::network;
namespace ch = ruvex_core::channel;
namespace platform = ruvex_core::platform;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacket = 64;
constexpr std::size_t kPool = 1024;
constexpr std::size_t kChannelCapacity = 65536;
constexpr int kSenders = 3;
constexpr int kRounds = 11;
constexpr auto kWarmup = std::chrono::milliseconds(100);
constexpr auto kWindow = std::chrono::milliseconds(500);

// Cores: the receiver (or the plain loop) on the last allowed core, the
// consumer on the one before, the senders on the first ones, so that no
// sender ever takes the receiving core's time.
std::size_t core_at(std::size_t from_end) {
  static const std::vector<std::size_t> allowed = platform::current_thread_affinity();
  if (allowed.empty()) return 0;
  return allowed[(allowed.size() - 1 - from_end % allowed.size())];
}
std::size_t receive_core() { return core_at(0); }
std::size_t consumer_core() { return core_at(1); }
std::size_t sender_core(int i) { return core_at(2 + static_cast<std::size_t>(i)); }

int sender_count() {
  const char* env = std::getenv("RUVEX_BENCH_SENDERS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : kSenders;
}

// Senders to one loopback port, running until destroyed.
class Blast {
 public:
  explicit Blast(std::uint16_t port) {
    for (int i = 0; i < sender_count(); ++i) threads_.emplace_back([this, port, i] { run(port, sender_core(i)); });
  }
  ~Blast() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }
  std::uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void run(std::uint16_t port, std::size_t core) {
    platform::pin_current_thread(core);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    constexpr int kBatch = 32;
    std::vector<std::uint8_t> payload(kPacket, 0x5a);
    iovec iov[kBatch];
    mmsghdr msgs[kBatch]{};
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {payload.data(), payload.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stop_.load(std::memory_order_relaxed)) {
      const int n = ::sendmmsg(fd, msgs, kBatch, 0);
      if (n > 0) sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
    ::close(fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::vector<std::thread> threads_;
};

net::SocketList bind_one() {
  for (std::uint64_t port = 47000; port < 48000; ++port) {
    try {
      return std::make_shared<const std::vector<net::NetworkSocket>>(
          net::bind_udp_socket_range("127.0.0.1", port, 1, 16u << 20));
    } catch (...) {
    }
  }
  std::fprintf(stderr, "no free UDP port in 47000..47999\n");
  std::abort();
}

struct Run {
  double rate = 0;
  double steal = 0;
  std::uint64_t drops = 0;
};
std::vector<Run> g_plain, g_floor, g_receiver;

// Counts over the window after the warm-up.
template <class Count>
void measure(benchmark::State& state, const Blast& blast, Count&& count, Run& run) {
  std::this_thread::sleep_for(kWarmup);
  const ruvex_bench::StealMeter steal;
  const std::uint64_t c0 = count(), s0 = blast.sent();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kWindow);
  const std::uint64_t c1 = count(), s1 = blast.sent();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  run.rate = static_cast<double>(c1 - c0) / secs;
  run.steal = steal.pct();
  state.SetIterationTime(secs);
  state.counters["dgram_per_s"] = run.rate;
  state.counters["sent_per_s"] = static_cast<double>(s1 - s0) / secs;
  state.counters["steal_pct"] = run.steal;
}

// Takes everything waiting at once, as a resolution pass does, and gives
// the buffers back; after an empty take it pauses like an idle pass.
class Consumer {
 public:
  Consumer(ch::Receiver<net::PacketMessage> rx, ch::Sender<net::PacketBuffer> returns)
      : thread_([this, rx = std::move(rx), returns = std::move(returns)]() mutable {
          platform::set_current_thread_name("consumer");
          platform::pin_current_thread(consumer_core());
          std::vector<net::PacketMessage> batch;
          batch.reserve(4096);
          std::uint64_t n = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            if (rx.drain_into(batch, 4096) == 0) {
              for (int i = 0; i < 32; ++i) platform::cpu_relax();
              continue;
            }
            for (net::PacketMessage& m : batch) (void)returns.try_send(std::move(m.data));
            n += batch.size();
            batch.clear();
            consumed_.store(n, std::memory_order_relaxed);
          }
        }) {}
  ~Consumer() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t consumed() const { return consumed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> consumed_{0};
  std::thread thread_;
};

// A loop of plain non-waiting recv calls into one buffer; with `forward`,
// each datagram is also offered to the packet channel (without its bytes):
// the floor of any receiver that hands datagrams over one by one.
void plain_loop(benchmark::State& state, bool forward, std::vector<Run>& out) {
  for (auto _ : state) {
    net::SocketList sockets = bind_one();
    const int fd = (*sockets)[0].fd();
    auto [tx, rx] = ch::bounded<net::PacketMessage>(kChannelCapacity);
    auto [ret_tx, ret_rx] = ch::bounded<net::PacketBuffer>(kPool);
    std::optional<Consumer> consumer;
    if (forward) consumer.emplace(std::move(rx), std::move(ret_tx));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> received{0};
    std::thread loop([&, tx = std::move(tx)]() mutable {
      platform::set_current_thread_name("plain-rx");
      platform::pin_current_thread(receive_core());
      std::uint8_t buf[kPacket];
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) != static_cast<ssize_t>(kPacket)) continue;
        if (forward) {
          net::PacketMessage msg{{}, Clock::now(), 0, 0};
          (void)tx.try_send(msg);
        } else {
          received.store(++n, std::memory_order_relaxed);
        }
      }
    });
    Run run;
    {
      Blast blast((*sockets)[0].local_port());
      measure(
          state, blast,
          [&] { return forward ? consumer->consumed() : received.load(std::memory_order_relaxed); }, run);
    }
    stop.store(true);
    loop.join();
    state.counters["channel_drops"] = 0;
    out.push_back(run);
  }
}

void BM_PlainRecvLoop(benchmark::State& state) { plain_loop(state, false, g_plain); }
void BM_PlainRecvPlusChannel(benchmark::State& state) { plain_loop(state, true, g_floor); }

void BM_ReceiverToChannel(benchmark::State& state) {
  for (auto _ : state) {
    net::SocketList sockets = bind_one();
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto drops = std::make_shared<net::DropCounters>(1);
    auto [tx, rx] = ch::bounded<net::PacketMessage>(kChannelCapacity);
    auto [ret_tx, ret_rx] = ch::bounded<net::PacketBuffer>(kPool);
    std::vector<ch::Receiver<net::PacketBuffer>> returns;
    returns.push_back(std::move(ret_rx));
    auto receiver = net::spawn_receiver_thread(
        "rx-0", {kPacket, kPool, shutdown, std::move(tx), sockets, drops, 0, 0, 1, receive_core(), std::move(returns)});
    if (!receiver) {
      state.SkipWithError("receiver thread did not start");
      return;
    }
    Consumer consumer(std::move(rx), std::move(ret_tx));
    Run run;
    {
      Blast blast((*sockets)[0].local_port());
      measure(state, blast, [&] { return consumer.consumed(); }, run);
    }
    shutdown->store(true);
    std::thread handle = std::move(receiver).value();
    handle.join();
    run.drops = (*drops)[0].load();
    state.counters["channel_drops"] = static_cast<double>(run.drops);
    g_receiver.push_back(run);
  }
}

double median_rate(std::vector<Run> runs, std::size_t& kept) {
  std::erase_if(runs, [](const Run& r) { return r.steal > 2.0; });
  kept = runs.size();
  if (runs.empty()) return 0;
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.rate < b.rate; });
  const std::size_t m = runs.size() / 2;
  return runs.size() % 2 == 1 ? runs[m].rate : (runs[m - 1].rate + runs[m].rate) / 2;
}

void register_run(const char* name, int round, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(round)).c_str(), fn)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  for (int r = 0; r < kRounds; ++r) {
    register_run("plain_recv_loop", r, BM_PlainRecvLoop);
    register_run("plain_recv_plus_channel", r, BM_PlainRecvPlusChannel);
    register_run("receiver_to_channel", r, BM_ReceiverToChannel);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::size_t kept[3] = {};
  const double plain = median_rate(g_plain, kept[0]);
  const double floor = median_rate(g_floor, kept[1]);
  const double receiver = median_rate(g_receiver, kept[2]);
  std::uint64_t drops = 0;
  for (const Run& r : g_receiver) drops += r.drops;
  std::printf("\nmedian datagrams/s (runs kept of run):\n");
  std::printf("  plain recv loop          %10.0f (%zu of %zu)\n", plain, kept[0], g_plain.size());
  std::printf("  plain recv + channel     %10.0f (%zu of %zu)\n", floor, kept[1], g_floor.size());
  std::printf("  receiver to channel      %10.0f (%zu of %zu)\n", receiver, kept[2], g_receiver.size());
  // Each round's receiver run against the plain run just before it: less
  // exposed to the machine's load drifting between rounds.
  std::vector<double> paired;
  for (std::size_t r = 0; r < g_plain.size() && r < g_receiver.size(); ++r) {
    if (g_plain[r].steal <= 2.0 && g_receiver[r].steal <= 2.0 && g_plain[r].rate > 0) {
      paired.push_back(g_receiver[r].rate / g_plain[r].rate);
    }
  }
  std::sort(paired.begin(), paired.end());
  if (!paired.empty()) {
    std::printf("median of the rounds' receiver / plain: %.1f %% (%zu rounds)\n", 100.0 * paired[paired.size() / 2],
                paired.size());
  }
  if (plain > 0 && floor > 0) {
    std::printf("receiver / plain: %.1f %%, receiver / (plain + channel): %.1f %%; channel drops: %llu\n",
                100.0 * receiver / plain, 100.0 * receiver / floor, static_cast<unsigned long long>(drops));
  }
  return 0;
}
