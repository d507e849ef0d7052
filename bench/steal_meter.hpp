#pragma once
// The machine's steal time over a benchmark run (steal_pct, from
// /proc/stat): other guests took the processor for that share of the run.
// Discard runs above 2 %.
#include <benchmark/benchmark.h>

#include <array>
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
  std::array<std::uint64_t, 8> v{};
  for (auto& x : v) fields >> x;
  for (const auto x : v) t.total += x;
  t.steal = v[7];
  return t;
}
class StealMeter {
 public:
  StealMeter() : start_(read_cpu_times()) {}
  void report(benchmark::State& state) const {
    const CpuTimes end = read_cpu_times();
    const double total = static_cast<double>(end.total - start_.total);
    state.counters["steal_pct"] = total > 0 ? 100.0 * static_cast<double>(end.steal - start_.steal) / total : 0.0;
  }

 private:
  CpuTimes start_;
};

}  // namespace ruvex_bench
