#pragma once
// The run's threads: the resolution threads, the watch of the main thread
// and the shutdown. (The receiver half lives in runtime/receiver_threads.)
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "errors.hpp"
#include "expected.hpp"

namespace ruvex_core::runtime {

class RuvexRt;

namespace threading {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::threading";

// What a run-until predicate is shown at each check of the watch.
struct RunStatus {
  std::chrono::nanoseconds elapsed{0};  // since the watch started
  std::uint64_t frames_completed = 0;
  std::uint64_t max_frames = 0;
  std::uint32_t active_slots = 0;  // set bits of active_bitmap
};

// Called on the main thread only; true ends the run.
using RunUntil = std::function<bool(const RunStatus&)>;

using RunResult = ruvex_types::Expected<std::monostate, RuntimeError>;

// Starts "resolution-{i}" for i = 0 .. S - 1, each with its own handle, time
// slot n + i and core system_core_start + i. A thread that cannot start
// returns its error at once (the threads started before keep running).
ruvex_types::Expected<std::vector<std::thread>, RuntimeError> spawn_resolution_threads(const RuvexRt& rt);

}  // namespace threading
}  // namespace ruvex_core::runtime
