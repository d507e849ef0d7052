#include "runtime/timing.hpp"

#include "fatal.hpp"
#include "runtime/shared_data.hpp"

// The manager's definition comes with the timing unit; a program built without
// it cannot create a manager, so there is nothing to call.
#if __has_include("time_buffer/time_buffer.hpp")
#include "time_buffer/time_buffer.hpp"
#define RUVEX_HAS_TIME_BUFFER 1
#endif

namespace ruvex_core::runtime {

void start_slot_timing(const Telemetry& telemetry, std::uint64_t slot) {
  if (!telemetry.time_buffers) return;
#ifdef RUVEX_HAS_TIME_BUFFER
  telemetry.time_buffers->start_slot_processing(slot);
#else
  fatalf("time slot {}: no timing manager is built into this program", slot);
#endif
}

}  // namespace ruvex_core::runtime
