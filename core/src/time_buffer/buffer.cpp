/*
 * Collects task timings per slot and renders them as text. Data moves one way: a start reading and
 * the samples gather in the slot's open frame, finishing turns both into a SlotStats at the end of
 * that slot's history, and the report reads those histories alone. Samples of a frame that has not
 * been finished therefore do not show up in it. The histories of frame slots are pooled into one
 * list, while each system slot is reported by itself.
 */
#include "time_buffer/buffer.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "fatal.hpp"
#include "platform/fd_io.hpp"
#include "time_buffer/report.hpp"

namespace ruvex_core::time_buffer {

TimeBuffer::TimeBuffer(std::uint64_t num_slots, std::uint64_t system_slots, bool use_rdtsc)
    : slot_starts_(num_slots),
      task_times_(num_slots),
      slot_stats_(num_slots),
      num_slots_(num_slots),
      system_slots_(system_slots),
      use_rdtsc_(use_rdtsc) {}

// The callers index their vectors with operator[], which checks nothing, so this has to run before
// the first access.
void TimeBuffer::check_slot(std::uint64_t slot) const {
  if (slot >= num_slots_) fatalf("Slot ID {} out of bounds (max: {})", slot, num_slots_ - 1);
}

void TimeBuffer::start_slot_processing_with_time(std::uint64_t slot, TimingInstant start) {
  check_slot(slot);
  slot_starts_[slot] = start;
}

void TimeBuffer::add_task_time(std::uint64_t slot, std::string_view name, WorkerId worker, Duration duration) {
  check_slot(slot);
  TaskTimes& open = task_times_[slot];
  // The lookup works on the string_view; a std::string is built only for a name's first sample in
  // the open frame.
  auto it = open.find(name);
  if (it == open.end()) it = open.emplace(std::string(name), std::vector<TaskSample>{}).first;
  it->second.push_back(TaskSample{worker, duration});
}

SlotStats TimeBuffer::finish_slot_processing_with_time(std::uint64_t slot, TimingInstant end) {
  check_slot(slot);
  // Taking the start out closes the frame, so a second finish without a new start ends in the
  // fatal branch below.
  const std::optional<TimingInstant> start = std::exchange(slot_starts_[slot], std::nullopt);
  if (!start) fatalf("Slot {} processing was never started or was already finished", slot);
  const Duration duration = end.duration_since(*start);
  std::vector<SlotStats>& history = slot_stats_[slot];
  // The size before the append is the frame index: 0 for the slot's first frame. The samples are
  // copied because moving the map out would give its buckets away.
  history.push_back(SlotStats{slot, history.size(), task_times_[slot], duration});
  // clear() keeps the buckets for the slot's next frame.
  task_times_[slot].clear();
  // Returned by value, since a later push_back may move the history's elements.
  return history.back();
}

namespace {

constexpr std::string_view kSeparator = "****************";

struct WorkerShare {
  std::uint64_t count = 0;
  Duration time;
};

// One task over the steady frames.
struct TaskSummary {
  std::vector<Duration> durations;
  std::map<WorkerId, WorkerShare> workers;  // ascending id; the runtime's steps last
};

std::string worker_label(WorkerId worker) {
  return worker == kRuntimeWorker ? std::string("runtime") : fmt::format("W-{}", worker);
}

using Out = fmt::memory_buffer;

template <class... A>
void put(Out& out, fmt::format_string<A...> f, A&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<A>(args)...);
}

}  // namespace

// Builds the report in three parts: frame totals, per-task figures over the steady frames, and the
// system slots. Warm-up frames are cut from the front of the slot-major list, so slot 0 gives up
// its frames first: with two frame slots of 3 frames each and a warmup of 4, two frames of slot 1
// remain.
std::string TimeBuffer::stats_text(std::string_view title, std::uint64_t warmup) const {
  const std::uint64_t n = num_slots_;
  const std::uint64_t w = frame_slots();

  // Frames of the frame slots, slot-major; samples of each system slot merged.
  std::vector<const SlotStats*> frames;
  // The pointers stay good because nothing is added to slot_stats_ while the report is built.
  for (std::uint64_t s = 0; s < w; ++s) {
    for (const SlotStats& st : slot_stats_[s]) frames.push_back(&st);
  }
  // Runs parallel to frames, so cutting the first e entries from either list leaves out the same
  // frames.
  std::vector<Duration> frame_durations;
  frame_durations.reserve(frames.size());
  for (const SlotStats* st : frames) frame_durations.push_back(st->duration);

  const std::uint64_t f = frames.size();
  // Capped at f, or the unsigned subtraction for steady would wrap when warmup exceeds the number
  // of frames.
  const std::uint64_t e = std::min(warmup, f);
  const std::uint64_t steady = f - e;

  // Ordered by name, which gives the report a fixed task order although each frame's own map is
  // hashed.
  std::map<std::string, TaskSummary> tasks;
  for (std::uint64_t i = e; i < f; ++i) {
    for (const auto& [name, samples] : frames[i]->task_times) {
      TaskSummary& t = tasks[name];
      for (const TaskSample& sample : samples) {
        t.durations.push_back(sample.duration);
        WorkerShare& share = t.workers[sample.worker];
        ++share.count;
        share.time = checked_add(share.time, sample.duration);
      }
    }
  }

  Out out;
  put(out, "Time Statistics for {}\n", title);
  put(out, "Total Slots: {}\n", n);
  put(out, "Timing Method: {}\n", use_rdtsc_ ? "RDTSC" : "Instant");
  // The upper bounds are exclusive: 8 slots with 2 system slots print as 0..6 and 6..8.
  put(out, "Worker Slots: 0..{}, System Thread Slots: {}..{}\n", w, w, n);
  put(out, "{}\nAggregated Statistics (All Slots):\n", kSeparator);
  put(out, "  Total Frames Processed: {}\n", f);
  put(out, "  Frames per Slot: ");
  for (std::uint64_t s = 0; s < w; ++s) put(out, "{}Slot {}: {}", s == 0 ? "" : ", ", s, slot_stats_[s].size());
  put(out, "\n");
  if (f > 0) {
    if (e > 0) put(out, "  Excluded Frames (warm-up): {} (Steady-state: {} frames)\n", e, steady);
    // Without a steady frame the per-frame figures cover every frame.
    const std::span<const Duration> per_frame =
        steady > 0 ? std::span<const Duration>(frame_durations).subspan(e) : std::span<const Duration>(frame_durations);
    const DurationStats fs = duration_stats(per_frame);
    Duration compute;
    // Covers steady frames only, whereas Total Runtime on the next line includes the warm-up
    // frames.
    for (const auto& [name, t] : tasks) compute = checked_add(compute, sum_durations(t.durations));
    put(out, "  Total Runtime: {}\n", format_duration(sum_durations(frame_durations)));
    put(out, "  Avg Time Per Frame: {} (std: {})\n", format_duration(fs.mean), format_duration(fs.deviation));
    put(out, "  Min/Max Per Frame: {} / {}\n", format_duration(fs.min), format_duration(fs.max));
    put(out, "  Total Compute Time: {}\n", format_duration(compute));
    // With 3 frames and a warmup of 5, steady is 0; dividing by f then avoids a division by zero,
    // and compute is zero because no task was gathered.
    put(out, "  Avg Compute Time Per Frame: {}\n", format_duration(divide(compute, steady > 0 ? steady : f)));
  }

  put(out, "{}\nPer-Task Analysis (Aggregated):\n", kSeparator);
  for (const auto& [name, t] : tasks) {
    if (t.durations.empty()) continue;
    const DurationStats ts = duration_stats(t.durations);
    const std::uint64_t executions = t.durations.size();
    put(out, "  {}\n", kSeparator);
    put(out, "  Task '{}' - Workers: {}, Total Executions: {}\n", name, t.workers.size(), executions);
    // Avg/Frame divides by all steady frames, including those in which the task did not run. The
    // divisor cannot be 0 here, as a task gets into the map only through a steady frame.
    put(out, "    Timing - Avg/Frame: {}, Avg/Task: {}, Std: {}, Min: {}, Max: {}, Total: {}\n",
        format_duration(divide(ts.total, steady)), format_duration(ts.mean), format_duration(ts.deviation),
        format_duration(ts.min), format_duration(ts.max), format_duration(ts.total));
    put(out, "    Worker Summary: ");
    bool first = true;
    for (const auto& [worker, share] : t.workers) {
      // A share of executions, not of time: 3 of 12 runs are 25.0%, however long they took.
      const double pct = static_cast<double>(share.count) / static_cast<double>(executions) * 100.0;
      put(out, "{}{}: {} ({:.1f}%) - {}", first ? "" : ", ", worker_label(worker), share.count, pct,
          format_duration(share.time));
      first = false;
    }
    put(out, "\n");
  }

  bool system_header = false;
  for (std::uint64_t s = w; s < n; ++s) {
    if (slot_stats_[s].empty()) continue;
    // Written at the first system slot that has frames, so the section is left out when none has.
    if (!system_header) {
      put(out, "{}\nSystem Thread Tasks (Slots {}..{}):\n", kSeparator, w, n);
      system_header = true;
    }
    // Merges every finished frame of this slot by task name; warmup is not applied here and worker
    // ids are dropped.
    std::map<std::string, std::vector<Duration>> merged;
    for (const SlotStats& st : slot_stats_[s]) {
      for (const auto& [name, samples] : st.task_times) {
        std::vector<Duration>& list = merged[name];
        for (const TaskSample& sample : samples) list.push_back(sample.duration);
      }
    }
    // Threads are numbered from the first system slot: with w = 6, slot 7 is thread 1.
    put(out, "  Resolution Thread {} (Slot {}):\n", s - w, s);
    for (const auto& [name, list] : merged) {
      if (list.empty()) continue;
      const DurationStats ts = duration_stats(list);
      put(out, "    Task '{}' - Executions: {}, Avg: {}, Std: {}, Min: {}, Max: {}, Total: {}\n", name, list.size(),
          format_duration(ts.mean), format_duration(ts.deviation), format_duration(ts.min), format_duration(ts.max),
          format_duration(ts.total));
    }
  }
  return fmt::to_string(out);
}

void TimeBuffer::print_stats(std::string_view title, const std::optional<std::string>& path,
                             std::uint64_t warmup) const {
  // Both targets get the same finished text, which is complete before any output starts.
  const std::string text = stats_text(title, warmup);
  if (!path) {
    platform::write_all(STDOUT_FILENO, text);
    return;
  }
  const int err = platform::write_file(*path, text);
  if (err != 0) fatal("Unable to write file: " + platform::os_error_text(err));
}

}  // namespace ruvex_core::time_buffer
