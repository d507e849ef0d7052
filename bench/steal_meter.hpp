#pragma once
// The machine's steal time over a benchmark run (steal_pct, from
// /proc/stat): other guests took the processor for that share of the run.
// Discard runs above kMaxStealPct. A meter may also watch the cores a
// benchmark pins its threads to: a busy neighbour shows there first.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ruvex_bench {

inline constexpr double kMaxStealPct = 2.0;

// Steal and total jiffies.
struct CpuTimes {
  std::uint64_t steal = 0;
  std::uint64_t total = 0;
};
// All processors, and the sum over `cores` (empty: none).
struct CpuSample {
  CpuTimes all;
  CpuTimes cores;
};
inline CpuSample read_cpu_sample(const std::vector<std::size_t>& cores = {}) {
  CpuSample s;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line) && line.rfind("cpu", 0) == 0) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    CpuTimes t;
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && fields >> v; ++i) {  // user .. steal; guest time is already in user
      t.total += v;
      if (i == 7) t.steal = v;
    }
    if (name == "cpu") {
      s.all = t;
      if (cores.empty()) break;
      continue;
    }
    const std::size_t id = std::strtoul(name.c_str() + 3, nullptr, 10);
    for (const std::size_t c : cores) {
      if (c == id) {
        s.cores.steal += t.steal;
        s.cores.total += t.total;
      }
    }
  }
  return s;
}
inline CpuTimes read_cpu_times() { return read_cpu_sample().all; }
// The steal share of the processors' time from `a` to `b`, in percent.
inline double steal_pct(const CpuTimes& a, const CpuTimes& b) {
  const std::uint64_t total = b.total - a.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(b.steal - a.steal) / static_cast<double>(total);
}

// Steal from its construction on, machine-wide and on the given cores.
class StealMeter {
 public:
  explicit StealMeter(std::vector<std::size_t> cores = {}) : cores_(std::move(cores)), start_(read_cpu_sample(cores_)) {}
  struct Reading {
    double all_pct = 0;
    double cores_pct = 0;
    bool high() const { return all_pct > kMaxStealPct || cores_pct > kMaxStealPct; }
  };
  Reading read() const {
    const CpuSample now = read_cpu_sample(cores_);
    return {steal_pct(start_.all, now.all), steal_pct(start_.cores, now.cores)};
  }
  double pct() const { return read().all_pct; }
  void report(benchmark::State& state) const { state.counters["steal_pct"] = pct(); }

 private:
  std::vector<std::size_t> cores_;
  CpuSample start_;
};

}  // namespace ruvex_bench
