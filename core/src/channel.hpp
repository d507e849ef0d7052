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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fatal.hpp"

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

// Wakes a thread that waits on several channels at once.
struct SelectWaker {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;

  void notify() {
    std::lock_guard lock(m);
    fired = true;
    cv.notify_one();
  }
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t cap) : cap_(cap) {}

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
    refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void add_receiver() {
    std::lock_guard lock(m_);
    ++receivers_;
    refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void drop_sender() {
    {
      std::lock_guard lock(m_);
      if (--senders_ == 0) wake_all_locked();
    }
    release();
  }
  void drop_receiver() {
    std::deque<T> doomed;
    {
      std::lock_guard lock(m_);
      if (--receivers_ == 0) {
        doomed.swap(q_);
        wake_all_locked();
      }
    }
    doomed.clear();  // outside the lock: destructors may use channels
    release();
  }

  SendStatus try_send(T& value) {
    std::unique_lock lock(m_);
    if (receivers_ == 0) return SendStatus::Disconnected;
    if (cap_ != 0 && q_.size() >= cap_) return SendStatus::Full;
    q_.push_back(std::move(value));
    wake_one_receiver_locked();
    return SendStatus::Ok;
  }

  bool send(T&& value) {
    std::unique_lock lock(m_);
    not_full_.wait(lock, [&] { return receivers_ == 0 || cap_ == 0 || q_.size() < cap_; });
    if (receivers_ == 0) {
      lock.unlock();
      [[maybe_unused]] T doomed(std::move(value));
      return false;
    }
    q_.push_back(std::move(value));
    wake_one_receiver_locked();
    return true;
  }

  template <class Out>
  RecvStatus try_recv(Out&& out) {
    std::unique_lock lock(m_);
    return take_locked(out, lock);
  }

  template <class Out>
  RecvStatus recv_until(Out&& out, Clock::time_point deadline) {
    std::unique_lock lock(m_);
    for (;;) {
      RecvStatus st = take_locked(out, lock);
      if (st != RecvStatus::Empty) return st;
      if (deadline == Clock::time_point::max()) {
        not_empty_.wait(lock);
      } else if (not_empty_.wait_until(lock, deadline) == std::cv_status::timeout) {
        st = take_locked(out, lock);
        return st == RecvStatus::Empty ? RecvStatus::Timeout : st;
      }
    }
  }

  std::size_t len() {
    std::lock_guard lock(m_);
    return q_.size();
  }
  bool receivers_gone() {
    std::lock_guard lock(m_);
    return receivers_ == 0;
  }
  bool senders_gone() {
    std::lock_guard lock(m_);
    return senders_ == 0;
  }
  std::optional<std::size_t> capacity() const {
    if (cap_ == 0) return std::nullopt;
    return cap_;
  }

  void add_waker(SelectWaker* w) {
    std::lock_guard lock(m_);
    wakers_.push_back(w);
  }
  void remove_waker(SelectWaker* w) {
    std::lock_guard lock(m_);
    for (std::size_t i = 0; i < wakers_.size(); ++i) {
      if (wakers_[i] == w) {
        wakers_.erase(wakers_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }

 private:
  template <class Out>
  RecvStatus take_locked(Out& out, std::unique_lock<std::mutex>& lock) {
    if (q_.empty()) return senders_ == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    T v(std::move(q_.front()));
    q_.pop_front();
    if (cap_ != 0) not_full_.notify_one();
    lock.unlock();
    out(std::move(v));
    return RecvStatus::Ok;
  }

  void wake_one_receiver_locked() {
    not_empty_.notify_one();
    for (SelectWaker* w : wakers_) w->notify();
  }
  void wake_all_locked() {
    not_empty_.notify_all();
    not_full_.notify_all();
    for (SelectWaker* w : wakers_) w->notify();
  }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  std::mutex m_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  std::vector<SelectWaker*> wakers_;
  std::size_t cap_;
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  std::atomic<std::size_t> refs_{2};
};

template <class T>
struct AssignTo {
  T& out;
  void operator()(T&& v) { out = std::move(v); }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class OneshotReceiver;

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

  std::size_t len() const { return chan_ ? chan_->len() : 0; }
  bool is_disconnected() const { return !chan_ || chan_->receivers_gone(); }
  // Absent for an unbounded channel.
  std::optional<std::size_t> capacity() const {
    return chan_ ? chan_->capacity() : std::nullopt;
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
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
  bool is_empty() const { return len() == 0; }
  // Every sender gone (items may still be queued).
  bool is_disconnected() const { return !chan_ || chan_->senders_gone(); }
  std::optional<std::size_t> capacity() const {
    return chan_ ? chan_->capacity() : std::nullopt;
  }
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  template <class U>
  friend int select_recv_until(std::span<Receiver<U>* const>, U&, Clock::time_point);
  explicit Receiver(detail::Chan<T>* c) : chan_(c) {}
  detail::Chan<T>* chan_ = nullptr;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t cap) {
  auto* c = new detail::Chan<T>(cap);
  return {Sender<T>(c), Receiver<T>(c)};
}

// Exact capacity (at least 1); memory grows with what is queued.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  if (capacity == 0) fatal("channel capacity must be at least 1");
  return make_channel<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return make_channel<T>(0);
}

// Takes one item from any of `receivers`, waiting until `deadline`. Returns
// the index of the receiver the item came from, -1 on timeout, or -2 when
// every receiver is disconnected and empty.
template <class T>
int select_recv_until(std::span<Receiver<T>* const> receivers, T& out,
                      Clock::time_point deadline) {
  detail::SelectWaker waker;
  bool registered = false;
  auto unregister = [&] {
    if (!registered) return;
    for (Receiver<T>* r : receivers) {
      if (r->chan_) r->chan_->remove_waker(&waker);
    }
    registered = false;
  };
  for (;;) {
    bool any_open = false;
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      RecvStatus st = receivers[i]->try_recv(out);
      if (st == RecvStatus::Ok) {
        unregister();
        return static_cast<int>(i);
      }
      if (st == RecvStatus::Empty) any_open = true;
    }
    if (!any_open) {
      unregister();
      return -2;
    }
    if (!registered) {
      for (Receiver<T>* r : receivers) {
        if (r->chan_) r->chan_->add_waker(&waker);
      }
      registered = true;
      continue;  // poll again: an item may have come before registration
    }
    std::unique_lock lock(waker.m);
    if (!waker.fired) {
      if (deadline == Clock::time_point::max()) {
        waker.cv.wait(lock, [&] { return waker.fired; });
      } else if (!waker.cv.wait_until(lock, deadline, [&] { return waker.fired; })) {
        lock.unlock();
        // A last look, so an item that raced the deadline is not left behind.
        for (std::size_t i = 0; i < receivers.size(); ++i) {
          if (receivers[i]->try_recv(out) == RecvStatus::Ok) {
            unregister();
            return static_cast<int>(i);
          }
        }
        unregister();
        return -1;
      }
    }
    waker.fired = false;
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
  std::mutex m;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // the sender is gone
  std::atomic<int> refs{2};
  void release() {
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

  // At most once: later sends are ignored. The value is destroyed when the
  // receiver is gone.
  void send(T value) {
    if (!st_) return;
    {
      std::lock_guard lock(st_->m);
      st_->value.emplace(std::move(value));
      st_->closed = true;
      st_->cv.notify_all();
    }
    std::exchange(st_, nullptr)->release();
  }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(detail::OneshotState<T>* s) : st_(s) {}
  void close() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->m);
      st_->closed = true;
      st_->cv.notify_all();
    }
    std::exchange(st_, nullptr)->release();
  }
  detail::OneshotState<T>* st_ = nullptr;
};

template <class T>
class OneshotReceiver {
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
    std::unique_lock lock(st_->m);
    st_->cv.wait(lock, [&] { return st_->closed; });
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(detail::OneshotState<T>* s) : st_(s) {}
  detail::OneshotState<T>* st_ = nullptr;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto* s = new detail::OneshotState<T>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace ruvex_core::channel
