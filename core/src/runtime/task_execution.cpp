#include "runtime/task_execution.hpp"

#include <fmt/format.h>

#include "async_recorder.hpp"
#include "buffers/result_map.hpp"
#include "debug.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/timing.hpp"
#include "scheduler.hpp"

namespace ruvex_core::runtime::task_execution {

using ruvex_types::CmTag;
using ruvex_types::CmTypes;

namespace {

// Whether a node's `Res` arguments can give several values for one instance,
// so that its argument list changes length.
bool args_change_length(const ArgCacheEntry& cache) noexcept {
  for (const ResPredCache& pc : cache.pred_caches) {
    if (!pc.is_dep && arg_resolution::res_value_count(arg_resolution::ResShape::of(pc)) >= 2) return true;
  }
  return false;
}

// True, after the trace, when the task's slot has moved on to another frame
// since the task was stamped: nothing of it may be stored or passed on.
bool outlived_frame(const SharedData& shared, const NodeInfo& task) {
  const std::uint32_t current = shared.slots.at(task.slot).gen32();
  if (current == task.gen) return false;
  debug::print_debug([&] {
    return fmt::format("Stale task result dropped: node {} slot {} index {} gen {} (current {})", task.id, task.slot,
                       task.index, task.gen, current);
  });
  return true;
}

void trace_stale_arguments(const NodeInfo& task) {
  debug::print_debug([&] {
    return fmt::format("Stale task dropped during arg collection: node {} slot {} index {} gen {}", task.id, task.slot,
                       task.index, task.gen);
  });
}

// The completion of a finished main-node task.
std::optional<NodeInfo> complete(const RuvexRt& rt, const NodeCacheEntry& entry, const NodeInfo& task) {
  if (entry.worker_resolves_successors) return worker_resolve_successors(rt, task);
  // Waits while the queue is full; a queue without receivers drops it.
  (void)rt->exec.batch_tx.send(task);
  return std::nullopt;
}

}  // namespace

bool record_flag(const SharedData& shared, const NodeInfo& task) {
  const auto& frame = shared.config.record_frame;
  if (!frame) return true;
  if (task.is_post || task.slot >= shared.slots.slot_count()) return false;
  return shared.slots.at(task.slot).frame_id.load() == *frame;
}

std::optional<NodeInfo> execute_single_task(const RuvexRt& rt, ruvex_types::NodeFn function, const NodeInfo& task,
                                            PreparedArgs prepared, unsigned __int128 spawn_ns) {
  SharedData& shared = rt.shared();
  const std::size_t worker = scheduler::WORKER_ID;
  if (shared.telemetry.recorder && record_flag(shared, task)) {
    const unsigned __int128 now_ns = scheduler::detail::nanos_since(shared.telemetry.run_start);
    const std::uint64_t job = shared.telemetry.jobs_recorded.fetch_add(1);
    async_recorder::submit_record(
        Record{task.slot, job, spawn_ns, now_ns, worker, record_task_id(task.id), task.index});
  }

  if (task.is_post) {
    // Resolved at submission; a post node has no entry in the node caches
    // and its slot is no time slot.
    CmTypes result = function(prepared ? std::span<const CmTypes>(*prepared) : std::span<const CmTypes>());
    shared.exec.result_map->set(task, std::move(result));
    return std::nullopt;
  }

  const NodeCacheEntry& entry = shared.graph_cache.node(task.id);
  const StepTimer timer = StepTimer::start(shared.telemetry);
  CmTypes result;
  if (entry.use_arg_template) {
    // This thread's own copy of the template; it keeps its values between
    // the node's tasks and only the varying positions are rewritten.
    auto templates = node_arg_templates().take();
    if (templates->size() <= task.id) templates->resize(static_cast<std::size_t>(task.id) + 1);
    PreparedArgs& own = (*templates)[task.id];
    if (!own) own.emplace(entry.arg_cache.template_values);
    if (!arg_resolution::fill_arguments(shared, entry.arg_cache, *own, task.index, task.slot, task.trigger_index,
                                        task.slot, task.gen)) {
      trace_stale_arguments(task);
      return std::nullopt;
    }
    result = function(*own);
  } else {
    auto args = arg_buf().take();
    args->assign(entry.arg_cache.template_values.begin(), entry.arg_cache.template_values.end());
    const bool filled = arg_resolution::fill_arguments(shared, entry.arg_cache, *args, task.index, task.slot,
                                                       task.trigger_index, task.slot, task.gen);
    if (!filled) {
      args->clear();
      trace_stale_arguments(task);
      return std::nullopt;
    }
    result = function(*args);
    args->clear();
  }
  timer.finish(task.slot, entry.name, worker);

  if (outlived_frame(shared, task)) return std::nullopt;
  if (entry.stores_result) shared.exec.result_map->set(task, std::move(result));
  return complete(rt, entry, task);
}

std::optional<NodeInfo> execute_bulk_task(const RuvexRt& rt, ruvex_types::NodeFn function, const NodeInfo& task) {
  SharedData& shared = rt.shared();
  const NodeCacheEntry& entry = shared.graph_cache.node(task.id);
  {
    auto base = arg_buf().take();
    base->assign(entry.arg_cache.template_values.begin(), entry.arg_cache.template_values.end());
    // Several bulk tasks of the node read these payloads at once: the
    // function gets them without the box's lock, read-only.
    for (CmTypes& v : *base) {
      if (v.is(CmTag::CustomType)) v = CmTypes::AnyHeld(v.custom_handle());
    }
    // A list of fixed length is refilled in place (each instance rewrites
    // every varying position); one whose length varies starts afresh from
    // the shared part for each instance.
    const bool fresh_per_instance = args_change_length(entry.arg_cache);
    std::optional<ThreadBuffer<std::vector<CmTypes>>::Lease> work_lease;
    if (fresh_per_instance) work_lease.emplace(bulk_arg_buf().take());
    std::vector<CmTypes>& list = fresh_per_instance ? **work_lease : *base;

    const SlotCounters& sc = shared.slots.at(task.slot);
    const std::uint64_t end = task.index + task.count;
    for (std::uint64_t i = task.index; i < end; ++i) {
      if (fresh_per_instance) list.assign(base->begin(), base->end());
      if (!arg_resolution::fill_arguments(shared, entry.arg_cache, list, i, task.slot, task.trigger_index, task.slot,
                                          task.gen)) {
        list.clear();
        base->clear();
        return std::nullopt;
      }
      CmTypes result = function(list);
      if (entry.stores_result) {
        if (sc.gen32() != task.gen && outlived_frame(shared, task)) {
          list.clear();
          base->clear();
          return std::nullopt;
        }
        NodeInfo key = task;
        key.index = i;
        key.count = 1;
        shared.exec.result_map->set(key, std::move(result));
      }
    }
    list.clear();
    base->clear();
  }
  return worker_resolve_successors(rt, task);
}

}  // namespace ruvex_core::runtime::task_execution
