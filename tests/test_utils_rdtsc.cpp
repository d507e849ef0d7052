// ctest-labels: concurrency
// Counter readings and the counter-frequency calibration.
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fatal.hpp"
#include "utils_rdtsc.hpp"
#include "support/sync.hpp"

namespace {

namespace rd = ruvex_core::utils_rdtsc;

// Returns the text carried by the FatalStop, or an empty string when the value is accepted, so a
// non-empty result proves the stop happened.
std::string fatal_message(double ghz) {
  try {
    rd::check_rdtsc_freq(ghz);
  } catch (const ruvex_core::FatalStop& stop) {
    return stop.message;
  }
  return "";
}

TEST(UtilsRdtsc, BusyLoopYieldsItsFixedValue) { EXPECT_EQ(rd::busy_loop(), rd::kBusyLoopResult); }

TEST(UtilsRdtsc, FrequencyBounds) {
  EXPECT_EQ(rd::check_rdtsc_freq(1.0), 1.0);
  EXPECT_EQ(rd::check_rdtsc_freq(4.0), 4.0);
  EXPECT_EQ(rd::check_rdtsc_freq(2.5), 2.5);
  EXPECT_EQ(fatal_message(0.99), "Invalid RDTSC frequency 0.99");
  EXPECT_EQ(fatal_message(4.01), "Invalid RDTSC frequency 4.01");
  // The value is shown with two decimals, so 4.372 is reported as 4.37.
  EXPECT_EQ(fatal_message(4.372), "Invalid RDTSC frequency 4.37");
  EXPECT_EQ(fatal_message(-3.0), "Invalid RDTSC frequency -3.00");
  EXPECT_EQ(fatal_message(0.0), "Invalid RDTSC frequency 0.00");
  // NaN compares false against both bounds, so a plain "below 1 or above 4" test would let it
  // through.
  EXPECT_NE(fatal_message(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_NE(fatal_message(std::numeric_limits<double>::infinity()), "");
}

TEST(UtilsRdtsc, CounterAdvancesOnOneThread) {
  // Real work sits between the two readings because the comparison below is strict and equal
  // readings would fail it.
  const std::uint64_t a = rd::read_counter();
  (void)rd::busy_loop();
  const std::uint64_t b = rd::read_counter();
  EXPECT_GT(b, a);
}

// The measurement itself, whatever this machine's counter runs at: a
// frequency in the accepted band, or exactly the fatal stop for one outside it.
TEST(UtilsRdtsc, MeasuresAFrequencyOrStopsWithItsMessage) {
  try {
    const double ghz = rd::measure_rdtsc_freq();
    EXPECT_GE(ghz, 1.0);
    EXPECT_LE(ghz, 4.0);
  } catch (const ruvex_core::FatalStop& stop) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stop.message, m, std::regex(R"(Invalid RDTSC frequency (-?\d+\.\d\d|-?inf|nan))")))
        << stop.message;
    const double shown = std::strtod(m[1].str().c_str(), nullptr);  // "inf" and "nan" too
    // Strict bounds allow for rounding at either edge: 0.996 is out of band yet shows as 1.00. NaN
    // passes too, as its comparisons are false.
    EXPECT_FALSE(shown > 1.0 && shown < 4.0) << stop.message;  // 4.004 shows as 4.00
  }
}

TEST(UtilsRdtsc, ConcurrentFirstReadsShareOneCalibration) {
  double seen[4] = {};
  std::thread threads[4];
  // The index is captured by value because the loop changes it; each thread writes its own slot,
  // and the joins make the later reads race-free.
  for (int i = 0; i < 4; ++i) threads[i] = std::thread([&seen, i] { seen[i] = rd::RDTSC_FREQ_GHZ.get(); });
  for (auto& t : threads) t.join();
  for (double v : seen) EXPECT_EQ(v, seen[0]);
  EXPECT_EQ(rd::RDTSC_FREQ_GHZ.get(), seen[0]);
}

}  // namespace
