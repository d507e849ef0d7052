/*
 * Gathers the stored frames, leaves out the warm-up part, derives every figure in microseconds and
 * writes the result as one JSON document. Figures stay unrounded while they feed one another;
 * rounding happens only when the document is built. The critical path comes first among the
 * analyses, because the path names, widest factor, hints, overhead and suggestions all build on
 * it. Failures to create, encode, write or close the file are logged and never reach the caller as
 * a result.
 */
#include "time_buffer/json_report.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "logging.hpp"
#include "platform/fd_io.hpp"
#include "time_buffer/suggestions.hpp"

namespace ruvex_core::time_buffer {

namespace {

constexpr std::string_view kTarget = "ruvex_core::time_buffer::buffer";

double to_us(Duration d) { return static_cast<double>(d.total_nanos()) / 1000.0; }

// Element min(round((k - 1) * 0.99), k - 1) style of an ascending list.
std::size_t percentile_index(std::size_t k, double q) {
  // Needs k of at least 1, since k - 1 would wrap on zero. For k = 100 and q = 0.99, 98.01 rounds
  // to index 98; for k = 4 and q = 0.5, 1.5 rounds away from zero to 2, so an even-sized list
  // yields its upper middle element.
  const auto i = static_cast<std::size_t>(std::round(static_cast<double>(k - 1) * q));
  return std::min(i, k - 1);
}

// A rounded real, or null when it is not finite.
nlohmann::json real(double value, int decimals) {
  const double r = round_to(value, decimals);
  return std::isfinite(r) ? nlohmann::json(r) : nlohmann::json(nullptr);
}

// Lets the sort below read a field in which real() may have stored null; such an entry ranks as 0.
double number_or_zero(const nlohmann::json& v) { return v.is_number() ? v.get<double>() : 0.0; }

}  // namespace

NodeStatsPass compute_node_stats(std::span<const SlotStats* const> steady, double latency_sum_us) {
  // Samples are collected per name across all steady frames before any figure is computed, because
  // a percentile needs the whole list.
  std::map<std::string, std::vector<double>, std::less<>> executions;
  NodeStatsPass pass;
  for (const SlotStats* frame : steady) {
    for (const auto& [name, samples] : frame->task_times) {
      std::vector<double>& list = executions[name];
      for (const TaskSample& s : samples) {
        const double us = to_us(s.duration);
        list.push_back(us);
        // The runtime's own samples still count in the per-name statistics; only the per-worker
        // busy time leaves them out.
        if (s.worker != kRuntimeWorker) pass.busy_us[s.worker] += us;
      }
    }
  }
  // The count comes from the largest worker id, not from the number of map entries: busy workers 0
  // and 3 make 4 workers, so idle ones in between add capacity. Without any busy worker it is 1.
  const double workers = pass.busy_us.empty() ? 1.0 : static_cast<double>(pass.busy_us.rbegin()->first) + 1.0;
  const double capacity = workers * latency_sum_us;
  for (auto& [name, list] : executions) {
    // A name whose sample vectors were all empty still has an entry here; skipping it avoids a
    // division by zero and an index into an empty list.
    if (list.empty()) continue;
    NodeStats s;
    s.invocations = list.size();
    for (double us : list) s.total_exec_us += us;
    s.mean_exec_us = s.total_exec_us / static_cast<double>(list.size());
    std::sort(list.begin(), list.end());
    s.p99_exec_us = list[percentile_index(list.size(), 0.99)];
    // With 2 workers and 100 µs of summed latency the capacity is 200 µs, so a name that ran for
    // 50 µs in total gets 25 percent.
    s.pct_of_total = capacity > 0.0 ? s.total_exec_us / capacity * 100.0 : 0.0;
    pass.stats.emplace(name, s);
  }
  return pass;
}

nlohmann::json build_json_report_value(const ReportFigures& f) {
  using nlohmann::json;
  std::vector<json> per_node;
  for (const auto& [name, s] : f.stats) {
    // Integer division, so 7 invocations over 2 frames give factor 3. The frame count must not be
    // zero; write_json_report returns early in that case.
    per_node.push_back(json{{"factor", s.invocations / f.frames},
                            {"invocations", s.invocations},
                            {"mean_exec_us", real(s.mean_exec_us, 2)},
                            {"name", name},
                            {"on_critical_path", f.path_names.count(name) != 0},
                            {"p99_exec_us", real(s.p99_exec_us, 2)},
                            {"pct_of_total", real(s.pct_of_total, 1)},
                            {"total_exec_us", real(s.total_exec_us, 2)}});
  }
  // Sorts by the total as already rounded to two decimals, largest first. Being stable, it keeps
  // names with equal rounded totals in the order of f.stats.
  std::stable_sort(per_node.begin(), per_node.end(), [](const json& a, const json& b) {
    return number_or_zero(a["total_exec_us"]) > number_or_zero(b["total_exec_us"]);
  });

  json critical_path = nullptr;
  if (f.critical_path) {
    const std::vector<std::string>& nodes = f.critical_path->nodes;
    json sample = json::array();
    // A path of 8 nodes yields its first five names and then "... (3 more)"; a path of exactly
    // five gets no such entry.
    for (std::size_t i = 0; i < nodes.size() && i < 5; ++i) sample.push_back(nodes[i]);
    if (nodes.size() > 5) sample.push_back(fmt::format("... ({} more)", nodes.size() - 5));
    critical_path = json{{"estimated_latency_us", real(f.critical_path->estimated_latency_us, 2)},
                         {"length_nodes", f.critical_path->length_nodes},
                         {"max_node_factor", f.max_node_factor},
                         {"nodes_sample", std::move(sample)}};
  }

  json busy = json::array();
  for (double pct : f.worker_busy_pct) busy.push_back(real(pct, 1));

  return json{{"bottleneck_hints", f.bottleneck_hints},
              {"critical_path", std::move(critical_path)},
              {"optimization_suggestions", json(f.suggestions)},
              {"per_node", json(std::move(per_node))},
              {"resource_utilization", json{{"worker_busy_pct", std::move(busy)}}},
              {"summary",
               json{{"avg_latency_us", real(f.avg_latency_us, 2)},
                    {"p50_latency_us", real(f.p50_latency_us, 2)},
                    {"p99_latency_us", real(f.p99_latency_us, 2)},
                    {"scheduling_overhead_diagnostic",
                     json{{"critical_path_exec_us", real(f.overhead.critical_path_exec_us, 2)},
                          {"interpretation", f.overhead.interpretation},
                          {"overhead_pct", real(f.overhead.overhead_pct, 1)},
                          {"overhead_us", real(f.overhead.overhead_us, 2)}}},
                    {"throughput_frames_per_sec", real(f.throughput_frames_per_sec, 1)},
                    {"total_frames", f.frames},
                    {"total_tasks_per_frame", f.total_tasks_per_frame}}}};
}

std::string json_report_text(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

void TimeBuffer::write_json_report(const EdgeList& edges, const std::string& path, std::uint64_t exclude) const {
  // Frames of the frame slots, slot-major; the first `exclude` are left out.
  std::vector<const SlotStats*> frames;
  // The exclusion follows this slot order, not time: with two slots of 3 frames each and exclude =
  // 4, all of slot 0 and the first frame of slot 1 are dropped.
  for (std::uint64_t s = 0; s < frame_slots(); ++s) {
    for (const SlotStats& st : slot_stats_[s]) frames.push_back(&st);
  }
  // The clamp is required, as subspan with an offset beyond the size is undefined.
  const std::uint64_t e = std::min<std::uint64_t>(exclude, frames.size());
  const std::span<const SlotStats* const> steady = std::span<const SlotStats* const>(frames).subspan(e);
  const std::uint64_t n = steady.size();
  if (n == 0) {
    RVX_WARN(kTarget, "no frames to report after exclusion");
    return;
  }

  std::vector<double> latencies;
  latencies.reserve(n);
  for (const SlotStats* frame : steady) latencies.push_back(to_us(frame->duration));
  double latency_sum = 0.0;  // in frame-list order
  for (double us : latencies) latency_sum += us;
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  // Summed again in ascending order for the average. Floating-point addition depends on order, so
  // this sum and latency_sum may differ in their last digits and are not interchangeable.
  double sorted_sum = 0.0;
  for (double us : sorted) sorted_sum += us;

  ReportFigures f;
  f.frames = n;
  f.p50_latency_us = sorted[percentile_index(n, 0.5)];
  f.p99_latency_us = sorted[percentile_index(n, 0.99)];
  f.avg_latency_us = sorted_sum / static_cast<double>(n);

  NodeStatsPass pass = compute_node_stats(steady, latency_sum);
  f.stats = std::move(pass.stats);

  const WorkerId largest = pass.busy_us.empty() ? 0 : pass.busy_us.rbegin()->first;
  // This is the time one worker had available, so 30 µs of work over two 50 µs frames is 30
  // percent. Unlike pct_of_total, it is not multiplied by the worker count.
  const double busy_capacity = f.avg_latency_us * static_cast<double>(n);
  // Indexed by worker id, so ids that recorded nothing stay at 0; with no busy worker at all the
  // list still has one entry.
  f.worker_busy_pct.assign(largest + 1, 0.0);
  if (busy_capacity > 0.0) {
    for (const auto& [worker, us] : pass.busy_us) f.worker_busy_pct[worker] = us / busy_capacity * 100.0;
  }

  // Latencies are in microseconds, hence the 1e6: 10 frames totalling 2000 µs give 5000 frames per
  // second. Frames that overlapped in time are each counted in full.
  f.throughput_frames_per_sec = latency_sum > 0.0 ? static_cast<double>(n) / (latency_sum / 1e6) : 0.0;
  // Each name is divided before adding, which drops its remainder: two names with 3 invocations
  // each over 2 frames add up to 2, not 3.
  for (const auto& [name, s] : f.stats) f.total_tasks_per_frame += s.invocations / n;

  f.critical_path = compute_critical_path(edges, f.stats);
  f.path_names = critical_path_names(f.critical_path);
  f.max_node_factor = max_node_factor(f.path_names, f.stats, n);
  f.bottleneck_hints =
      generate_bottleneck_hints(f.stats, f.path_names, f.worker_busy_pct, f.avg_latency_us, f.critical_path);
  f.overhead = diagnose_scheduling_overhead(f.avg_latency_us, f.critical_path);
  f.suggestions = generate_optimization_suggestions(f.max_node_factor, f.total_tasks_per_frame, f.critical_path,
                                                    f.worker_busy_pct, f.overhead.overhead_pct);
  const nlohmann::json document = build_json_report_value(f);

  int err = 0;
  const int fd = platform::create_for_writing(path, &err);
  if (fd < 0) {
    RVX_ERROR(kTarget, "failed to create report file", logging::text("path", path),
              logging::display("error", platform::os_error_text(err)));
    return;
  }
  std::string error;
  try {
    // The whole text is built before the first write, so an encoding error writes nothing, and
    // control still reaches the close below.
    const std::string text = json_report_text(document);
    if (platform::write_all(fd, text, &err) != text.size()) error = platform::os_error_text(err);
  } catch (const nlohmann::json::type_error& e) {
    error = e.what();  // a text that is not valid UTF-8
  }
  // The descriptor is closed on success and failure alike. A close error is recorded only when
  // nothing failed earlier, so the first cause is the one logged.
  if (::close(fd) != 0 && error.empty()) error = platform::os_error_text(errno);
  if (!error.empty()) {
    RVX_ERROR(kTarget, "failed to write JSON report", logging::display("error", error));
    return;
  }
  RVX_INFO(kTarget, "report written", logging::text("path", path));
}

}  // namespace ruvex_core::time_buffer
