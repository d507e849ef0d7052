#pragma once
// Dispatch and submission: every task reaches the scheduler through
// send_to_scheduler, stamped with its slot's generation; workers run it
// through run_boxed_task or the custom scheduler's node executor, which drop
// stale tasks and run inline continuations on the same worker.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "cm_types.hpp"
#include "custom_scheduler/channels.hpp"
#include "runtime/node_info.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/thread_locals.hpp"

namespace ruvex_core::runtime::scheduling {

// From a resolution thread: send_to_scheduler with the "Preparation" timing
// and a dispatch record.
void dispatch_nodes(const RuvexRt& rt, std::span<const NodeInfo> tasks, std::uint64_t core, std::uint64_t time_slot);

// Submits every task, a main task stamped with its slot's generation read
// now (the caller's list is left as it is): typed to the custom scheduler,
// boxed otherwise. `prepared` has one entry per task; `functions`, when
// given, one function per task (post nodes). The dispatch time is read only
// when records are kept (it is only recorded).
void send_to_scheduler(const RuvexRt& rt, std::span<const NodeInfo> tasks, std::span<const PreparedArgs> prepared,
                       std::optional<std::span<const ruvex_types::NodeFn>> functions);

// The boxed task: holds the runtime alive until it has run with its
// continuations.
struct BoxedNodeTask {
  RuvexRt rt;
  unsigned __int128 spawn_ns = 0;
  PreparedArgs prepared;
  NodeInfo task;
  ruvex_types::NodeFn function = nullptr;

  void operator()();  // run_boxed_task
};

// The loop of both entry points on a worker: drops the task when its slot
// has moved on (post-node tasks excepted), runs it, then runs the inline
// continuations it returns, all with the first task's dispatch time.
void run_task_chain(const RuvexRt& rt, NodeInfo task, ruvex_types::NodeFn function, PreparedArgs prepared,
                    unsigned __int128 spawn_ns);

// The executor of typed tasks; it holds the state weakly and drops tasks
// once the state is gone.
custom_scheduler::NodeExecutor make_node_executor(std::weak_ptr<SharedData> shared);

// The post nodes at shutdown, one after another, each waited for until all
// its instances have results (post_nodes.cpp).
void schedule_post_nodes(const RuvexRt& rt);

}  // namespace ruvex_core::runtime::scheduling
