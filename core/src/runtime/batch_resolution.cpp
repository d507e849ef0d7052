/*
 * Drains a batch of completions: each value is stored, the slot's pending count is lowered, and
 * the outgoing edges are walked to decrement successor counters. Instances that become ready
 * gather in `ready`, move to `dispatch` once their completion is processed, and go to the
 * scheduler in bulk. Instances of conditional successors first pass through
 * evaluate_ready_instance, where FailedConditions keeps repeated failures from lowering
 * pending_cond_tasks more than once. The slot's generation accompanies these counter accesses, so
 * words left by an earlier frame do not count.
 */
#include "runtime/batch_resolution.hpp"

#include <fmt/format.h>

#include "buffers/gen_word.hpp"
#include "buffers/result_map.hpp"
#include "debug.hpp"
#include "dependency_counter.hpp"
#include "fatal.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/pending_counts.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/successor.hpp"

namespace ruvex_core::runtime::batch_resolution {

using ruvex_types::CmTag;
using ruvex_types::CmTypes;

namespace {

std::string task_pairs(std::span<const NodeInfo> tasks) {
  std::string out = "[";
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    if (k != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "({}, {})", tasks[k].id, tasks[k].index);
  }
  out += ']';
  return out;
}

bool has_barrier_arg(const graph::Node& node) noexcept {
  for (const graph_struct::Arg& a : node.args) {
    if (a.value.is(CmTag::Barrier)) return true;
  }
  return false;
}

// Clamps where a plain cast would keep only the low 32 bits: a factor of 2^32 would become 0 and
// read as no spawns left.
std::uint32_t factor32(std::uint64_t f) noexcept {
  return f > buffers::kMaxCount ? buffers::kMaxCount : static_cast<std::uint32_t>(f);
}

// Before a condition waits for a result, the tasks this thread holds go out:
// the result may be one of theirs.
class FlushBeforeWait final : public arg_resolution::BeforeWait {
 public:
  FlushBeforeWait(const RuvexRt& rt, const ResolutionThread& self, BatchInnerBuffers& buffers)
      : rt_(rt), self_(self), buffers_(buffers) {}

  // Leaves both vectors empty, so the caller must not hold iterators or sizes of either across a
  // condition evaluation.
  void before_wait() override {
    std::vector<NodeInfo>& dispatch = buffers_.dispatch;
    // `ready` goes out too: instances that became ready earlier in the current edge walk have not
    // reached `dispatch` yet. They are appended behind the older tasks, which keeps the order.
    dispatch.insert(dispatch.end(), buffers_.ready.begin(), buffers_.ready.end());
    buffers_.ready.clear();
    if (dispatch.empty()) return;
    scheduling::dispatch_nodes(rt_, dispatch, self_.core, self_.time_slot);
    dispatch.clear();
  }

 private:
  const RuvexRt& rt_;
  const ResolutionThread& self_;
  BatchInnerBuffers& buffers_;
};

}  // namespace

// Lays the words out slot by slot, with one run per conditional node in each slot. For factors 3
// (conditional), 5 (not) and 2 (conditional), first_ is 0, kNone, 3 and per_slot_ is 5, so slot 1,
// node 2, instance 1 uses word 1 * 5 + 3 + 1 = 9.
FailedConditions::FailedConditions(std::uint64_t slots, std::span<const NodeCacheEntry> nodes)
    : first_(nodes.size(), kNone), factor_(nodes.size(), 0), slots_(slots) {
  for (std::size_t q = 0; q < nodes.size(); ++q) {
    if (!nodes[q].is_conditional) continue;
    first_[q] = per_slot_;
    factor_[q] = nodes[q].factor;
    // Tested by subtraction before the sum is formed, since the unsigned sum itself would wrap
    // silently.
    if (nodes[q].factor > kNone - per_slot_) fatal("conditional instances: more than 2^64 - 1 words");
    per_slot_ += nodes[q].factor;
  }
  // Dividing avoids the product that could overflow, and the test for 0 guards the division in a
  // graph without conditional instances.
  if (per_slot_ != 0 && slots > kNone / per_slot_) fatal("conditional instances: more than 2^64 - 1 words");
  words_ = platform::AlignedArray<std::atomic<std::uint64_t>>(slots * per_slot_);
}

// Checks every part of the index, because an instance past its node's factor would land in the
// words of the next node or slot. The node range is tested before first_ is indexed with it.
std::atomic<std::uint64_t>& FailedConditions::word(std::uint64_t slot, std::uint16_t node, std::uint64_t instance) {
  if (slot >= slots_ || node >= first_.size() || first_[node] == kNone || instance >= factor_[node]) {
    fatalf("no condition state for slot {} node {} instance {}", slot, node, instance);
  }
  return words_[slot * per_slot_ + first_[node] + instance];
}

// Stores 1 under `gen` and judges the word it replaced; a word of another generation reads as 0,
// hence as not yet failed. For an instance that fails twice and then passes, mark returns true,
// then false, and clear returns true, so pending_cond_tasks goes down once and up once.
bool FailedConditions::mark(std::uint64_t slot, std::uint16_t node, std::uint64_t instance, std::uint32_t gen) {
  // Only the thread that claimed the instance evaluates it; the claim word
  // orders successive evaluations, so plain exchanges suffice.
  const std::uint64_t old = word(slot, node, instance).exchange(buffers::gen_word(gen, 1));
  return buffers::count_for(old, gen, 0) == 0;
}

// An instance that passes at its first evaluation gets false here, and its count is left as it
// was.
bool FailedConditions::clear(std::uint64_t slot, std::uint16_t node, std::uint64_t instance, std::uint32_t gen) {
  const std::uint64_t old = word(slot, node, instance).exchange(buffers::gen_word(gen, 0));
  return buffers::count_for(old, gen, 0) != 0;
}

// Only reads the word; the decrement happens in evaluate_ready_instance when an instance passes. A
// word of another generation reads as the full factor, so the first check in a frame lets the edge
// through, and with factor 4 the check turns false after four passes.
bool remaining_spawns_allow(SharedData& shared, std::uint64_t slot, std::uint32_t gen, std::uint16_t pred,
                            std::uint64_t pred_index, std::uint16_t succ, std::uint64_t succ_factor) {
  const std::atomic<std::uint64_t>* word = shared.slots.remaining_spawns.find(slot, succ);
  if (word == nullptr) fatalf("remaining_spawns has no word for slot {} and node {}", slot, succ);
  const std::uint64_t w = word->load();
  const std::uint32_t r = buffers::count_for(w, gen, factor32(succ_factor));
  debug::print_debug([&] {
    return fmt::format("COND_CHECK: pred={} index={} succ={} ({}) remaining_spawns={} slot_gen={} stored_gen={}", pred,
                       pred_index, succ, shared.graph_cache.node(succ).name, r, gen, buffers::word_gen(w));
  });
  return r != 0;
}

// The caller must have claimed the instance through the dependency counter. The verdict comes from
// the node's own condition function if there is one, otherwise from the conditions on its
// arguments. Arguments that cannot be filled leave `passed` false, so that case takes the same
// path as a failed condition.
void evaluate_ready_instance(const RuvexRt& rt, const NodeInfo& task, std::uint32_t gen,
                             const ConditionIndexes& conditions, std::vector<NodeInfo>& ready,
                             FailedConditions& failed, arg_resolution::BeforeWait* before_wait) {
  SharedData& shared = rt.shared();
  const NodeCacheEntry& entry = shared.graph_cache.node(task.id);
  const graph::Node& node = shared.graph.nodes[task.id];
  bool passed = false;
  if (entry.condition && node.condition) {
    auto args = arg_buf().take();
    // The template is copied rather than filled in place, so the cached entry can serve later
    // evaluations.
    args->assign(entry.condition->arg_cache.template_values.begin(), entry.condition->arg_cache.template_values.end());
    // No generation is watched: the batch holds the frame in its slot.
    if (!arg_resolution::fill_arguments(shared, entry.condition->arg_cache, *args, task.index, task.slot,
                                        task.trigger_index, arg_resolution::kNoGenerationSlot, 0, before_wait)) {
      debug::print_debug([&] {
        return fmt::format("EVAL_COND stale: node={} index={} slot={}", task.id, task.index, task.slot);
      });
    } else {
      const CmTypes result = entry.condition->function(*args);
      passed = successor::condition_holds(result, node.condition->operation, node.condition->value);
      debug::print_debug([&] {
        return fmt::format("EVAL_COND: node={} index={} slot={} args={} result={} passed={}", task.id, task.index,
                           task.slot, ruvex_types::debug_list(*args), result.debug_string(), passed);
      });
    }
    args->clear();
  } else {
    passed = successor::arg_conditions_pass(shared, task, conditions, before_wait);
  }

  SlotCounters& sc = shared.slots.at(task.slot);
  dependency_counter::DependencyCounter& counter = *shared.exec.dependency_counter;
  if (passed) {
    // An instance uncounted by an earlier failure runs after all: its
    // completion will uncount it again.
    if (failed.clear(task.slot, task.id, task.index, gen)) sc.pending_cond_tasks.fetch_add(1);
    // Appended only after the pending count is restored: once dispatched, the task may complete on
    // another thread, whose lowering relies on the instance being counted.
    ready.push_back(task);
    std::atomic<std::uint64_t>* word = shared.slots.remaining_spawns.find(task.slot, task.id);
    if (word == nullptr) fatalf("remaining_spawns has no word for slot {} and node {}", task.slot, task.id);
    // The count starts from the factor when the word belongs to another frame, so factor 3 goes 3,
    // 2, 1, 0 over three passes. Saturation holds it at 0 from then on.
    const auto change = buffers::update_count(*word, gen, factor32(entry.factor),
                                              [](std::uint32_t c) { return buffers::saturating_sub(c, 1); });
    debug::print_debug([&] {
      return fmt::format("Condition passed for node {} ({}) index {}: remaining spawns {} -> {}", task.id, entry.name,
                         task.index, change.old_count, change.new_count);
    });
    return;
  }
  if (failed.mark(task.slot, task.id, task.index, gen)) {
    lower_pending(sc.pending_cond_tasks, 1, kPendingCondTasks, task.slot, task.id, entry.name);
  }
  // Re-armed by clearing the claim: the next delivery to the instance's
  // group reports it again (its readiness test still holds). A dependency
  // given back would raise the group's count for good in streaming
  // readiness and keep the group's last instances from ever becoming ready;
  // a barrier group is ready only when a delivery takes it to 0, so it gets
  // its dependency back.
  if (has_barrier_arg(node)) counter.increment_dependency(task, gen);
  // Comes last, because clearing the claim lets another thread claim and evaluate this instance.
  // Its failure mark and pending count must be settled by then.
  counter.reset_sent(task.slot, task.id, task.index, gen);
}

// `ready` holds the tasks of one completion, while `dispatch` collects across completions until
// the threshold or the end of the batch. Values are moved out of the completions as they are
// stored.
void process_batch_inner(const RuvexRt& rt, std::vector<Completion>& completions, const ResolutionThread& self,
                         const ConditionIndexes& conditions, SlotMap& slot_map, BatchInnerBuffers& buffers,
                         FailedConditions& failed) {
  SharedData& shared = rt.shared();
  const RuntimeConfig& cfg = shared.config;
  buffers::LockFreeResultMap& results = *shared.exec.result_map;
  dependency_counter::DependencyCounter& counter = *shared.exec.dependency_counter;
  FlushBeforeWait flush(rt, self, buffers);
  std::vector<NodeInfo>& ready = buffers.ready;
  std::vector<std::uint64_t>& ready_indices = buffers.ready_indices;
  std::vector<NodeInfo>& dispatch = buffers.dispatch;
  dispatch.clear();

  for (Completion& completion : completions) {
    const NodeInfo& t = completion.task;
    const std::uint64_t s = t.slot;
    const std::uint16_t p = t.id;
    const std::uint64_t i = t.index;
    slot_map.insert(s);
    // A post completion only delivers its value: it lowers no pending count and has no edges
    // walked.
    if (t.is_post) {
      if (completion.value) results.set(t, std::move(*completion.value));
      continue;
    }
    // Stored before the edges are walked, since a successor made ready below, or a condition
    // evaluated there, may read this result.
    if (completion.value) results.set(t, std::move(*completion.value));

    const NodeCacheEntry& entry = shared.graph_cache.node(p);
    SlotCounters& sc = shared.slots.at(s);
    // Conditional is tested first, so a node that is both conditional and initial counts as
    // conditional, matching per_frame_totals in the builder.
    if (entry.is_conditional) {
      const std::uint64_t old = lower_pending(sc.pending_cond_tasks, 1, kPendingCondTasks, s, p, entry.name);
      if (old < 11 || old % 100 == 0) {
        debug::print_debug([&] {
          return fmt::format("COND task completed: slot={}, node_id={} ({}), prev_pending_cond={}, new={}", s, p,
                             entry.name, old, old - 1);
        });
      }
    } else if (!entry.is_initial) {
      lower_pending(sc.pending_tasks, 1, kPendingTasks, s, p, entry.name);
    } else {
      lower_pending(sc.pending_initial, 1, kPendingInitial, s, p, entry.name);
    }

    ready.clear();
    const std::uint32_t g = sc.gen32();
    for (const SuccEdge& e : shared.graph_cache.successor_arena.edges_of(p)) {
      const std::uint16_t q = e.succ_id;
      // Instances before index_start are dropped ahead of group_of, which works on the distance
      // from the start. With start 4 and group_by 2, instance 3 is skipped, 4 and 5 go to group 0,
      // and 6 goes to group 1.
      if (!e.applies_to(i) || (e.has_group_by() && i < e.index_start)) {
        debug::print_debug([&] { return fmt::format("SUCC_FILTER: pred={} index={} succ={} FILTERED", p, i, q); });
        continue;
      }
      const std::uint64_t f = e.succ_factor;
      // Skipped before the decrement, so the dependency counter of a successor with no spawns left
      // is not touched.
      if (e.succ_conditional != 0 && !remaining_spawns_allow(shared, s, g, p, i, q, f)) continue;
      const std::optional<std::uint64_t> group =
          e.has_group_by() ? std::optional<std::uint64_t>(e.group_of(i)) : std::nullopt;
      const bool mapped = e.index_mapped != 0;
      counter.decrease_and_get_ready_into(s, q, g, group, 1, mapped, mapped ? e.mapped_instance(i) : 0,
                                          ready_indices);
      debug::print_debug([&] {
        return fmt::format("DECREMENT: pred={} index={} succ={} ({}) ready_count={}", p, i, q,
                           shared.graph_cache.node(q).name, ready_indices.size());
      });
      if (ready_indices.empty()) continue;
      if (successor::fanout_applies(e, cfg)) {
        // Newly ready instances are reported as a number, and tasks are appended only when the
        // call returns true. Either way the edge is finished, so the single indices are not pushed
        // below.
        if (successor::add_fanout_ready(shared, s, q, g, ready_indices.size(), f)) {
          successor::append_fanout(ready, s, q, f, cfg.workers, i, g);
        }
        continue;
      }
      // A flush during evaluation empties `ready` and `dispatch` but leaves `ready_indices` alone,
      // so this loop stays valid.
      for (const std::uint64_t k : ready_indices) {
        const NodeInfo u{s, k, 1, i, 0, q, false};
        if (e.succ_conditional != 0) {
          evaluate_ready_instance(rt, u, g, conditions, ready, failed, &flush);
        } else {
          ready.push_back(u);
        }
      }
    }

    dispatch.insert(dispatch.end(), ready.begin(), ready.end());
    debug::print_debug([&] {
      return fmt::format("Thread {} -- Processed node {} in slot {}, scheduled: {}", self.index, p, s,
                         task_pairs(ready));
    });
    ready.clear();
    // The whole list goes out, not a slice: with a threshold of 64, 60 waiting tasks and 10 new
    // ones are sent as one group of 70. The emptiness test matters for a threshold of 0, which
    // would otherwise dispatch nothing at all.
    if (!dispatch.empty() && dispatch.size() >= cfg.sched_flush_threshold) {
      scheduling::dispatch_nodes(rt, dispatch, self.core, self.time_slot);
      dispatch.clear();
    }
  }
  completions.clear();
  // Sends the remainder below the threshold, so no ready task stays behind in this thread's
  // buffers.
  if (!dispatch.empty()) {
    scheduling::dispatch_nodes(rt, dispatch, self.core, self.time_slot);
    dispatch.clear();
  }
}

}  // namespace ruvex_core::runtime::batch_resolution
