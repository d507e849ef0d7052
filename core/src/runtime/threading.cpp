#include "runtime/threading.hpp"

#include <bit>
#include <system_error>

#include <fmt/format.h>

#include "debug.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "runtime/receiver_threads.hpp"
#include "runtime/resolution_loop.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_core::runtime {

namespace threading {

namespace {

namespace log = logging;

// Threads started before a failed start are left running, unjoined.
void leave_running(std::vector<std::thread>& threads) noexcept {
  for (std::thread& t : threads) t.detach();
  threads.clear();
}

// The watch of the main thread: sleeps one interval first, then checks the
// maximum run time, the frames and the predicate once per interval. True
// when it ran (the run ends with the shutdown flag and the post nodes).
bool watch(const SharedData& shared, const std::optional<RunUntil>& run_until) {
  const auto started = std::chrono::steady_clock::now();
  RVX_DEBUG(runtime::kTarget, "Max runtime check started");
  const auto& max_runtime = shared.config.max_runtime;
  if (!run_until && !max_runtime) return false;
  const auto interval = run_until ? std::chrono::milliseconds(10) : std::chrono::milliseconds(10'000);
  const std::uint64_t max_frames = shared.config.max_frames;
  for (;;) {
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(interval);
    const std::uint64_t completed = shared.telemetry.frames_completed.load();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (max_runtime) {
      const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      if (static_cast<std::uint64_t>(whole) > *max_runtime) {
        RVX_INFO(runtime::kTarget, "Max runtime reached, exiting");
        return true;
      }
    }
    // At least: a frame dropped while others complete can pass max_frames.
    if (completed >= max_frames) {
      RVX_INFO(runtime::kTarget, "All frames completed, exiting");
      return true;
    }
    if (run_until) {
      RunStatus status;
      status.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
      status.frames_completed = completed;
      status.max_frames = max_frames;
      status.active_slots = static_cast<std::uint32_t>(std::popcount(shared.slots.active_bitmap.load()));
      if ((*run_until)(status)) {
        RVX_INFO(runtime::kTarget, "run_until predicate satisfied, exiting");
        return true;
      }
    }
  }
}

}  // namespace

ruvex_types::Expected<std::vector<std::thread>, RuntimeError> spawn_resolution_threads(const RuvexRt& rt) {
  const RuntimeConfig& cfg = rt->config;
  std::vector<std::thread> threads;
  threads.reserve(cfg.system_threads);
  for (std::uint64_t i = 0; i < cfg.system_threads; ++i) {
    const ResolutionThread self{cfg.system_core_start + i, i, cfg.slots + i};
    try {
      threads.emplace_back([rt, self] {
        // A fatal stop here ends the process at once with status 101.
        run_thread_root(ThreadKind::Resolution, [&] { resolution_loop::resolution_thread_main(rt, self); });
      });
    } catch (const std::system_error& e) {
      leave_running(threads);
      return ruvex_types::unexpected(RuntimeError::thread_spawn(e.code()));
    }
  }
  debug::print_debug([&] { return fmt::format("{} Resolution threads spawned", cfg.system_threads); });
  return threads;
}

}  // namespace threading

threading::RunResult RuvexRt::run_impl(std::optional<threading::RunUntil> run_until) const {
  SharedData& shared = *shared_;
  const RuntimeConfig& cfg = shared.config;
  const auto& time_buffers = shared.telemetry.time_buffers;
  if (time_buffers) {
    for (std::uint64_t i = 0; i < cfg.system_threads; ++i) time_buffers->start_slot_processing(cfg.slots + i);
  }

  auto receivers = threading::spawn_receiver_threads(shared);
  if (!receivers) return ruvex_types::unexpected(receivers.error());
  auto resolvers = threading::spawn_resolution_threads(*this);
  if (!resolvers) {
    threading::leave_running(receivers.value());
    return ruvex_types::unexpected(resolvers.error());
  }

  if (threading::watch(shared, run_until)) {
    shared.shutdown->exchange(true);
    RVX_INFO(runtime::kTarget, "Shutdown flag set - signaling resolution threads to exit");
    RVX_DEBUG(runtime::kTarget, "Processing possible post-nodes");
    scheduling::schedule_post_nodes(*this);
  }

  // A resolution thread that stops fatally ends the process itself.
  for (std::thread& t : *resolvers) t.join();
  threading::shutdown_receiver_threads(shared, *receivers);

  if (time_buffers) {
    for (std::uint64_t i = 0; i < cfg.system_threads; ++i) (void)time_buffers->finish_slot_processing(cfg.slots + i);
  }
  return std::monostate{};
}

}  // namespace ruvex_core::runtime
