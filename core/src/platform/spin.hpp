#pragma once
// The one policy of every polling wait: a count of attempts, or the time
// since the wait's first step, picks the phase: first pause instructions,
// then yields to the scheduler, then a park. Each user states its own limits;
// the park is either the timed park below or, for users that block on
// something of their own, the caller's business once phase() says Park.
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/cpu.hpp"
#include "platform/park.hpp"

namespace ruvex_core::platform {

enum class SpinPhase : std::uint8_t { Pause, Yield, Park };

struct SpinPolicy {
  static constexpr std::uint32_t kNever = std::numeric_limits<std::uint32_t>::max();

  // Attempts below this pause; attempts from here below `yield_until` yield;
  // the rest park. A yield limit at or below the pause limit means no yield
  // phase at all.
  std::uint32_t pause_until = 0;
  std::uint32_t yield_until = 0;
  // The timed park of wait(), in nanoseconds.
  std::uint64_t park_ns = 0;
  // Pause attempt k runs 2^min(k, this) pause instructions (0: one each).
  std::uint8_t max_pause_log2 = 0;
  // Time windows in place of the counts, when `pause_for_ns` is not 0: the
  // wait pauses until that many nanoseconds have passed since its first
  // step, yields until `yield_for_ns` (at or below `pause_for_ns`: no yield
  // phase), then parks. A pause count differs tenfold between processors;
  // a time does not.
  std::uint64_t pause_for_ns = 0;
  std::uint64_t yield_for_ns = 0;

  constexpr bool timed() const noexcept { return pause_for_ns != 0; }

  constexpr SpinPhase phase(std::uint32_t attempt) const noexcept {
    if (attempt < pause_until) return SpinPhase::Pause;
    if (attempt < yield_until) return SpinPhase::Yield;
    return SpinPhase::Park;
  }
  constexpr SpinPhase phase_at(std::uint64_t elapsed_ns) const noexcept {
    if (elapsed_ns < pause_for_ns) return SpinPhase::Pause;
    if (elapsed_ns < yield_for_ns) return SpinPhase::Yield;
    return SpinPhase::Park;
  }
};

// One wait in progress: the attempt counter of a policy (saturating, so a
// wait that lasts for ever stays in its last phase) and, for a timed policy,
// the instant of its first step (the clock is read once per step).
class SpinWait {
 public:
  constexpr explicit SpinWait(const SpinPolicy& policy, std::uint32_t first_attempt = 0) noexcept
      : policy_(policy), attempts_(first_attempt) {}

  SpinPhase phase() const noexcept { return policy_.timed() ? timed_phase_ : policy_.phase(attempts_); }
  std::uint32_t attempts() const noexcept { return attempts_; }
  void reset() noexcept {
    attempts_ = 0;
    started_ = {};
    timed_phase_ = SpinPhase::Pause;
  }

  // Waits one step of the current phase and counts the attempt; returns the
  // phase it waited in. The park phase parks for `park_ns`.
  SpinPhase wait() noexcept {
    if (policy_.timed()) advance_clock();
    const SpinPhase p = phase();
    switch (p) {
      case SpinPhase::Pause:
        pauses();
        break;
      case SpinPhase::Yield:
        std::this_thread::yield();
        break;
      case SpinPhase::Park:
        park_for(policy_.park_ns);
        break;
    }
    count();
    return p;
  }

  // A pause step whatever the phase (retrying a contended exchange, where
  // yielding would only delay the winner); counts no further than the end of
  // the pause phase.
  void pause() noexcept {
    pauses();
    if (attempts_ < policy_.pause_until) ++attempts_;
  }

 private:
  void pauses() const noexcept {
    const std::uint32_t log2 = attempts_ < policy_.max_pause_log2 ? attempts_ : policy_.max_pause_log2;
    for (std::uint32_t i = 0; i < (std::uint32_t{1} << log2); ++i) cpu_relax();
  }
  void count() noexcept {
    if (attempts_ != std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  }
  void advance_clock() noexcept {
    const auto now = std::chrono::steady_clock::now();
    if (started_ == std::chrono::steady_clock::time_point{}) started_ = now;
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_).count();
    timed_phase_ = policy_.phase_at(static_cast<std::uint64_t>(elapsed));
  }

  SpinPolicy policy_;
  std::uint32_t attempts_;
  std::chrono::steady_clock::time_point started_{};
  SpinPhase timed_phase_ = SpinPhase::Pause;
};

}  // namespace ruvex_core::platform
