/*
 * Takes lists of ready tasks to the scheduler and runs them on its workers. send_to_scheduler
 * settles function, priority and worker group for each task, stamps main tasks with their slot's
 * generation, and spawns them either as a typed descriptor or as a BoxedNodeTask. Both forms end
 * in run_task_chain, which compares the stamp with the slot again and runs the task and its
 * continuations in a loop. dispatch_nodes wraps the submission with timing and a record for the
 * resolution threads.
 */
#include "runtime/scheduling.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "async_recorder.hpp"
#include "debug.hpp"
#include "fatal.hpp"
#include "func_reg.hpp"
#include "runtime/task_execution.hpp"
#include "runtime/timing.hpp"
#include "scheduler.hpp"
#include "time_buffer/buffer.hpp"

namespace ruvex_core::runtime::scheduling {

using ruvex_types::NodeFn;

namespace {

constexpr std::uint16_t kDispatchRecordTask = 0xFFFE;

// Submitting a boxed task allocates nothing: it lives inside the task node.
static_assert(sizeof(BoxedNodeTask) <= scheduler::kBoxedTaskCapacity);
// Moving a boxed task into its node cannot fail halfway.
static_assert(std::is_nothrow_move_constructible_v<BoxedNodeTask>);

// What one spawn needs besides the task itself. Main tasks get it from the node cache, post tasks
// from post_submission.
struct Submission {
  NodeFn function = nullptr;
  std::uint8_t priority = 0;
  std::size_t group = 0;
};

// For a post task the id is an index into graph.post_nodes, not into the node cache. A function
// given by the caller wins and the registry is then not asked; without either the run ends.
Submission post_submission(const SharedData& shared, const NodeInfo& task, const NodeFn* given) {
  const auto& posts = shared.graph.post_nodes;
  if (!posts) fatal("Post nodes not initialized");
  if (task.id >= posts->size()) {
    fatalf("index out of range: post node {} but the graph has {} post nodes", task.id, posts->size());
  }
  const graph::Node& node = (*posts)[task.id];
  Submission s;
  if (given != nullptr) {
    s.function = *given;
  } else if (const auto f = func_reg::lookup_function(node.function)) {
    s.function = *f;
  } else {
    fatalf("Post-node function '{}' not found in registry", node.function);
  }
  s.priority = static_cast<std::uint8_t>(node.priority);
  s.group = shared.exec.scheduler->get_affinity_group(node.use_workers);
  return s;
}

}  // namespace

void dispatch_nodes(const RuvexRt& rt, std::span<const NodeInfo> tasks, std::uint64_t core, std::uint64_t time_slot) {
  SharedData& shared = rt.shared();
  const StepTimer timer = StepTimer::start(shared.telemetry);
  const bool recording = shared.telemetry.recorder != nullptr;
  const unsigned __int128 start_ns = recording ? scheduler::detail::nanos_since(shared.telemetry.run_start) : 0;
  {
    auto prepared = prep_args_buf().take();
    prepared->clear();
    // Clearing first matters: resize alone would keep old entries, while now each task gets an
    // empty argument list. Empty entries are also what lets main tasks take the typed path.
    prepared->resize(tasks.size());
    send_to_scheduler(rt, tasks, *prepared, std::nullopt);
  }
  timer.finish(time_slot, "Preparation", time_buffer::kRuntimeWorker);
  if (!recording || tasks.empty()) return;
  if (shared.config.record_frame) {
    bool holds_frame = false;
    for (const NodeInfo& t : tasks) {
      // One task of the wanted frame is enough to record the whole dispatch.
      if (task_execution::record_flag(shared, t)) {
        holds_frame = true;
        break;
      }
    }
    if (!holds_frame) return;
  }
  const unsigned __int128 end_ns = scheduler::detail::nanos_since(shared.telemetry.run_start);
  async_recorder::submit_record(
      Record{time_slot, shared.telemetry.jobs_recorded.fetch_add(1), start_ns, end_ns, core, kDispatchRecordTask, 0});
}

void send_to_scheduler(const RuvexRt& rt, std::span<const NodeInfo> tasks, std::span<const PreparedArgs> prepared,
                       std::optional<std::span<const NodeFn>> functions) {
  if (tasks.empty()) return;
  SharedData& shared = rt.shared();
  // Both length checks come before the first spawn, so a mismatch never leaves part of the list
  // submitted. Longer lists pass, and their extra entries are not read.
  if (functions && functions->size() < tasks.size()) {
    fatalf("send_to_scheduler: {} functions for {} tasks", functions->size(), tasks.size());
  }
  if (prepared.size() < tasks.size()) {
    fatalf("send_to_scheduler: {} prepared argument lists for {} tasks", prepared.size(), tasks.size());
  }
  scheduler::SchedulerImpl& sched = *shared.exec.scheduler;
  const bool typed = sched.has_typed_spawn() && !functions;
  // The dispatch time only ever goes into a record.
  const bool recording = shared.telemetry.recorder != nullptr;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    NodeInfo task = tasks[k];
    const NodeFn* given = functions ? &(*functions)[k] : nullptr;
    Submission s;
    if (task.is_post) {
      s = post_submission(shared, task, given);
    } else {
      const NodeCacheEntry& entry = shared.graph_cache.node(task.id);
      s.function = given != nullptr ? *given : entry.function;
      s.priority = entry.priority;
      s.group = entry.worker_group;
      // Stamped on the local copy. If the slot goes from generation 5 to 6 before a worker starts
      // the task, run_task_chain sees the difference and drops it. Post tasks keep the generation
      // they came with, as it is not compared.
      task.gen = shared.slots.at(task.slot).gen32();
    }
    const bool record = task_execution::record_flag(shared, task);
    const unsigned __int128 spawn_ns = recording ? scheduler::detail::nanos_since(shared.telemetry.run_start) : 0;
    // The typed descriptor has no place for prepared arguments, and its executor starts the chain
    // without them, so a task that has some must go boxed.
    if (typed && !task.is_post && !prepared[k]) {
      sched.spawn_node(custom_scheduler::NodeTaskDesc{spawn_ns, 0, s.function, task, record}, s.group, s.priority);
      continue;
    }
    const scheduler::TaskMeta meta{task.slot, task.index, task.id, record};
    sched.spawn(s.group, s.priority, meta, BoxedNodeTask{rt, spawn_ns, prepared[k], task, s.function});
  }
}

void run_task_chain(const RuvexRt& rt, NodeInfo task, NodeFn function, PreparedArgs prepared,
                    unsigned __int128 spawn_ns) {
  SharedData& shared = rt.shared();
  for (;;) {
    if (!task.is_post) {
      // Checked again for each continuation, because the slot may have moved on while the task
      // before it ran.
      const std::uint32_t current = shared.slots.at(task.slot).gen32();
      if (task.gen != current) {
        debug::print_debug([&] {
          return fmt::format("Stale task dropped: node {} slot {} index {} gen {} (current {})", task.id, task.slot,
                             task.index, task.gen, current);
        });
        return;
      }
    }
    // Counts 0 and 1 run as a single task, 2 and more as a bulk task, which takes neither the
    // prepared arguments nor the dispatch time.
    const std::optional<NodeInfo> next =
        task.count < 2 ? task_execution::execute_single_task(rt, function, task, std::move(prepared), spawn_ns)
                       : task_execution::execute_bulk_task(rt, function, task);
    // Moving from an optional leaves it engaged, so it is emptied here; otherwise the continuation
    // would start with the leftovers of the first task.
    prepared.reset();
    if (!next) return;
    task = *next;
    // Looked up by id in the node cache, so a function given for the first task does not carry
    // over to its continuations.
    function = shared.graph_cache.node(task.id).function;
  }
}

// Moves the arguments out, so a boxed task is meant to be called once.
void BoxedNodeTask::operator()() { run_task_chain(rt, task, function, std::move(prepared), spawn_ns); }

// The scheduler belongs to the shared state, so an owning pointer in its executor would close a
// cycle and the state would never be released.
custom_scheduler::NodeExecutor make_node_executor(std::weak_ptr<SharedData> shared) {
  return [weak = std::move(shared)](custom_scheduler::NodeTaskDesc desc) {
    std::shared_ptr<SharedData> strong = weak.lock();
    if (!strong) return;  // the runtime is gone: nothing to run the task for
    // This handle keeps the state alive for the whole chain, not just for the first task.
    const RuvexRt rt(std::move(strong));
    run_task_chain(rt, desc.task_info, desc.node_fn, std::nullopt, desc.spawn_ns);
  };
}

}  // namespace ruvex_core::runtime::scheduling
