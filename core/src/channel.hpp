#pragma once
// Multi-producer multi-consumer channels: bounded and unbounded, blocking
// and non-blocking, select over several receivers, and one-shot replies.
//
// Senders and receivers are counted handles. A receive reports Disconnected
// once every sender is gone and the queue is empty; a send fails once every
// receiver is gone; dropping the last receiver destroys what is still queued.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "channel/list_queue.hpp"
#include "channel/sync.hpp"
#include "fatal.hpp"
#include "platform/park.hpp"
#include "platform/spin.hpp"

namespace ruvex_core::channel {

enum class SendStatus { Ok, Full, Disconnected };
enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

using Clock = std::chrono::steady_clock;

namespace detail {

// Saturating now + timeout.
inline Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

template <class T>
class Chan {
  // Polls before parking, pausing longer each time and then yielding: a
  // wake-up through the kernel costs microseconds on both sides.
  static constexpr platform::SpinPolicy kPollFirst{
      .pause_until = 10, .yield_until = 14, .park_ns = 0, .max_pause_log2 = 6};

  template <class Try, class Busy>
  static auto spin_while(Try&& attempt, Busy&& busy) {
    auto st = attempt();
    for (platform::SpinWait w(kPollFirst); busy(st) && w.phase() != platform::SpinPhase::Park;) {
      w.wait();
      st = attempt();
    }
    return st;
  }

 public:
  // `cap` 0 makes an unbounded channel.
  explicit Chan(std::size_t cap)
      : cap_(cap == 0 ? ListQueue<T>::kNoLimit : cap), bounded_max_(cap == ListQueue<T>::kNoLimit) {}

  void add_sender() noexcept {
    senders_.fetch_add(1, std::memory_order_relaxed);
    refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void add_receiver() noexcept {
    receivers_.fetch_add(1, std::memory_order_relaxed);
    refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void drop_sender() noexcept {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      q_.close();
      recv_waiters_.notify_all();
    }
    release();
  }
  void drop_receiver() noexcept {
    if (receivers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      q_.close();
      send_waiters_.notify_all();
      // Nobody can take them any more: destroy what is queued now, so that
      // what the items own (reply senders among them) is released.
      q_.discard_all();
    }
    release();
  }

  SendStatus try_send(T& value) noexcept {
    switch (q_.push(value, cap_)) {
      case PushStatus::Ok:
        recv_waiters_.notify_one();
        return SendStatus::Ok;
      case PushStatus::Full:
        return SendStatus::Full;
      case PushStatus::Closed:
        break;
    }
    return SendStatus::Disconnected;
  }

  // Moves in the leading items of `values` while there is room; returns how
  // many (the rest are untouched).
  std::size_t try_send_many(std::span<T> values, SendStatus& status) noexcept {
    std::size_t sent = 0;
    PushStatus st = PushStatus::Ok;
    while (sent < values.size()) {
      const std::size_t n = q_.push_some(values.subspan(sent), cap_, st);
      if (n == 0) break;
      sent += n;
    }
    if (sent > 0) recv_waiters_.notify_one();  // a woken receiver passes the wake-up on
    status = sent == values.size() ? SendStatus::Ok
             : st == PushStatus::Closed ? SendStatus::Disconnected
                                        : SendStatus::Full;
    return sent;
  }

  bool send(T&& value) noexcept {
    SendStatus st = spin_while([&] { return try_send(value); },
                               [](SendStatus s) { return s == SendStatus::Full; });
    while (st == SendStatus::Full) {
      Parker parker;
      WaitEntry entry{&parker};
      send_waiters_.enqueue(entry);
      st = try_send(value);
      if (st == SendStatus::Full) parker.wait_until(Clock::time_point::max());
      bool woken = send_waiters_.remove(entry);
      if (st == SendStatus::Full) st = try_send(value);
      // A wake-up we were handed may have been meant for the room we took
      // on our own: pass it on while there is room, or a sleeper stays asleep.
      if (woken && q_.len() < cap_) send_waiters_.notify_one();
    }
    if (st == SendStatus::Ok) return true;
    [[maybe_unused]] T doomed(std::move(value));
    return false;
  }

  template <class Sink>
  RecvStatus try_recv(Sink&& sink) {
    PopStatus st = q_.try_pop(std::forward<Sink>(sink));
    if (st == PopStatus::Ok) {
      after_pop();
      return RecvStatus::Ok;
    }
    return st == PopStatus::Empty ? RecvStatus::Empty : RecvStatus::Disconnected;
  }

  template <class Sink>
  RecvStatus recv_until(Sink&& sink, Clock::time_point deadline) {
    RecvStatus st = spin_while([&] { return try_recv(sink); },
                               [&](RecvStatus s) {
                                 return s == RecvStatus::Empty &&
                                        (deadline == Clock::time_point::max() ||
                                         Clock::now() < deadline);
                               });
    while (st == RecvStatus::Empty) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
        return RecvStatus::Timeout;
      }
      Parker parker;
      WaitEntry entry{&parker};
      recv_waiters_.enqueue(entry);
      st = try_recv(sink);
      if (st == RecvStatus::Empty) parker.wait_until(deadline);
      bool woken = recv_waiters_.remove(entry);
      if (st == RecvStatus::Empty) st = try_recv(sink);
      // As in send: a wake-up we did not need goes on to the next waiter.
      if (woken && !q_.is_empty()) recv_waiters_.notify_one();
    }
    return st;
  }

  std::size_t len() const noexcept { return q_.len(); }
  bool is_empty() const noexcept { return q_.is_empty(); }
  bool receivers_gone() const noexcept {
    return receivers_.load(std::memory_order_acquire) == 0;
  }
  bool senders_gone() const noexcept { return senders_.load(std::memory_order_acquire) == 0; }
  std::optional<std::size_t> capacity() const noexcept {
    if (cap_ == ListQueue<T>::kNoLimit && !bounded_max_) return std::nullopt;
    return cap_;
  }

  WaitQueue& recv_waiters() noexcept { return recv_waiters_; }

 private:
  void after_pop() noexcept {
    if (cap_ != ListQueue<T>::kNoLimit) send_waiters_.notify_one();
  }

  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  ListQueue<T> q_;
  WaitQueue recv_waiters_;
  WaitQueue send_waiters_;
  // kNoLimit: unbounded, or bounded by the largest size_t, which no queue
  // can reach (positions are counted in 63 bits).
  const std::size_t cap_;
  const bool bounded_max_;
  alignas(64) std::atomic<std::size_t> senders_{1};
  std::atomic<std::size_t> receivers_{1};
  std::atomic<std::size_t> refs_{2};
};

template <class T>
struct AssignTo {
  T& out;
  void operator()(T&& v) { out = std::move(v); }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t cap);
}  // namespace detail

// Handles: any number of threads may send or receive through one handle at
// once; copying, assigning or dropping one handle object is the owner's
// business alone.

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : chan_(o.chan_) {
    if (chan_) chan_->add_sender();
  }
  Sender(Sender&& o) noexcept : chan_(std::exchange(o.chan_, nullptr)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(chan_, o.chan_);
    return *this;
  }
  ~Sender() {
    if (chan_) chan_->drop_sender();
  }

  // Blocks while a bounded channel is full; false (value destroyed) when
  // every receiver is gone.
  bool send(T value) {
    if (!chan_) return false;
    return chan_->send(std::move(value));
  }
  // Never blocks; on Full or Disconnected `value` is left as it was.
  SendStatus try_send(T& value) {
    if (!chan_) return SendStatus::Disconnected;
    return chan_->try_send(value);
  }
  SendStatus try_send(T&& value) { return try_send(value); }
  // Never blocks: moves in the leading items of `values` while there is
  // room, claiming positions for several at once, and returns how many; the
  // rest are left as they were (`status`: why the first of them was refused).
  std::size_t try_send_many(std::span<T> values, SendStatus& status) {
    if (!chan_) {
      status = SendStatus::Disconnected;
      return 0;
    }
    return chan_->try_send_many(values, status);
  }

  std::size_t len() const { return chan_ ? chan_->len() : 0; }
  bool is_disconnected() const { return !chan_ || chan_->receivers_gone(); }
  // Absent for an unbounded channel.
  std::optional<std::size_t> capacity() const {
    return chan_ ? chan_->capacity() : std::nullopt;
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  explicit Sender(detail::Chan<T>* c) : chan_(c) {}
  detail::Chan<T>* chan_ = nullptr;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : chan_(o.chan_) {
    if (chan_) chan_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept : chan_(std::exchange(o.chan_, nullptr)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(chan_, o.chan_);
    return *this;
  }
  ~Receiver() {
    if (chan_) chan_->drop_receiver();
  }

  RecvStatus try_recv(T& out) {
    if (!chan_) return RecvStatus::Disconnected;
    return chan_->try_recv(detail::AssignTo<T>{out});
  }
  RecvStatus recv(T& out) {
    if (!chan_) return RecvStatus::Disconnected;
    return chan_->recv_until(detail::AssignTo<T>{out}, Clock::time_point::max());
  }
  RecvStatus recv_until(T& out, Clock::time_point deadline) {
    if (!chan_) return RecvStatus::Disconnected;
    return chan_->recv_until(detail::AssignTo<T>{out}, deadline);
  }
  RecvStatus recv_timeout(T& out, std::chrono::nanoseconds timeout) {
    return recv_until(out, detail::deadline_after(timeout));
  }
  // Appends everything queued now (at most `max` items); returns how many.
  std::size_t drain_into(std::vector<T>& out,
                         std::size_t max = std::numeric_limits<std::size_t>::max()) {
    std::size_t n = 0;
    if (!chan_) return 0;
    while (n < max &&
           chan_->try_recv([&](T&& v) { out.push_back(std::move(v)); }) == RecvStatus::Ok) {
      ++n;
    }
    return n;
  }

  std::size_t len() const { return chan_ ? chan_->len() : 0; }
  bool is_empty() const { return !chan_ || chan_->is_empty(); }
  // Every sender gone (items may still be queued).
  bool is_disconnected() const { return !chan_ || chan_->senders_gone(); }
  std::optional<std::size_t> capacity() const {
    return chan_ ? chan_->capacity() : std::nullopt;
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> detail::make_channel(std::size_t);
  template <class U>
  friend int select_recv_until(std::span<Receiver<U>* const>, U&, Clock::time_point);
  explicit Receiver(detail::Chan<T>* c) : chan_(c) {}
  detail::Chan<T>* chan_ = nullptr;
};

namespace detail {
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t cap) {
  auto* c = new Chan<T>(cap);
  return {Sender<T>(c), Receiver<T>(c)};
}
}  // namespace detail

// Exact capacity (at least 1); memory grows with what is queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) fatal("channel capacity must be at least 1");
  return detail::make_channel<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return detail::make_channel<T>(0);
}

// Takes one item from any of `receivers`, waiting until `deadline`. Returns
// the index of the receiver the item came from, -1 on timeout, or -2 when
// every receiver is disconnected and empty. While it waits, one parker is
// registered with every receiver's channel, so an item on any of them wakes
// it at once.
template <class T>
int select_recv_until(std::span<Receiver<T>* const> receivers, T& out,
                      Clock::time_point deadline) {
  auto sink = detail::AssignTo<T>{out};
  auto poll = [&]() -> int {
    bool any_open = false;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      detail::Chan<T>* c = receivers[i]->chan_;
      if (c == nullptr) continue;
      RecvStatus st = c->try_recv(sink);
      if (st == RecvStatus::Ok) return static_cast<int>(i);
      if (st == RecvStatus::Empty) any_open = true;
    }
    return any_open ? -1 : -2;
  };

  int got = poll();
  if (got != -1) return got;

  // One wait entry per receiver, on the stack for the usual handful.
  struct Slot {
    detail::WaitEntry entry;
    bool woken = false;
  };
  constexpr std::size_t kInline = 8;
  std::array<Slot, kInline> inline_slots{};
  std::vector<Slot> more;
  Slot* slots = inline_slots.data();
  if (receivers.size() > kInline) {
    more.resize(receivers.size());
    slots = more.data();
  }

  for (;;) {
    if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return -1;
    detail::Parker parker;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (detail::Chan<T>* c = receivers[i]->chan_) {
        slots[i].entry.parker = &parker;
        c->recv_waiters().enqueue(slots[i].entry);
      }
    }
    got = poll();
    if (got == -1) parker.wait_until(deadline);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (detail::Chan<T>* c = receivers[i]->chan_) {
        slots[i].woken = c->recv_waiters().remove(slots[i].entry);
      }
    }
    if (got == -1) got = poll();
    // A wake-up handed to us that we did not use (the item came from another
    // channel, or was taken before we slept) goes on to that channel's next
    // waiter, or its item could sit while that waiter sleeps.
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      if (slots[i].woken) {
        detail::Chan<T>* c = receivers[i]->chan_;
        if (!c->is_empty()) c->recv_waiters().notify_one();
      }
    }
    if (got != -1) return got;
  }
}

template <class T>
int select_recv_until(std::span<Receiver<T>*> receivers, T& out, Clock::time_point deadline) {
  return select_recv_until(std::span<Receiver<T>* const>(receivers.data(), receivers.size()),
                           out, deadline);
}
template <class T, std::size_t N>
int select_recv_until(const std::array<Receiver<T>*, N>& receivers, T& out,
                      Clock::time_point deadline) {
  return select_recv_until(std::span<Receiver<T>* const>(receivers.data(), N), out, deadline);
}
template <class T>
int select_recv_until(const std::vector<Receiver<T>*>& receivers, T& out,
                      Clock::time_point deadline) {
  return select_recv_until(std::span<Receiver<T>* const>(receivers.data(), receivers.size()),
                           out, deadline);
}

// One-shot reply channel.
namespace detail {
template <class T>
struct OneshotState {
  static constexpr std::uint32_t kEmpty = 0;
  static constexpr std::uint32_t kWaiting = 1;  // the receiver sleeps
  static constexpr std::uint32_t kSent = 2;
  static constexpr std::uint32_t kClosed = 3;   // sender gone unsent, or value taken

  std::atomic<std::uint32_t> state{kEmpty};
  std::optional<T> value;
  std::atomic<int> refs{2};

  void finish(std::uint32_t to) noexcept {
    if (state.exchange(to, std::memory_order_acq_rel) == kWaiting) futex_wake_all(&state);
  }
  void release() noexcept {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // At most once: the sender is spent afterwards and later sends are
  // ignored. The value is destroyed when the receiver is gone.
  void send(T value) {
    if (!st_) return;
    st_->value.emplace(std::move(value));
    st_->finish(detail::OneshotState<T>::kSent);
    std::exchange(st_, nullptr)->release();
  }
  explicit operator bool() const noexcept { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(detail::OneshotState<T>* s) : st_(s) {}
  void close() noexcept {
    if (!st_) return;
    st_->finish(detail::OneshotState<T>::kClosed);
    std::exchange(st_, nullptr)->release();
  }
  detail::OneshotState<T>* st_ = nullptr;
};

template <class T>
class OneshotReceiver {
  using State = detail::OneshotState<T>;

 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      if (st_) st_->release();
      st_ = std::exchange(o.st_, nullptr);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (st_) st_->release();
  }

  // Blocks until the value comes; nullopt when the sender was dropped unsent
  // (or the value was already taken).
  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    for (;;) {
      std::uint32_t s = st_->state.load(std::memory_order_acquire);
      if (s == State::kSent) {
        std::optional<T> v = std::move(st_->value);
        st_->value.reset();
        st_->state.store(State::kClosed, std::memory_order_relaxed);
        return v;
      }
      if (s == State::kClosed) return std::nullopt;
      if (s == State::kEmpty &&
          !st_->state.compare_exchange_weak(s, State::kWaiting, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        continue;
      }
      platform::futex_wait(&st_->state, State::kWaiting);
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(State* s) : st_(s) {}
  State* st_ = nullptr;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto* s = new detail::OneshotState<T>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace ruvex_core::channel
