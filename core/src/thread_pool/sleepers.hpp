#pragma once
// The pool's sleep protocol. A thread out of work searches (polls the
// queues); only a few search at once, the others go idle. An idle thread
// has its bit in the idle mask and first spins on a word of its own (so a
// wake-up is one store, not a system call), then parks on that word.
//
// A submitter wakes an idle thread only when nobody searches: a searcher
// will find the task (it re-checks the queues after it stops searching), so
// most submissions cost one load. The waker counts the thread it
// wakes as searching, so that further submitters do not wake more before it
// runs. No wake-up is lost: an idling thread re-checks for work after it has
// announced itself, and a submitter looks for idle threads after it has
// published its task, behind the two sides of an asymmetric fence.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/park.hpp"
#include "platform/spin.hpp"

namespace ruvex_core::thread_pool::detail {

class Sleepers {
 public:
  // Every thread starts counted as searching.
  explicit Sleepers(std::size_t threads);

  // Called by a submitter after it has published a task.
  void notify() noexcept {
    platform::light_fence();
    if (searching_.load(std::memory_order_relaxed) == 0) (void)wake_one();
  }

  // Becomes a searcher unless `max` threads search already.
  bool try_begin_search(std::int64_t max) noexcept {
    std::int64_t n = searching_.load(std::memory_order_relaxed);
    while (n < max) {
      if (searching_.compare_exchange_weak(n, n + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  // A searcher stops searching; true when it was the last one.
  bool end_search() noexcept { return searching_.fetch_sub(1, std::memory_order_seq_cst) == 1; }
  // Stops searching unless the caller is the last searcher (then false).
  // Threads woken but not yet running count as searchers for submitters
  // (no second wake-up for them), not here: a woken thread whose processor
  // is slow to resume (a halted virtual processor: milliseconds) must not
  // send the one thread that does search to sleep.
  bool end_search_unless_last() noexcept {
    std::int64_t n = searching_.load(std::memory_order_relaxed);
    while (n - waking_.load(std::memory_order_relaxed) > 1) {
      if (searching_.compare_exchange_weak(n, n - 1, std::memory_order_seq_cst, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  std::int64_t searching() const noexcept { return searching_.load(std::memory_order_relaxed); }

  // Wakes one idle thread, if any, and counts it as searching on its behalf.
  bool wake_one() noexcept;
  void wake_all() noexcept;

  // Thread `i` goes idle; `searching` tells whether it was counted as a
  // searcher. Returns unless `ready()` (work visible, or the pool done)
  // holds once it has announced itself, or after it was woken; either way
  // it returns counted as a searcher. It spins on its word for the pause
  // and yield windows of `spin`, then parks.
  template <class Ready>
  void idle(std::size_t i, bool searching, const platform::SpinPolicy& spin, Ready&& ready) {
    std::atomic<std::uint32_t>& word = words_[i].word;
    word.store(kSpinning, std::memory_order_relaxed);
    mask_[i / 64].bits.fetch_or(bit_of(i), std::memory_order_seq_cst);
    if (searching) searching_.fetch_sub(1, std::memory_order_seq_cst);
    // Look again after announcing: a submitter either sees our bit or we
    // see its task. Submitters publish behind a light fence only, so the
    // look that guarantees it comes behind the heavy fence, before we park;
    // the two looks before it find the task at once in all but a rare race
    // (a submission still in its processor's store buffer).
    if (ready()) return leave(i);
    platform::SpinWait wait(spin);
    bool looked_again = false;
    for (;;) {
      if (word.load(std::memory_order_acquire) == kAwake) return arrived();
      if (wait.phase() != platform::SpinPhase::Park) {
        (void)wait.wait();
        if (!looked_again && wait.attempts() == kSecondLook) {
          looked_again = true;
          if (ready()) return leave(i);
        }
        continue;
      }
      platform::heavy_fence();
      if (ready()) return leave(i);
      std::uint32_t expected = kSpinning;
      if (word.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel, std::memory_order_acquire)) {
        while (word.load(std::memory_order_acquire) == kParked) park(word);
      }
    }
  }

 private:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kSpinning = 1;  // idle, spinning on the word
  static constexpr std::uint32_t kParked = 2;    // idle, asleep in the kernel

  struct alignas(64) Word {
    std::atomic<std::uint32_t> word{kAwake};
  };
  struct alignas(64) MaskWord {
    std::atomic<std::uint64_t> bits{0};  // bit set: that thread is idle or about to be
  };

  // The idle spin's second look for work, a microsecond or so in.
  static constexpr std::uint32_t kSecondLook = 16;

  static std::uint64_t bit_of(std::size_t i) noexcept { return std::uint64_t{1} << (i % 64); }
  // Leaves the idle state early (work was seen): takes our bit back, or,
  // when a waker took it first and counts us as searching, lets its store
  // to our word land before the word is used again.
  void leave(std::size_t i) noexcept {
    if (claim_back(i)) return;
    while (words_[i].word.load(std::memory_order_acquire) != kAwake) platform::cpu_relax();
    arrived();
  }
  // A woken thread runs again.
  void arrived() noexcept { waking_.fetch_sub(1, std::memory_order_relaxed); }
  static void park(std::atomic<std::uint32_t>& word) noexcept;
  // Ends the idle state of a thread whose bit the caller has cleared.
  void unpark(std::size_t j) noexcept;
  // Clears our own bit; false when a waker had cleared it (and counted us).
  bool claim_back(std::size_t i) noexcept;

  const std::size_t mask_words_;
  std::unique_ptr<Word[]> words_;
  std::unique_ptr<MaskWord[]> mask_;
  alignas(64) std::atomic<std::int64_t> searching_;
  std::atomic<std::int64_t> waking_{0};  // counted in searching_ by a waker, not yet running
};

}  // namespace ruvex_core::thread_pool::detail
