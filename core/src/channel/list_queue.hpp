#pragma once
// Unbounded multi-producer multi-consumer FIFO: a linked list of blocks of
// slots. Producers and consumers claim positions with one compare-and-swap
// each; a block is recycled once every slot in it has been read. The tail
// index's low bit marks the queue closed (no further pushes).
#include <atomic>
#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "channel/sync.hpp"

namespace ruvex_core::channel::detail {

enum class PopStatus { Ok, Empty, Closed };
enum class PushStatus { Ok, Full, Closed };

template <class T>
class ListQueue {
  // Positions per block; the last position of each lap has no slot and marks
  // the hand-over to the next block.
  static constexpr std::size_t kLap = 32;
  static constexpr std::size_t kBlockCap = kLap - 1;
  static constexpr std::size_t kShift = 1;
  // In the tail index: closed. In the head index: head and tail are known to
  // lie in different blocks, so the tail need not be read.
  static constexpr std::size_t kMark = 1;

  static constexpr std::size_t kWrite = 1;
  static constexpr std::size_t kRead = 2;
  static constexpr std::size_t kDestroy = 4;

  struct Slot {
    std::atomic<std::size_t> state{0};
    alignas(T) unsigned char storage[sizeof(T)];

    T* item() noexcept { return std::launder(reinterpret_cast<T*>(storage)); }
    void wait_write() noexcept {
      platform::SpinWait backoff(kBackoff);
      while ((state.load(std::memory_order_acquire) & kWrite) == 0) backoff.wait();
    }
  };

  struct Block {
    std::atomic<Block*> next{nullptr};
    Slot slots[kBlockCap];

    Block* wait_next() noexcept {
      platform::SpinWait backoff(kBackoff);
      for (;;) {
        Block* n = next.load(std::memory_order_acquire);
        if (n != nullptr) return n;
        backoff.wait();
      }
    }
  };

  struct alignas(64) Position {
    std::atomic<std::size_t> index{0};
    std::atomic<Block*> block{nullptr};
    // Producers only: the head index last read for the capacity check, so
    // that they seldom touch the consumers' line.
    std::atomic<std::size_t> head_seen{0};
  };

  // Items before a position: every lap holds kBlockCap of them; the lap's
  // hand-over position counts as the start of the next lap.
  static std::size_t items_before(std::size_t index) noexcept {
    std::size_t pos = index >> kShift;
    return (pos / kLap) * kBlockCap + pos % kLap;
  }

 public:
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  ListQueue() = default;
  ListQueue(const ListQueue&) = delete;
  ListQueue& operator=(const ListQueue&) = delete;

  ~ListQueue() {
    discard_all();
    for (auto& s : spare_) delete s.exchange(nullptr, std::memory_order_acquire);
  }

  // Moves `value` in and returns Ok, or returns Full (at least `limit`
  // items queued) or Closed with `value` untouched. The check and the claim
  // of the position are one compare-and-swap, so `limit` is exact.
  PushStatus push(T& value, std::size_t limit) noexcept {
    PushStatus status = PushStatus::Ok;
    push_some(std::span<T>(&value, 1), limit, status);
    return status;
  }

  // Moves in the first items of `values`, as many as fit before the end of
  // the current block and below `limit`, with one claim for all of them.
  // Returns how many; 0 with `status` Full or Closed, items untouched.
  std::size_t push_some(std::span<T> values, std::size_t limit, PushStatus& status) noexcept {
    status = PushStatus::Ok;
    if (values.empty()) return 0;
    platform::SpinWait backoff(kBackoff);
    std::size_t tail = tail_.index.load(std::memory_order_acquire);
    Block* block = tail_.block.load(std::memory_order_acquire);
    Block* next_block = nullptr;
    std::size_t offset = 0;
    std::size_t count = 0;
    for (;;) {
      if ((tail & kMark) != 0) {
        if (next_block != nullptr) recycle(next_block);
        status = PushStatus::Closed;
        return 0;
      }
      offset = (tail >> kShift) % kLap;
      if (offset == kBlockCap) {
        // Another producer is installing the next block.
        backoff.wait();
        tail = tail_.index.load(std::memory_order_acquire);
        block = tail_.block.load(std::memory_order_acquire);
        continue;
      }
      if (block == nullptr) {
        Block* first = new_block();
        Block* expected = nullptr;
        if (tail_.block.compare_exchange_strong(expected, first, std::memory_order_release,
                                                std::memory_order_relaxed)) {
          head_.block.store(first, std::memory_order_release);
          block = first;
        } else {
          recycle(first);
          tail = tail_.index.load(std::memory_order_acquire);
          block = tail_.block.load(std::memory_order_acquire);
          continue;
        }
      }
      count = values.size() < kBlockCap - offset ? values.size() : kBlockCap - offset;
      if (limit != kNoLimit) {
        // Room from the stale head is a lower bound (the head only moves
        // on); the real head is read only when that is not enough.
        const std::size_t items = items_before(tail);
        const std::size_t seen = items_before(tail_.head_seen.load(std::memory_order_relaxed));
        std::size_t room = seen > items || items - seen >= limit ? 0 : limit - (items - seen);
        if (room < count) {
          const std::size_t head = head_.index.load(std::memory_order_seq_cst);
          tail_.head_seen.store(head, std::memory_order_relaxed);
          const std::size_t taken = items_before(head);
          if (taken > items) {
            tail = tail_.index.load(std::memory_order_acquire);
            block = tail_.block.load(std::memory_order_acquire);
            continue;
          }
          if (items - taken >= limit) {
            if (next_block != nullptr) recycle(next_block);
            status = PushStatus::Full;
            return 0;
          }
          room = limit - (items - taken);
        }
        if (room < count) count = room;
      }
      // Claiming a block's last slot: have its successor ready first.
      if (offset + count == kBlockCap && next_block == nullptr) next_block = new_block();
      std::size_t new_tail = tail + (count << kShift);
      if (tail_.index.compare_exchange_weak(tail, new_tail, std::memory_order_seq_cst,
                                            std::memory_order_acquire)) {
        if (offset + count == kBlockCap) {
          Block* nb = std::exchange(next_block, nullptr);
          tail_.block.store(nb, std::memory_order_release);
          tail_.index.fetch_add(std::size_t{1} << kShift, std::memory_order_release);
          block->next.store(nb, std::memory_order_release);
        }
        break;
      }
      block = tail_.block.load(std::memory_order_acquire);
      backoff.pause();
    }
    if (next_block != nullptr) recycle(next_block);
    for (std::size_t i = 0; i < count; ++i) {
      Slot& slot = block->slots[offset + i];
      ::new (static_cast<void*>(slot.storage)) T(std::move(values[i]));
      slot.state.fetch_or(kWrite, std::memory_order_release);
    }
    return count;
  }

  // Takes the oldest item and hands it to `sink` (called with T&&).
  template <class Sink>
  PopStatus try_pop(Sink&& sink) {
    platform::SpinWait backoff(kBackoff);
    std::size_t head = head_.index.load(std::memory_order_acquire);
    Block* block = head_.block.load(std::memory_order_acquire);
    std::size_t offset = 0;
    for (;;) {
      offset = (head >> kShift) % kLap;
      if (offset == kBlockCap) {
        backoff.wait();
        head = head_.index.load(std::memory_order_acquire);
        block = head_.block.load(std::memory_order_acquire);
        continue;
      }
      std::size_t new_head = head + (std::size_t{1} << kShift);
      if ((new_head & kMark) == 0) {
        std::size_t tail = tail_.index.load(std::memory_order_seq_cst);
        if ((head >> kShift) == (tail >> kShift)) {
          return (tail & kMark) != 0 ? PopStatus::Closed : PopStatus::Empty;
        }
        if ((head >> kShift) / kLap != (tail >> kShift) / kLap) new_head |= kMark;
      }
      if (block == nullptr) {
        // The first block is being installed.
        backoff.wait();
        head = head_.index.load(std::memory_order_acquire);
        block = head_.block.load(std::memory_order_acquire);
        continue;
      }
      if (head_.index.compare_exchange_weak(head, new_head, std::memory_order_seq_cst,
                                            std::memory_order_acquire)) {
        if (offset + 1 == kBlockCap) {
          Block* next = block->wait_next();
          std::size_t next_index = (new_head & ~kMark) + (std::size_t{1} << kShift);
          if (next->next.load(std::memory_order_relaxed) != nullptr) next_index |= kMark;
          head_.block.store(next, std::memory_order_release);
          head_.index.store(next_index, std::memory_order_release);
        }
        break;
      }
      block = head_.block.load(std::memory_order_acquire);
      backoff.pause();
    }
    Slot& slot = block->slots[offset];
    slot.wait_write();
    T value(std::move(*slot.item()));
    slot.item()->~T();
    // The last reader of a block recycles it.
    if (offset + 1 == kBlockCap) {
      destroy(block, 0);
    } else if ((slot.state.fetch_or(kRead, std::memory_order_acq_rel) & kDestroy) != 0) {
      destroy(block, offset + 1);
    }
    std::forward<Sink>(sink)(std::move(value));
    return PopStatus::Ok;
  }

  // Closes the queue; true for the call that closed it.
  bool close() noexcept {
    return (tail_.index.fetch_or(kMark, std::memory_order_seq_cst) & kMark) == 0;
  }
  bool is_closed() const noexcept {
    return (tail_.index.load(std::memory_order_seq_cst) & kMark) != 0;
  }

  bool is_empty() const noexcept {
    std::size_t head = head_.index.load(std::memory_order_seq_cst);
    std::size_t tail = tail_.index.load(std::memory_order_seq_cst);
    return (head >> kShift) == (tail >> kShift);
  }

  std::size_t len() const noexcept {
    for (;;) {
      std::size_t tail = tail_.index.load(std::memory_order_seq_cst);
      std::size_t head = head_.index.load(std::memory_order_seq_cst);
      if (tail_.index.load(std::memory_order_seq_cst) != tail) continue;
      tail &= ~((std::size_t{1} << kShift) - 1);
      head &= ~((std::size_t{1} << kShift) - 1);
      // A position at the end of a lap counts as the start of the next.
      if (((tail >> kShift) & (kLap - 1)) == kLap - 1) tail += std::size_t{1} << kShift;
      if (((head >> kShift) & (kLap - 1)) == kLap - 1) head += std::size_t{1} << kShift;
      std::size_t lap = (head >> kShift) / kLap;
      tail -= (lap * kLap) << kShift;
      head -= (lap * kLap) << kShift;
      tail >>= kShift;
      head >>= kShift;
      return tail - head - tail / kLap;
    }
  }

  // Destroys every queued item; only once the queue is closed and no
  // consumer is left (producers may still be finishing a push).
  void discard_all() noexcept {
    platform::SpinWait backoff(kBackoff);
    std::size_t tail = 0;
    for (;;) {
      tail = tail_.index.load(std::memory_order_acquire);
      if (((tail >> kShift) % kLap) != kBlockCap) break;
      backoff.wait();
    }
    std::size_t head = head_.index.load(std::memory_order_acquire);
    Block* block = head_.block.exchange(nullptr, std::memory_order_acq_rel);
    if ((head >> kShift) != (tail >> kShift)) {
      while (block == nullptr) {
        backoff.wait();
        block = head_.block.exchange(nullptr, std::memory_order_acq_rel);
      }
    }
    while ((head >> kShift) != (tail >> kShift)) {
      std::size_t offset = (head >> kShift) % kLap;
      if (offset < kBlockCap) {
        Slot& slot = block->slots[offset];
        slot.wait_write();
        slot.item()->~T();
      } else {
        Block* next = block->wait_next();
        delete block;
        block = next;
      }
      head += std::size_t{1} << kShift;
    }
    delete block;
    head_.index.store(head & ~kMark, std::memory_order_release);
  }

 private:
  Block* new_block() {
    for (auto& s : spare_) {
      if (s.load(std::memory_order_relaxed) == nullptr) continue;
      Block* b = s.exchange(nullptr, std::memory_order_acq_rel);
      if (b != nullptr) {
        b->next.store(nullptr, std::memory_order_relaxed);
        for (auto& slot : b->slots) slot.state.store(0, std::memory_order_relaxed);
        return b;
      }
    }
    return new Block();
  }

  void recycle(Block* b) noexcept {
    for (auto& s : spare_) {
      Block* expected = nullptr;
      if (s.compare_exchange_strong(expected, b, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
        return;
      }
    }
    delete b;
  }

  // Recycles `block` once every slot from `start` on has been read; a slot
  // still being read is marked, and its reader carries on from there.
  void destroy(Block* block, std::size_t start) noexcept {
    for (std::size_t i = start; i + 1 < kBlockCap; ++i) {
      Slot& slot = block->slots[i];
      if ((slot.state.load(std::memory_order_acquire) & kRead) == 0 &&
          (slot.state.fetch_or(kDestroy, std::memory_order_acq_rel) & kRead) == 0) {
        return;
      }
    }
    recycle(block);
  }

  Position head_;
  Position tail_;
  // A burst of up to kSpares blocks (the tasks of 8 frames of a 64-wide
  // fan-out, say) is queued again and again without allocating.
  static constexpr std::size_t kSpares = 32;
  alignas(64) std::atomic<Block*> spare_[kSpares] = {};
};

}  // namespace ruvex_core::channel::detail
