#pragma once
// The pool's sleep protocol. Idle threads spin (counted in `spinners`), then
// park on a futex word of their own after setting their bit in the sleep
// mask. A submitter wakes a parked thread only when nobody spins, so it costs
// one load when some thread is looking for work anyway, and no wake-up is
// lost: a parking thread re-checks for work after announcing itself, and a
// waker clears the bit before it wakes.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ruvex_core::thread_pool::detail {

class Sleepers {
 public:
  explicit Sleepers(std::size_t threads);

  bool someone_spinning() const noexcept { return spinners_.load(std::memory_order_seq_cst) > 0; }
  void begin_spinning() noexcept { spinners_.fetch_add(1, std::memory_order_seq_cst); }
  // True when the caller was the last spinner.
  bool end_spinning() noexcept { return spinners_.fetch_sub(1, std::memory_order_seq_cst) <= 1; }

  // Wakes one parked thread, if any, and counts it as spinning on its
  // behalf, so that further submitters do not wake more before it runs.
  void notify_one() noexcept;
  void wake_all() noexcept;

  // Parks thread `i`, which is counted as a spinner, unless `ready()` (work
  // visible or the pool done) holds once it has announced itself. Returns
  // counted as a spinner again.
  template <class Ready>
  void park(std::size_t i, Ready&& ready) {
    std::atomic<std::uint32_t>& word = parked_[i].word;
    word.store(1, std::memory_order_relaxed);
    mask_[i / 64].bits.fetch_or(bit_of(i), std::memory_order_seq_cst);
    spinners_.fetch_sub(1, std::memory_order_seq_cst);
    // Re-check after announcing: a submitter either sees our bit or we see
    // its task.
    if (!ready()) {
      while (word.load(std::memory_order_acquire) == 1) wait(word);
    }
    claim_wakeup(i);
  }

 private:
  struct alignas(64) ParkWord {
    std::atomic<std::uint32_t> word{0};  // 1 while parking
  };
  struct alignas(64) MaskWord {
    std::atomic<std::uint64_t> bits{0};  // bit set: that thread is parked or about to
  };

  static std::uint64_t bit_of(std::size_t i) noexcept { return std::uint64_t{1} << (i % 64); }
  static void wait(std::atomic<std::uint32_t>& word) noexcept;
  void unpark(std::size_t j) noexcept;
  // Clears our own bit; if a waker had cleared it, that waker already counted
  // us as spinning.
  void claim_wakeup(std::size_t i) noexcept;

  const std::size_t mask_words_;
  std::unique_ptr<ParkWord[]> parked_;
  std::unique_ptr<MaskWord[]> mask_;
  alignas(64) std::atomic<std::int64_t> spinners_{0};  // awake threads looking for work
};

}  // namespace ruvex_core::thread_pool::detail
