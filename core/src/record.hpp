#pragma once
// One task execution record, copied by value into a record lane.
#include <cstdint>

namespace ruvex_core {

struct Record {
  std::uint64_t slot = 0;
  std::uint64_t job_id = 0;
  unsigned __int128 start_ns = 0;  // nanoseconds since the run's start instant
  unsigned __int128 end_ns = 0;
  std::uint64_t worker = 0;
  std::uint16_t task_id = 0;
  std::uint64_t index = 0;

  friend bool operator==(const Record&, const Record&) = default;
};

}  // namespace ruvex_core
