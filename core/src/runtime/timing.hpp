#pragma once
// The runtime's calls into the timing manager, each a no-op without one.
#include <cstdint>

namespace ruvex_core::runtime {

struct Telemetry;

// Opens time slot `slot` (TimeBufferManager::start_slot_processing).
void start_slot_timing(const Telemetry& telemetry, std::uint64_t slot);

}  // namespace ruvex_core::runtime
