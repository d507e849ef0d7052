// Graph compilation of long chains and the per-argument table lookup.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

#include "graph.hpp"
#include "runtime/init.hpp"

namespace {

using ruvex_core::graph::Arg;
using ruvex_core::graph::ArgPredecessor;
using ruvex_core::graph::GraphSpec;
using ruvex_core::graph::Node;
using ruvex_core::runtime::GraphCompiled;
using ruvex_types::CmTypes;

// n nodes of factor 4, each reading the previous one at offset 1 (and, from
// the third on, the first through a window of two; node 1 names the first
// node once, as a graph must), so every table and the arena get cells.
GraphSpec chain(std::size_t n) {
  GraphSpec spec;
  spec.init_objects = {{CmTypes::Usize(0)}, {CmTypes::Usize(0)}};
  for (std::size_t i = 0; i < n; ++i) {
    Node node;
    node.id = static_cast<std::uint16_t>(i);
    node.name = fmt::format("n{}", i);
    node.function = "noop";
    node.factor = 4;
    if (i > 0) {
      Arg a;
      a.predecessor = ArgPredecessor{static_cast<std::uint16_t>(i - 1), {1}, std::nullopt};
      a.value = CmTypes::Res(i - 1);
      node.args.push_back(std::move(a));
    }
    if (i > 1) {
      Arg g;
      g.predecessor = ArgPredecessor{0, {0, 1}, 2};
      g.value = CmTypes::Dep(0);
      node.args.push_back(std::move(g));
    }
    spec.graph.add_node(std::move(node));
  }
  return spec;
}

std::uint64_t group_zero(const decltype(Node::use_workers)&) { return 0; }

double peak_rss_mib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_CompileChain(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::size_t cells = 0;
  std::size_t table_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    GraphSpec spec = chain(n);
    state.ResumeTiming();
    GraphCompiled gc = ruvex_core::runtime::compile_graph(std::move(spec), group_zero);
    cells = gc.pred_index_ranges.stored_cells() + gc.pred_group_by.stored_cells() +
            gc.pred_index_offset.stored_cells();
    table_bytes = gc.pred_index_ranges.heap_bytes() + gc.pred_group_by.heap_bytes() +
                  gc.pred_index_offset.heap_bytes();
    benchmark::DoNotOptimize(gc);
    state.PauseTiming();
    { GraphCompiled drop = std::move(gc); }
    state.ResumeTiming();
  }
  state.counters["nodes"] = static_cast<double>(n);
  state.counters["stored_cells"] = static_cast<double>(cells);
  state.counters["dense_cells"] = 3.0 * static_cast<double>(n) * static_cast<double>(n);
  state.counters["table_KiB"] = static_cast<double>(table_bytes) / 1024.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CompileChain)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// What argument resolution pays per argument for the group_by of a pair.
void BM_PredGroupByLookup(benchmark::State& state) {
  const GraphCompiled gc = ruvex_core::runtime::compile_graph(chain(20000), group_zero);
  std::size_t c = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gc.pred_group_by.find(c, 0));
    c = c + 7919 < 20000 ? c + 7919 : (c + 7919) % 20000 + 1;
  }
}
BENCHMARK(BM_PredGroupByLookup);

}  // namespace
