#include "time_buffer/controller.hpp"

#include <system_error>
#include <type_traits>

#include "fatal.hpp"
#include "logging.hpp"

namespace ruvex_core::time_buffer {

namespace {

constexpr std::string_view kTarget = "ruvex_core::time_buffer::buffer";

void apply(TimeBuffer& buffer, TimingRequest& request) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, AddTaskTime>) {
          buffer.add_task_time(r.slot, r.name.view(), r.worker, r.duration);
        } else if constexpr (std::is_same_v<R, StartSlot>) {
          buffer.start_slot_processing_with_time(r.slot, r.start);
        } else if constexpr (std::is_same_v<R, FinishSlot>) {
          // Sent while the lock is held; a requester that stopped waiting
          // just drops it.
          r.reply.send(buffer.finish_slot_processing_with_time(r.slot, r.end));
        }
      },
      request);
}

}  // namespace

void timing_controller_loop(RequestReceiver requests, std::shared_ptr<SharedTimeBuffer> buffer) {
  // Declared before the receiver so that a fatal stop releases the queue
  // first: by the time the held request's waiter wakes, sends already fail.
  TimingRequest request;
  RequestReceiver queue = std::move(requests);
  for (;;) {
    if (queue.recv(request) != channel::RecvStatus::Ok) return;  // no sender left
    if (std::holds_alternative<Shutdown>(request)) return;
    {
      auto guard = buffer->lock();
      if (!guard.abandoned()) apply(*guard, request);
    }
    // The name and the reply sender go after the lock.
    request.emplace<Shutdown>();
  }
}

ControllerHandle::ControllerHandle(RequestReceiver requests, std::shared_ptr<SharedTimeBuffer> buffer)
    : ended_normally_(std::make_shared<bool>(false)) {
  try {
    thread_ = std::thread([rx = std::move(requests), buf = std::move(buffer), ok = ended_normally_]() mutable {
      // Unnamed and not pinned.
      *ok = run_thread_root(thread_context::ThreadStart(ThreadKind::TimingController),
                            [&] { timing_controller_loop(std::move(rx), std::move(buf)); });
    });
  } catch (const std::system_error& e) {
    fatalf("failed to spawn thread: {}", e.what());
  }
}

ControllerHandle::~ControllerHandle() {
  // Never joined (the process ends with it running): let it go.
  if (thread_.joinable()) thread_.detach();
}

bool ControllerHandle::join() {
  thread_.join();
  return *ended_normally_;
}

AsyncTimeBuffer AsyncTimeBuffer::create(std::uint64_t num_slots, std::uint64_t system_slots, bool use_rdtsc) {
  auto [tx, rx] = channel::unbounded<TimingRequest>();
  auto buffer = std::make_shared<SharedTimeBuffer>(num_slots, system_slots, use_rdtsc);
  ControllerHandle controller(std::move(rx), buffer);
  return AsyncTimeBuffer{std::move(tx), std::move(buffer), std::move(controller)};
}

void AsyncTimeBuffer::shutdown(AsyncTimeBuffer async_buffer) {
  if (!async_buffer.request_sender.send(TimingRequest(std::in_place_type<Shutdown>))) {
    RVX_WARN(kTarget, "failed to send shutdown request");
  }
  if (std::optional<ControllerHandle> handle = std::exchange(async_buffer.controller_handle, std::nullopt)) {
    if (!handle->join()) RVX_WARN(kTarget, "controller thread panicked during shutdown");
  }
  // The sender and the buffer handle go last, with async_buffer.
}

}  // namespace ruvex_core::time_buffer
