/*
 * Turns calls from timed threads into requests on the controller's channel, and writes the reports
 * straight from the shared buffer. Opening a frame and filing a task time end with the send;
 * closing a frame also carries a one-shot reply channel and blocks on it. Reports skip the channel
 * and take the buffer's lock on the calling thread, so a request still queued at that moment is
 * not in them.
 */
#include "time_buffer/time_buffer.hpp"

#include "logging.hpp"

namespace ruvex_core::time_buffer {

namespace {

constexpr std::string_view kTarget = "ruvex_core::time_buffer";
// The send warning carries the buffer unit's target.
constexpr std::string_view kBufferTarget = "ruvex_core::time_buffer::buffer";
constexpr std::string_view kLockError = "Failed to acquire lock on time buffer";

// Runs a report on the locked buffer; a buffer abandoned by a fatal stop is
// refused with `warning` once the lock is released.
template <class Write>
void report_under_lock(SharedTimeBuffer& buffer, std::string_view warning, Write&& write) {
  {
    auto guard = buffer.lock();
    if (!guard.abandoned()) {
      write(*guard);
      return;
    }
  }
  RVX_WARN(kTarget, warning, logging::display("error", kLockError));
}

}  // namespace

TimeBufferManager::TimeBufferManager(std::uint64_t total_slots, std::uint64_t system_slots, bool use_rdtsc)
    : async_buffer_(AsyncTimeBuffer::create(total_slots, system_slots, use_rdtsc)), use_rdtsc_(use_rdtsc) {}

std::shared_ptr<TimeBufferManager> TimeBufferManager::new_async(std::uint64_t total_slots,
                                                                std::uint64_t system_slots, bool use_rdtsc) {
  // Whoever drops the last handle runs the destructor, and so waits there for the controller
  // thread to be joined.
  return std::make_shared<TimeBufferManager>(total_slots, system_slots, use_rdtsc);
}

TimeBufferManager::~TimeBufferManager() {
  // The exchange leaves the member empty, which a plain move would not do: a moved-from optional
  // still holds a value.
  if (async_buffer_) AsyncTimeBuffer::shutdown(*std::exchange(async_buffer_, std::nullopt));
}

void TimeBufferManager::send(TimingRequest request) const {
  if (!async_buffer_->request_sender.send(std::move(request))) {
    RVX_WARN(kBufferTarget, "failed to send timing request - controller may have shut down");
  }
}

void TimeBufferManager::add_task_time(std::uint64_t slot, std::string_view name, WorkerId worker,
                                      Duration duration) const {
  send(AddTaskTime{slot, TaskName(name), worker, duration});
}

void TimeBufferManager::start_slot_processing(std::uint64_t slot) const {
  // Read on the calling thread, so time the request spends in the queue does not shift the frame's
  // start.
  send(StartSlot{slot, TimingInstant::now(use_rdtsc_)});
}

ruvex_types::Expected<SlotStats, std::string> TimeBufferManager::finish_slot_processing(std::uint64_t slot) const {
  // Taken first, so that neither setting up the reply channel nor the wait for the controller
  // counts towards the frame.
  const TimingInstant end = TimingInstant::now(use_rdtsc_);
  auto [reply, response] = channel::oneshot<SlotStats>();
  if (!async_buffer_->request_sender.send(FinishSlot{slot, end, std::move(reply)})) {
    return ruvex_types::unexpected(std::string("Failed to send request - controller may have shut down"));
  }
  // Empty when the request was accepted but no statistics came back, which has its own error text.
  std::optional<SlotStats> stats = response.recv();
  if (!stats) return ruvex_types::unexpected(std::string("Failed to receive response from controller"));
  return std::move(*stats);
}

void TimeBufferManager::print_stats(std::string_view title, const std::optional<std::string>& path,
                                    std::uint64_t warmup) const {
  report_under_lock(*async_buffer_->buffer, "failed to print stats",
                    [&](const TimeBuffer& b) { b.print_stats(title, path, warmup); });
}

void TimeBufferManager::write_json_report(const EdgeList& edges, const std::string& path,
                                          std::uint64_t exclude) const {
  report_under_lock(*async_buffer_->buffer, "failed to write JSON report",
                    [&](const TimeBuffer& b) { b.write_json_report(edges, path, exclude); });
}

}  // namespace ruvex_core::time_buffer
