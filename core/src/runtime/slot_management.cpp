#include "runtime/slot_management.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "buffers/result_map.hpp"
#include "debug.hpp"
#include "dependency_counter.hpp"
#include "logging.hpp"
#include "runtime/resolution_strategy.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/slots.hpp"
#include "runtime/timing.hpp"
#include "scheduler.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_core::runtime::slot_management {

namespace log = logging;

namespace {

constexpr std::uint64_t bit(std::uint64_t slot) noexcept { return std::uint64_t{1} << (slot % 64); }

bool finished(const SlotCounters& c) noexcept {
  return c.pending_cond_tasks.load() == 0 && c.pending_tasks.load() == 0 && c.processing_count.load() == 0 &&
         c.pending_initial.load() == 0;
}

// a + b, or the largest value when the sum does not fit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The slot's counters back to their start values for the next frame; the
// generation first, so every task and completion of the old frame is stale.
void reset_slot(SharedData& shared, std::uint64_t s) {
  SlotCounters& c = shared.slots.at(s);
  const GraphCache& g = shared.graph_cache;
  c.generation.fetch_add(1);
  c.packet_complete.store(false);
  c.packet_count.store(0);
  c.pending_tasks.store(g.total_tasks_per_frame);
  c.pending_cond_tasks.store(g.total_cond_tasks_per_frame);
  c.pending_initial.store(shared.slots.initial_tasks_per_frame);
  c.may_finish.store(g.total_tasks_per_frame == 0 && g.total_cond_tasks_per_frame == 0 &&
                     shared.slots.initial_tasks_per_frame == 0);
  c.needs_check.store(false);
  debug::print_debug([&] {
    return fmt::format("RESET slot {} counters: slot_pending_tasks={}, slot_pending_cond_tasks={}", s,
                       g.total_tasks_per_frame, g.total_cond_tasks_per_frame);
  });
}

// What the locked part of a completion saw.
struct Released {
  std::uint64_t completed = 0;  // frames_completed after this frame
  std::uint64_t active = 0;     // other slots Active or Buffering
  std::optional<std::uint64_t> frame;  // the frame the slot held
  SlotState old_state = SlotState::Inactive;
  std::optional<std::uint64_t> restart_frame;  // the frame the slot took at once
};

// Counts the frame, releases the slot and, without a network source, starts
// the next frame in it, all under running_frames and the slot states: a frame
// is counted and leaves running_frames at once, so frames_completed plus the
// running slots is exactly the number of frames started, and no more than
// max_frames are ever started.
Released count_release_and_restart(SharedData& shared, std::uint64_t s) {
  SlotData& slots = shared.slots;
  const RuntimeConfig& cfg = shared.config;
  Released r;
  std::unique_lock frames_lock(slots.running_frames.lock);
  std::unique_lock states_lock(slots.slot_states.lock);
  std::vector<SlotState>& states = slots.slot_states.value;
  for (std::uint64_t o = 0; o < states.size(); ++o) {
    if (o != s && states[o] != SlotState::Inactive) ++r.active;
  }
  r.completed = shared.telemetry.frames_completed.fetch_add(1) + 1;
  const std::uint64_t total = add_saturating(r.completed, r.active);
  // The row is emptied before the slot can take another frame; the last
  // frames keep theirs.
  if (total < cfg.max_frames) shared.exec.result_map->reinit_slot(s);

  r.old_state = states[s];
  states[s] = SlotState::Inactive;
  slots.active_bitmap.fetch_and(~bit(s));
  SlotCounters& c = slots.at(s);
  c.frame_id.store(kNoFrame);
  auto& frames = slots.running_frames.value;
  for (auto it = frames.begin(); it != frames.end(); ++it) {
    if (it->second == s) {
      r.frame = it->first;
      frames.erase(it);
      break;
    }
  }

  if (!shared.graph.network_config && total < cfg.max_frames) {
    // Every other running slot holds a started frame that is not counted yet.
    const std::uint64_t next = total;
    states[s] = SlotState::Active;
    slots.active_bitmap.fetch_or(bit(s));
    c.frame_id.store(next);
    frames.emplace_back(next, s);
    r.restart_frame = next;
  }
  return r;
}

void complete_and_release(const RuvexRt& rt, std::uint64_t s, const ResolutionThread& self,
                          SlotCheckLocals& locals) {
  SharedData& shared = rt.shared();
  debug::print_debug([&] { return fmt::format("Thread {} -- Completed iteration at slot {}", self.index, s); });
  reset_slot(shared, s);
  shared.exec.dependency_counter->unmark_slot_completed(s);
  debug::print_debug([&] { return fmt::format("Cleared all state for slot {} before spawning new frame", s); });
  if (const auto& tb = shared.telemetry.time_buffers) {
    auto stats = tb->finish_slot_processing(s);
    if (!stats) {
      RVX_WARN(kTarget, fmt::format("Failed to finish slot {} timing: {}", s, stats.error()));
    }
  }

  const Released r = count_release_and_restart(shared, s);
  const std::uint64_t total = add_saturating(r.completed, r.active);
  const std::uint64_t max = shared.config.max_frames;
  if (total < max) {
    RVX_INFO(kTarget, "slot completed frame, starting new", log::num("slot", s), log::num("completed", r.completed),
             log::num("active", r.active), log::num("total", total), log::num("max", max));
  } else {
    RVX_INFO(kTarget, "slot completed, max frames reached", log::num("slot", s), log::num("max", max),
             log::num("completed", r.completed), log::num("active", r.active));
  }
  debug::print_debug([&] {
    return r.frame ? fmt::format("Released slot {} from frame {} (had state: {})", s, *r.frame, r.old_state)
                   : fmt::format("Released slot {} with no assigned frame (had state: {})", s, r.old_state);
  });
  if (r.restart_frame) {
    start_slot_timing(shared.telemetry, s);
    dispatch_initial_nodes(rt, s, self, locals.initial_tasks);
    debug::print_debug([&] {
      return fmt::format("Spawned {} initial nodes for restarting slot {}", locals.initial_tasks.size(), s);
    });
  }
  locals.refresh = true;
}

void refresh_candidates(SharedData& shared, SlotCheckLocals& locals) {
  std::shared_lock lock(shared.slots.running_frames.lock);
  locals.candidates.clear();
  for (const auto& [frame, slot] : shared.slots.running_frames.value) locals.candidates.push_back(slot);
  locals.seen_cursor = shared.slots.last_assigned.load();
  locals.refresh = false;
}

}  // namespace

void dispatch_initial_nodes(const RuvexRt& rt, std::uint64_t slot, const ResolutionThread& self,
                            std::vector<NodeInfo>& scratch) {
  scratch.clear();
  const std::uint64_t one[] = {slot};
  initial_nodes_into(rt->graph, one, scratch);
  if (!scratch.empty()) scheduling::dispatch_nodes(rt, scratch, self.core, self.time_slot);
}

bool activate_buffering_slot(const RuvexRt& rt, std::optional<std::uint64_t> slot,
                             std::optional<std::uint64_t> completed_slot, const ResolutionThread& self,
                             const ConditionIndexes& conditions, SlotMap& slot_map, SlotCheckLocals& locals) {
  SharedData& shared = rt.shared();
  SlotData& slots = shared.slots;
  std::uint64_t b = 0;
  std::uint64_t frame = 0;
  std::vector<Completion> buffered;
  {
    std::shared_lock frames_lock(slots.running_frames.lock);
    std::unique_lock states_lock(slots.slot_states.lock);
    bool found = false;
    for (const auto& [f, s] : slots.running_frames.value) {
      if ((slot && s != *slot) || slots.slot_states.value[s] != SlotState::Buffering) continue;
      b = s;
      frame = f;
      found = true;
      break;
    }
    if (!found) return false;
    publish_active_locked(slots, b);
    slots.last_assigned.store(b);
    std::unique_lock packets_lock(slots.buffered_packets.lock);
    buffered.swap(slots.buffered_packets.value[b]);
  }
  locals.refresh = true;
  start_slot_timing(shared.telemetry, b);
  debug::print_debug([&] {
    return completed_slot
               ? fmt::format("Round-Robin: Activated slot {} for frame {} after completing slot {}", b, frame,
                             *completed_slot)
               : fmt::format("Activated slot {} from Buffering to Active (frame {})", b, frame);
  });
  dispatch_initial_nodes(rt, b, self, locals.initial_tasks);
  debug::print_debug([&] {
    return fmt::format("Spawning {} initial nodes for activated slot {}", locals.initial_tasks.size(), b);
  });
  if (!buffered.empty()) {
    debug::print_debug([&] {
      return fmt::format("Processing {} buffered network packets for activated slot {}", buffered.size(), b);
    });
    const unsigned __int128 start = scheduler::detail::nanos_since(shared.telemetry.run_start);
    shared.exec.strategy->drive_batch(rt, buffered, self, conditions, slot_map, start);
  }
  return true;
}

void check_slots(const RuvexRt& rt, SlotMap& slot_map, const ResolutionThread& self,
                 const ConditionIndexes& conditions, SlotCheckLocals& locals) {
  SharedData& shared = rt.shared();
  SlotData& slots = shared.slots;
  const bool priority = shared.config.slot_priority;
  if (!priority && slots.last_assigned.load() != locals.seen_cursor) locals.refresh = true;
  if (locals.refresh || locals.candidates.empty()) refresh_candidates(shared, locals);
  if (!slot_map.empty()) slot_map.clear();

  const std::uint64_t mask = priority ? slots.active_bitmap.load() : ~std::uint64_t{0};
  for (const std::uint64_t s : locals.candidates) {
    if ((mask & bit(s)) == 0) continue;
    SlotCounters& c = slots.at(s);
    // A load first: the exchange takes the line from the worker that set it.
    if (!c.needs_check.load() || !c.needs_check.exchange(false)) continue;
    // The counts are read only once a resolution saw them all at 0.
    if (!c.may_finish.load() || !finished(c)) continue;
    if (!shared.exec.dependency_counter->try_complete_slot(s)) continue;
    // A completion may have raised new work between the test and the claim.
    if (!finished(c)) {
      shared.exec.dependency_counter->unmark_slot_completed(s);
      continue;
    }
    complete_and_release(rt, s, self, locals);
    slot_map.erase(s);
    if (priority) {
      (void)activate_buffering_slot(rt, std::nullopt, s, self, conditions, slot_map, locals);
    }
  }

  if (!priority) {
    // Frames do not wait for each other: every Buffering slot starts now.
    const std::uint64_t active = slots.active_bitmap.load();
    for (const std::uint64_t s : locals.candidates) {
      if ((active & bit(s)) != 0) continue;
      (void)activate_buffering_slot(rt, s, std::nullopt, self, conditions, slot_map, locals);
    }
  }
}

}  // namespace ruvex_core::runtime::slot_management
