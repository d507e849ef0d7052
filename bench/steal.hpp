#pragma once
// The machine's steal time over a stretch of a benchmark, from /proc/stat:
// runs with more than a little steal time measured a shared machine, not us.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace ruvex_bench {

// Whole-machine CPU time: (steal, total) in ticks.
inline std::pair<std::uint64_t, std::uint64_t> cpu_ticks() {
  std::ifstream in("/proc/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream ss(line);
  std::string cpu;
  ss >> cpu;
  std::uint64_t v = 0, total = 0, steal = 0;
  for (int i = 0; ss >> v; ++i) {
    if (i < 8) total += v;  // user..steal; guest time is already in user
    if (i == 7) steal = v;
  }
  return {steal, total};
}

// Steal time since construction, in percent of all CPU time.
struct Steal {
  std::pair<std::uint64_t, std::uint64_t> start = cpu_ticks();
  double pct() const {
    const auto end = cpu_ticks();
    const std::uint64_t total = end.second - start.second;
    return total == 0 ? 0.0 : 100.0 * static_cast<double>(end.first - start.first) / static_cast<double>(total);
  }
};

}  // namespace ruvex_bench
