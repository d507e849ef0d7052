#pragma once
// Analysis of the JSON performance report: the critical path through the
// graph weighted by measured mean execution times, bottleneck hints and the
// share of frame latency that scheduling overhead takes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ruvex_core::time_buffer {

// One entry per graph node, in node-list order: its name and the names of its
// successors.
using EdgeList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A task name's statistics over the steady frames (unrounded; microseconds
// and percent).
struct NodeStats {
  std::uint64_t invocations = 0;
  double mean_exec_us = 0.0;
  double p99_exec_us = 0.0;
  double total_exec_us = 0.0;
  double pct_of_total = 0.0;
};

// Iterated in name order: that order decides the node hints' order and the
// order of "per_node" entries with equal totals.
using NodeStatsMap = std::map<std::string, NodeStats, std::less<>>;

struct ReportCriticalPath {
  std::vector<std::string> nodes;  // source first
  std::uint64_t length_nodes = 0;
  double estimated_latency_us = 0.0;  // sum of the path's mean execution times
};

using NameSet = std::set<std::string, std::less<>>;

// The longest chain by summed mean execution time (Kahn order, FIFO seeded by
// position; strict relaxation; the last position with the largest distance
// ends the path). Nothing for an empty edge list.
std::optional<ReportCriticalPath> compute_critical_path(const EdgeList& edges, const NodeStatsMap& stats);

NameSet critical_path_names(const std::optional<ReportCriticalPath>& path);

// The largest invocations / frames over the path's names that have
// statistics; 0 without any.
std::uint64_t max_node_factor(const NameSet& path_names, const NodeStatsMap& stats, std::uint64_t frames);

std::vector<std::string> generate_bottleneck_hints(const NodeStatsMap& stats, const NameSet& path_names,
                                                   const std::vector<double>& worker_busy_pct,
                                                   double mean_latency_us,
                                                   const std::optional<ReportCriticalPath>& path);

struct OverheadDiagnostic {
  double critical_path_exec_us = 0.0;  // already rounded to 2 decimals
  double overhead_us = 0.0;
  double overhead_pct = 0.0;
  std::string interpretation;
};

OverheadDiagnostic diagnose_scheduling_overhead(double mean_latency_us, const std::optional<ReportCriticalPath>& path);

// Half away from zero.
double round_to(double value, int decimals);

}  // namespace ruvex_core::time_buffer
