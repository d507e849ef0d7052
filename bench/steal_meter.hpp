#pragma once
// The machine's steal time over a benchmark run (steal_pct, from
// /proc/stat): other guests took the processor for that share of the run.
// Discard runs above 2 %.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace ruvex_bench {

// Steal and total jiffies of all processors.
struct CpuTimes {
  std::uint64_t steal = 0;
  std::uint64_t total = 0;
};
inline CpuTimes read_cpu_times() {
  std::ifstream in("/proc/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::string cpu;
  fields >> cpu;
  CpuTimes t;
  std::uint64_t v = 0;
  for (int i = 0; fields >> v; ++i) {
    if (i < 8) t.total += v;  // user .. steal; guest time is already in user
    if (i == 7) t.steal = v;
  }
  return t;
}
// The steal share of the processors' time from `a` to `b`, in percent.
inline double steal_pct(const CpuTimes& a, const CpuTimes& b) {
  const std::uint64_t total = b.total - a.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(b.steal - a.steal) / static_cast<double>(total);
}

// Reports steal_pct from its construction to report().
class StealMeter {
 public:
  StealMeter() : start_(read_cpu_times()) {}
  double pct() const { return steal_pct(start_, read_cpu_times()); }
  void report(benchmark::State& state) const { state.counters["steal_pct"] = pct(); }

 private:
  CpuTimes start_;
};

}  // namespace ruvex_bench
