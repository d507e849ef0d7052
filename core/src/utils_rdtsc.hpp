#pragma once
// The time-stamp counter: raw readings and the one-time calibration of its
// frequency.
#include <cstdint>
#include <mutex>
#include <optional>

namespace ruvex_core::utils_rdtsc {

// What the calibration's busy loop yields; a different result means the loop
// did not run as written.
inline constexpr std::uint64_t kBusyLoopResult = 13580802877818827968ULL;

// One RDTSCP reading (the processor id it also returns is dropped; no fences).
inline std::uint64_t read_counter() noexcept {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::uint32_t aux = 0;
  asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(aux)::"memory");
  (void)aux;
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

// The calibration's fixed workload: x = (x + k) * (k mod x + 1) for a million k.
std::uint64_t busy_loop() noexcept;

// Accepts 1.0 to 4.0 GHz (bounds included); anything else, NaN included, is
// the fatal stop "Invalid RDTSC frequency {:.2f}".
double check_rdtsc_freq(double ghz);

// Measures the counter frequency in GHz against the wall clock; fatal on a
// wrong loop result or an implausible frequency.
double measure_rdtsc_freq();

// The process-wide frequency, measured on first use. Threads that ask while
// the calibration runs wait for it; a failed calibration leaves it unset.
class RdtscFreqCell {
 public:
  double get();

 private:
  std::once_flag once_;
  std::optional<double> value_;
};

extern RdtscFreqCell RDTSC_FREQ_GHZ;

}  // namespace ruvex_core::utils_rdtsc
