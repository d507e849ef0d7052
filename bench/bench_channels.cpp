// Channel throughput and latency, against a plain mutex + deque + condition
// variable queue built into the same binary.
//
// Throughput: P producers push N items in total, the benchmark thread takes
// them (blocking calls, or try-calls polled with a pause). Latency: P client threads each make K round trips (request on one
// shared channel, reply on the client's own channel) to the benchmark
// thread; "rtt_ns" is the mean round trip a client saw.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "platform/cpu.hpp"

namespace {

namespace ch = ruvex_core::channel;

// Runs the same three benchmarks over two queues by taking an adapter struct as the Impl template
// parameter. Both adapters offer the same static calls, so a benchmark body is written once: make
// yields a sender and receiver pair, threads copy the sender, and the benchmark thread receives.
// Each iteration builds new channels and threads and joins them before it ends. The mutex queue
// has no close signal, so the receiving side must take exactly as many items as were sent, or one
// side would wait forever.
template <class T>
class MutexQueue {
 public:
  explicit MutexQueue(std::size_t cap) : cap_(cap) {}
  void send(T v) {
    std::unique_lock lock(m_);
    // Capacity 0 skips the wait, so an unbounded send never blocks on space. The predicate is
    // checked again under the lock after each wake-up, which covers spurious ones.
    if (cap_ != 0) not_full_.wait(lock, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    // Unlocking first lets the woken receiver take the mutex without running into this thread
    // still holding it.
    lock.unlock();
    not_empty_.notify_one();
  }
  bool try_send(T& v) {
    std::unique_lock lock(m_);
    // Returns before v is moved from, so the caller can retry with the same value.
    if (cap_ != 0 && q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  bool try_recv(T& out) {
    std::unique_lock lock(m_);
    if (q_.empty()) return false;
    out = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    // Senders wait on not_full_ only when there is a capacity, so the unbounded queue skips the
    // notify. One pop frees one place, hence one wake-up.
    if (cap_ != 0) not_full_.notify_one();
    return true;
  }
  void recv(T& out) {
    std::unique_lock lock(m_);
    not_empty_.wait(lock, [&] { return !q_.empty(); });
    out = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    if (cap_ != 0) not_full_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  std::size_t cap_;
};

struct MutexImpl {
  template <class T>
  static auto make(std::size_t cap) {
    auto q = std::make_shared<MutexQueue<T>>(cap);
    // Both halves are the same shared pointer; the queue lives until the last copy held by a
    // thread or the pair is gone.
    return std::pair{q, q};
  }
  template <class S, class T>
  static void send(S& s, T v) {
    s->send(std::move(v));
  }
  template <class R, class T>
  static void recv(R& r, T& out) {
    r->recv(out);
  }
  template <class S, class T>
  static bool try_send(S& s, T& v) {
    return s->try_send(v);
  }
  template <class R, class T>
  static bool try_recv(R& r, T& out) {
    return r->try_recv(out);
  }
};

struct RuvexImpl {
  template <class T>
  static auto make(std::size_t cap) {
    return cap != 0 ? ch::bounded<T>(cap) : ch::unbounded<T>();
  }
  template <class S, class T>
  static void send(S& s, T v) {
    s.send(std::move(v));
  }
  template <class R, class T>
  static void recv(R& r, T& out) {
    r.recv(out);
  }
  template <class S, class T>
  static bool try_send(S& s, T& v) {
    // Every status but Ok becomes false, which the polling loop takes as a reason to try again.
    return s.try_send(v) == ch::SendStatus::Ok;
  }
  template <class R, class T>
  static bool try_recv(R& r, T& out) {
    return r.try_recv(out) == ch::RecvStatus::Ok;
  }
};

constexpr std::size_t kItems = 1u << 18;

// Args: producers, capacity (0 = unbounded).
template <class Impl>
void BM_Throughput(benchmark::State& state) {
  const auto producers = static_cast<std::size_t>(state.range(0));
  const auto cap = static_cast<std::size_t>(state.range(1));
  // Rounds down, so the loops count each * producers rather than kItems. With 3 producers each
  // would be 87381 and the total 262143; waiting for item 262144 would never end.
  const std::size_t each = kItems / producers;
  for (auto _ : state) {
    auto [tx, rx] = Impl::template make<std::uint64_t>(cap);
    std::vector<std::thread> ts;
    for (std::size_t p = 0; p < producers; ++p) {
      // Each thread owns its copy of the sender, while each is captured by reference and stays
      // valid because the threads are joined within the iteration.
      ts.emplace_back([&, tx = tx]() mutable {
        for (std::uint64_t i = 0; i < each; ++i) Impl::send(tx, i);
      });
    }
    std::uint64_t v = 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < each * producers; ++i) {
      Impl::recv(rx, v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * each * producers));
}

// As the runtime's busy threads use them: producers try to send (retrying
// with a pause while full), the consumer polls with try-receive.
template <class Impl>
void BM_PollingThroughput(benchmark::State& state) {
  const auto producers = static_cast<std::size_t>(state.range(0));
  const auto cap = static_cast<std::size_t>(state.range(1));
  const std::size_t each = kItems / producers;
  for (auto _ : state) {
    auto [tx, rx] = Impl::template make<std::uint64_t>(cap);
    std::vector<std::thread> ts;
    for (std::size_t p = 0; p < producers; ++p) {
      ts.emplace_back([&, tx = tx]() mutable {
        for (std::uint64_t i = 0; i < each; ++i) {
          // try_send may move from its argument, so it gets a copy and the loop counter stays
          // intact.
          std::uint64_t v = i;
          while (!Impl::try_send(tx, v)) ruvex_core::platform::cpu_relax();
        }
      });
    }
    std::uint64_t v = 0;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < each * producers; ++i) {
      while (!Impl::try_recv(rx, v)) ruvex_core::platform::cpu_relax();
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
    for (auto& t : ts) t.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * each * producers));
}

constexpr int kTrips = 4000;

// Args: clients, capacity of the request channel (0 = unbounded).
template <class Impl>
void BM_Latency(benchmark::State& state) {
  const auto clients = static_cast<std::size_t>(state.range(0));
  const auto cap = static_cast<std::size_t>(state.range(1));
  double total_ns = 0;
  for (auto _ : state) {
    auto [req_tx, req_rx] = Impl::template make<std::uint64_t>(cap);
    using Reply = decltype(Impl::template make<std::uint64_t>(0));
    std::vector<Reply> replies;
    // Unbounded, so a reply never waits for space. All pairs exist before any thread starts,
    // because growing the vector later would move elements the clients refer to.
    for (std::size_t c = 0; c < clients; ++c) replies.push_back(Impl::template make<std::uint64_t>(0));
    std::vector<std::thread> ts;
    // Starts before the threads are created, so their start-up counts towards the round trips.
    auto start = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < clients; ++c) {
      ts.emplace_back([&, c, tx = req_tx]() mutable {
        auto& back = replies[c].second;
        std::uint64_t v = 0;
        for (int i = 0; i < kTrips; ++i) {
          // The low 8 bits carry the client index, the rest the trip number: client 3 on trip 5
          // sends 1283, and 1283 & 0xff gives 3 again. This holds for at most 256 clients.
          Impl::send(tx, (static_cast<std::uint64_t>(i) << 8) | c);
          // Waiting here keeps one request per client in flight, so 4 clients never fill a
          // capacity of 1024.
          Impl::recv(back, v);
        }
      });
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < clients * kTrips; ++i) {
      Impl::recv(req_rx, v);
      Impl::send(replies[v & 0xff].first, v);
    }
    for (auto& t : ts) t.join();
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                    .count();
  }
  // Clients make their trips concurrently, so the wall time is divided by the trips of one client,
  // not of all: 40 ms for 4000 trips is 10000 ns, whatever the number of clients.
  state.counters["rtt_ns"] = total_ns / (static_cast<double>(state.iterations()) * kTrips);
}

void Args(benchmark::internal::Benchmark* b) {
  for (std::int64_t producers : {1, 4}) {
    for (std::int64_t cap : {0, 1024}) b->Args({producers, cap});
  }
  // Wall time is used because the benchmark thread's CPU time would leave out its blocked waits
  // and the producers' work.
  b->ArgNames({"producers", "cap"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void LatencyArgs(benchmark::internal::Benchmark* b) {
  for (std::int64_t clients : {1, 4}) {
    for (std::int64_t cap : {0, 1024}) b->Args({clients, cap});
  }
  b->ArgNames({"clients", "cap"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Throughput<RuvexImpl>)->Apply(Args);
BENCHMARK(BM_Throughput<MutexImpl>)->Apply(Args);
BENCHMARK(BM_PollingThroughput<RuvexImpl>)->Apply(Args);
BENCHMARK(BM_PollingThroughput<MutexImpl>)->Apply(Args);
BENCHMARK(BM_Latency<RuvexImpl>)->Apply(LatencyArgs);
BENCHMARK(BM_Latency<MutexImpl>)->Apply(LatencyArgs);

}  // namespace
