#pragma once
// The timing front end of a run with --timing: timed threads report task
// times and open and close frames through it; the controller thread applies
// their requests to the TimeBuffer; the reports are written from the buffer
// at the end of the run.
//
// Every operation but construction and destruction may be called from any
// thread at once. add_task_time and start_slot_processing never wait;
// finish_slot_processing waits for the controller's reply.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/controller.hpp"
#include "time_buffer/instant.hpp"

namespace ruvex_core::time_buffer {

class TimeBufferManager {
 public:
  // `total_slots` time slots, the last `system_slots` of them the resolution
  // threads'; starts the controller thread.
  TimeBufferManager(std::uint64_t total_slots, std::uint64_t system_slots, bool use_rdtsc);
  static std::shared_ptr<TimeBufferManager> new_async(std::uint64_t total_slots, std::uint64_t system_slots,
                                                      bool use_rdtsc);
  // Stops the controller after every request sent before and joins it.
  ~TimeBufferManager();
  TimeBufferManager(const TimeBufferManager&) = delete;
  TimeBufferManager& operator=(const TimeBufferManager&) = delete;

  // The time source of the run's readings.
  bool use_rdtsc() const noexcept { return use_rdtsc_; }

  // Files (worker, duration) under `name` in the slot's open frame. With the
  // controller gone it logs a warning and returns.
  void add_task_time(std::uint64_t slot, std::string_view name, WorkerId worker, Duration duration) const;
  // Reads the clock now and opens (or restarts) the slot's frame.
  void start_slot_processing(std::uint64_t slot) const;
  // Reads the clock now, closes the slot's frame and waits for its
  // statistics. Errors: "Failed to send request - controller may have shut
  // down", "Failed to receive response from controller".
  ruvex_types::Expected<SlotStats, std::string> finish_slot_processing(std::uint64_t slot) const;

  // The text timing report, under the buffer's lock; with the lock abandoned
  // a warning and no report. A report that cannot be written is fatal.
  void print_stats(std::string_view title, const std::optional<std::string>& path, std::uint64_t warmup) const;

  // The JSON performance report, under the buffer's lock; with the lock
  // abandoned a warning and no report.
  void write_json_report(const EdgeList& edges, const std::string& path, std::uint64_t exclude) const;

  // The request channel, the locked buffer and the controller (for inspection).
  const AsyncTimeBuffer& async_buffer() const noexcept { return *async_buffer_; }

 private:
  // Sends; a failed send is logged and the request dropped.
  void send(TimingRequest request) const;

  // Present until the destructor takes it out. The sender is mutable:
  // sending through a shared handle changes nothing the manager owns.
  mutable std::optional<AsyncTimeBuffer> async_buffer_;
  bool use_rdtsc_;
};

}  // namespace ruvex_core::time_buffer
