#pragma once
// The pool's shared queue for tasks from outside the pool: an intrusive
// multi-producer queue (producers: one exchange, one store); consumers take
// turns through a try-lock flag and never block on it.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread_pool.hpp"
#include "thread_pool/deque.hpp"

namespace ruvex_core::thread_pool::detail {

class InjectQueue {
 public:
  InjectQueue() {
    head_.store(&stub_, std::memory_order_relaxed);
    tail_.store(&stub_, std::memory_order_relaxed);
  }

  // `count`: a submission (counted in pushed()); the queue's own stub is not.
  void push(Node* n, bool count = true) {
    n->next.store(nullptr, std::memory_order_relaxed);
    // Counted before the task is visible, on the line the exchange takes.
    if (count) pushed_.fetch_add(1, std::memory_order_relaxed);
    Node* prev = tail_.exchange(n, std::memory_order_seq_cst);
    prev->next.store(n, std::memory_order_release);
  }

  // Tasks submitted so far.
  std::uint64_t pushed() const noexcept { return pushed_.load(std::memory_order_acquire); }

  bool maybe_nonempty() const {
    return tail_.load(std::memory_order_seq_cst) != &stub_ || head_.load(std::memory_order_seq_cst) != &stub_;
  }

  Take try_pop(Node*& out) {
    if (!maybe_nonempty()) return Take::Empty;
    if (busy_.exchange(true, std::memory_order_acquire)) return Take::Retry;
    const Take r = pop_locked(out);
    busy_.store(false, std::memory_order_release);
    return r;
  }

  // Takes up to `max` tasks in queue order in one turn; returns how many.
  // 0 with `retry` set when the queue was busy or a producer mid-push.
  std::size_t try_pop_batch(Node** out, std::size_t max, bool& retry) {
    if (!maybe_nonempty()) return 0;
    if (busy_.exchange(true, std::memory_order_acquire)) {
      retry = true;
      return 0;
    }
    std::size_t n = 0;
    while (n < max) {
      const Take r = pop_locked(out[n]);
      if (r == Take::Ok) {
        ++n;
        continue;
      }
      if (r == Take::Retry && n == 0) retry = true;
      break;
    }
    busy_.store(false, std::memory_order_release);
    return n;
  }

 private:
  Take pop_locked(Node*& out) {
    Node* h = head_.load(std::memory_order_relaxed);
    Node* next = h->next.load(std::memory_order_acquire);
    if (h == &stub_) {
      if (next == nullptr) {
        // A producer between its exchange and its link shows up as Retry.
        return tail_.load(std::memory_order_acquire) == &stub_ ? Take::Empty : Take::Retry;
      }
      head_.store(next, std::memory_order_relaxed);
      h = next;
      next = h->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      head_.store(next, std::memory_order_relaxed);
      out = h;
      return Take::Ok;
    }
    if (tail_.load(std::memory_order_acquire) != h) return Take::Retry;
    push(&stub_, false);
    next = h->next.load(std::memory_order_acquire);
    if (next != nullptr) {
      head_.store(next, std::memory_order_relaxed);
      out = h;
      return Take::Ok;
    }
    return Take::Retry;
  }

  alignas(64) std::atomic<Node*> tail_;
  std::atomic<std::uint64_t> pushed_{0};
  alignas(64) std::atomic<Node*> head_;
  std::atomic<bool> busy_{false};
  Node stub_;
};

}  // namespace ruvex_core::thread_pool::detail
