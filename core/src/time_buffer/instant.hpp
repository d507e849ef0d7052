#pragma once
// Time readings of a timed run and the durations between them.
//
// A run reads one time source: the monotonic clock, or the time-stamp
// counter (RDTSCP). Durations are unsigned and never negative: a later
// reading that shows an earlier time gives zero.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

namespace ruvex_core::time_buffer {

// Truncates toward zero; NaN and negative values give 0, values beyond the
// 64-bit range the largest value.
std::uint64_t saturating_f64_to_u64(double value) noexcept;

// Whole seconds plus nanoseconds below one second, exact to the nanosecond.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999'999'999

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_nanos(std::uint64_t ns) noexcept {
    return Duration{ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  // A span of the monotonic clock; negative spans give zero.
  static constexpr Duration from_std(std::chrono::nanoseconds span) noexcept {
    return span.count() <= 0 ? Duration{} : from_nanos(static_cast<std::uint64_t>(span.count()));
  }
  // Nothing when `ns` lies beyond the largest duration.
  static std::optional<Duration> from_total_nanos(unsigned __int128 ns) noexcept;

  constexpr unsigned __int128 total_nanos() const noexcept {
    return static_cast<unsigned __int128>(secs) * kNanosPerSec + nanos;
  }

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// The counter branch of the duration rule at a given frequency (GHz):
// cycles end - start (0 when end is earlier), divided by the frequency.
Duration counter_duration(std::uint64_t start, std::uint64_t end, double ghz) noexcept;

// One reading: a monotonic-clock instant or a raw time-stamp-counter value.
// A small value, copied freely.
class TimingInstant {
 public:
  enum class Kind : std::uint8_t { Instant, Rdtsc };

  static TimingInstant instant(std::chrono::steady_clock::time_point at) noexcept {
    return TimingInstant(Kind::Instant, static_cast<std::uint64_t>(at.time_since_epoch().count()));
  }
  static TimingInstant rdtsc(std::uint64_t counter) noexcept { return TimingInstant(Kind::Rdtsc, counter); }

  // A counter reading with `use_rdtsc`, else a monotonic-clock reading; taken
  // on the calling thread.
  static TimingInstant now(bool use_rdtsc) noexcept;

  // The duration from `start` (the earlier reading) to this one. Readings of
  // different kinds are the fatal stop "Cannot mix Instant and Rdtsc timing
  // methods"; the first counter duration of a process without a calibration
  // calibrates the counter.
  Duration duration_since(const TimingInstant& start) const;

  Kind kind() const noexcept { return kind_; }

 private:
  TimingInstant(Kind kind, std::uint64_t value) noexcept : value_(value), kind_(kind) {}
  std::uint64_t value_;
  Kind kind_;
};

}  // namespace ruvex_core::time_buffer
