/*
 * Compiles a graph specification into the tables and totals that the runtime executes. Node
 * entries come first because the successor arena is built from them and from the predecessor
 * tables; the task totals and the refusal checks follow. The graph itself is moved into the result
 * last, since the earlier steps read it through a reference.
 */
#include "runtime/init.hpp"

#include <limits>

#include "fatal.hpp"
#include "graph.hpp"
#include "runtime/condition_checks.hpp"
#include "runtime/countability.hpp"
#include "scheduler.hpp"

namespace ruvex_core::runtime {

namespace {

__extension__ typedef unsigned __int128 u128;

// Adds in 128 bits so that a wrap is visible: 2^64 - 1 plus 1 gives 2^64, which is above the limit
// and stops the program.
void add_checked(std::uint64_t& total, std::uint64_t factor, const char* what) {
  const u128 sum = static_cast<u128>(total) + factor;
  if (sum > std::numeric_limits<std::uint64_t>::max()) fatalf("{} does not fit 64 bits", what);
  total = static_cast<std::uint64_t>(sum);
}

}  // namespace

GraphCompiled compile_graph(graph::GraphSpec spec, const AffinityLookup& affinity_group,
                            const CompileOptions& options) {
  GraphCompiled out;
  const graph::Graph& g = spec.graph;

  out.node_cache = build_node_cache(g, spec.init_objects, affinity_group, options);

  PredPairTables tables = build_pred_tables(g);
  out.successor_arena = build_successor_arena(g, tables, out.node_cache);
  // Moved out only after the arena has been built from these tables.
  out.pred_index_ranges = std::move(tables.pred_index_ranges);
  out.pred_group_by = std::move(tables.pred_group_by);
  out.pred_index_offset = std::move(tables.pred_index_offset);

  // Initial nodes without the conditional flag enter neither total. Factors 4 (initial), 8
  // (conditional) and 2 (plain) give 8 conditional tasks and 2 tasks.
  for (const NodeCacheEntry& e : out.node_cache) {
    if (e.is_conditional) {
      add_checked(out.total_cond_tasks_per_frame, e.factor, "conditional tasks per frame");
    } else if (!e.is_initial) {
      add_checked(out.total_tasks_per_frame, e.factor, "tasks per frame");
    }
  }
  out.dependency_counts = g.dependency_count_vec();
  refuse_uncountable(g, out.dependency_counts, out.pred_group_by);
  refuse_unending_condition_waits(g);

  // `g` refers to this object, so nothing may read `g` after the move.
  out.graph = std::move(spec.graph);
  out.init_objects = std::move(spec.init_objects);
  return out;
}

}  // namespace ruvex_core::runtime

namespace ruvex_core::graph {

runtime::GraphCompiled GraphSpec::compile(GraphSpec spec, const scheduler::SchedulerImpl& scheduler,
                                          const runtime::CompileOptions& options) {
  return runtime::compile_graph(
      std::move(spec),
      [&](const std::optional<worker_range::WorkerRangeSpec>& ws) {
        return static_cast<std::uint64_t>(scheduler.get_affinity_group(ws));
      },
      options);
}

}  // namespace ruvex_core::graph
