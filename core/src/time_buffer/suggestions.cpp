/*
 * Turns a handful of report figures into tuning suggestions by testing six independent rules in
 * sequence, each adding at most one JSON object. The first three concern the graph's shape and
 * exclude one another through their overhead and factor ranges, while the later ones can join
 * them. Thresholds are mostly strict, so an overhead of exactly 60 percent matches none of the
 * first three. Nothing is kept between calls.
 */
#include "time_buffer/suggestions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace ruvex_core::time_buffer {

namespace {

// Gives every suggestion the same eight keys. The suggested value is passed as JSON because its
// type differs by rule: a number, a boolean or null.
nlohmann::json suggestion(std::uint64_t priority, std::string_view category, std::string description,
                          std::string action, std::string_view knob, nlohmann::json suggested_value,
                          std::string estimated_speedup, std::string_view confidence) {
  return nlohmann::json{{"priority", priority},
                        {"category", category},
                        {"description", std::move(description)},
                        {"action", std::move(action)},
                        {"knob", knob},
                        {"suggested_value", std::move(suggested_value)},
                        {"estimated_speedup", std::move(estimated_speedup)},
                        {"confidence", confidence}};
}

}  // namespace

std::vector<nlohmann::json> generate_optimization_suggestions(std::uint64_t max_node_factor,
                                                              std::uint64_t total_tasks_per_frame,
                                                              const std::optional<ReportCriticalPath>& critical_path,
                                                              const std::vector<double>& worker_busy_pct,
                                                              double overhead_pct) {
  const std::uint64_t f = max_node_factor;
  const std::uint64_t t = total_tasks_per_frame;
  const double o = overhead_pct;
  const bool has_path = critical_path.has_value();
  // Without a path the length is 0, but rules that depend on a path still test has_path
  // themselves.
  const std::uint64_t l = has_path ? critical_path->length_nodes : 0;
  std::vector<nlohmann::json> out;

  // 1: coarsen very wide nodes.
  if (o > 60.0 && has_path && f >= 64) {
    // A factor of 64 suggests about 8 tasks per node, a tile_size of 8 and a speedup of "4–8x".
    // Requiring at least 64 keeps the integer divisions by 8 and 16 from collapsing to zero.
    out.push_back(suggestion(
        1, "graph_topology",
        fmt::format("Critical path has {} nodes; highest-factor critical-path node has factor {} ({} total "
                    "tasks/frame). Graph coarsening will cut scheduling overhead by ~{}x.",
                    l, f, t, f / 8),
        fmt::format("In your graph builder, reduce the per-node factor from {} to ~{} by increasing tile_size from 1 "
                    "to {}.",
                    f, f / 8, f / 8),
        "tile_size", f / 8, fmt::format("{}–{}x", f / 16, f / 8), "high"));
  }
  // 2: a long chain of narrow nodes.
  if (o > 60.0 && has_path && f <= 15 && t >= 201 && l >= 51) {
    // The factor limit of 15 keeps this apart from the first rule, which starts at 64; factors
    // between them get neither. The suggested value is null because the advice is to restructure
    // the graph, which no single number expresses.
    out.push_back(suggestion(
        1, "graph_topology",
        fmt::format("Critical path has {} nodes with max per-node factor {} ({:.0f}% overhead). The graph is too "
                    "sequential: the critical path is long but each node does little parallel work. Restructure so "
                    "each node covers one parallel work unit with a large factor (e.g. one node per diagonal, factor "
                    "= cells_in_diagonal).",
                    l, f, o),
        "Rewrite your graph builder to create one node per parallel work unit with factor = "
        "number_of_parallel_items. For a wavefront sweep: loop over anti-diagonals (d in 0..2N-1), one node per "
        "diagonal with factor = min(d+1, N, 2N-1-d), then apply coarsening as shown in AGENT.md § Graph Coarsening "
        "Recipe. Do NOT simply change tile_size — the graph loop structure itself needs to change.",
        "graph_structure", nullptr, "3–10x", "high"));
  }
  // 3: over-coarsened.
  if (has_path && o > 20.0 && o < 60.0 && f >= 1 && f <= 7 && l >= 4) {
    // Doubles the factor but never proposes less than 8: factors 1 to 4 all give 8, while 7 gives
    // 14. The lower bound of 1 in the condition keeps a zero factor from reaching this advice.
    const std::uint64_t s = std::max<std::uint64_t>(2 * f, 8);
    out.push_back(suggestion(
        2, "graph_topology",
        fmt::format("Overhead is {:.0f}% (mixed profile) with only {} tasks per CP node. The graph may be "
                    "over-coarsened: too few parallel tasks per node to keep all workers busy. Increasing factor to "
                    "~{} exposes more parallel work per node.",
                    o, f, s),
        fmt::format("Double the factor on critical-path nodes to ~{} (currently {}). If your graph builder uses a "
                    "tile_size or group_size to compute factor, halve that parameter. If you set factor directly in "
                    "graph.node(), increase it to ~{}. Then re-benchmark.",
                    s, f, s),
        "factor", s, "1.3–2x", "medium"));
  }
  // 4: barrier fan-out.
  if (o > 40.0 && f > 7) {
    // Starts at factor 8, just above the range of the over-coarsening rule, so those two never
    // appear together. It can accompany the first rule: 70 percent overhead and factor 64 with a
    // path produce both.
    out.push_back(suggestion(2, "runtime_flags",
                             fmt::format("Barrier fan-out overhead is likely significant with max critical-path "
                                         "factor {}. coalesce_barriers groups simultaneous completions into bulk tasks.",
                                         f),
                             "Set coalesce_barriers=True in graph.run()", "coalesce_barriers", true, "1.2–2x",
                             "medium"));
  }
  // 5: submission pressure.
  if (o > 40.0 && t > 10000) {
    // Depends on the task count per frame rather than the path, so 10001 tasks trigger it and
    // 10000 do not. The proposed 64 is fixed, not derived from the count.
    out.push_back(suggestion(3, "runtime_flags",
                             fmt::format("{} tasks/frame creates high scheduler-submission pressure. Larger "
                                         "batching_size amortizes per-batch overhead.",
                                         t),
                             "Try batching_size=64 (or 16, 256) in graph.run()", "batching_size", 64, "1.1–1.5x",
                             "medium"));
  }
  // 6: idle workers behind a serial critical path.
  if (!worker_busy_pct.empty() && f >= 9 && o < 60.0) {
    // Starting at negative infinity lets the first usable percentage replace it, whatever its
    // value. NaN entries are skipped and do not affect the peak.
    double peak = -std::numeric_limits<double>::infinity();
    for (double u : worker_busy_pct) {
      if (!std::isnan(u)) peak = std::max(peak, u);
    }
    // Testing the peak means that every usable figure must be below 50: workers at 10, 45 and 30
    // percent qualify, but a single one at 50 blocks the suggestion.
    if (has_path && peak < 50.0 && l >= 11) {
      const std::string_view pool = kPoolWording.pool_name;
      // The value is a quarter of the factor, rounded down: 9 gives 2 and 40 gives 10. Since the
      // factor is at least 9 here, the minimum of 1 takes effect only if that condition is
      // loosened.
      out.push_back(suggestion(
          4, "parallelism",
          fmt::format("Peak worker utilization is only {:.0f}% — workers are mostly idle because the critical path "
                      "serialises execution. Ruvex workers are {} threads that consume graph tasks; intra-task thread "
                      "parallelism (e.g. adding {} inside a kernel function) is NOT the fix and will not compile due "
                      "to {} constraints.",
                      peak, pool, pool, kPoolWording.thread_safety_term),
          fmt::format("Reduce tile_size to create more parallel tasks per diagonal (e.g. tile_size = max_node_factor "
                      "/ 4). Do NOT add {} or threads inside kernel functions.",
                      pool),
          "tile_size", std::max<std::uint64_t>(f / 4, 1), "1.5–3x", "medium"));
    }
  }
  // The order is that of the rules, which also has ascending priority numbers; no sort enforces
  // this, so a new rule must be placed accordingly to keep it. The list is empty when no rule
  // matches.
  return out;
}

}  // namespace ruvex_core::time_buffer
