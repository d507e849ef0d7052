/*
 * Runs the body of a resolution thread, which turns finished tasks into new work until shutdown or
 * the last frame. The thread with index 0 first gives the opening frames their slots and
 * dispatches their initial nodes, while the others spin until that is done. A pass then takes in
 * packets, drains finished tasks from the shared batch queue, hands the ones that are still
 * current to the strategy's drive_batch, and checks the slots. Working buffers live in one
 * ResolutionLocals per thread; the queue, slots and counters are shared between threads.
 */
#include "runtime/resolution_loop.hpp"

#include <array>

#include <fmt/format.h>

#include "async_recorder.hpp"
#include "thread_context.hpp"
#include "debug.hpp"
#include "fatal.hpp"
#include "logging.hpp"
#include "platform/cpu.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/slots.hpp"
#include "runtime/thread_locals.hpp"
#include "runtime/threading.hpp"
#include "runtime/timing.hpp"
#include "scheduler.hpp"
#include "time_buffer/buffer.hpp"

namespace ruvex_core::runtime::resolution_loop {

namespace log = logging;

namespace {

bool all_frames_completed(const SharedData& shared) noexcept {
  // With max_frames 0 this holds from the start, so the loop ends in its first pass, before any
  // slot check.
  return shared.telemetry.frames_completed.load() >= shared.config.max_frames;
}

}  // namespace

void resolution_thread_main(RuvexRt rt, ResolutionThread self) {
  const SharedData& shared = rt.shared();
  const std::string name = fmt::format("resolution-{}", self.index);
  thread_context::ThreadStart start(ThreadKind::Resolution);
  start.name = name;
  start.name_thread = true;
  start.core = self.core;
  start.pin = true;
  start.worker_id = self.time_slot;
  start.index = self.index;
  // Lane i: the thread's core less the first resolution core.
  start.recorder = shared.telemetry.recorder.get();
  // Core 6 with system_core_start 4 gives lane 2. A core below the start keeps the lane that
  // ThreadStart begins with.
  if (self.core >= shared.config.system_core_start) start.lane = self.core - shared.config.system_core_start;
  if (thread_context::enter(start)) {
    RVX_DEBUG(threading::kTarget, "resolution thread pinned", log::num("thread_id", self.index),
              log::num("core", self.core), log::num("slot", self.time_slot));
  } else {
    // A failed pin costs only placement: the thread goes on into the loop either way.
    RVX_WARN(threading::kTarget, "failed to pin resolution thread", log::num("thread_id", self.index),
             log::num("core", self.core));
  }
  resolution(rt, self);
}

void initial_preparation(const RuvexRt& rt, const ResolutionThread& self, std::vector<NodeInfo>& scratch) {
  SharedData& shared = rt.shared();
  debug::print_debug(
      [&] { return fmt::format("Thread {} in Core {} performing initial preparation", self.index, self.core); });
  if (shared.graph.initial_nodes.empty()) return;
  const std::uint64_t frames = shared.config.slot_priority ? 1 : shared.config.slots;
  std::array<std::uint64_t, kMaxSlots> active{};
  std::size_t count = 0;
  for (std::uint64_t f = 0; f < frames; ++f) {
    const auto assigned = assign_frame_to_available_slot(shared, f);
    // The run is only starting and at most one frame per slot is asked for, so a refusal here
    // means broken state and ends the run.
    if (!assigned) fatal("initial slot assignment must succeed");
    // Takes one entry per activated slot, so count stays within the frames asked for, and
    // make_shared_data limits the slots to kMaxSlots.
    if (assigned->activated) active[count++] = assigned->slot;
  }
  scratch.clear();
  initial_nodes_into(shared.graph, std::span<const std::uint64_t>(active.data(), count), scratch);
  if (!scratch.empty()) scheduling::dispatch_nodes(rt, scratch, self.core, self.time_slot);
}

bool drain_and_process_batch_queue(const RuvexRt& rt, const ResolutionThread& self, ResolutionLocals& locals) {
  SharedData& shared = rt.shared();
  const RuntimeConfig& cfg = shared.config;
  auto& rx = shared.exec.batch_rx;
  std::vector<NodeInfo>& drained = locals.drained;
  drained.clear();
  NodeInfo t;
  // With a batching_size the first attempt comes at once; with 0 it comes after the first pause.
  // Each later attempt follows one pause, so an idle drain ends after spin_iterations tries and
  // the caller can look for shutdown again.
  bool got = cfg.batching_size != 0 && rx.try_recv(t) == channel::RecvStatus::Ok;
  for (std::uint32_t k = 0; !got && k < cfg.spin_iterations; ++k) {
    platform::cpu_relax();
    got = rx.try_recv(t) == channel::RecvStatus::Ok;
  }
  if (!got) return false;
  drained.push_back(t);
  // A batching_size of 0 means no limit: the drain goes on until the queue is empty. With 8 and 20
  // completions waiting, this takes 8, counting the one already received, and leaves 12 for a
  // later pass or another resolution thread.
  const std::uint64_t limit = cfg.batching_size == 0 ? std::numeric_limits<std::uint64_t>::max() : cfg.batching_size;
  while (drained.size() < limit && rx.try_recv(t) == channel::RecvStatus::Ok) drained.push_back(t);

  // Read after the drain, so the batch record does not include the time spent spinning on an empty
  // queue.
  const unsigned __int128 batch_start = scheduler::detail::nanos_since(shared.telemetry.run_start);
  const StepTimer timer = StepTimer::start(shared.telemetry);
  {
    auto completions = task_comp_buf().take();
    completions->clear();
    // Each slot's generation is read once per drain.
    std::array<std::uint32_t, kMaxSlots> gens{};
    // Bit s tells that gens[s] has been read. The array alone could not show that, because it
    // starts at zero and zero would look like a generation already read.
    std::uint64_t cached = 0;
    for (const NodeInfo& c : drained) {
      // A post node's result is stored already and nothing follows it.
      if (c.is_post) continue;
      const std::uint64_t bit = std::uint64_t{1} << (c.slot % 64);
      if ((cached & bit) == 0) {
        gens[c.slot % 64] = shared.slots.at(c.slot).gen32();
        cached |= bit;
      }
      const std::uint32_t current = gens[c.slot % 64];
      // The slot has moved on since the task was stamped. A completion with gen 5 for a slot now
      // at 6 belongs to an earlier use of the slot and must not be counted against the frame that
      // holds it now.
      if (c.gen != current) {
        debug::print_debug([&] {
          return fmt::format("Stale batch completion dropped: node {} slot {} index {} gen {} (current {})", c.id,
                             c.slot, c.index, c.gen, current);
        });
        continue;
      }
      completions->push_back(Completion{c, std::nullopt});
    }
    // The list may be empty here, when the drain held only post nodes or stale completions;
    // drive_batch then returns at once. The drain still reports true, since something was
    // received.
    shared.exec.strategy->drive_batch(rt, *completions, self, locals.conditions, locals.slot_map, batch_start);
  }
  timer.finish(self.time_slot, "Batch Resolution", time_buffer::kRuntimeWorker);
  return true;
}

void resolution(const RuvexRt& rt, const ResolutionThread& self) {
  SharedData& shared = rt.shared();
  const RuntimeConfig& cfg = shared.config;

  ResolutionLocals locals;
  auto& done = shared.exec.initial_prep_done;
  if (self.index == 0) {
    bool expected = false;
    // The claim lives in the shared state, so the preparation runs at most once for it. The done
    // flag is set only after the initial nodes were dispatched, which keeps the other threads from
    // checking slots before then.
    if (shared.exec.initial_prep_claimed.compare_exchange_strong(expected, true)) {
      initial_preparation(rt, self, locals.check.initial_tasks);
      done.store(true);
    }
  } else {
    while (!done.load() && !shared.is_shutdown()) platform::cpu_relax();
  }
  locals.conditions = shared.graph.get_condition_indexes();
  // This is only a starting capacity: 256 without a limit, and at most 4096 with one. A
  // batching_size of 10000 reserves 4096 and the vector grows if a drain takes more.
  locals.drained.reserve(cfg.batching_size == 0 ? 256 : std::min<std::uint64_t>(cfg.batching_size, 4096));
  locals.check.candidates.reserve(cfg.slots);
  const bool network = shared.graph.network_config != nullptr;

  for (;;) {
    if (shared.is_shutdown()) {
      RVX_DEBUG(kTarget, "detected shutdown signal, exiting resolution loop", log::num("thread_id", self.index));
      return;
    }
    if (network && !shared.network.receive_finished.load()) {
      packet_processing::packet_intake(rt, self, locals.conditions, locals.slot_map, locals.packet_batch,
                                       locals.check.refresh);
    }
    (void)drain_and_process_batch_queue(rt, self, locals);
    // The drain can spin and then resolve a whole batch, so shutdown is looked at again before the
    // slot check starts.
    if (shared.is_shutdown()) {
      RVX_DEBUG(kTarget, "detected shutdown after receive, exiting", log::num("thread_id", self.index));
      return;
    }
    if (all_frames_completed(shared)) {
      RVX_DEBUG(kTarget, "all frames completed (after recv), exiting", log::num("thread_id", self.index));
      return;
    }
    const StepTimer timer = StepTimer::start(shared.telemetry);
    slot_management::check_slots(rt, locals.slot_map, self, locals.conditions, locals.check);
    timer.finish(self.time_slot, "Slot Check", time_buffer::kRuntimeWorker);
    if (all_frames_completed(shared)) {
      RVX_DEBUG(kTarget, "all frames completed, exiting resolution loop", log::num("thread_id", self.index));
      return;
    }
  }
}

}  // namespace ruvex_core::runtime::resolution_loop
