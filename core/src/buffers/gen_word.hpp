#pragma once
// Generation-tagged words: a slot's 32-bit generation in the high half, a
// count in the low half. A word that carries another generation is left over
// from an older frame and reads as its kind's initial value, so a slot that
// takes a new frame needs no sweep; the first update for the new generation
// replaces it. Words change only through compare-and-swap loops.
#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

namespace ruvex_core::buffers {

inline constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

constexpr std::uint64_t gen_word(std::uint32_t gen, std::uint32_t count) noexcept {
  return (static_cast<std::uint64_t>(gen) << 32) | count;
}
constexpr std::uint32_t word_gen(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::uint32_t word_count(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }

// The count that `word` holds for generation `gen`.
constexpr std::uint32_t count_for(std::uint64_t word, std::uint32_t gen, std::uint32_t initial) noexcept {
  return word_gen(word) == gen ? word_count(word) : initial;
}

constexpr std::uint32_t saturating_add(std::uint32_t count, std::uint64_t amount) noexcept {
  return amount >= static_cast<std::uint64_t>(kMaxCount - count) ? kMaxCount
                                                                  : static_cast<std::uint32_t>(count + amount);
}
constexpr std::uint32_t saturating_sub(std::uint32_t count, std::uint64_t amount) noexcept {
  return amount >= count ? 0 : static_cast<std::uint32_t>(count - amount);
}

struct CountChange {
  std::uint32_t old_count;
  std::uint32_t new_count;
};

// Replaces the count for `gen` by `next(count)` and stores it with `gen`;
// a stale word starts from `initial`. Returns the counts before and after
// the update.
template <class Next>
CountChange update_count(std::atomic<std::uint64_t>& word, std::uint32_t gen, std::uint32_t initial,
                         Next&& next) noexcept {
  std::uint64_t seen = word.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t old_count = count_for(seen, gen, initial);
    const std::uint32_t new_count = next(old_count);
    // Storing the same word again would change nothing but cost the line.
    if (new_count == old_count && word_gen(seen) == gen) return {old_count, new_count};
    if (word.compare_exchange_weak(seen, gen_word(gen, new_count), std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      return {old_count, new_count};
    }
  }
}

}  // namespace ruvex_core::buffers
