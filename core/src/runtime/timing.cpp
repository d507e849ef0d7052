/*
 * Forwards timing calls to the manager in Telemetry and does nothing when there is none.
 */
#include "runtime/timing.hpp"

#include "runtime/shared_data.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_core::runtime {

void start_slot_timing(const Telemetry& telemetry, std::uint64_t slot) {
  if (telemetry.time_buffers) telemetry.time_buffers->start_slot_processing(slot);
}

void add_step_time(const Telemetry& telemetry, std::uint64_t slot, std::string_view name, std::uint64_t worker,
                   time_buffer::Duration duration) {
  if (telemetry.time_buffers) telemetry.time_buffers->add_task_time(slot, name, worker, duration);
}

StepTimer StepTimer::start(const Telemetry& telemetry) {
  StepTimer t;
  // The timer keeps a plain pointer, so the manager must outlive it.
  if (const time_buffer::TimeBufferManager* m = telemetry.time_buffers.get()) {
    t.manager_ = m;
    t.start_ = time_buffer::TimingInstant::now(m->use_rdtsc());
  }
  return t;
}

void StepTimer::finish(std::uint64_t slot, std::string_view name, std::uint64_t worker) const {
  if (manager_ == nullptr || !start_) return;
  // Read from the same time source as the start, and before filing, so that the filing is not
  // counted. The start stays set: a second finish() files the longer time again.
  const auto end = time_buffer::TimingInstant::now(manager_->use_rdtsc());
  manager_->add_task_time(slot, name, worker, end.duration_since(*start_));
}

}  // namespace ruvex_core::runtime
