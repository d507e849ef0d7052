#pragma once
// Reusable per-thread lists of the hot paths: each is lent to one call at a
// time and keeps its capacity between calls, so the steady state allocates
// nothing. Borrowing one that is already lent is a fatal stop.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cm_types.hpp"
#include "fatal.hpp"
#include "network.hpp"
#include "runtime/node_info.hpp"

namespace ruvex_core::runtime {

// A prepared argument list; present only for post-node tasks.
using PreparedArgs = std::optional<std::vector<ruvex_types::CmTypes>>;

template <class T>
class ThreadBuffer {
 public:
  class Lease {
   public:
    explicit Lease(ThreadBuffer& owner) noexcept : owner_(&owner) {}
    Lease(Lease&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (owner_ != nullptr) owner_->lent_ = false;
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    ThreadBuffer* owner_;
  };

  template <class... A>
  explicit ThreadBuffer(std::string_view name, A&&... args) : name_(name), value_(std::forward<A>(args)...) {}

  Lease take() {
    if (lent_) fatalf("nested use of the per-thread buffer {}", name_);
    lent_ = true;
    return Lease(*this);
  }

 private:
  std::string_view name_;
  T value_;
  bool lent_ = false;
};

// The three lists of one batch.
struct BatchInnerBuffers {
  BatchInnerBuffers() {
    ready.reserve(32);
    ready_indices.reserve(16);
    dispatch.reserve(256);
  }
  std::vector<NodeInfo> ready;               // tasks made ready by one completion
  std::vector<std::uint64_t> ready_indices;  // the output of one counter decrement
  std::vector<NodeInfo> dispatch;            // ready tasks not yet dispatched
};

// The three lists of one worker-side resolution.
struct WorkerResolutionBuffers {
  WorkerResolutionBuffers() {
    ready_indices.reserve(32);
    tasks.reserve(32);
    prepared_args.reserve(32);
  }
  std::vector<std::uint64_t> ready_indices;
  std::vector<NodeInfo> tasks;
  std::vector<PreparedArgs> prepared_args;  // one absent entry per task
};

// Resolution threads: completions drained from the batch queue (256).
ThreadBuffer<std::vector<Completion>>& task_comp_buf();
ThreadBuffer<BatchInnerBuffers>& batch_inner_bufs();
// Workers.
ThreadBuffer<WorkerResolutionBuffers>& worker_bufs();
// Dispatch: one absent entry per task (64).
ThreadBuffer<std::vector<PreparedArgs>>& prep_args_buf();
// Task execution: the argument list of tasks without templates and of bulk
// tasks (16), and this thread's copy of each node's argument template, by
// node id, made at the node's first task on the thread.
ThreadBuffer<std::vector<ruvex_types::CmTypes>>& arg_buf();
ThreadBuffer<std::vector<PreparedArgs>>& node_arg_templates();
// Bulk tasks whose arguments change length per instance: the list of one
// instance, refilled from ARG_BUF's shared part each time.
ThreadBuffer<std::vector<ruvex_types::CmTypes>>& bulk_arg_buf();
// Packet intake (resolution threads): the datagrams of one drain of the
// packet channel, and the argument list of one extract, ID or index call (4).
ThreadBuffer<std::vector<network::PacketMessage>>& packet_drain_buf();
// The initial-node tasks of a slot being activated (16).
ThreadBuffer<std::vector<NodeInfo>>& initial_tasks_buf();
ThreadBuffer<std::vector<ruvex_types::CmTypes>>& packet_args_buf();

}  // namespace ruvex_core::runtime
