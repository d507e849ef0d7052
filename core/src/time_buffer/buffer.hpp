#pragma once
// The timing store of a run: per time slot the open frame (its start reading
// and the task times reported for it) and the statistics of every finished
// frame.
//
// Time slots 0 to num_slots - system_slots - 1 are frame slots; the last
// system_slots are the resolution threads' own slots. The buffer has no
// synchronisation of its own: it lives behind the manager's lock and only
// the timing controller changes it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "time_buffer/analysis.hpp"
#include "time_buffer/instant.hpp"

namespace ruvex_core::time_buffer {

// The worker id of a node task is the core that ran it; the runtime's own
// steps carry the largest value.
using WorkerId = std::uint64_t;
inline constexpr WorkerId kRuntimeWorker = std::numeric_limits<WorkerId>::max();

struct TaskSample {
  WorkerId worker = 0;
  Duration duration;
  friend bool operator==(const TaskSample&, const TaskSample&) = default;
};

// Looks names up without building a std::string.
struct TaskNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

// Task name -> its samples in the order they were applied.
using TaskTimes = std::unordered_map<std::string, std::vector<TaskSample>, TaskNameHash, std::equal_to<>>;

// One finished frame of one time slot.
struct SlotStats {
  std::uint64_t slot = 0;
  std::uint64_t frame_index = 0;  // frames this slot had finished before
  TaskTimes task_times;
  Duration duration;
  friend bool operator==(const SlotStats&, const SlotStats&) = default;
};

class TimeBuffer {
 public:
  TimeBuffer(std::uint64_t num_slots, std::uint64_t system_slots, bool use_rdtsc);

  // Opens the slot's frame, or restarts it: a start already there is
  // replaced and the task times collected so far stay.
  void start_slot_processing_with_time(std::uint64_t slot, TimingInstant start);
  // Files one sample under `name` in the slot's open frame (a frame need not
  // have been started: it belongs to the next one finished there).
  void add_task_time(std::uint64_t slot, std::string_view name, WorkerId worker, Duration duration);
  // Closes the slot's frame, keeps its statistics and returns a copy. Fatal
  // when no frame is open or the readings are of different kinds.
  SlotStats finish_slot_processing_with_time(std::uint64_t slot, TimingInstant end);

  // The text timing report: written to `path` only (fatal "Unable to write
  // file: ..." when it cannot be), or to standard output without a path.
  void print_stats(std::string_view title, const std::optional<std::string>& path, std::uint64_t warmup) const;
  // The report's text.
  std::string stats_text(std::string_view title, std::uint64_t warmup) const;

  // The JSON performance report over the frame slots' frames after the first
  // `exclude`, written to `path`. Never stops the run: a failure is logged.
  void write_json_report(const EdgeList& edges, const std::string& path, std::uint64_t exclude) const;

  std::uint64_t num_slots() const noexcept { return num_slots_; }
  std::uint64_t system_slots() const noexcept { return system_slots_; }
  bool use_rdtsc() const noexcept { return use_rdtsc_; }
  // Finished frames of a slot, in finish order.
  const std::vector<SlotStats>& slot_stats(std::uint64_t slot) const { return slot_stats_.at(slot); }
  const std::optional<TimingInstant>& slot_start(std::uint64_t slot) const { return slot_starts_.at(slot); }
  const TaskTimes& open_task_times(std::uint64_t slot) const { return task_times_.at(slot); }

 private:
  void check_slot(std::uint64_t slot) const;
  // Frame slots: the time slots before the system slots.
  std::uint64_t frame_slots() const noexcept { return num_slots_ > system_slots_ ? num_slots_ - system_slots_ : 0; }

  std::vector<std::optional<TimingInstant>> slot_starts_;
  std::vector<TaskTimes> task_times_;
  std::vector<std::vector<SlotStats>> slot_stats_;
  std::uint64_t num_slots_;
  std::uint64_t system_slots_;
  bool use_rdtsc_;
};

}  // namespace ruvex_core::time_buffer
