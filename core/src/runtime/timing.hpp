#pragma once
// The runtime's calls into the timing manager, each a no-op without one.
#include <cstdint>
#include <optional>
#include <string_view>

#include "time_buffer/instant.hpp"

namespace ruvex_core::time_buffer {
class TimeBufferManager;
}  // namespace ruvex_core::time_buffer

namespace ruvex_core::runtime {

struct Telemetry;

// Opens time slot `slot` (TimeBufferManager::start_slot_processing).
void start_slot_timing(const Telemetry& telemetry, std::uint64_t slot);

// Files `duration` under `name` in time slot `slot` for `worker`; nothing
// without a timing manager.
void add_step_time(const Telemetry& telemetry, std::uint64_t slot, std::string_view name, std::uint64_t worker,
                   time_buffer::Duration duration);

// One timed step: a start reading of the run's time source, taken only when
// a timing manager exists, reported with finish(). Costs one pointer test
// without a manager.
class StepTimer {
 public:
  static StepTimer start(const Telemetry& telemetry);
  // Files the time since start() under `name` in time slot `slot` for
  // `worker`; nothing without a start reading.
  void finish(std::uint64_t slot, std::string_view name, std::uint64_t worker) const;

 private:
  const time_buffer::TimeBufferManager* manager_ = nullptr;
  std::optional<time_buffer::TimingInstant> start_;
};

}  // namespace ruvex_core::runtime
