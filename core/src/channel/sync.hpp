#pragma once
// Parking for the channels: a futex-backed parker, a spin lock for the
// waiter lists, and a list of parked waiters with a count that lets the
// fast path skip the list when nobody sleeps.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/park.hpp"
#include "platform/spin.hpp"

namespace ruvex_core::channel::detail {

using Clock = std::chrono::steady_clock;

using platform::futex_wake_all;

// Waiting for another thread half-way through an operation: exponential
// pauses, then yields; never parks (the other side holds no lock to wait on).
inline constexpr platform::SpinPolicy kBackoff{
    .pause_until = 7, .yield_until = platform::SpinPolicy::kNever, .park_ns = 0, .max_pause_log2 = 6};

class SpinLock {
 public:
  void lock() noexcept {
    platform::SpinWait backoff(kBackoff);
    for (;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) backoff.wait();
    }
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// One sleeping thread. Several wait entries (one per channel of a select)
// may share one parker; the first notification wins.
struct Parker {
  static constexpr std::uint32_t kWaiting = 0;
  static constexpr std::uint32_t kNotified = 1;

  std::atomic<std::uint32_t> state{kWaiting};

  bool try_notify() noexcept {
    std::uint32_t expected = kWaiting;
    return state.compare_exchange_strong(expected, kNotified, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }
  // True when notified, false on the deadline.
  bool wait_until(Clock::time_point deadline) noexcept {
    for (;;) {
      if (state.load(std::memory_order_acquire) != kWaiting) return true;
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) {
        return state.load(std::memory_order_acquire) != kWaiting;
      }
      platform::futex_wait(&state, kWaiting, deadline);
    }
  }
};

struct WaitEntry {
  Parker* parker = nullptr;
  WaitEntry* prev = nullptr;
  WaitEntry* next = nullptr;
  bool queued = false;
};

// Waiters of one side of one channel, first come first woken.
//
// Ordering: a waiter enqueues (a seq_cst increment of the count) and then
// looks at the channel again; a notifier changes the channel and then reads
// the count (seq_cst). One of the two always sees the other, so a wake-up
// cannot be lost, and a notifier with nobody parked touches only the count.
class WaitQueue {
 public:
  void enqueue(WaitEntry& e) noexcept {
    lock_.lock();
    e.prev = tail_;
    e.next = nullptr;
    if (tail_ != nullptr) {
      tail_->next = &e;
    } else {
      head_ = &e;
    }
    tail_ = &e;
    e.queued = true;
    count_.fetch_add(1, std::memory_order_seq_cst);
    lock_.unlock();
  }

  // Takes `e` off the list; true when a notifier had already taken it (the
  // waiter was handed a wake-up).
  bool remove(WaitEntry& e) noexcept {
    lock_.lock();
    bool notified = !e.queued;
    if (e.queued) unlink(e);
    lock_.unlock();
    return notified;
  }

  bool has_waiters() const noexcept { return count_.load(std::memory_order_seq_cst) != 0; }

  // Wakes the first waiter not yet woken by another channel.
  void notify_one() noexcept {
    if (!has_waiters()) return;
    Parker* woken = nullptr;
    lock_.lock();
    while (head_ != nullptr) {
      WaitEntry* e = head_;
      unlink(*e);
      if (e->parker->try_notify()) {
        woken = e->parker;
        break;
      }
    }
    lock_.unlock();
    // The waiter may already have left and its parker be gone: the wake is
    // only a syscall on the address, which tolerates that.
    if (woken != nullptr) futex_wake_all(&woken->state);
  }

  void notify_all() noexcept {
    lock_.lock();
    while (head_ != nullptr) {
      WaitEntry* e = head_;
      unlink(*e);
      // Rare (disconnection): wake under the lock so the parker stays alive.
      if (e->parker->try_notify()) futex_wake_all(&e->parker->state);
    }
    lock_.unlock();
  }

 private:
  void unlink(WaitEntry& e) noexcept {
    if (e.prev != nullptr) {
      e.prev->next = e.next;
    } else {
      head_ = e.next;
    }
    if (e.next != nullptr) {
      e.next->prev = e.prev;
    } else {
      tail_ = e.prev;
    }
    e.prev = e.next = nullptr;
    e.queued = false;
    count_.fetch_sub(1, std::memory_order_relaxed);
  }

  alignas(64) std::atomic<std::size_t> count_{0};
  SpinLock lock_;
  WaitEntry* head_ = nullptr;
  WaitEntry* tail_ = nullptr;
};

}  // namespace ruvex_core::channel::detail
