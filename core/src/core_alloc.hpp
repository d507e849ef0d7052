#pragma once
// The core plan of a run: an optional main-thread core, then consecutive
// blocks for the resolution (system) threads, the receiver threads and the
// workers. Placement itself is done by the threads' owners.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ruvex_core::core_alloc {

struct CoreAllocation {
  std::optional<std::size_t> main_core;
  std::vector<std::size_t> cores;  // every online processor, ascending
  std::size_t system_core_start = 0;
  std::size_t system_threads = 0;
  std::size_t receiver_core_start = 0;
  std::size_t receiver_threads = 0;
  std::size_t worker_core_start = 0;  // index into `cores`, equal to the core number
  std::size_t worker_threads = 0;

  friend bool operator==(const CoreAllocation&, const CoreAllocation&) = default;
};

// What a scheduler asks of the machine, by name: four counts of one type
// passed positionally would swap silently.
struct CoreRequest {
  std::size_t core_offset = 0;  // the first core the caller wants to use
  std::size_t system_threads = 0;
  std::size_t receiver_threads = 0;
  std::size_t worker_threads = 0;
};

// The plan for a machine reporting `online_cpus` processors. Logs a warning
// when the offset cannot be honoured or the machine is over-subscribed; a
// fatal stop under 2 processors. Never overflows, whatever the counts.
CoreAllocation allocate_cores_for(std::size_t online_cpus, const CoreRequest& request);

// The same for this machine's online processors.
CoreAllocation allocate_cores(const CoreRequest& request);

}  // namespace ruvex_core::core_alloc
