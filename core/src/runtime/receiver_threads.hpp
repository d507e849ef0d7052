#pragma once
// The receiver side of a run: which receiver thread serves which sockets on
// which core, starting the threads of that plan, and stopping them with the
// drop report.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "errors.hpp"
#include "expected.hpp"
#include "network.hpp"

namespace ruvex_core::runtime {
class SharedData;
}  // namespace ruvex_core::runtime

namespace ruvex_core::runtime::threading {

// One receiver thread to start.
struct ReceiverThreadPlan {
  std::string name;  // "rx-{s}" (one socket each) or "rx-multi-{t}"
  std::size_t thread_id = 0;
  std::size_t socket_start = 0;  // sockets [socket_start, socket_end)
  std::size_t socket_end = 0;
  std::size_t core = 0;

  bool operator==(const ReceiverThreadPlan&) const = default;
};

struct ReceiverPlan {
  std::size_t num_sockets = 0;
  std::size_t receiver_threads = 0;
  bool round_robin = false;  // fewer threads than sockets
  std::vector<ReceiverThreadPlan> threads;  // in start order
};

// N sockets on R receiver threads, thread t on core receiver_core_start + t.
// R >= N: one thread "rx-{s}" per socket (threads beyond N are not started).
// R < N: per = ceil(N / R) consecutive sockets for thread "rx-multi-{t}";
// a thread that would get no socket is not started. Sockets without any
// receiver thread (N > 0, R = 0) are an error.
ruvex_types::Expected<ReceiverPlan, std::string> plan_receiver_threads(std::size_t num_sockets,
                                                                       std::size_t receiver_threads,
                                                                       std::size_t receiver_core_start);

// What every receiver thread gets its own reference to.
struct ReceiverInputs {
  std::size_t packet_length = 0;
  std::size_t recv_pool_size = 0;
  std::shared_ptr<std::atomic<bool>> shutdown;
  channel::Sender<network::PacketMessage> packets;
  network::SocketList sockets;
  std::shared_ptr<network::DropCounters> drops;
};

// Hands over socket s's buffer-return receiver (the runtime takes it out of
// its table; a second take is the runtime's fatal stop).
using TakeBufferReturn = std::function<channel::Receiver<network::PacketBuffer>(std::size_t socket)>;

// Starts the plan's threads in order with network::spawn_receiver_thread,
// logging the mapping and each started thread. A thread that cannot start
// returns its error at once; the threads started before are left running,
// detached.
ruvex_types::Expected<std::vector<std::thread>, std::error_code> start_receiver_threads(
    const ReceiverPlan& plan, const ReceiverInputs& inputs, const TakeBufferReturn& take_buffer_return);

// With at least one receiver: sets the shutdown flag, joins the receivers in
// start order and reports the per-socket drop counters and the dropped
// frames. Without receivers it does nothing (no flag, no report).
void shutdown_receiver_threads(std::atomic<bool>& shutdown, std::vector<std::thread>& receivers,
                               std::span<const std::atomic<std::uint64_t>> drops,
                               const std::atomic<std::uint64_t>& dropped_frames);

// The receivers of a run, on the main thread before the resolution threads
// start. Without a network source: the debug line and no thread. Otherwise
// the lines of the receiver start, the socket count checked against the
// network configuration (a fatal stop), DYLIB_PATH logged, every socket's
// buffer-return receiver taken out of the state once, and the threads of
// plan_receiver_threads started. Sockets without a receiver thread (the core
// plan gave none) are the run error RuntimeError::no_receivers; a thread
// that cannot start is RuntimeError::thread_spawn (the threads started
// before keep running).
ruvex_types::Expected<std::vector<std::thread>, RuntimeError> spawn_receiver_threads(SharedData& shared);

// After the resolution threads were joined: shutdown_receiver_threads above
// with the state's shutdown flag, drop counters and dropped frames.
void shutdown_receiver_threads(SharedData& shared, std::vector<std::thread>& receivers);

}  // namespace ruvex_core::runtime::threading
