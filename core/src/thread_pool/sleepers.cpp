/*
 * Ends idle states for the pool's sleep protocol. Clearing a thread's mask bit decides who does
 * so: a waker and the thread itself may race, but only one sees the bit still set, and that one
 * adds the thread to searching_. Wakers then release its word through unpark.
 */
#include "thread_pool/sleepers.hpp"

#include "platform/park.hpp"

namespace ruvex_core::thread_pool::detail {

// Rounds up to whole mask words: 64 threads take 1 word, 65 take 2.
Sleepers::Sleepers(std::size_t threads)
    : mask_words_((threads + 63) / 64),
      words_(new Word[threads]),
      mask_(new MaskWord[mask_words_]),
      searching_(static_cast<std::int64_t>(threads)) {}

void Sleepers::park(std::atomic<std::uint32_t>& word) noexcept { platform::futex_wait(&word, kParked); }

void Sleepers::unpark(std::size_t j) noexcept {
  searching_.fetch_add(1, std::memory_order_seq_cst);
  // Before the store that lets the thread run (and count itself arrived).
  waking_.fetch_add(1, std::memory_order_relaxed);
  // A thread still spinning sees kAwake by itself; only a parked one needs the system call.
  if (words_[j].word.exchange(kAwake, std::memory_order_acq_rel) == kParked) platform::futex_wake_one(&words_[j].word);
}

bool Sleepers::wake_one() noexcept {
  for (std::size_t w = 0; w < mask_words_; ++w) {
    std::uint64_t m = mask_[w].bits.load(std::memory_order_seq_cst);
    while (m != 0) {
      const std::uint64_t bit = m & (~m + 1);
      const std::uint64_t old = mask_[w].bits.fetch_and(~bit, std::memory_order_seq_cst);
      if ((old & bit) != 0) {
        unpark(w * 64 + static_cast<std::size_t>(std::countr_zero(bit)));
        return true;
      }
      // Another thread took this bit first, so go on with the fresher mask.
      m = old & ~bit;
    }
  }
  return false;
}

void Sleepers::wake_all() noexcept {
  for (std::size_t w = 0; w < mask_words_; ++w) {
    std::uint64_t m = mask_[w].bits.exchange(0, std::memory_order_seq_cst);
    while (m != 0) {
      const int b = std::countr_zero(m);
      m &= m - 1;
      unpark(w * 64 + static_cast<std::size_t>(b));
    }
  }
}

bool Sleepers::claim_back(std::size_t i) noexcept {
  const std::uint64_t old = mask_[i / 64].bits.fetch_and(~bit_of(i), std::memory_order_seq_cst);
  if ((old & bit_of(i)) == 0) return false;
  searching_.fetch_add(1, std::memory_order_seq_cst);
  // Relaxed suffices: with the bit won, no waker writes this word.
  words_[i].word.store(kAwake, std::memory_order_relaxed);
  return true;
}

}  // namespace ruvex_core::thread_pool::detail
