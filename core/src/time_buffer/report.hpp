#pragma once
// Statistics and the duration form of the text timing report.
#include <cstdint>
#include <span>
#include <string>

#include "time_buffer/instant.hpp"

namespace ruvex_core::time_buffer {

// "1.2346ms": the unit (s, ms, µs, ns) is chosen from the duration before
// rounding; four decimals, rounded half to even with carry into the integer.
std::string format_duration(Duration d);

// Exact sum; a sum beyond the largest duration is a fatal stop.
Duration sum_durations(std::span<const Duration> values);
Duration checked_add(Duration a, Duration b);

// total / count in whole nanoseconds, rounded down; `count` is at least 1.
Duration divide(Duration total, std::uint64_t count) noexcept;

struct DurationStats {
  Duration total;
  Duration mean;
  Duration deviation;  // population standard deviation
  Duration min;
  Duration max;
};

// Of a list with at least one value.
DurationStats duration_stats(std::span<const Duration> values);

}  // namespace ruvex_core::time_buffer
