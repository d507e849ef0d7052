#pragma once
// The timing controller: the one thread that changes the run's TimeBuffer.
// Timed threads send it requests on one unbounded channel and go on; only
// the close of a frame waits, for the controller's reply.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "abandonable_mutex.hpp"
#include "channel.hpp"
#include "time_buffer/buffer.hpp"

namespace ruvex_core::time_buffer {

using SharedTimeBuffer = AbandonableMutex<TimeBuffer>;

namespace detail {
struct InlineName {
  std::array<char, 31> bytes;
  std::uint8_t size = 0;
};
}  // namespace detail

// A request's own copy of a task name. Names up to kInlineCapacity bytes (the
// runtime's step labels and typical node names) are kept in the request, so
// sending one allocates nothing.
class TaskName {
  using Inline = detail::InlineName;

 public:
  static constexpr std::size_t kInlineCapacity = std::tuple_size_v<decltype(Inline::bytes)>;

  TaskName() = default;
  explicit TaskName(std::string_view name) {
    if (name.size() <= kInlineCapacity) {
      Inline& in = text_.emplace<Inline>();
      name.copy(in.bytes.data(), name.size());
      in.size = static_cast<std::uint8_t>(name.size());
    } else {
      text_.emplace<std::string>(name);
    }
  }
  std::string_view view() const noexcept {
    if (const Inline* in = std::get_if<Inline>(&text_)) return {in->bytes.data(), in->size};
    return std::get<std::string>(text_);
  }

 private:
  std::variant<Inline, std::string> text_;
};

struct AddTaskTime {
  std::uint64_t slot = 0;
  TaskName name;
  WorkerId worker = 0;
  Duration duration;
};
struct StartSlot {
  std::uint64_t slot = 0;
  TimingInstant start = TimingInstant::rdtsc(0);
};
struct FinishSlot {
  std::uint64_t slot = 0;
  TimingInstant end = TimingInstant::rdtsc(0);
  channel::OneshotSender<SlotStats> reply;
};
struct Shutdown {};

// Kinds that nothing sends; the controller applies none of them and only
// releases what they carry (an unanswered reply sender ends its wait).
struct AddTaskCycles {
  std::uint64_t slot = 0;
  TaskName name;
  WorkerId worker = 0;
  std::uint64_t cycles = 0;
};
struct AddTaskInstantSpan {
  std::uint64_t slot = 0;
  TaskName name;
  WorkerId worker = 0;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point end;
};
struct AddTaskCycleSpan {
  std::uint64_t slot = 0;
  TaskName name;
  WorkerId worker = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct GetSlotStats {
  std::uint64_t slot = 0;
  channel::OneshotSender<std::vector<SlotStats>> reply;
};
struct PrintStats {
  std::string name;
  std::optional<std::string> path;
  std::uint64_t warmup = 0;
  channel::OneshotSender<std::monostate> reply;
};

using TimingRequest = std::variant<AddTaskTime, AddTaskCycles, AddTaskInstantSpan, AddTaskCycleSpan, StartSlot,
                                   FinishSlot, GetSlotStats, PrintStats, Shutdown>;
using RequestSender = channel::Sender<TimingRequest>;
using RequestReceiver = channel::Receiver<TimingRequest>;

// Applies requests in arrival order, each under the buffer's lock, until
// Shutdown or until no sender is left. A fatal stop while applying one marks
// the lock abandoned and, on its way out, releases the queue (every queued
// request is dropped and later sends fail) and then the request it held, so
// every waiter for a reply wakes without one.
void timing_controller_loop(RequestReceiver requests, std::shared_ptr<SharedTimeBuffer> buffer);

// The controller thread; join() tells whether it ended normally.
class ControllerHandle {
 public:
  ControllerHandle() = default;
  // Starts `timing_controller_loop` (unnamed, unpinned, default stack); a
  // thread that cannot be started is the fatal stop "failed to spawn thread: ...".
  ControllerHandle(RequestReceiver requests, std::shared_ptr<SharedTimeBuffer> buffer);
  ControllerHandle(ControllerHandle&&) noexcept = default;
  ControllerHandle& operator=(ControllerHandle&&) noexcept = default;
  ~ControllerHandle();

  // Waits until the thread has ended; false when it ended by a fatal stop.
  bool join();

 private:
  std::thread thread_;
  // Written by the thread as it ends, read after the join; shared, since a
  // thread that is let go outlives the handle.
  std::shared_ptr<bool> ended_normally_;
};

// The manager's asynchronous part: the request channel's only sender, a
// handle to the locked buffer and the controller thread.
struct AsyncTimeBuffer {
  RequestSender request_sender;
  std::shared_ptr<SharedTimeBuffer> buffer;
  std::optional<ControllerHandle> controller_handle;

  // Creates the channel and the buffer and starts the controller.
  static AsyncTimeBuffer create(std::uint64_t num_slots, std::uint64_t system_slots, bool use_rdtsc);
  // Sends Shutdown, joins the controller (every request queued before is
  // applied by then), logs what went wrong, then releases the sender and the
  // buffer.
  static void shutdown(AsyncTimeBuffer async_buffer);
};

}  // namespace ruvex_core::time_buffer
