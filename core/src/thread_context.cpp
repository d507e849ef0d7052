/*
 * Fills the calling thread's own context in place, so no locking is needed and a repeated enter()
 * overwrites the earlier start's values.
 */
#include "thread_context.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "async_recorder.hpp"
#include "platform/cpu.hpp"

namespace ruvex_core::thread_context {

thread_local constinit ThreadContext t_context{};

void set_label(std::string_view label) noexcept {
  // Leaves room for the terminator: a 40-byte label keeps 31 bytes and ends at label[31].
  const std::size_t n = std::min(label.size(), kLabelCapacity - 1);
  // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (n != 0) std::memcpy(t_context.label, label.data(), n);
  t_context.label[n] = '\0';
}

bool enter(const ThreadStart& start) {
  ThreadContext& c = t_context;
  c.kind = start.kind;
  set_label(start.name);
  if (start.name_thread) platform::set_current_thread_name(start.name);
  c.core = start.core;
  c.worker_id = start.worker_id;
  c.index = start.index;
  c.group = start.group;
  c.pinned = start.pin && platform::pin_current_thread(start.core);
  std::optional<async_recorder::RecordSender> lane;
  if (start.recorder != nullptr) lane = start.recorder->lane(start.lane);
  if (lane) {
    async_recorder::set_worker_recorder(std::move(*lane));
  } else if (c.record_lane != nullptr) {
    // Without this, a thread entered again with no lane would keep the one from its earlier start.
    async_recorder::WORKER_RECORDER.reset();
  }
  return c.pinned || !start.pin;
}

}  // namespace thread_context
