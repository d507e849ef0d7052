// The pool's worker loop: where a thread finds work (its own deque, the
// shared queue, other threads' deques), how it runs and retires tasks, and
// when it spins, yields or parks. The parts live in thread_pool/: the node
// recycler, the deque, the shared queue and the sleep protocol.
#include "thread_pool.hpp"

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
  alignas(64) std::uint32_t rng = 0;
  std::uint32_t tick = 0;
  // Tasks moved here from the shared queue and not yet taken by anyone.
  alignas(64) std::atomic<std::uint32_t> held{0};
};

// Idle threads spin 64 rounds with pauses growing to 2^7 (frequent polls of
// the other threads' deques would keep stealing their cache lines), then
// yield 8 times, then park.
constexpr platform::SpinPolicy kIdle{.pause_until = 64, .yield_until = 72, .park_ns = 0, .max_pause_log2 = 7};
// For the first idle rounds a thief takes only from deques holding at least
// two tasks (about a microsecond).
constexpr std::uint32_t kPoliteRounds = 5;
// Outside tasks taken from the shared queue in one turn.
constexpr std::size_t kInjectBatch = 8;
// A busy thread settles its finished tasks at least this often.
constexpr std::uint64_t kRetireBatch = 64;

}  // namespace

struct Core {
  explicit Core(Options&& o)
      : threads(o.threads),
        lifo(o.lifo),
        on_start(std::move(o.on_start)),
        on_exit(std::move(o.on_exit)),
        keepalive(std::move(o.keepalive)),
        workers(new WorkerSlot[o.threads]),
        sleepers(o.threads) {
    for (std::size_t i = 0; i < threads; ++i) workers[i].rng = static_cast<std::uint32_t>(i * 2654435761u + 1u);
  }

  const std::size_t threads;
  const bool lifo;
  std::function<void(std::size_t)> on_start;
  std::function<void(std::size_t)> on_exit;
  std::shared_ptr<void> keepalive;
  std::unique_ptr<WorkerSlot[]> workers;
  InjectQueue inject;
  Sleepers sleepers;
  alignas(64) std::atomic<std::uint64_t> outstanding{0};  // submitted, not yet finished
  alignas(64) std::atomic<bool> terminate{false};

  void push(Node* n) {
    outstanding.fetch_add(1, std::memory_order_relaxed);
    const thread_context::ThreadContext& me = thread_context::current();
    if (me.pool == this) {
      workers[me.pool_slot].deque.push(n);
    } else {
      inject.push(n);
    }
    // A spinning thread will find the task (it re-checks the queues after it
    // stops counting itself); otherwise wake a parked one, if any.
    if (!sleepers.someone_spinning()) sleepers.notify_one();
  }

  bool done() const noexcept {
    return terminate.load(std::memory_order_seq_cst) && outstanding.load(std::memory_order_seq_cst) == 0;
  }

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

  // `polite`: leave a lone task to its owner, who is about to take it; a
  // steal would only move it to a colder cache.
  Node* find_work(std::size_t i, bool& contended, bool polite) {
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
          if (!sleepers.someone_spinning()) sleepers.notify_one();
        }
        return batch[0];
      }
    }
    if (threads > 1) {
      me.rng ^= me.rng << 13;
      me.rng ^= me.rng >> 17;
      me.rng ^= me.rng << 5;
      const std::size_t start = me.rng % threads;
      for (std::size_t k = 0; k < threads; ++k) {
        const std::size_t j = (start + k) % threads;
        if (j == i) continue;
        const Take r = workers[j].deque.steal(n, polite ? 2 : 1);
        if (r == Take::Ok) return taken_from(j, n);
        if (r == Take::Retry) contended = true;
      }
    }
    return nullptr;
  }

  void execute(Node* n) {
    n->task();
    free_node(n);
  }

  // Finished tasks are taken off `outstanding` in bulk when the thread runs
  // out of work: the count only ever runs high, never low, so the end is
  // never declared early, and busy threads do not fight over its line.
  void retire(std::uint64_t& finished) noexcept {
    if (finished == 0) return;
    const std::uint64_t before = outstanding.fetch_sub(finished, std::memory_order_seq_cst);
    const bool none_left = before == finished;
    finished = 0;
    if (none_left && terminate.load(std::memory_order_seq_cst)) sleepers.wake_all();
  }

  // The calling thread stops spinning; the last spinner to leave makes sure
  // that work it leaves behind has a thread to run it.
  void stop_spinning() noexcept {
    if (sleepers.end_spinning() && visible_work()) sleepers.notify_one();
  }

  void run(std::size_t i) {
    bool spinning = false;
    platform::SpinWait idle(kIdle);
    std::uint64_t finished = 0;
    for (;;) {
      bool contended = false;
      if (Node* n = find_work(i, contended, idle.attempts() < kPoliteRounds)) {
        if (spinning) {
          spinning = false;
          stop_spinning();
        }
        idle.reset();
        execute(n);
        if (++finished == kRetireBatch) retire(finished);
        continue;
      }
      retire(finished);
      if (done()) {
        if (spinning) (void)sleepers.end_spinning();
        return;
      }
      if (!spinning) {
        spinning = true;
        sleepers.begin_spinning();
      }
      // A contended queue is about to yield work: keep yielding, not parking.
      if (idle.phase() != platform::SpinPhase::Park) {
        idle.wait();
      } else if (contended) {
        std::this_thread::yield();
      } else {
        sleepers.park(i, [this] { return visible_work() || done(); });
        idle.reset();
      }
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
bool ThreadPool::lifo() const noexcept { return core_->lifo; }
bool ThreadPool::on_pool_thread() const noexcept { return thread_context::current().pool == core_.get(); }

}  // namespace ruvex_core::thread_pool
