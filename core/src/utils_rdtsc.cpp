#include "utils_rdtsc.hpp"

#include <time.h>

#include <cmath>

#include "fatal.hpp"

namespace ruvex_core::utils_rdtsc {

RdtscFreqCell RDTSC_FREQ_GHZ;

std::uint64_t busy_loop() noexcept {
  std::uint64_t x = 5;
  // Hide the start value so the loop cannot be evaluated at compile time, and
  // tie it to the surrounding counter reads through the memory clobbers.
  asm volatile("" : "+r"(x)::"memory");
  for (std::uint64_t k = 0; k < 1'000'000; ++k) {
    x = (x + k) * (k % x + 1);
  }
  asm volatile("" : "+r"(x)::"memory");
  return x;
}

double check_rdtsc_freq(double ghz) {
  if (!(ghz >= 1.0 && ghz <= 4.0)) fatalf("Invalid RDTSC frequency {:.2f}", ghz);
  return ghz;
}

double measure_rdtsc_freq() {
  timespec t1{};
  timespec t2{};
  (void)clock_gettime(CLOCK_REALTIME, &t1);
  const std::uint64_t c1 = read_counter();
  const std::uint64_t x = busy_loop();
  if (x != kBusyLoopResult) fatal("Error in RDTSC freq measurement");
  (void)clock_gettime(CLOCK_REALTIME, &t2);
  const std::uint64_t c2 = read_counter();

  const std::int64_t ns = (static_cast<std::int64_t>(t2.tv_sec) - static_cast<std::int64_t>(t1.tv_sec)) * 1'000'000'000 +
                          (static_cast<std::int64_t>(t2.tv_nsec) - static_cast<std::int64_t>(t1.tv_nsec));
  const std::uint64_t cycles = c2 - c1;
  const double ghz = static_cast<double>(cycles) / static_cast<double>(ns);
  return check_rdtsc_freq(ghz);
}

double RdtscFreqCell::get() {
  // A fatal stop leaves the flag unset, so a later call measures again.
  std::call_once(once_, [this] { value_ = measure_rdtsc_freq(); });
  return *value_;
}

}  // namespace ruvex_core::utils_rdtsc
