/*
 * Gathers slot counters, slot states, progress figures and network totals of a live runtime into
 * one JSON object, then renders it as text. The two lock-guarded slot lists are copied first; the
 * entry of each slot then joins its copied state with its atomics, and the groups for the whole
 * run follow. Related values can therefore disagree with each other when work moves on during the
 * walk.
 */
#include "runtime/dump.hpp"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "fatal.hpp"
#include "runtime/ruvex_rt.hpp"
#include "scheduler.hpp"

namespace ruvex_core::runtime {

std::string_view slot_state_dump_name(SlotState state) noexcept {
  switch (state) {
    case SlotState::Active: return "active";
    case SlotState::Buffering: return "buffering";
    case SlotState::Inactive: return "inactive";
  }
  // Reached when the value matches no case above; such a state is reported as inactive.
  return "inactive";
}

// Each value is read once, on its own: the snapshot stops no thread, and the
// locks are taken one at a time, each for one copy.
nlohmann::json StateDumper::dump_value(const RuvexRt& rt) {
  using nlohmann::json;
  const SharedData& shared = rt.shared();
  const SlotData& slots = shared.slots;
  const RuntimeConfig& cfg = shared.config;

  // Copied before the counters are read, so a slot's state can be older than its counters in the
  // same entry.
  std::vector<SlotState> states;
  {
    std::shared_lock lock(slots.slot_states.lock);
    states = slots.slot_states.value;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> running;
  {
    std::shared_lock lock(slots.running_frames.lock);
    running = slots.running_frames.value;
  }

  json slot_list = json::array();
  for (std::uint64_t s = 0; s < slots.slot_count(); ++s) {
    // Fields of one slot are loaded one by one: if the slot is reused between two loads, the entry
    // can show the old frame_id beside the new generation.
    const SlotCounters& c = slots.counters[s];
    const std::uint64_t frame = c.frame_id.load();
    json slot = json::object();
    slot["slot"] = s;
    // The marker for an empty slot becomes null, so it can't be mistaken for a frame number.
    slot["frame_id"] = frame == kNoFrame ? json(nullptr) : json(frame);
    slot["generation"] = c.generation.load();
    slot["pending_tasks"] = c.pending_tasks.load();
    slot["pending_cond_tasks"] = c.pending_cond_tasks.load();
    slot["processing_count"] = c.processing_count.load();
    slot["needs_check"] = c.needs_check.load();
    slot["packet_count"] = c.packet_count.load();
    slot["packet_complete"] = c.packet_complete.load();
    // A slot beyond the end of the copied states is shown as inactive instead of being read out of
    // range.
    slot["state"] = slot_state_dump_name(s < states.size() ? states[s] : SlotState::Inactive);
    slot_list.push_back(std::move(slot));
  }

  json doc = json::object();
  doc["graph"] = {{"nodes", shared.graph.nodes.size()},
                  {"total_tasks_per_frame", shared.graph_cache.total_tasks_per_frame},
                  {"total_cond_tasks_per_frame", shared.graph_cache.total_cond_tasks_per_frame}};
  doc["config"] = {{"slots", cfg.slots},
                   {"max_frames", cfg.max_frames},
                   {"workers", cfg.workers},
                   {"system_threads", cfg.system_threads}};
  doc["progress"] = {{"frames_completed", shared.telemetry.frames_completed.load()},
                     {"jobs_recorded", shared.telemetry.jobs_recorded.load()},
                     {"shutdown", shared.is_shutdown()}};
  const scheduler::SchedulerImpl& sched = *shared.exec.scheduler;
  doc["scheduler"] = {{"total_spawned", sched.submitted_count()},
                      {"total_completed", sched.completed_count()},
                      {"batch_queue_len", shared.exec.batch_rx.len()}};
  json frames = json::array();
  // Frame 7 in slot 2 becomes the pair [7,2], frame first.
  for (const auto& [frame, slot] : running) frames.push_back(json::array({frame, slot}));
  // Bit s stands for slot s, so slots 0 and 2 being active gives "0x5".
  doc["slot_data"] = {{"active_bitmap", fmt::format("0x{:x}", slots.active_bitmap.load())},
                      {"last_assigned", slots.last_assigned.load()},
                      {"running_frames", std::move(frames)},
                      {"slots", std::move(slot_list)}};

  const NetworkInfra& net = shared.network;
  json parked = json::array();
  {
    // Just the frame numbers are taken under the lock. The parked_packets count below is loaded
    // after it is released, so the two need not match.
    std::lock_guard lock(net.pending_frames.lock);
    for (const auto& entry : net.pending_frames.value) parked.push_back(entry.first);
  }
  doc["network"] = {{"frames_received", net.frames_received.load()},
                    {"dropped_frames", net.dropped_frames.load()},
                    {"receive_finished", net.receive_finished.load()},
                    {"parked_packets", net.parked_packets.load()},
                    {"parked_frames", std::move(parked)}};
  return doc;
}

std::string StateDumper::dump(const RuvexRt& rt) {
  try {
    // The argument is the indentation width. Exceptions of other kinds than the JSON library's
    // pass through to the caller.
    return dump_value(rt).dump(2);
  } catch (const nlohmann::json::exception&) {
    fatal("state JSON");
  }
}

}  // namespace ruvex_core::runtime
