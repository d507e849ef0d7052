/*
 * Formats durations for the text report and computes their statistics. Sums and means use exact
 * integer nanoseconds with 128-bit intermediates; only the deviation goes through floating point.
 */
#include "time_buffer/report.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fatal.hpp"

namespace ruvex_core::time_buffer {

std::string format_duration(Duration d) {
  std::uint64_t integer = 0;
  std::uint32_t four = 0;       // the first four fraction digits
  std::uint32_t rest = 0;       // the fraction digits beyond them ...
  std::uint32_t rest_unit = 0;  // ... out of this many (0: there are none)
  const char* unit = "ns";
  if (d.secs > 0) {
    integer = d.secs;
    four = d.nanos / 100'000;
    rest = d.nanos % 100'000;
    rest_unit = 100'000;
    unit = "s";
  } else if (d.nanos >= 1'000'000) {
    integer = d.nanos / 1'000'000;
    four = d.nanos % 1'000'000 / 100;
    rest = d.nanos % 100;
    rest_unit = 100;
    unit = "ms";
  } else if (d.nanos >= 1'000) {
    integer = d.nanos / 1'000;
    // Three remaining digits always fit into four decimals, so nothing is left to round: 1500 ns
    // becomes "1.5000µs".
    four = d.nanos % 1'000 * 10;
    unit = "µs";
  } else {
    integer = d.nanos;
  }
  bool integer_overflow = false;
  // For 1'234'550 ns, four is 2345 and rest is exactly half of 100; the odd digit rounds up to
  // "1.2346ms". A carry never changes the unit, so 999'999'999 ns prints as "1000.0000ms".
  if (rest_unit != 0 && (2 * rest > rest_unit || (2 * rest == rest_unit && four % 2 == 1))) {
    if (++four == 10'000) {
      four = 0;
      integer_overflow = integer == UINT64_MAX;
      ++integer;
    }
  }
  // The increment has wrapped integer to 0 here, so the true value, 2^64, is written out
  // literally.
  if (integer_overflow) return fmt::format("18446744073709551616.{:04}{}", four, unit);
  return fmt::format("{}.{:04}{}", integer, four, unit);
}

Duration checked_add(Duration a, Duration b) {
  // Each operand is below 2^94, so the 128-bit sum cannot wrap before the range check.
  const auto sum = Duration::from_total_nanos(a.total_nanos() + b.total_nanos());
  if (!sum) fatal("overflow when adding durations");
  return *sum;
}

Duration sum_durations(std::span<const Duration> values) {
  Duration total;
  for (const Duration& v : values) total = checked_add(total, v);
  return total;
}

Duration divide(Duration total, std::uint64_t count) noexcept {
  // The quotient never exceeds the dividend, so it is a duration.
  return *Duration::from_total_nanos(total.total_nanos() / count);
}

DurationStats duration_stats(std::span<const Duration> values) {
  DurationStats s;
  s.total = sum_durations(values);
  s.mean = divide(s.total, values.size());
  const double mean = static_cast<double>(s.mean.total_nanos());
  double squares = 0.0;
  for (const Duration& v : values) {
    const double dx = static_cast<double>(v.total_nanos()) - mean;
    squares += dx * dx;
  }
  // Divides by the number of values, not one less, and measures from the mean already rounded down
  // to whole nanoseconds.
  s.deviation = Duration::from_nanos(saturating_f64_to_u64(std::sqrt(squares / static_cast<double>(values.size()))));
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  s.min = *lo;
  s.max = *hi;
  return s;
}

}  // namespace ruvex_core::time_buffer
