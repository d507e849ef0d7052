// Whole runs side by side with oneTBB's flow graph, in one process: the same
// DAGs (1 -> 64 -> 1 fan-out, a 64-node chain, an 8 x 8 wavefront) stream N
// frames through the runtime (1 or 8 slots, pool or custom scheduler, 4
// workers and 1 resolution thread) and through a flow graph of the same
// shape (one copy per frame in flight, 5 threads: 4 workers and the
// waiting main thread). Each benchmark alternates the two for 5 rounds
// (runs with more than 2 % steal time are repeated) and reports medians:
// per-frame time, frames/s, p50/p99 frame latency and the throughput ratio
// runtime / oneTBB.
//
// Per-frame time is the wall time over N. Pinned threads on a shared machine
// lose whole scheduler ticks (4 ms) to other processes now and then, which
// that mean takes in full; the step, the mean time between two frame
// completions with the longest 1 % of them left out, is the steady-state
// per-frame time without those stalls.
//
// Frame latency: from the start of the frame's first node to the end of its
// last one (the first node stamps the time, every node passes the stamp on,
// the last one records the difference). With one frame in flight, the gap is
// the time from the end of a frame to the start of the next one.
//
// Args: DAG (0 fan-out, 1 chain, 2 wavefront), slots, scheduler kind (1 pool,
// 2 custom), options (bit 0 coalesce_barriers, bit 1 inline_continuation).
#include <benchmark/benchmark.h>
#include <oneapi/tbb/flow_graph.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph.hpp"
#include "graph_gen.hpp"
#include "runtime/builder.hpp"
#include "runtime/ruvex_rt.hpp"
#include "scheduler.hpp"
#include "steal_meter.hpp"

namespace {

namespace rt = ruvex_core::runtime;
namespace sch = ruvex_core::scheduler;
using ruvex_types::CmTypes;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kWorkers = 4;
constexpr std::uint64_t kFrames = 10'000;
constexpr int kRounds = 5;

// --- the DAGs --------------------------------------------------------------

struct Dag {
  std::string name;
  std::vector<std::string> nodes;                     // in id order; the first is the only source
  std::vector<std::vector<std::size_t>> preds;        // per node
  std::vector<std::uint64_t> factors;                 // per node
};

Dag fan_out() {
  return {"fanout", {"src", "mid", "sink"}, {{}, {0}, {1}}, {1, 64, 1}};
}
Dag chain() {
  Dag d{"chain", {}, {}, {}};
  for (std::size_t i = 0; i < 64; ++i) {
    d.nodes.push_back(fmt::format("n{}", i));
    d.preds.push_back(i == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{i - 1});
    d.factors.push_back(1);
  }
  return d;
}
Dag wavefront() {
  Dag d{"wavefront", {}, {}, {}};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      d.nodes.push_back(fmt::format("w{}_{}", i, j));
      std::vector<std::size_t> p;
      if (i > 0) p.push_back((i - 1) * 8 + j);
      if (j > 0) p.push_back(i * 8 + j - 1);
      d.preds.push_back(p);
      d.factors.push_back(1);
    }
  }
  return d;
}
const Dag& dag(int k) {
  static const Dag dags[] = {fan_out(), chain(), wavefront()};
  return dags[k];
}

// The graph file: every predecessor read as a result, all of its instances.
std::string graph_json(const Dag& d) {
  std::string nodes;
  for (std::size_t n = 0; n < d.nodes.size(); ++n) {
    std::string args;
    for (const std::size_t p : d.preds[n]) {
      if (!args.empty()) args += ", ";
      const std::string range = d.factors[p] == 1 ? "0" : fmt::format("0-{}", d.factors[p] - 1);
      args += fmt::format(R"({{"type": "$res", "predecessor": {{"name": "{}", "indexes": "{}"}}}})", d.nodes[p], range);
    }
    if (!nodes.empty()) nodes += ",\n";
    nodes += fmt::format(R"({{"name": "{}", "factor": {}, "function": "noop", "args": [{}]}})", d.nodes[n],
                         d.factors[n], args);
  }
  return "{\"nodes\": [" + nodes + "]}";
}

// --- node work and latencies -------------------------------------------------

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::vector<std::uint64_t> g_latency(kFrames + 64);
std::vector<std::uint64_t> g_end(kFrames + 64);  // completion instants, in completion order
std::atomic<std::size_t> g_latency_n{0};

// With one frame in flight: the time from the end of a frame's last node to
// the start of the next frame's first one (completion, restart, dispatch).
std::vector<std::uint64_t> g_gap(kFrames + 64);
std::atomic<std::size_t> g_gap_n{0};
std::atomic<std::uint64_t> g_last_end{0};

void record_latency(std::uint64_t start) {
  const std::uint64_t end = now_ns();
  const std::size_t k = g_latency_n.fetch_add(1, std::memory_order_relaxed);
  if (k < g_latency.size()) {
    g_latency[k] = end - start;
    g_end[k] = end;
  }
  g_last_end.store(end, std::memory_order_relaxed);
}

std::uint64_t frame_start() {
  const std::uint64_t start = now_ns();
  const std::uint64_t last = g_last_end.exchange(0, std::memory_order_relaxed);
  if (last != 0) {
    const std::size_t k = g_gap_n.fetch_add(1, std::memory_order_relaxed);
    if (k < g_gap.size()) g_gap[k] = start - last;
  }
  return start;
}

CmTypes stamp_fn(std::span<const CmTypes>) { return CmTypes::U64(frame_start()); }
CmTypes pass_fn(std::span<const CmTypes> args) { return args.empty() ? CmTypes::None() : args[0]; }
CmTypes last_fn(std::span<const CmTypes> args) {
  if (!args.empty() && args[0].tag() == ruvex_types::CmTag::U64) record_latency(args[0].get_u64());
  return CmTypes::None();
}

void reset_figures() {
  g_latency_n.store(0);
  g_gap_n.store(0);
  g_last_end.store(0);
}

struct Figures {
  double us_per_frame = 0;
  double fps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double gap_us = 0;   // median, one frame in flight
  double step_us = 0;  // mean time between two frame completions, longest 1 % left out
};

Figures figures(Clock::duration wall, std::uint64_t frames) {
  Figures f;
  const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
  f.us_per_frame = ns / 1000.0 / static_cast<double>(frames);
  f.fps = 1e9 * static_cast<double>(frames) / ns;
  const std::size_t n = std::min(g_latency_n.load(), g_latency.size());
  if (n > 0) {
    std::vector<std::uint64_t> v(g_latency.begin(), g_latency.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(v.begin(), v.end());
    f.p50_us = static_cast<double>(v[n / 2]) / 1000.0;
    f.p99_us = static_cast<double>(v[std::min(n - 1, n * 99 / 100)]) / 1000.0;
  }
  if (n > 1) {
    std::vector<std::uint64_t> ends(g_end.begin(), g_end.begin() + static_cast<std::ptrdiff_t>(n));
    std::sort(ends.begin(), ends.end());
    std::vector<std::uint64_t> steps(n - 1);
    for (std::size_t k = 1; k < n; ++k) steps[k - 1] = ends[k] - ends[k - 1];
    std::sort(steps.begin(), steps.end());
    const std::size_t kept = steps.size() - steps.size() / 100;
    double sum = 0;
    for (std::size_t k = 0; k < kept; ++k) sum += static_cast<double>(steps[k]);
    f.step_us = sum / static_cast<double>(kept) / 1000.0;
  }
  const std::size_t gaps = std::min(g_gap_n.load(), g_gap.size());
  if (gaps > 0) {
    std::vector<std::uint64_t> v(g_gap.begin(), g_gap.begin() + static_cast<std::ptrdiff_t>(gaps));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(gaps / 2), v.end());
    f.gap_us = static_cast<double>(v[gaps / 2]) / 1000.0;
  }
  return f;
}

// --- the runtime ------------------------------------------------------------

Figures run_runtime(const Dag& d, std::uint64_t slots, std::uint8_t kind, bool coalesce, bool inline_next) {
  sch::SchedulerConfig sc;
  sc.scheduler_kind = static_cast<sch::SchedulerKind>(kind);
  sc.workers = kWorkers;
  sc.system_threads = 1;
  sc.core_offset = 1;
  sc.start_time = Clock::now();
  sch::SchedulerImpl scheduler = sch::create_scheduler(sc);
  auto spec = ruvex_core::graph_gen::from_json_str(graph_json(d), kWorkers);
  if (!spec) throw std::runtime_error(spec.error().to_string());
  rt::GraphCompiled compiled = ruvex_core::graph::GraphSpec::compile(std::move(spec).value(), scheduler);
  for (std::size_t n = 0; n < compiled.node_cache.size(); ++n) {
    compiled.node_cache[n].function = n == 0 ? &stamp_fn : n + 1 == compiled.node_cache.size() ? &last_fn : &pass_fn;
  }
  rt::RuvexRtBuilder b;
  b.config.slots = slots;
  b.config.max_frames = kFrames;
  b.config.coalesce_barriers = coalesce;
  b.config.inline_continuation = inline_next;
  b.scheduler.emplace(std::move(scheduler));
  b.compiled = std::move(compiled);
  b.start = sc.start_time;
  auto built = std::move(b).build();
  if (!built) throw std::runtime_error(built.error().to_string());
  const rt::RuvexRt runtime = std::move(built).value();
  reset_figures();
  const auto start = Clock::now();
  if (!runtime.run_impl()) throw std::runtime_error("run failed");
  return figures(Clock::now() - start, kFrames);
}

// --- oneTBB -------------------------------------------------------------------

using tbb_node = oneapi::tbb::flow::continue_node<oneapi::tbb::flow::continue_msg>;
using oneapi::tbb::flow::continue_msg;

Figures run_tbb(const Dag& d, std::size_t in_flight) {
  oneapi::tbb::global_control threads(oneapi::tbb::global_control::max_allowed_parallelism, kWorkers + 1);
  oneapi::tbb::flow::graph g;
  std::atomic<std::uint64_t> started{0};
  struct Copy {
    std::vector<std::unique_ptr<tbb_node>> nodes;
    std::uint64_t stamp = 0;
  };
  std::vector<Copy> copies(in_flight);
  for (Copy& c : copies) {
    // Every instance of a node is one flow-graph node.
    std::vector<std::vector<tbb_node*>> by_node(d.nodes.size());
    for (std::size_t n = 0; n < d.nodes.size(); ++n) {
      for (std::uint64_t k = 0; k < d.factors[n]; ++k) {
        const bool first = n == 0;
        const bool last = n + 1 == d.nodes.size();
        c.nodes.push_back(std::make_unique<tbb_node>(g, [&c, &started, &copies, first, last](const continue_msg&) {
          if (first) {
            c.stamp = frame_start();
          } else if (last) {
            record_latency(c.stamp);
            if (started.fetch_add(1) < kFrames) c.nodes.front()->try_put(continue_msg());
          } else {
            benchmark::DoNotOptimize(c.stamp);
          }
          (void)copies;
          return continue_msg();
        }));
        by_node[n].push_back(c.nodes.back().get());
      }
    }
    for (std::size_t n = 0; n < d.nodes.size(); ++n) {
      for (const std::size_t p : d.preds[n]) {
        for (tbb_node* from : by_node[p]) {
          for (tbb_node* to : by_node[n]) oneapi::tbb::flow::make_edge(*from, *to);
        }
      }
    }
  }
  reset_figures();
  const auto start = Clock::now();
  for (Copy& c : copies) {
    if (started.fetch_add(1) < kFrames) c.nodes.front()->try_put(continue_msg());
  }
  g.wait_for_all();
  return figures(Clock::now() - start, kFrames);
}

// --- the benchmark ----------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_Runtime(benchmark::State& state) {
  const Dag& d = dag(static_cast<int>(state.range(0)));
  const auto slots = static_cast<std::uint64_t>(state.range(1));
  const auto kind = static_cast<std::uint8_t>(state.range(2));
  const bool coalesce = (state.range(3) & 1) != 0;
  const bool inline_next = (state.range(3) & 2) != 0;
  state.SetLabel(fmt::format("{} slots={} {}{}{}", d.name, slots, kind == 2 ? "custom" : "pool",
                             coalesce ? " coalesce" : "", inline_next ? " inline" : ""));
  for (auto _ : state) {
    std::vector<Figures> ours;
    std::vector<Figures> theirs;
    double worst_steal = 0;
    for (int round = 0, attempts = 0; round < kRounds && attempts < 3 * kRounds; ++attempts) {
      const ruvex_bench::StealMeter steal;
      // Alternate which one goes first.
      Figures a, b;
      if (round % 2 == 0) {
        a = run_runtime(d, slots, kind, coalesce, inline_next);
        b = run_tbb(d, slots);
      } else {
        b = run_tbb(d, slots);
        a = run_runtime(d, slots, kind, coalesce, inline_next);
      }
      const double pct = steal.pct();
      if (pct > ruvex_bench::kMaxStealPct) continue;
      worst_steal = std::max(worst_steal, pct);
      ours.push_back(a);
      theirs.push_back(b);
      ++round;
    }
    if (ours.empty()) {
      state.SkipWithError("every round had more than 2 % steal time");
      return;
    }
    auto pick = [](const std::vector<Figures>& v, double Figures::*m) {
      std::vector<double> x;
      for (const Figures& f : v) x.push_back(f.*m);
      return median(x);
    };
    state.counters["rt_us_frame"] = pick(ours, &Figures::us_per_frame);
    state.counters["rt_fps"] = pick(ours, &Figures::fps);
    state.counters["rt_p50_us"] = pick(ours, &Figures::p50_us);
    state.counters["rt_p99_us"] = pick(ours, &Figures::p99_us);
    state.counters["rt_step_us"] = pick(ours, &Figures::step_us);
    state.counters["tbb_us_frame"] = pick(theirs, &Figures::us_per_frame);
    state.counters["tbb_fps"] = pick(theirs, &Figures::fps);
    state.counters["tbb_p50_us"] = pick(theirs, &Figures::p50_us);
    state.counters["tbb_p99_us"] = pick(theirs, &Figures::p99_us);
    state.counters["tbb_step_us"] = pick(theirs, &Figures::step_us);
    if (slots == 1) {
      state.counters["rt_gap_us"] = pick(ours, &Figures::gap_us);
      state.counters["tbb_gap_us"] = pick(theirs, &Figures::gap_us);
    }
    state.counters["ratio"] = pick(ours, &Figures::fps) / pick(theirs, &Figures::fps);
    state.counters["steal_pct"] = worst_steal;
  }
}

void runtime_args(benchmark::internal::Benchmark* b) {
  for (int d = 0; d < 3; ++d) {
    for (const int slots : {1, 8}) {
      for (const int kind : {1, 2}) b->Args({d, slots, kind, 0});
    }
  }
  // The fan-out with its 64 ready instances coalesced into 4 bulk tasks; the
  // chain and the wavefront running a ready successor on the same worker.
  for (const int slots : {1, 8}) {
    for (const int kind : {1, 2}) b->Args({0, slots, kind, 1});
    for (const int d : {1, 2}) b->Args({d, slots, 1, 2});
  }
}

BENCHMARK(BM_Runtime)->Apply(runtime_args)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
