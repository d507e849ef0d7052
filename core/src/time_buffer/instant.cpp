/*
 * Reads the monotonic clock or the time-stamp counter and turns two readings into a duration.
 * Counter spans pass through a floating-point division and a saturating conversion, while clock
 * spans stay in integer nanoseconds.
 */
#include "time_buffer/instant.hpp"

#include "fatal.hpp"
#include "utils_rdtsc.hpp"

namespace ruvex_core::time_buffer {

std::uint64_t saturating_f64_to_u64(double value) noexcept {
  if (!(value > 0.0)) return 0;  // NaN, zero and negative values
  // 2^64: the first double beyond the range.
  if (value >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(value);
}

std::optional<Duration> Duration::from_total_nanos(unsigned __int128 ns) noexcept {
  const unsigned __int128 secs = ns / kNanosPerSec;
  if (secs > UINT64_MAX) return std::nullopt;
  return Duration{static_cast<std::uint64_t>(secs), static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

Duration counter_duration(std::uint64_t start, std::uint64_t end, double ghz) noexcept {
  // At 3.0 GHz, 3000 cycles give 1000 ns. Clamping first matters because an unsigned difference
  // below zero would wrap to a huge span.
  const std::uint64_t cycles = end >= start ? end - start : 0;
  return Duration::from_nanos(saturating_f64_to_u64(static_cast<double>(cycles) / ghz));
}

TimingInstant TimingInstant::now(bool use_rdtsc) noexcept {
  if (use_rdtsc) return rdtsc(utils_rdtsc::read_counter());
  return instant(std::chrono::steady_clock::now());
}

Duration TimingInstant::duration_since(const TimingInstant& start) const {
  if (start.kind_ != kind_) fatal("Cannot mix Instant and Rdtsc timing methods");
  if (kind_ == Kind::Rdtsc) return counter_duration(start.value_, value_, utils_rdtsc::RDTSC_FREQ_GHZ.get());
  // Clock readings are signed nanoseconds since the clock's epoch.
  const auto end_ns = static_cast<std::int64_t>(value_);
  // The comparison needs signed values, since a reading before the epoch looks huge as unsigned.
  // The unsigned subtraction after it still gives the right difference.
  const auto start_ns = static_cast<std::int64_t>(start.value_);
  return end_ns > start_ns ? Duration::from_nanos(value_ - start.value_) : Duration{};
}

}  // namespace ruvex_core::time_buffer
