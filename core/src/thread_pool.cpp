// The pool's worker loop: where a thread finds work (its own deque, the
// shared queue, other threads' deques), how it runs and counts tasks, and
// when it searches, spins, yields or parks. The parts live in thread_pool/:
// the node recycler, the deque, the shared queue and the sleep protocol.
#include "thread_pool.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "fatal.hpp"
#include "platform/spin.hpp"
#include "thread_context.hpp"
#include "thread_pool/deque.hpp"
#include "thread_pool/inject_queue.hpp"
#include "thread_pool/sleepers.hpp"

namespace ruvex_core::thread_pool {
namespace detail {
namespace {

struct alignas(64) WorkerSlot {
  Deque deque;
  // The owner's line: its counts (read by others only when asked) and its
  // choice of victims.
  alignas(64) std::atomic<std::uint64_t> submitted{0};  // by this thread, to its deque
  std::atomic<std::uint64_t> finished{0};               // tasks this thread has run
  std::uint32_t rng = 0;
  std::uint32_t tick = 0;
  // Tasks moved here from the shared queue and not yet taken by anyone.
  alignas(64) std::atomic<std::uint32_t> held{0};
  // The owner's watch on each other deque: the oldest task seen there and
  // since when.
  struct Watch {
    std::int64_t top = -1;
    std::int64_t since_ns = 0;
    bool open = false;  // the last steal there succeeded: take the next at once
  };
  std::unique_ptr<Watch[]> watch;
};

inline std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A single writer's count: a plain store, no read-modify-write.
inline void bump(std::atomic<std::uint64_t>& count, std::memory_order order) noexcept {
  count.store(count.load(std::memory_order_relaxed) + 1, order);
}

// The idle policy, in times measured on the target machine (a line moves
// between two cores in 120-400 ns; a futex wake costs the waker 3 us and
// the sleeper 12 us, 35 us at p99, milliseconds when its virtual processor
// had halted):
// - A thread out of work searches (polls the queues) for 50 us, with pauses
//   growing to 2^4 (half a microsecond) between rounds.
constexpr platform::SpinPolicy kSearch{.max_pause_log2 = 4, .pause_for_ns = 50'000};
// - The last searcher stays 2 ms longer, so that work coming after a lull
//   of up to that (a frame every millisecond) is taken at once, without a
//   wake-up. Polling an idle pool reads lines that nobody writes, so it
//   costs the other cores nothing; it costs the pool one core for 2 ms
//   after its last task.
constexpr platform::SpinPolicy kLastSearch{.max_pause_log2 = 4, .pause_for_ns = 2'000'000};
// - The others spin on their own word for 100 us (a wake-up is then one
//   store), then park. No yield phase: a waker counts the thread it wakes
//   as searching, and a thread that has yielded its core to another
//   process may not run again for a scheduler tick (4 ms), while nobody
//   else looks for work.
constexpr platform::SpinPolicy kIdleSpin{.max_pause_log2 = 2, .pause_for_ns = 100'000};
// A thief takes a task only once it has been the oldest of its deque for
// this long (5 us, several line moves): a busy owner runs a short task
// sooner than a thief could fetch it.
constexpr std::int64_t kStealAge = 5'000;
// Outside tasks taken from the shared queue in one turn.
constexpr std::size_t kInjectBatch = 8;

}  // namespace

struct Core {
  explicit Core(Options&& o)
      : threads(o.threads),
        lifo(o.lifo),
        max_searching(std::max<std::int64_t>(1, static_cast<std::int64_t>(o.threads / 2))),
        on_start(std::move(o.on_start)),
        on_exit(std::move(o.on_exit)),
        keepalive(std::move(o.keepalive)),
        workers(new WorkerSlot[o.threads]),
        sleepers(o.threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      workers[i].rng = static_cast<std::uint32_t>(i * 2654435761u + 1u);
      workers[i].watch.reset(new WorkerSlot::Watch[threads]);
    }
  }

  const std::size_t threads;
  const bool lifo;
  // At most this many threads search at once; more would only take the
  // busy threads' lines away from them.
  const std::int64_t max_searching;
  std::function<void(std::size_t)> on_start;
  std::function<void(std::size_t)> on_exit;
  std::shared_ptr<void> keepalive;
  std::unique_ptr<WorkerSlot[]> workers;
  InjectQueue inject;
  Sleepers sleepers;
  alignas(64) std::atomic<bool> terminate{false};

  void push(Node* n) {
    const thread_context::ThreadContext& me = thread_context::current();
    if (me.pool == this) {
      WorkerSlot& w = workers[me.pool_slot];
      // Counted before the task can be seen (the deque's release store).
      bump(w.submitted, std::memory_order_relaxed);
      w.deque.push(n);
    } else {
      inject.push(n);
    }
    sleepers.notify();
  }

  std::uint64_t submitted() const noexcept {
    std::uint64_t n = inject.pushed();
    for (std::size_t j = 0; j < threads; ++j) n += workers[j].submitted.load(std::memory_order_acquire);
    return n;
  }
  std::uint64_t finished() const noexcept {
    std::uint64_t n = 0;
    for (std::size_t j = 0; j < threads; ++j) n += workers[j].finished.load(std::memory_order_acquire);
    return n;
  }

  // No task queued or running. Finished counts are read before submitted
  // ones: a task counted as finished had its submission counted before it
  // could run, so equal sums mean every submission seen has finished, and
  // an unseen one could only come from a task that has not finished. The
  // fence pairs with the same fence of a thread that finished a task just
  // before (one of the two sees the other's count).
  bool quiescent() const noexcept {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint64_t done = finished();
    return submitted() == done;
  }

  bool done() const noexcept { return terminate.load(std::memory_order_seq_cst) && quiescent(); }

  bool visible_work() const noexcept {
    if (inject.maybe_nonempty()) return true;
    for (std::size_t j = 0; j < threads; ++j) {
      if (workers[j].deque.maybe_nonempty()) return true;
    }
    return false;
  }

  // Called by whoever took `n` from the deque of thread `j`.
  Node* taken_from(std::size_t j, Node* n) noexcept {
    if (n != nullptr && n->batched) {
      n->batched = false;
      workers[j].held.fetch_sub(1, std::memory_order_relaxed);
    }
    return n;
  }

  Node* take_own(std::size_t i, bool& contended) {
    WorkerSlot& me = workers[i];
    if (lifo) return taken_from(i, me.deque.pop());
    Node* n = nullptr;
    for (;;) {
      const Take r = me.deque.steal(n);
      if (r == Take::Ok) return taken_from(i, n);
      if (r == Take::Empty) return nullptr;
      contended = true;
    }
  }

  // A thief takes only a task that has waited: the oldest task of deque `j`
  // must have been the oldest for kStealAge, unless the last look found
  // that deque with tasks to spare (a steal succeeded and it still had
  // some). A busy owner runs its short tasks sooner than a thief could
  // fetch them (every line of a stolen task moves between cores), and
  // meanwhile the thief leaves that deque's lines alone.
  Node* steal_from(std::size_t i, std::size_t j, std::int64_t& now, bool& contended) {
    Deque& victim = workers[j].deque;
    WorkerSlot::Watch& w = workers[i].watch[j];
    if (!w.open) {
      if (now == 0) now = now_ns();
      if (w.since_ns != 0 && now - w.since_ns < kStealAge) return nullptr;
      const Deque::View v = victim.view();
      if (v.size == 0) {
        w.since_ns = 0;
        return nullptr;
      }
      if (w.since_ns == 0 || w.top != v.top) {
        w.top = v.top;
        w.since_ns = now;
        return nullptr;
      }
    }
    Node* n = nullptr;
    const Take r = victim.steal(n);
    if (r == Take::Retry) contended = true;
    w.since_ns = 0;
    w.open = r == Take::Ok;
    if (r != Take::Ok) return nullptr;
    return taken_from(j, n);
  }

  Node* find_work(std::size_t i, bool& contended) {
    WorkerSlot& me = workers[i];
    Node* n = nullptr;
    // Now and then look at the shared queue first so that a thread busy
    // with its own tasks cannot starve outside submitters; not while it
    // still holds outside tasks moved here, which are older than anything
    // in the shared queue (one thread would run them out of order).
    if ((++me.tick & 63u) == 0 && me.held.load(std::memory_order_relaxed) == 0) {
      const Take r = inject.try_pop(n);
      if (r == Take::Ok) return n;
      if (r == Take::Retry) contended = true;
    }
    if ((n = take_own(i, contended)) != nullptr) return n;
    {
      // Our deque is empty: take a few outside tasks in one turn of the
      // shared queue, run the first and queue the rest locally, where idle
      // threads steal them in parallel instead of queueing for the shared
      // queue one task at a time.
      Node* batch[kInjectBatch];
      const std::size_t got = inject.try_pop_batch(batch, kInjectBatch, contended);
      if (got > 0) {
        if (got > 1) {
          me.held.fetch_add(static_cast<std::uint32_t>(got - 1), std::memory_order_relaxed);
          for (std::size_t k = 1; k < got; ++k) batch[k]->batched = true;
          // Queue order survives: newest-first owners get them pushed in
          // reverse, oldest-first owners in order.
          if (lifo) {
            for (std::size_t k = got - 1; k >= 1; --k) me.deque.push(batch[k]);
          } else {
            for (std::size_t k = 1; k < got; ++k) me.deque.push(batch[k]);
          }
          sleepers.notify();
        }
        return batch[0];
      }
    }
    if (threads > 1) {
      me.rng ^= me.rng << 13;
      me.rng ^= me.rng >> 17;
      me.rng ^= me.rng << 5;
      const std::size_t start = me.rng % threads;
      std::int64_t now = 0;
      for (std::size_t k = 0; k < threads; ++k) {
        const std::size_t j = (start + k) % threads;
        if (j == i) continue;
        if ((n = steal_from(i, j, now, contended)) != nullptr) return n;
      }
    }
    return nullptr;
  }

  void execute(WorkerSlot& me, Node* n) {
    n->task();
    // Release: whoever reads the count sees what the task did.
    bump(me.finished, std::memory_order_release);
    free_node(n);
  }

  // Goes idle until woken (or at once when there is work after all);
  // returns counted as a searcher.
  void go_idle(std::size_t i, bool searching) {
    sleepers.idle(i, searching, kIdleSpin, [this] { return visible_work() || done(); });
  }

  void run(std::size_t i) {
    WorkerSlot& me = workers[i];
    bool searching = true;  // every thread starts counted as a searcher
    platform::SpinWait search(kSearch);
    bool last_window = false;
    // A search starts with the short window again (the long one is the
    // last searcher's only).
    auto start_search = [&] {
      search = platform::SpinWait(kSearch);
      last_window = false;
    };
    for (;;) {
      bool contended = false;
      if (Node* n = find_work(i, contended)) {
        if (searching) {
          searching = false;
          // The last searcher to find work hands the search on: where one
          // task came from, more may follow.
          if (sleepers.end_search()) (void)sleepers.wake_one();
        }
        execute(me, n);
        continue;
      }
      if (done()) {
        if (searching) (void)sleepers.end_search();
        sleepers.wake_all();
        return;
      }
      if (!searching) {
        start_search();
        if (sleepers.try_begin_search(max_searching)) {
          searching = true;
        } else {
          go_idle(i, false);
          searching = true;
          continue;
        }
      }
      // A contended queue is about to yield work: retry, do not wait.
      if (contended) {
        platform::cpu_relax();
        continue;
      }
      if (search.phase() != platform::SpinPhase::Park) {
        (void)search.wait();
        continue;
      }
      // One searcher stays on for the longer window; the others go idle.
      if (!last_window && !sleepers.end_search_unless_last()) {
        search = platform::SpinWait(kLastSearch);
        last_window = true;
        continue;
      }
      go_idle(i, last_window);
      start_search();
    }
  }
};

namespace {
void worker_main(std::shared_ptr<Core> core, std::size_t i) {
  run_thread_root(ThreadKind::PoolWorker, [&] {
    thread_context::ThreadContext& me = thread_context::current();
    me.pool = core.get();
    me.pool_slot = i;
    if (core->on_start) core->on_start(i);
    core->run(i);
    if (core->on_exit) core->on_exit(i);
    me.pool = nullptr;
  });
  // The last thread to get here releases the pool's shared state.
}
}  // namespace
}  // namespace detail

ThreadPool::ThreadPool(Options options) {
  if (options.threads == 0) fatal("thread pool needs at least one thread");
  const std::size_t n = options.threads;
  core_ = std::make_shared<detail::Core>(std::move(options));
  for (std::size_t i = 0; i < n; ++i) {
    try {
      std::thread(detail::worker_main, core_, i).detach();
    } catch (const std::system_error& e) {
      fatalf("failed to start pool thread {}: {}", i, e.what());
    }
  }
}

ThreadPool::~ThreadPool() {
  if (core_) {
    core_->terminate.store(true, std::memory_order_seq_cst);
    core_->sleepers.wake_all();
  }
}

void ThreadPool::push(detail::Node* node) { core_->push(node); }

bool ThreadPool::submit_on_current(Task task) {
  auto* core = static_cast<detail::Core*>(thread_context::current().pool);
  if (core == nullptr) return false;
  detail::Node* node = detail::alloc_node();
  node->task = std::move(task);
  core->push(node);
  return true;
}

std::size_t ThreadPool::num_threads() const noexcept { return core_->threads; }
std::uint64_t ThreadPool::submitted() const noexcept { return core_->submitted(); }
std::uint64_t ThreadPool::finished() const noexcept { return core_->finished(); }
bool ThreadPool::lifo() const noexcept { return core_->lifo; }
bool ThreadPool::on_pool_thread() const noexcept { return thread_context::current().pool == core_.get(); }

}  // namespace ruvex_core::thread_pool
