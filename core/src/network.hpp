#pragma once
// UDP input: the bound sockets of a network source and the receiver threads
// that read datagrams into pooled buffers for the resolution threads.
//
// A receiver does no parsing. Every datagram it forwards is exactly
// `packet_length` bytes, and the packet channel is never waited on: when it
// is full the datagram is dropped and counted for its socket.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "channel.hpp"
#include "expected.hpp"

namespace ruvex_core::network {

// One received datagram's bytes; its length is the source's packet length.
using PacketBuffer = std::vector<std::uint8_t>;

// One bound UDP socket (blocking mode, receive-buffer request applied). Owns
// its descriptor; closed when the socket is destroyed.
class NetworkSocket {
 public:
  NetworkSocket() noexcept = default;
  explicit NetworkSocket(int fd) noexcept : fd_(fd) {}
  NetworkSocket(NetworkSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  NetworkSocket& operator=(NetworkSocket&& o) noexcept {
    if (this != &o) {
      close_fd();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  NetworkSocket(const NetworkSocket&) = delete;
  NetworkSocket& operator=(const NetworkSocket&) = delete;
  ~NetworkSocket() { close_fd(); }

  int fd() const noexcept { return fd_; }

 private:
  void close_fd() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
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

// Binds `count` UDP sockets to "{address}:{first_port + i}" in order, each in
// blocking mode with a receive buffer of `recv_buf_bytes` requested. A socket
// that cannot be bound is a fatal stop.
std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::uint64_t first_port,
                                                 std::uint64_t count, std::uint64_t recv_buf_bytes);

// Everything one receiver thread owns.
struct ReceiverThreadArgs {
  std::size_t packet_length = 0;
  std::size_t recv_pool_size = 0;
  std::shared_ptr<std::atomic<bool>> shutdown;
  channel::Sender<PacketMessage> packets;
  SocketList sockets;
  std::shared_ptr<DropCounters> drops;
  std::size_t thread_id = 0;
  std::size_t socket_start = 0;  // range [socket_start, socket_end)
  std::size_t socket_end = 0;
  std::size_t core = 0;
  // The buffer-return receivers of the range's sockets, in socket order.
  std::vector<channel::Receiver<PacketBuffer>> buffer_returns;
};

// Starts the named receiver thread running the receive loop; its handle, or
// the system's error when the thread cannot start.
ruvex_types::Expected<std::thread, std::error_code> spawn_receiver_thread(std::string name,
                                                                          ReceiverThreadArgs args);

}  // namespace ruvex_core::network
