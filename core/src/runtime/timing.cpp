#include "runtime/timing.hpp"

#include "runtime/shared_data.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_core::runtime {

void start_slot_timing(const Telemetry& telemetry, std::uint64_t slot) {
  if (!telemetry.time_buffers) return;
  telemetry.time_buffers->start_slot_processing(slot);
}

}  // namespace ruvex_core::runtime
