/*
 * Binds UDP sockets to consecutive ports and runs threads that read them in batches and pass
 * datagrams on through a channel. Binding turns a "host:port" text into addresses and takes the
 * first one that binds; a port that cannot be bound stops the process. A receiver thread has its
 * arguments checked before it starts and then serves a contiguous range of the shared socket list.
 * Buffers circulate: from a socket's pool to the kernel, into the channel with their datagram, and
 * back through that socket's return channel. The loop ends on the shutdown flag or on a receive
 * error.
 */
#include "network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "platform/fd_io.hpp"

namespace ruvex_core::network {

namespace {

constexpr std::string_view kTarget = "ruvex_core::network";
// Datagrams one receive may take from a socket.
constexpr std::size_t kRecvBatch = 32;

using ruvex_types::Expected;
using ruvex_types::unexpected;

// ---------------------------------------------------------------------------
// Address text "{host}:{port}"

struct SocketAddress {
  // Large enough for either address family; `length` tells bind how many of its bytes count.
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Digits only: a sign or a blank is refused, leading zeros and port 0 are accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value before the next multiplication is at most 65535 and
    // cannot overflow 32 bits. "65536" fails at its last digit, when 6553 becomes 65536.
    if (value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

SocketAddress ipv4_address(const in_addr& ip, std::uint16_t port) {
  SocketAddress out;
  auto* sa = reinterpret_cast<sockaddr_in*>(&out.storage);
  sa->sin_family = AF_INET;
  // Socket addresses hold the port in network byte order.
  sa->sin_port = htons(port);
  sa->sin_addr = ip;
  out.length = sizeof(sockaddr_in);
  return out;
}

// "[v6]:port", with an optional "%scope" (a number or an interface name).
Expected<SocketAddress, std::string> parse_bracketed(std::string_view text) {
  // The caller has checked the leading '['. In "[::]:80" the bracket closes at index 3, the host
  // is the two characters from index 1, and the port starts at index 5.
  const std::size_t close = text.find(']');
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return unexpected(std::string("invalid socket address"));
  }
  const auto port = parse_port(text.substr(close + 2));
  if (!port) return unexpected(std::string("invalid port value"));
  std::string_view host = text.substr(1, close - 1);
  std::uint32_t scope = 0;
  if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
    const std::string zone(host.substr(pct + 1));
    host = host.substr(0, pct);
    if (zone.empty()) return unexpected(std::string("invalid socket address"));
    if (std::all_of(zone.begin(), zone.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // strtoull reports overflow through errno and leaves it alone on success, so an old value
      // must be cleared first.
      errno = 0;
      const unsigned long long v = std::strtoull(zone.c_str(), nullptr, 10);
      if (errno != 0 || v > std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(std::string("invalid socket address"));
      }
      scope = static_cast<std::uint32_t>(v);
    } else {
      scope = ::if_nametoindex(zone.c_str());
      // Interface indexes start at 1; 0 means there is no interface of that name.
      if (scope == 0) return unexpected(std::string("invalid socket address"));
    }
  }
  SocketAddress out;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out.storage);
  // inet_pton needs a terminated string, which a view into the text does not give.
  const std::string literal(host);
  if (::inet_pton(AF_INET6, literal.c_str(), &sa->sin6_addr) != 1) {
    return unexpected(std::string("invalid socket address"));
  }
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(*port);
  sa->sin6_scope_id = scope;
  out.length = sizeof(sockaddr_in6);
  return out;
}

// Every address the text names, in the platform's order.
Expected<std::vector<SocketAddress>, std::string> resolve(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto one = parse_bracketed(text);
    if (!one) return unexpected(std::move(one).error());
    return std::vector<SocketAddress>{*one};
  }
  // The last colon separates the port, so an IPv6 text without brackets also works: ":::80" splits
  // into host "::" and port 80, and the lookup below accepts numeric IPv6 hosts.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(std::string("invalid socket address"));
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return unexpected(std::string("invalid port value"));
  const std::string host(text.substr(0, colon));
  // A NUL would cut the name the lookup sees.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return unexpected(std::string("invalid socket address"));
  }
  in_addr v4{};
  // A dotted IPv4 host is taken as it is, without a name lookup.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::vector<SocketAddress>{ipv4_address(v4, *port)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the lookup would return the same address once for each type it supports.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  // No service is passed, so the returned addresses carry no port; it is filled in below.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // For this code the real cause is in errno, which has to be read before another call changes
    // it.
    if (rc == EAI_SYSTEM) return unexpected(platform::os_error_text(errno));
    return unexpected(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      out.push_back(ipv4_address(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, *port));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      SocketAddress a;
      // Copied whole so that the scope the lookup found is kept; just the port is replaced.
      std::memcpy(&a.storage, ai->ai_addr, sizeof(sockaddr_in6));
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(*port);
      a.length = sizeof(sockaddr_in6);
      out.push_back(a);
    }
  }
  ::freeaddrinfo(found);
  // Entries of other families were skipped, so a successful lookup can still leave nothing to
  // bind.
  if (out.empty()) return unexpected(std::string("could not resolve to any addresses"));
  return out;
}

// The first address that binds, or the last error.
Expected<NetworkSocket, std::string> bind_text(std::string_view text) {
  auto addresses = resolve(text);
  if (!addresses) return unexpected(std::move(addresses).error());
  int last_error = 0;
  for (const SocketAddress& a : *addresses) {
    const int fd = ::socket(a.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    // Takes the descriptor over at once, so an address that fails to bind has its socket closed at
    // the end of the round. errno is saved before that close can change it.
    NetworkSocket socket(fd);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0) return socket;
    last_error = errno;
  }
  return unexpected(platform::os_error_text(last_error));
}

// Clears the one flag and keeps the others. receive() still does not block, because it asks for
// that on each call.
bool set_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void set_receive_timeout(int fd, std::chrono::microseconds timeout) {
  // Never 0: a zero time-out means "wait forever".
  timeval tv{};
  // Splits into whole seconds and the remainder: 1,500,000 microseconds become 1 s and 500,000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Fraction digits of `frac` (of `width` digits) without trailing zeros.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int width, std::string_view unit) {
  std::string out = fmt::to_string(whole);
  if (frac != 0) {
    // Padding to the full width keeps the leading zeros: 50 of 3 digits becomes "050", then "05",
    // so a whole part of 1 gives "1.05". As the fraction is not 0, a digit is always left after
    // trimming.
    std::string digits = fmt::format("{:0{}}", frac, width);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string_view debug_text(SocketType type) noexcept {
  switch (type) {
    case SocketType::Udp:
      break;
  }
  return "Udp";
}

// ---------------------------------------------------------------------------
// NetworkSocket

NetworkSocket::NetworkSocket(NetworkSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

NetworkSocket& NetworkSocket::operator=(NetworkSocket&& o) noexcept {
  // Without this check a self-assignment would close the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so the descriptor has one owner and is closed once.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

NetworkSocket::~NetworkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Asks the system, so it also gives the port chosen for a socket bound to port 0. Returns 0 when
// the port cannot be told.
std::uint16_t NetworkSocket::local_port() const noexcept {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

ReceiveResult NetworkSocket::receive(std::span<mmsghdr> messages) const noexcept {
  // Without MSG_TRUNC: msg_len is what was copied, not the datagram's length.
  const int n = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(messages.size()), MSG_DONTWAIT, nullptr);
  if (n >= 0) return {static_cast<std::size_t>(n), 0};
  const int err = errno;
  // Nothing queued, or a signal came in between: an empty result without an error, so the caller
  // just polls again later.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return {};
  return {0, err};
}

// ---------------------------------------------------------------------------
// Binding

std::vector<NetworkSocket> bind_udp_socket_range(std::string_view address, std::uint64_t first_port,
                                                 std::uint64_t count, std::uint64_t recv_buf_bytes) {
  std::vector<NetworkSocket> sockets;
  // The reservation is capped because the count is not checked here, and there are only 65536 port
  // numbers.
  sockets.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 65536)));
  // first_port + i cannot wrap: the first port above 65535 fails to bind and
  // ends the loop long before the sum could overflow.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string text = fmt::format("{}:{}", address, first_port + i);
    auto bound = bind_text(text);
    // The caller does not get a partly bound range: the first port that fails stops the process.
    if (!bound) fatalf("Failed to bind UDP socket {}: {}", text, bound.error());
    NetworkSocket socket = std::move(bound).value();
    if (!set_blocking(socket.fd())) fatal("Failed to set blocking mode");
    // The system takes an int; a larger request asks for the most it can get.
    const int size = static_cast<int>(std::min<std::uint64_t>(recv_buf_bytes, INT_MAX));
    // A failure is only logged and the socket is kept. Linux may also cap the size without an
    // error, so success does not prove that the full size was granted.
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      const int err = errno;
      RVX_WARN(kTarget, "failed to set SO_RCVBUF", logging::num("size", recv_buf_bytes),
               logging::display("error", platform::os_error_text(err)));
    }
    sockets.push_back(std::move(socket));
  }
  // The last port is first_port + count - 1, so 5000 and 3 give 5002. For 0 and 0 that unsigned
  // sum would wrap, hence the literal "-1". The buffer size is logged in whole mebibytes, rounded
  // down.
  RVX_INFO(kTarget, "bound UDP sockets", logging::num("start_port", first_port),
           count == 0 && first_port == 0 ? logging::display("end_port", "-1")
                                         : logging::num("end_port", first_port + count - 1),
           logging::text("address", address), logging::num("recv_buf_mb", recv_buf_bytes / 1048576));
  return sockets;
}

// ---------------------------------------------------------------------------
// Receiver threads

ruvex_types::Expected<std::thread, std::error_code> spawn_receiver_thread(std::string name,
                                                                          ReceiverThreadArgs args) {
  // Checked first, since the range checks below and the thread itself dereference these pointers.
  if (!args.shutdown || !args.sockets || !args.drops) {
    fatalf("receiver thread '{}' was given no shutdown flag, socket list or drop counters", name);
  }
  // An empty or reversed range counts as no sockets; the thread then just waits for the shutdown
  // flag.
  const std::size_t n = args.socket_end > args.socket_start ? args.socket_end - args.socket_start : 0;
  // The drop counters are indexed by the socket's number in the whole list, not within this
  // thread's range, so both lists must reach socket_end.
  if (n > 0 && (args.socket_end > args.sockets->size() || args.socket_end > args.drops->size())) {
    fatalf("receiver thread '{}' serves sockets {}..{}, but {} sockets and {} drop counters exist", name,
           args.socket_start, args.socket_end, args.sockets->size(), args.drops->size());
  }
  // Return channels are matched by position: element 0 belongs to socket_start.
  if (args.buffer_returns.size() != n) {
    fatalf("receiver thread '{}' got {} buffer-return receivers for {} sockets", name, args.buffer_returns.size(),
           n);
  }
  // The std::thread constructor throws when the system cannot start another thread; the caller
  // gets that as an error value.
  try {
    return std::thread([name = std::move(name), args = std::move(args)]() mutable {
      thread_context::ThreadStart start(ThreadKind::Receiver);
      start.name = name;
      start.name_thread = true;
      // A core number beyond the online CPUs leaves the thread unpinned instead of failing.
      if (args.core < platform::online_cpus()) {
        start.core = args.core;
        start.pin = true;  // best effort
      }
      run_thread_root(start, [&] { multi_socket_receiver_loop(std::move(args)); });
    });
  } catch (const std::system_error& e) {
    return unexpected(e.code());
  }
}

// Polls the sockets in turn without blocking, so the thread keeps its core busy even when no
// traffic arrives.
void multi_socket_receiver_loop(ReceiverThreadArgs args) {
  const std::size_t packet_length = args.packet_length;
  const std::size_t first = args.socket_start;
  const std::size_t n = args.socket_end > first ? args.socket_end - first : 0;
  // Each socket keeps kRecvBatch buffers as receive targets; one that carried
  // a forwarded datagram is replaced from the pool, the others are reused.
  struct Port {
    const NetworkSocket* socket = nullptr;
    channel::Receiver<PacketBuffer> returns;
    std::vector<PacketBuffer> pool;
    std::array<PacketBuffer, kRecvBatch> targets;
    std::array<iovec, kRecvBatch> iov{};
    std::array<mmsghdr, kRecvBatch> messages{};
  };
  // Sized once and not resized afterwards: the message headers set up below point at iov entries
  // inside their own Port, and moving a Port would leave them dangling.
  std::vector<Port> ports(n);
  auto take_buffer = [packet_length](Port& p) {
    // Returned buffers are collected once the pool has run dry. If none have come back, a new one
    // is allocated, so slow consumers cost memory and do not stall the receiver.
    if (p.pool.empty()) p.returns.drain_into(p.pool);
    if (p.pool.empty()) return PacketBuffer(packet_length, 0);
    PacketBuffer b = std::move(p.pool.back());
    p.pool.pop_back();
    // The kernel is told that packet_length bytes are writable, so a buffer that came back with
    // another size must be corrected before use.
    if (b.size() != packet_length) b.resize(packet_length);
    return b;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Port& p = ports[i];
    p.socket = &(*args.sockets)[first + i];
    set_receive_timeout(p.socket->fd(), std::chrono::microseconds(1));
    p.returns = std::move(args.buffer_returns[i]);
    p.pool.reserve(args.recv_pool_size);
    // The receive targets below are taken from this pool first: with a pool size of 100, 68
    // buffers are left after setup.
    for (std::size_t k = 0; k < args.recv_pool_size; ++k) p.pool.emplace_back(packet_length, 0);
    for (std::size_t k = 0; k < kRecvBatch; ++k) {
      p.targets[k] = take_buffer(p);
      p.iov[k] = iovec{p.targets[k].data(), packet_length};
      p.messages[k].msg_hdr.msg_iov = &p.iov[k];
      p.messages[k].msg_hdr.msg_iovlen = 1;
    }
  }
  args.buffer_returns.clear();

  RVX_INFO(kTarget, "multi-socket receiver thread started", logging::num("thread_id", args.thread_id),
           logging::debug("socket_range", fmt::format("{}..{}", args.socket_start, args.socket_end)),
           logging::num("core_id", args.core));

  using Clock = std::chrono::steady_clock;
  std::array<PacketMessage, kRecvBatch> outgoing;
  // Position in `outgoing` to index in `targets`. The two differ once a datagram of the batch is
  // skipped.
  std::array<std::size_t, kRecvBatch> target_of{};
  std::optional<Clock::time_point> first_full;
  Clock::time_point last_full{};
  std::atomic<bool>& shutdown = *args.shutdown;
  DropCounters& drops = *args.drops;

  // Read once per pass over the sockets, so a shutdown takes effect after the current pass;
  // datagrams still queued in the sockets are not read.
  while (!shutdown.load(std::memory_order_acquire)) {
    if (n == 0) platform::cpu_relax();  // nothing to read: only the flag to watch
    for (std::size_t i = 0; i < n; ++i) {
      Port& p = ports[i];
      const std::size_t s = first + i;
      // Takes at most kRecvBatch datagrams before the next socket gets its turn, so a busy socket
      // cannot hold up the others for long.
      const ReceiveResult got = p.socket->receive(p.messages);
      if (got.error != 0) {
        RVX_ERROR(kTarget, "recv error, exiting", logging::num("thread_id", args.thread_id),
                  logging::num("socket_id", s), logging::display("error", platform::os_error_text(got.error)));
        // An error on one socket ends the thread for its whole range, without the closing log
        // line.
        return;
      }
      if (got.datagrams == 0) continue;
      // One time stamp, taken after the read, serves the whole batch.
      const Clock::time_point now = Clock::now();
      // The full-length datagrams go to the channel together, in order.
      std::size_t full = 0;
      for (std::size_t k = 0; k < got.datagrams; ++k) {
        const std::size_t bytes = p.messages[k].msg_len;
        // Only shorter datagrams differ here. With a packet_length of 1500, one of 1400 bytes is
        // skipped, while one of 9000 is cut to 1500 by the buffer and counts as full. A skipped
        // buffer stays in place as a receive target.
        if (bytes != packet_length) {
          RVX_WARN(kTarget, "unexpected packet size", logging::num("thread_id", args.thread_id),
                   logging::num("socket_id", s), logging::num("size", bytes),
                   logging::num("packet_length", packet_length));
          continue;
        }
        // Moves the buffer out, so slot k must get one again before the next receive; the loop
        // after the send sees to that.
        outgoing[full] = PacketMessage{std::move(p.targets[k]), now, s, args.core};
        // If datagram 1 of three is short, `outgoing` holds datagrams 0 and 2, and target_of
        // starts with 0, 2.
        target_of[full++] = k;
      }
      if (full == 0) continue;
      if (!first_full) first_full = now;
      last_full = now;
      channel::SendStatus status{};
      const std::size_t sent = args.packets.try_send_many(std::span(outgoing.data(), full), status);
      for (std::size_t j = 0; j < full; ++j) {
        // Messages before `sent` were accepted, the rest still hold their buffers. With 5 full and
        // 3 sent, three slots get another buffer, and two take theirs back and count as drops. The
        // second case leaves iov_base as it was, which relies on a move keeping the buffer's
        // memory in place.
        const std::size_t k = target_of[j];
        if (j < sent) {
          p.targets[k] = take_buffer(p);
          p.iov[k].iov_base = p.targets[k].data();
          continue;
        }
        // The datagram is lost; its buffer stays a receive target.
        p.targets[k] = std::move(outgoing[j].data);
        drops[s].fetch_add(1, std::memory_order_relaxed);
        RVX_WARN(kTarget, "channel full, packet dropped", logging::num("thread_id", args.thread_id),
                 logging::num("socket_id", s));
      }
    }
  }

  // Spans the first to the last batch with a full datagram, leaving out idle time before and
  // after. It is zero when there was none, or just one batch.
  const std::chrono::nanoseconds active =
      first_full ? std::chrono::duration_cast<std::chrono::nanoseconds>(last_full - *first_full)
                 : std::chrono::nanoseconds::zero();
  RVX_INFO(kTarget, "multi-socket receiver shutting down", logging::num("thread_id", args.thread_id),
           logging::debug("duration", duration_text(active)));
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration is shown as "0ns".
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Picks the largest unit with a whole part of at least 1: 1,500,000,000 ns give "1.5s",
  // 2,050,000 ns give "2.05ms" and 999 ns stay "999ns".
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return fmt::format("{}ns", ns);
}

}  // namespace ruvex_core::network
