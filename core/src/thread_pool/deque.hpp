#pragma once
// A pool thread's local deque (Chase-Lev, in the form with explicit fences).
// The owner pushes at the bottom and pops there (newest first) or, in fifo
// mode, takes from the top like a thief. Thieves take from the top.
#include <atomic>
#include <bit>
#include <cstdint>
#include <vector>

#include "thread_pool.hpp"

namespace ruvex_core::thread_pool::detail {

// What a take from a deque or the shared queue found.
enum class Take { Empty, Retry, Ok };

class Deque {
 public:
  Deque() : array_(new Array(kInitialLog2)) {}
  ~Deque() {
    delete array_.load(std::memory_order_relaxed);
    for (Array* a : retired_) delete a;
  }
  Deque(const Deque&) = delete;
  Deque& operator=(const Deque&) = delete;

  // Owner only. A release store publishes the task; the pool's sleep
  // protocol adds its own fence where it needs one.
  void push(Node* n) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    Array* a = array_.load(std::memory_order_relaxed);
    // `top` only grows: a stale copy overstates the size, so it is read
    // again only when the array looks full.
    if (b - top_seen_ >= a->cap) {
      top_seen_ = top_.load(std::memory_order_acquire);
      if (b - top_seen_ >= a->cap) a = grow(a, top_seen_, b);
    }
    a->at(b).store(n, std::memory_order_relaxed);
    bottom_.store(b + 1, std::memory_order_release);
  }

  // Owner only: newest task.
  Node* pop() {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    Array* a = array_.load(std::memory_order_relaxed);
    // Release stores throughout: a thief that reads any value of `bottom`
    // also sees the tasks below it (a plain store on x86).
    bottom_.store(b, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_relaxed);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    Node* n = a->at(b).load(std::memory_order_relaxed);
    if (t == b) {
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        n = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return n;
  }

  // Any thread: oldest task, when at least `min_items` are queued.
  Take steal(Node*& out, std::int64_t min_items = 1) {
    std::int64_t t = top_.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_acquire);
    if (b - t < min_items) return Take::Empty;
    Array* a = array_.load(std::memory_order_acquire);
    Node* n = a->at(t).load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return Take::Retry;
    }
    out = n;
    return Take::Ok;
  }

  // Any thread: the oldest task's position and how many tasks looked
  // queued (a racy glance).
  struct View {
    std::int64_t top;
    std::int64_t size;
  };
  View view() const {
    const std::int64_t t = top_.load(std::memory_order_relaxed);
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    return {t, b > t ? b - t : 0};
  }

  bool maybe_nonempty() const {
    const std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    return b > t;
  }

 private:
  static constexpr unsigned kInitialLog2 = 8;

  struct Array {
    explicit Array(unsigned log2)
        : cap(std::int64_t{1} << log2), mask(cap - 1), slots(new std::atomic<Node*>[static_cast<std::size_t>(cap)]) {}
    ~Array() { delete[] slots; }
    std::atomic<Node*>& at(std::int64_t i) { return slots[i & mask]; }
    const std::int64_t cap;
    const std::int64_t mask;
    std::atomic<Node*>* slots;
  };

  Array* grow(Array* old, std::int64_t t, std::int64_t b) {
    unsigned log2 = static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(old->cap))) + 1;
    Array* a = new Array(log2);
    for (std::int64_t i = t; i < b; ++i) a->at(i).store(old->at(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    array_.store(a, std::memory_order_release);
    // Thieves may still read the old array; it lives as long as the deque.
    retired_.push_back(old);
    return a;
  }

  // Thieves write `top` (one exchange per steal); the owner writes
  // `bottom` on every push and pop. Apart, a push costs no line move while
  // thieves only read, and a steal does not take the owner's line away.
  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  std::atomic<Array*> array_;
  std::int64_t top_seen_ = 0;    // owner only: `top` as last read
  std::vector<Array*> retired_;  // owner only
};

}  // namespace ruvex_core::thread_pool::detail
