/*
 * Holds the per-thread buffers behind the accessors. A thread builds its own copy of a buffer when
 * it first calls the accessor and gets a reference to that same object on later calls, so no lock
 * is needed. Callers borrow the contents with take(), and the end of the Lease gives them back.
 */
#include "runtime/thread_locals.hpp"

namespace ruvex_core::runtime {

namespace {

// Sets capacity without elements: with_capacity<NodeInfo>(16) has size 0 and room for at least 16.
// The temporary is moved into the ThreadBuffer, which keeps the reservation; a copy need not.
template <class T>
std::vector<T> with_capacity(std::size_t n) {
  std::vector<T> v;
  v.reserve(n);
  return v;
}

}  // namespace

ThreadBuffer<std::vector<Completion>>& task_comp_buf() {
  thread_local ThreadBuffer<std::vector<Completion>> TASK_COMP_BUF("TASK_COMP_BUF", with_capacity<Completion>(256));
  return TASK_COMP_BUF;
}

ThreadBuffer<BatchInnerBuffers>& batch_inner_bufs() {
  thread_local ThreadBuffer<BatchInnerBuffers> BATCH_INNER_BUFS("BATCH_INNER_BUFS");
  return BATCH_INNER_BUFS;
}

ThreadBuffer<WorkerResolutionBuffers>& worker_bufs() {
  thread_local ThreadBuffer<WorkerResolutionBuffers> WORKER_BUFS("WORKER_BUFS");
  return WORKER_BUFS;
}

ThreadBuffer<std::vector<PreparedArgs>>& prep_args_buf() {
  thread_local ThreadBuffer<std::vector<PreparedArgs>> PREP_ARGS_BUF("PREP_ARGS_BUF", with_capacity<PreparedArgs>(64));
  return PREP_ARGS_BUF;
}

ThreadBuffer<std::vector<ruvex_types::CmTypes>>& arg_buf() {
  thread_local ThreadBuffer<std::vector<ruvex_types::CmTypes>> ARG_BUF("ARG_BUF",
                                                                      with_capacity<ruvex_types::CmTypes>(16));
  return ARG_BUF;
}

// What is stored must survive between leases, not just the capacity, so a borrower must not clear
// the list.
ThreadBuffer<std::vector<PreparedArgs>>& node_arg_templates() {
  thread_local ThreadBuffer<std::vector<PreparedArgs>> NODE_ARG_TEMPLATES("NODE_ARG_TEMPLATES");
  return NODE_ARG_TEMPLATES;
}

// Separate from arg_buf() because it is refilled from that list while that one is still lent, and
// a second take() of one buffer is fatal.
ThreadBuffer<std::vector<ruvex_types::CmTypes>>& bulk_arg_buf() {
  thread_local ThreadBuffer<std::vector<ruvex_types::CmTypes>> BULK_ARG_BUF("BULK_ARG_BUF",
                                                                           with_capacity<ruvex_types::CmTypes>(16));
  return BULK_ARG_BUF;
}

ThreadBuffer<std::vector<network::PacketMessage>>& packet_drain_buf() {
  thread_local ThreadBuffer<std::vector<network::PacketMessage>> PACKET_DRAIN_BUF("PACKET_DRAIN_BUF");
  return PACKET_DRAIN_BUF;
}

ThreadBuffer<std::vector<NodeInfo>>& initial_tasks_buf() {
  thread_local ThreadBuffer<std::vector<NodeInfo>> INITIAL_TASKS_BUF("INITIAL_TASKS_BUF", with_capacity<NodeInfo>(16));
  return INITIAL_TASKS_BUF;
}

ThreadBuffer<std::vector<ruvex_types::CmTypes>>& packet_args_buf() {
  thread_local ThreadBuffer<std::vector<ruvex_types::CmTypes>> PACKET_ARGS_BUF(
      "PACKET_ARGS_BUF", with_capacity<ruvex_types::CmTypes>(4));
  return PACKET_ARGS_BUF;
}

}  // namespace ruvex_core::runtime
