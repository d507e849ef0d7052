#pragma once
// A work-stealing pool of a fixed number of threads.
//
// - Threads outside the pool submit to one shared injection queue (lock-free
//   for producers).
// - A pool thread submits to its own deque; it takes its newest task first
//   (lifo) or its oldest (fifo); idle threads steal the oldest from others,
//   once it has waited a few microseconds (a busy owner runs a short task
//   sooner than a thief could fetch it).
// - At most half the threads search for work at once; the others spin on a
//   word of their own, then park on it. A submitter wakes one only when
//   nobody searches (one load when someone does). See thread_pool.cpp for
//   the times.
// - Nothing shared is written per task: submissions and finished tasks are
//   counted per thread and summed when asked.
// - Releasing the handle tells the threads to end: every task still
//   outstanding runs first (tasks submitted by those tasks too), then each
//   thread runs its exit handler and ends. Nobody joins them; the shared state
//   belongs to the threads, so dropping the handle inside a task is safe.
// - A fatal stop (or any exception) escaping a task or the start handler
//   aborts the process.
//
// Submission allocates nothing in the steady state: a task lives in a pooled
// node with inline storage for its closure.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ruvex_core::thread_pool {

// A move-only closure run at most once, stored inline when it fits in
// `Capacity` bytes and is nothrow-movable, else on the heap.
template <std::size_t Capacity>
class SmallTask {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  SmallTask() noexcept = default;

  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, SmallTask> && std::is_invocable_v<std::decay_t<F>&>)
  SmallTask(F&& f) {  // NOLINT: implicit on purpose, like std::function
    emplace(std::forward<F>(f));
  }

  SmallTask(SmallTask&& other) noexcept { take(other); }
  SmallTask& operator=(SmallTask&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  SmallTask(const SmallTask&) = delete;
  SmallTask& operator=(const SmallTask&) = delete;
  ~SmallTask() { reset(); }

  template <class F>
  void emplace(F&& f) {
    using D = std::decay_t<F>;
    reset();
    if constexpr (fits_inline<D>()) {
      ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
      ops_ = &kInlineOps<D>;
    } else {
      D* p = new D(std::forward<F>(f));
      std::memcpy(buf_, &p, sizeof(p));
      ops_ = &kHeapOps<D>;
    }
  }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Runs the closure and leaves the task empty (the closure is destroyed
  // even when it throws).
  void operator()() {
    const Ops* ops = ops_;
    ops_ = nullptr;
    ops->run_and_destroy(buf_);
  }

  void reset() noexcept {
    if (ops_ != nullptr) {
      const Ops* ops = ops_;
      ops_ = nullptr;
      ops->destroy(buf_);
    }
  }

  template <class D>
  static constexpr bool fits_inline() {
    return sizeof(D) <= Capacity && alignof(D) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<D>;
  }

 private:
  struct Ops {
    void (*run_and_destroy)(void* storage);
    void (*relocate)(void* dst, void* src) noexcept;  // move + destroy source
    void (*destroy)(void* storage) noexcept;
  };

  template <class D>
  struct DestroyGuard {
    D* d;
    ~DestroyGuard() { d->~D(); }
  };

  template <class D>
  static constexpr Ops kInlineOps{
      [](void* s) {
        D* d = std::launder(static_cast<D*>(s));
        DestroyGuard<D> guard{d};
        (*d)();
      },
      [](void* dst, void* src) noexcept {
        D* from = std::launder(static_cast<D*>(src));
        ::new (dst) D(std::move(*from));
        from->~D();
      },
      [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); },
  };

  template <class D>
  static D* heap_ptr(void* s) noexcept {
    D* p;
    std::memcpy(&p, s, sizeof(p));
    return p;
  }
  template <class D>
  static constexpr Ops kHeapOps{
      [](void* s) {
        std::unique_ptr<D> owner(heap_ptr<D>(s));
        (*owner)();
      },
      [](void* dst, void* src) noexcept { std::memcpy(dst, src, sizeof(D*)); },
      [](void* s) noexcept { delete heap_ptr<D>(s); },
  };

  void take(SmallTask& other) noexcept {
    if (other.ops_ != nullptr) {
      other.ops_->relocate(buf_, other.buf_);
      ops_ = other.ops_;
      other.ops_ = nullptr;
    }
  }

  // The ops pointer first: with a small closure, one cache line holds both.
  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char buf_[Capacity];
};

// What the pool stores per task: room for a caller's boxed task plus the
// scheduler's bookkeeping around it.
inline constexpr std::size_t kPoolTaskCapacity = 176;
using Task = SmallTask<kPoolTaskCapacity>;

namespace detail {
// Free nodes travel between threads in batches of this many.
inline constexpr std::uint32_t kNodeBatch = 32;

struct alignas(64) Node {
  std::atomic<Node*> next{nullptr};
  // Moved from the shared queue to a local deque; cleared by whoever takes it.
  bool batched = false;
  Task task;
  // Recycler bookkeeping, after the task so that the first line keeps the
  // link and the task's start: this node's fixed index, and while it carries
  // a batch of free nodes in the recycler's depot, the batch below, the
  // batch's length and its nodes' indexes (a compact list: taking a batch
  // reads two lines, not one line per node).
  std::uint32_t index = 0;
  std::atomic<std::uint32_t> batch_link{0};
  std::uint32_t batch_count = 0;
  std::uint32_t carried[kNodeBatch];
};
// Nodes come from a process-wide recycler with per-thread caches.
Node* alloc_node();
void free_node(Node* node) noexcept;
struct Core;
}  // namespace detail

struct Options {
  std::size_t threads = 1;
  // true: a pool thread takes its newest local task first; false: oldest.
  bool lifo = true;
  // Run on each pool thread with its index, before it takes any task.
  std::function<void(std::size_t)> on_start;
  // Run on each pool thread with its index, as it ends.
  std::function<void(std::size_t)> on_exit;
  // Kept alive until the last pool thread has ended (state that tasks use).
  std::shared_ptr<void> keepalive;
};

class ThreadPool {
 public:
  // Starts exactly `options.threads` threads (at least 1); a thread that
  // cannot be started is a fatal stop.
  explicit ThreadPool(Options options);
  // Tells the threads to end once every outstanding task has run; returns at
  // once.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  template <class F>
  void submit(F&& f) {
    detail::Node* node = detail::alloc_node();
    node->task.emplace(std::forward<F>(f));
    push(node);
  }

  // Submits to the pool of the calling thread, when it is a pool thread
  // (works after that pool's handle is gone); false elsewhere.
  static bool submit_on_current(Task task);

  std::size_t num_threads() const noexcept;
  bool lifo() const noexcept;
  // Tasks submitted so far, and tasks whose closure has returned (never
  // ahead of the tasks run). Summed over the threads when asked, so they
  // cost a submission or a task nothing shared; both are exact once the
  // calls that they count have returned.
  std::uint64_t submitted() const noexcept;
  std::uint64_t finished() const noexcept;
  // Whether the calling thread is one of this pool's threads.
  bool on_pool_thread() const noexcept;

 private:
  void push(detail::Node* node);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace ruvex_core::thread_pool
