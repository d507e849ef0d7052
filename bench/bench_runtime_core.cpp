// The runtime's shared-state hot paths: one dependency-counter decrement
// (uncontended, and with 4 threads on one slot) and a result-map set + get.
// Each run reports the machine's steal time over the run (steal_pct, from
// /proc/stat); discard runs above 2 %.
//   build/bench/bench/bench_runtime_core --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffers/result_map.hpp"
#include "cm_types.hpp"
#include "dependency_counter.hpp"
#include "graph.hpp"
#include "steal_meter.hpp"

namespace {

using ruvex_core::dependency_counter::MultiThreadedCounter;
using ruvex_core::graph::Arg;
using ruvex_core::graph::ArgPredecessor;
using ruvex_core::graph::Node;
using ruvex_types::CmTypes;

Arg res_arg(std::uint16_t pred, std::vector<std::int64_t> offsets) {
  Arg a;
  a.predecessor = ArgPredecessor{pred, std::move(offsets), std::nullopt};
  a.value = CmTypes::Res(pred);
  return a;
}

// A producer and `consumers` consumers of factor `factor`, each reading the
// producer through `offsets`.
std::vector<Node> graph_nodes(std::size_t consumers, std::uint64_t factor, std::vector<std::int64_t> offsets) {
  std::vector<Node> nodes(consumers + 1);
  nodes[0].name = fmt::format("p");  // (a literal assigned here trips g++ 12's -Wrestrict at -O3)
  nodes[0].factor = factor;
  for (std::size_t i = 1; i <= consumers; ++i) {
    nodes[i].id = static_cast<std::uint16_t>(i);
    nodes[i].name = fmt::format("c{}", i);
    nodes[i].factor = factor;
    nodes[i].args.push_back(res_arg(0, offsets));
  }
  return nodes;
}

constexpr std::uint64_t kFactor = 4096;

// One decrement that makes one instance ready (one dependency per instance:
// the group word and one claim word change), the common one-to-one case. A
// new generation starts once every instance has been reported.
void BM_Decrement_Streaming(benchmark::State& state) {
  const auto nodes = graph_nodes(1, kFactor, {});
  MultiThreadedCounter counter(1, {0, kFactor}, nodes);
  std::vector<std::uint64_t> out;
  out.reserve(32);
  std::uint32_t gen = 1;
  std::uint64_t left = kFactor;
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    counter.decrease_and_get_ready_into(0, 1, gen, std::nullopt, 1, false, 0, out);
    benchmark::DoNotOptimize(out.data());
    if (--left == 0) {
      ++gen;
      left = kFactor;
    }
  }
  steal.report(state);
}
BENCHMARK(BM_Decrement_Streaming);

// An index-mapped completion of a node with one predecessor.
void BM_Decrement_IndexMapped(benchmark::State& state) {
  const auto nodes = graph_nodes(1, kFactor, {0});
  MultiThreadedCounter counter(1, {0, kFactor}, nodes);
  std::vector<std::uint64_t> out;
  out.reserve(32);
  std::uint32_t gen = 1;
  std::uint64_t i = 0;
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    counter.decrease_and_get_ready_into(0, 1, gen, std::nullopt, 1, true, i, out);
    benchmark::DoNotOptimize(out.data());
    if (++i == kFactor) {
      ++gen;
      i = 0;
    }
  }
  steal.report(state);
}
BENCHMARK(BM_Decrement_IndexMapped);

// 4 threads decrementing in one slot: all on one node (one contended group
// word), or each on a node of its own (separate cache lines). The counts
// never reach 0 here, so each call is one compare-and-swap on a shared word.
MultiThreadedCounter& shared_counter() {
  static const auto nodes = graph_nodes(4, 64, {});
  static MultiThreadedCounter counter(1, {0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}, nodes);
  return counter;
}
void BM_Decrement_4Threads(benchmark::State& state) {
  MultiThreadedCounter& counter = shared_counter();
  const bool own_node = state.range(0) == 1;
  const auto node = static_cast<std::uint16_t>(own_node ? 1 + state.thread_index() : 1);
  std::vector<std::uint64_t> out;
  out.reserve(32);
  // Each run has its own generation, so every run starts from a full count.
  static std::atomic<std::uint32_t> run_gen{0};
  if (state.thread_index() == 0) run_gen.fetch_add(1);
  std::optional<ruvex_bench::StealMeter> steal;
  if (state.thread_index() == 0) steal.emplace();
  for (auto _ : state) {
    counter.decrease_and_get_ready_into(0, node, run_gen.load(std::memory_order_relaxed), std::nullopt, 1, false, 0,
                                        out);
    benchmark::DoNotOptimize(out.data());
  }
  if (steal) steal->report(state);
  state.SetLabel(own_node ? "a node per thread" : "one node");
}
BENCHMARK(BM_Decrement_4Threads)->Arg(0)->Arg(1)->Threads(4)->UseRealTime();

// A task's result stored and read back by its consumer; the row is emptied
// once per frame of 1024 cells as the slot check does.
void BM_ResultMap_SetGet(benchmark::State& state) {
  const bool boxed = state.range(0) == 1;
  constexpr std::uint64_t kCells = 1024;
  const std::vector<std::uint64_t> factors{kCells};
  auto map = ruvex_core::buffers::LockFreeResultMap::create(factors, 2, 1, {}).value();
  const CmTypes text = CmTypes::String("result");
  ruvex_core::runtime::NodeInfo key{.slot = 0, .index = 0, .count = 1, .id = 0};
  ruvex_bench::StealMeter steal;
  for (auto _ : state) {
    map->set(key, boxed ? text : CmTypes::F64(1.5));
    benchmark::DoNotOptimize(map->get(key));
    if (++key.index == kCells) {
      key.index = 0;
      map->reinit_slot(0);
    }
  }
  steal.report(state);
  state.SetLabel(boxed ? "boxed String" : "inline F64");
}
BENCHMARK(BM_ResultMap_SetGet)->Arg(0)->Arg(1);

}  // namespace
