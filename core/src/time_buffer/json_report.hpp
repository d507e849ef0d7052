#pragma once
// The JSON performance report over the steady frames of the frame slots.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "time_buffer/analysis.hpp"
#include "time_buffer/buffer.hpp"

namespace ruvex_core::time_buffer {

struct NodeStatsPass {
  NodeStatsMap stats;
  std::map<WorkerId, double> busy_us;  // the runtime's own steps excluded
};

// Statistics per task name over `steady` frames; `latency_sum_us` (the sum of
// their latencies) times the worker count is the capacity behind
// "pct_of_total".
NodeStatsPass compute_node_stats(std::span<const SlotStats* const> steady, double latency_sum_us);

// Everything the document holds, unrounded.
struct ReportFigures {
  std::uint64_t frames = 0;
  double avg_latency_us = 0.0;
  double p50_latency_us = 0.0;
  double p99_latency_us = 0.0;
  double throughput_frames_per_sec = 0.0;
  std::uint64_t total_tasks_per_frame = 0;
  NodeStatsMap stats;
  std::optional<ReportCriticalPath> critical_path;
  NameSet path_names;
  std::uint64_t max_node_factor = 0;
  std::vector<double> worker_busy_pct;
  std::vector<std::string> bottleneck_hints;
  OverheadDiagnostic overhead;
  std::vector<nlohmann::json> suggestions;
};

nlohmann::json build_json_report_value(const ReportFigures& figures);

// The document's text: two-space indentation, keys sorted, no final newline.
// Throws nlohmann::json::type_error for a text that is not valid UTF-8.
std::string json_report_text(const nlohmann::json& document);

}  // namespace ruvex_core::time_buffer
