#pragma once
// Building time buffers with exact durations for the report tests.
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "time_buffer/buffer.hpp"

namespace ruvex_test {

namespace tb = ruvex_core::time_buffer;

// A clock reading `ns` nanoseconds after an arbitrary origin.
inline tb::TimingInstant at(std::int64_t ns) {
  return tb::TimingInstant::instant(
      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(1'000'000'000'000 + ns)));
}

constexpr tb::Duration us(std::uint64_t v) { return tb::Duration::from_nanos(v * 1000); }

using Samples = std::vector<std::pair<std::string, tb::TaskSample>>;

// Finishes one frame of `slot` lasting `length` that holds `samples`.
inline void frame(tb::TimeBuffer& b, std::uint64_t slot, tb::Duration length, const Samples& samples) {
  for (const auto& [name, s] : samples) b.add_task_time(slot, name, s.worker, s.duration);
  b.start_slot_processing_with_time(slot, at(0));
  b.finish_slot_processing_with_time(slot, at(static_cast<std::int64_t>(length.total_nanos())));
}

}  // namespace ruvex_test
