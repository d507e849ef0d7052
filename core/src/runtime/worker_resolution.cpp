// Worker-side successor resolution: the worker that finished a task counts
// it off its slot, decreases its successors' counters and submits what became
// ready, keeping one ready task to run next when inline continuation is on.
#include <algorithm>
#include <limits>

#include "dependency_counter.hpp"
#include "runtime/pending_counts.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/scheduling.hpp"
#include "runtime/successor.hpp"
#include "runtime/task_execution.hpp"

namespace ruvex_core::runtime::task_execution {

namespace {

std::uint32_t clamp_amount(std::uint64_t n) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// One walk over the successor edges of a finished task.
class EdgeWalk {
 public:
  EdgeWalk(SharedData& shared, WorkerResolutionBuffers& bufs, std::uint64_t slot, std::uint32_t gen)
      : shared_(shared), cfg_(shared.config), counter_(*shared.exec.dependency_counter), bufs_(bufs), slot_(slot),
        gen_(gen) {}

  // Instances first .. first + count - 1 of the producer completed. A bulk
  // task applies each edge's window, groups and mapping per instance: its
  // first instance alone says nothing about the others.
  void edge(const SuccEdge& e, std::uint64_t first, std::uint64_t count) {
    if (count <= 1) {
      if (!e.applies_to(first)) return;
      if (e.has_group_by() && first < e.index_start) return;
      decrement(e, group(e, first), 1, first);
      return;
    }
    const bool windowed = e.index_end != SuccEdge::kNoWindowEnd;
    if (!windowed && !e.has_group_by() && e.index_mapped == 0) {
      decrement(e, std::nullopt, clamp_amount(count), first);
      return;
    }
    std::uint64_t lo = first;
    std::uint64_t hi = first + count;
    if (windowed) {
      lo = std::max<std::uint64_t>(lo, e.index_start);
      hi = std::min<std::uint64_t>(hi, e.index_end);
    } else if (e.has_group_by()) {
      lo = std::max<std::uint64_t>(lo, e.index_start);
    }
    if (e.index_mapped != 0) {
      for (std::uint64_t j = lo; j < hi; ++j) decrement(e, group(e, j), 1, j);
    } else if (e.has_group_by()) {
      // One decrement per group, by the task's instances in it.
      for (std::uint64_t j = lo; j < hi;) {
        const std::uint64_t t = e.group_of(j);
        const std::uint64_t group_end = std::min<std::uint64_t>(hi, e.index_start + (t + 1) * e.group_by);
        decrement(e, t, clamp_amount(group_end - j), j);
        j = group_end;
      }
    } else if (lo < hi) {
      decrement(e, std::nullopt, clamp_amount(hi - lo), lo);
    }
  }

 private:
  static std::optional<std::uint64_t> group(const SuccEdge& e, std::uint64_t i) {
    return e.has_group_by() ? std::optional<std::uint64_t>(e.group_of(i)) : std::nullopt;
  }

  // One counter decrement for producer instance `trigger` (the first of a
  // run), and the tasks it made ready.
  void decrement(const SuccEdge& e, std::optional<std::uint64_t> grp, std::uint32_t amount, std::uint64_t trigger) {
    const bool mapped = e.index_mapped != 0;
    const std::uint64_t mapped_instance = mapped ? e.mapped_instance(trigger) : 0;
    std::vector<std::uint64_t>& ready = bufs_.ready_indices;
    counter_.decrease_and_get_ready_into(slot_, e.succ_id, gen_, grp, amount, mapped, mapped_instance, ready);
    const std::uint64_t r = ready.size();
    if (r == 0) return;
    std::vector<NodeInfo>& tasks = bufs_.tasks;
    if (successor::fanout_applies(e, cfg_)) {
      if (successor::add_fanout_ready(shared_, slot_, e.succ_id, gen_, r, e.succ_factor)) {
        successor::append_fanout(tasks, slot_, e.succ_id, e.succ_factor, cfg_.workers, trigger, gen_);
      }
      return;
    }
    // Coalesced pieces are bulk tasks, which resolve their successors on the
    // worker and so evaluate no condition: a node with a successor that has
    // a node condition is never coalesced.
    if (cfg_.coalesce_barriers && successor::coalescible(ready, cfg_.workers) &&
        shared_.graph_cache.node(e.succ_id).worker_resolves_successors) {
      successor::append_split(tasks, slot_, e.succ_id, ready.front(), r, cfg_.workers, trigger, 0);
      return;
    }
    for (const std::uint64_t k : ready) tasks.push_back(NodeInfo{slot_, k, 1, trigger, 0, e.succ_id, false});
  }

  SharedData& shared_;
  const RuntimeConfig& cfg_;
  dependency_counter::DependencyCounter& counter_;
  WorkerResolutionBuffers& bufs_;
  std::uint64_t slot_;
  std::uint32_t gen_;
};

}  // namespace

std::optional<NodeInfo> worker_resolve_successors(const RuvexRt& rt, const NodeInfo& task) {
  SharedData& shared = rt.shared();
  SlotCounters& sc = shared.slots.at(task.slot);
  // Raised before any pending count falls, so that the slot check never sees
  // the frame finished while its successors are still being dispatched; every
  // access of the bracket is sequentially consistent (the check reads the
  // counts and processing_count in its own order).
  sc.processing_count.fetch_add(1);
  if (task.gen != sc.gen32()) {
    sc.end_resolution();
    return std::nullopt;
  }
  const NodeCacheEntry& entry = shared.graph_cache.node(task.id);
  const std::uint64_t instances = std::max<std::uint64_t>(task.count, 1);
  if (entry.is_conditional) {
    lower_pending(sc.pending_cond_tasks, instances, kPendingCondTasks, task.slot, task.id, entry.name);
  } else if (!entry.is_initial) {
    lower_pending(sc.pending_tasks, instances, kPendingTasks, task.slot, task.id, entry.name);
  } else {
    lower_pending(sc.pending_initial, instances, kPendingInitial, task.slot, task.id, entry.name);
  }

  std::optional<NodeInfo> continuation;
  {
    auto bufs = worker_bufs().take();
    bufs->tasks.clear();
    // The generation verified above: the raised processing_count keeps the
    // frame in its slot until the bracket closes.
    const std::uint32_t gen = task.gen;
    EdgeWalk walk(shared, *bufs, task.slot, gen);
    for (const SuccEdge& e : shared.graph_cache.successor_arena.edges_of(task.id)) walk.edge(e, task.index, instances);
    if (shared.config.inline_continuation && !bufs->tasks.empty()) {
      continuation = bufs->tasks.back();
      continuation->gen = gen;
      bufs->tasks.pop_back();
    }
    if (!bufs->tasks.empty()) {
      bufs->prepared_args.clear();
      bufs->prepared_args.resize(bufs->tasks.size());
      scheduling::send_to_scheduler(rt, bufs->tasks, bufs->prepared_args, std::nullopt);
    }
  }
  sc.end_resolution();
  return continuation;
}

}  // namespace ruvex_core::runtime::task_execution
