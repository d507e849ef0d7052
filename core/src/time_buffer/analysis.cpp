/*
 * Turns measured task times into the report's conclusions. The critical path comes first, from the
 * edge list and the mean execution times; its names then select which nodes can give a hint and
 * which count for the node factor, and its length is set against the mean frame latency to judge
 * parallelism and overhead. The functions share no state, and a missing path is passed along as an
 * empty optional that the later steps accept.
 */
#include "time_buffer/analysis.hpp"

#include <cmath>
#include <deque>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

namespace ruvex_core::time_buffer {

// Scales, rounds to a whole number and scales back: 3.14159 with 2 decimals becomes 314.159, then
// 314, then 3.14.
double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

std::optional<ReportCriticalPath> compute_critical_path(const EdgeList& edges, const NodeStatsMap& stats) {
  const std::size_t m = edges.size();
  if (m == 0) return std::nullopt;

  // A later entry with the same name takes the name over.
  std::unordered_map<std::string_view, std::size_t> position;
  // The keys are views into the strings of edges, so the map must not outlive it.
  for (std::size_t i = 0; i < m; ++i) position[edges[i].first] = i;

  std::vector<std::vector<std::size_t>> successors(m);
  std::vector<std::size_t> in_degree(m, 0);
  for (std::size_t i = 0; i < m; ++i) {
    for (const std::string& name : edges[i].second) {
      const auto it = position.find(name);
      // A successor name without an entry of its own is dropped and adds no node to the graph.
      if (it == position.end()) continue;
      successors[i].push_back(it->second);
      // A successor listed twice is counted twice here and also visited twice below, so its count
      // still reaches zero.
      ++in_degree[it->second];
    }
  }

  std::vector<std::size_t> order;
  std::deque<std::size_t> ready;
  for (std::size_t i = 0; i < m; ++i) {
    if (in_degree[i] == 0) ready.push_back(i);
  }
  std::vector<std::size_t> remaining = in_degree;
  // Nodes on a cycle, or behind one, never reach zero and stay out of order. They pass no distance
  // on, which also keeps the pred chain free of loops.
  while (!ready.empty()) {
    const std::size_t u = ready.front();
    ready.pop_front();
    order.push_back(u);
    for (std::size_t v : successors[u]) {
      if (--remaining[v] == 0) ready.push_back(v);
    }
  }

  std::vector<double> exec(m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const auto it = stats.find(edges[i].first);
    // Nodes without statistics keep weight 0 and can still link two measured nodes.
    if (it != stats.end()) exec[i] = it->second.mean_exec_us;
  }
  // Each node starts as a path of its own. With A = 5 and B = 7 both leading to C = 3, dist[C]
  // goes from 3 to 8 by A, then to 10 by B, and pred[C] ends as B.
  std::vector<double> dist = exec;
  std::vector<std::optional<std::size_t>> pred(m);
  for (std::size_t u : order) {
    for (std::size_t v : successors[u]) {
      const double cand = dist[u] + exec[v];
      // On a tie the predecessor found first stays. A predecessor whose distance is 0 never
      // improves on the start value, so it does not appear in the path.
      if (dist[v] < cand) {
        dist[v] = cand;
        pred[v] = u;
      }
    }
  }

  std::size_t end = 0;
  for (std::size_t i = 1; i < m; ++i) {
    // With >=, a zero-weight sink listed after its equally distant predecessor becomes the end, so
    // the path runs through to it.
    if (dist[i] >= dist[end]) end = i;
  }
  std::vector<std::size_t> walk{end};
  while (pred[walk.back()]) walk.push_back(*pred[walk.back()]);

  ReportCriticalPath path;
  for (auto it = walk.rbegin(); it != walk.rend(); ++it) path.nodes.push_back(edges[*it].first);
  path.length_nodes = path.nodes.size();
  path.estimated_latency_us = dist[end];
  return path;
}

NameSet critical_path_names(const std::optional<ReportCriticalPath>& path) {
  if (!path) return {};
  return NameSet(path->nodes.begin(), path->nodes.end());
}

std::uint64_t max_node_factor(const NameSet& path_names, const NodeStatsMap& stats, std::uint64_t frames) {
  std::uint64_t factor = 0;
  for (const std::string& name : path_names) {
    const auto it = stats.find(name);
    // Whole-number division: 25 invocations over 10 frames give 2. The caller must pass a nonzero
    // frames.
    if (it != stats.end()) factor = std::max(factor, it->second.invocations / frames);
  }
  return factor;
}

std::vector<std::string> generate_bottleneck_hints(const NodeStatsMap& stats, const NameSet& path_names,
                                                   const std::vector<double>& worker_busy_pct,
                                                   double mean_latency_us,
                                                   const std::optional<ReportCriticalPath>& path) {
  std::vector<std::string> hints;
  for (const auto& [name, s] : stats) {
    // Both conditions must hold, and exactly 20% gives no hint.
    if (path_names.count(name) != 0 && s.pct_of_total > 20.0) {
      hints.push_back(
          fmt::format("node '{}' is on the critical path and accounts for {:.1f}% of total compute time", name,
                      s.pct_of_total));
    }
  }
  if (!worker_busy_pct.empty()) {
    const double avg = std::accumulate(worker_busy_pct.begin(), worker_busy_pct.end(), 0.0) /
                       static_cast<double>(worker_busy_pct.size());
    for (std::size_t w = 0; w < worker_busy_pct.size(); ++w) {
      const double u = worker_busy_pct[w];
      // The gap is in percentage points and counts only downwards: with 90, 90 and 60 the average
      // is 80, and worker 2 is reported as 20.0 below.
      if (avg - u > 10.0) {
        hints.push_back(fmt::format("worker {} utilization ({:.1f}%) is {:.1f}% below average — possible load imbalance",
                                    w, u, avg - u));
      }
    }
  }
  if (mean_latency_us > 0.0 && path) {
    const double r = path->estimated_latency_us / mean_latency_us;
    if (r > 0.8) {
      hints.push_back(fmt::format(
          "critical path accounts for {:.1f}% of average frame latency — limited parallelism gains from adding workers",
          r * 100.0));
    }
  }
  return hints;
}

// Whatever part of the latency the critical path does not explain counts as overhead, with 0 as
// the floor when the path is longer than the latency. At 1000 us latency and a 300 us path, that
// is 700 us or 70%, the second band. Only critical_path_exec_us is rounded.
OverheadDiagnostic diagnose_scheduling_overhead(double mean_latency_us, const std::optional<ReportCriticalPath>& path) {
  OverheadDiagnostic d;
  const double cp = path ? path->estimated_latency_us : 0.0;
  d.critical_path_exec_us = path ? round_to(cp, 2) : 0.0;
  d.overhead_us = mean_latency_us - cp > 0.0 ? mean_latency_us - cp : 0.0;
  d.overhead_pct = mean_latency_us > 0.0 ? d.overhead_us / mean_latency_us * 100.0 : 0.0;
  const double pct = d.overhead_pct;
  // Tested first because without a path cp is 0 and the whole latency would read as overhead. The
  // bands use the unrounded share: 79.6 prints as 80% but falls in the band from 50.
  if (!path) {
    d.interpretation = "critical path unavailable — pass graph edges to enable diagnostics";
  } else if (pct >= 80.0) {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — reducing task count via graph coarsening will have high impact; "
        "try larger tile_size or group_size in your graph builder, or enable coalesce_barriers=True",
        pct);
  } else if (pct >= 50.0) {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — consider coalesce_barriers=True, batching_size tuning, or "
        "inline_continuation=True",
        pct);
  } else if (pct < 20.0) {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — compute-bound; focus on kernel optimization rather than graph "
        "structure",
        pct);
  } else {
    d.interpretation = fmt::format(
        "{:.0f}% of latency is scheduling overhead — mixed profile; try both kernel optimization and scheduling knobs",
        pct);
  }
  return d;
}

}  // namespace ruvex_core::time_buffer
