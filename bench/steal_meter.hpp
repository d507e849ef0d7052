#pragma once
// Steal time from /proc/stat: the share of processor time the hypervisor gave
// to other guests while a benchmark ran. Figures of runs above kMaxStealPct
// are dropped.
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

// Steal and total ticks (user to steal; guest time is already in user).
struct CpuTicks {
  std::uint64_t steal = 0;
  std::uint64_t total = 0;
};

// The whole machine, and the sum over `cores` (empty: none).
struct CpuSample {
  CpuTicks all;
  CpuTicks cores;
};

inline CpuSample read_cpu_sample(const std::vector<std::size_t>& cores = {}) {
  CpuSample s;
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line) && line.rfind("cpu", 0) == 0) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    CpuTicks t;
    std::uint64_t v = 0;
    for (int i = 0; i < 8 && fields >> v; ++i) {
      t.total += v;
      if (i == 7) t.steal = v;
    }
    if (name == "cpu") {
      s.all = t;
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

inline double steal_pct(const CpuTicks& a, const CpuTicks& b) {
  const std::uint64_t total = b.total - a.total;
  return total == 0 ? 0.0 : 100.0 * static_cast<double>(b.steal - a.steal) / static_cast<double>(total);
}

// Steal over its own lifetime so far, machine-wide and on the given cores.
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

 private:
  std::vector<std::size_t> cores_;
  CpuSample start_;
};

}  // namespace ruvex_bench
