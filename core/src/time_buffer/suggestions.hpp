#pragma once
// Optimisation suggestions of the JSON performance report: six fixed
// threshold rules over figures the report has computed. Pure: the same
// figures always give the same list.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "time_buffer/analysis.hpp"

namespace ruvex_core::time_buffer {

// How the idle-workers suggestion names this system's work-stealing worker
// pool and the thread-safety rules kernel functions are written under.
struct PoolWording {
  std::string_view pool_name;
  std::string_view thread_safety_term;
};
inline constexpr PoolWording kPoolWording{"ThreadPool", "thread-safety"};

// One object per rule that holds, in rule order. `overhead_pct` is the
// unrounded diagnostic figure; `worker_busy_pct` the unrounded utilisation.
std::vector<nlohmann::json> generate_optimization_suggestions(std::uint64_t max_node_factor,
                                                              std::uint64_t total_tasks_per_frame,
                                                              const std::optional<ReportCriticalPath>& critical_path,
                                                              const std::vector<double>& worker_busy_pct,
                                                              double overhead_pct);

}  // namespace ruvex_core::time_buffer
