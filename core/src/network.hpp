#pragma once
// UDP input: binding a range of sockets and the receiver threads that read
// datagrams into pooled buffers and offer them to the resolution threads.
//
// A receiver does no parsing. Every datagram it forwards is exactly
// `packet_length` bytes (a longer one is cut, a shorter one is warned about
// and discarded), and the packet channel is never waited on: when it is full
// the datagram is dropped and counted for its socket.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "expected.hpp"

namespace ruvex_core::network {

// The socket kind of a network source; UDP is the only one.
enum class SocketType : std::uint8_t { Udp };
std::string_view debug_text(SocketType type) noexcept;  // "Udp"

// One received datagram's bytes; its length is the source's packet length.
using PacketBuffer = std::vector<std::uint8_t>;

// What one non-waiting receive gave.
struct ReceiveResult {
  std::size_t datagrams = 0;  // messages filled; each one's msg_len holds its bytes
  int error = 0;              // set when the receive failed (nothing waiting and signals are no failure)
};

// One bound UDP socket (blocking mode, receive-buffer request applied). Owns
// its descriptor; closed when the socket is destroyed.
class NetworkSocket {
 public:
  NetworkSocket() noexcept = default;
  explicit NetworkSocket(int fd) noexcept : fd_(fd) {}
  NetworkSocket(NetworkSocket&& o) noexcept;
  NetworkSocket& operator=(NetworkSocket&& o) noexcept;
  NetworkSocket(const NetworkSocket&) = delete;
  NetworkSocket& operator=(const NetworkSocket&) = delete;
  ~NetworkSocket();

  int fd() const noexcept { return fd_; }
  // The port the socket is bound to (0 when unknown).
  std::uint16_t local_port() const noexcept;

  // Reads the datagrams waiting now, at most one per message, without
  // waiting: a receive time-out of the socket's own rounds up to a scheduler
  // tick on Linux (milliseconds), which would stall every other socket of a
  // round-robin receiver. A datagram longer than its message's buffer
  // yields the buffer's length (the rest is discarded).
  ReceiveResult receive(std::span<mmsghdr> messages) const noexcept;

 private:
  int fd_ = -1;
};

// The bound sockets in port order (socket index = position), shared
// read-only by the runtime and the receivers.
using SocketList = std::shared_ptr<const std::vector<NetworkSocket>>;
// Datagrams dropped on a full packet channel, one counter per socket.
using DropCounters = std::vector<std::atomic<std::uint64_t>>;

// One received datagram on the packet channel.
struct PacketMessage {
  PacketBuffer data;                              // exactly packet_length bytes
  std::chrono::steady_clock::time_point arrival;  // read right after the receive
  std::size_t socket_index = 0;                   // position in the socket list
  std::size_t core = 0;                           // the receiver's assigned core, pinned or not
};

// Binds `count` UDP sockets to "{address}:{first_port + i}" in order; the
// address is an IPv4 literal, an IPv6 literal in brackets or a host name
// (resolved by the platform; the first address that binds is used). Each
// socket is put in blocking mode and asked for a receive buffer of
// `recv_buf_bytes` (capped at the largest 32-bit value; a refusal is a
// warning). Fatal stops: "Failed to bind UDP socket {text}: {error}" (a port
// above 65535 included, never wrapped) and "Failed to set blocking mode".
std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::uint64_t first_port,
                                                 std::uint64_t count, std::uint64_t recv_buf_bytes);

// Everything one receiver thread owns; fields in the order of
// spawn_receiver_thread's arguments.
struct ReceiverThreadArgs {
  std::size_t packet_length = 0;
  std::size_t recv_pool_size = 0;
  std::shared_ptr<std::atomic<bool>> shutdown;
  channel::Sender<PacketMessage> packets;
  SocketList sockets;
  std::shared_ptr<DropCounters> drops;
  std::size_t thread_id = 0;
  std::size_t socket_start = 0;  // range [socket_start, socket_end); empty when end <= start
  std::size_t socket_end = 0;
  std::size_t core = 0;
  // The buffer-return receivers of the range's sockets, in socket order.
  std::vector<channel::Receiver<PacketBuffer>> buffer_returns;
};

// Starts the named receiver thread (default stack size), pinned to `core`
// when the core exists, whose body runs multi_socket_receiver_loop under a
// receiver thread's fatal-stop root. Returns its handle, or the system's
// error when the thread cannot start.
// Arguments that do not fit together (a range beyond the socket list, a
// return receiver missing) are a fatal stop on the calling thread.
ruvex_types::Expected<std::thread, std::error_code> spawn_receiver_thread(std::string name,
                                                                          ReceiverThreadArgs args);

// The receive loop, on the calling thread: makes passes over its sockets
// until the shutdown flag is set (tested before each pass) or a receive
// fails. A pass makes one non-waiting receive per socket, which takes up to
// 32 waiting datagrams (one system call for a burst instead of one per
// datagram).
void multi_socket_receiver_loop(ReceiverThreadArgs args);

// A duration in the log's text form: the largest unit of s, ms, µs and ns
// that the value reaches, with every significant fraction digit
// ("0ns", "1.5µs", "2.000001ms", "3s").
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace ruvex_core::network
