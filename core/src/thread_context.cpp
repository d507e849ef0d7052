#include "thread_context.hpp"

#include <algorithm>
#include <cstring>

#include "async_recorder.hpp"
#include "platform/cpu.hpp"

namespace ruvex_core::thread_context {

thread_local constinit ThreadContext t_context{};

void set_label(std::string_view label) noexcept {
  const std::size_t n = std::min(label.size(), kLabelCapacity - 1);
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
  const bool pinned = !start.pin || platform::pin_current_thread(start.core);
  if (start.recorder != nullptr) {
    if (auto lane = start.recorder->lane(start.lane)) async_recorder::set_worker_recorder(std::move(*lane));
  }
  return pinned;
}

}  // namespace thread_context
