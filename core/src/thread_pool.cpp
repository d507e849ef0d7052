#include "thread_pool.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <system_error>
#include <thread>
#include <vector>

#include "fatal.hpp"
#include "platform/cpu.hpp"

namespace ruvex_core::thread_pool {
namespace detail {
namespace {

// ---- node recycler -------------------------------------------------------
// Nodes move between threads (a submitter allocates, a pool thread frees), so
// per-thread caches trade whole batches through a depot: a lock-free stack of
// batches. Nodes are made in chunks that are never freed and are named by a
// 32-bit index, so the depot head packs a batch's first node with a tag that
// changes on every push and pop (no ABA), and a stale read of a node that
// another thread has just taken is harmless.
constexpr std::uint32_t kBatch = 32;
constexpr std::uint32_t kMaxChunks = std::uint32_t{1} << 20;  // 32Mi nodes
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// Chunk k holds the nodes with indices k * kBatch ... k * kBatch + kBatch - 1.
// Plain pointers reached through atomic_ref: an array of a million atomics
// exceeds clang's constant-evaluation limit, plain pointers are zero-filled.
constinit Node* g_chunks[kMaxChunks] = {};
constinit std::atomic<std::uint32_t> g_chunk_count{0};
// Low half: index of the top batch's first node (kNoNode: empty); high half: tag.
alignas(64) constinit std::atomic<std::uint64_t> g_depot{kNoNode};

inline Node* node_at(std::uint32_t index) noexcept {
  return std::atomic_ref<Node*>(g_chunks[index / kBatch]).load(std::memory_order_acquire) + index % kBatch;
}

inline std::uint64_t pack(std::uint32_t index, std::uint64_t old) noexcept {
  return ((old >> 32) + 1) << 32 | index;
}

// A batch is a chain through `next` whose first node carries its length.
void depot_push(Node* first, std::uint32_t count) noexcept {
  first->batch_count = count;
  std::uint64_t old = g_depot.load(std::memory_order_relaxed);
  do {
    first->batch_link.store(static_cast<std::uint32_t>(old), std::memory_order_relaxed);
  } while (!g_depot.compare_exchange_weak(old, pack(first->index, old), std::memory_order_release,
                                          std::memory_order_relaxed));
}

Node* depot_pop() noexcept {
  std::uint64_t old = g_depot.load(std::memory_order_acquire);
  for (;;) {
    const auto index = static_cast<std::uint32_t>(old);
    if (index == kNoNode) return nullptr;
    Node* first = node_at(index);
    // Possibly stale when another thread takes this batch first; the tag then
    // fails the exchange.
    const std::uint32_t below = first->batch_link.load(std::memory_order_relaxed);
    if (g_depot.compare_exchange_weak(old, pack(below, old), std::memory_order_acquire,
                                      std::memory_order_acquire)) {
      return first;
    }
  }
}

struct Cache {
  Node* head = nullptr;
  std::uint32_t count = 0;
  ~Cache() {
    if (head != nullptr) depot_push(head, count);
  }
};

thread_local Cache t_cache;

void refill(Cache& c) {
  if (Node* first = depot_pop()) {
    c.head = first;
    c.count = first->batch_count;
    return;
  }
  const std::uint32_t chunk = g_chunk_count.fetch_add(1, std::memory_order_relaxed);
  if (chunk >= kMaxChunks) fatal("thread pool: too many task nodes");
  Node* nodes = new Node[kBatch];
  for (std::uint32_t i = 0; i < kBatch; ++i) {
    nodes[i].index = chunk * kBatch + i;
    nodes[i].next.store(i + 1 < kBatch ? &nodes[i + 1] : nullptr, std::memory_order_relaxed);
  }
  // Published before any of these nodes can reach another thread.
  std::atomic_ref<Node*>(g_chunks[chunk]).store(nodes, std::memory_order_release);
  c.head = nodes;
  c.count = kBatch;
}

}  // namespace

Node* alloc_node() {
  Cache& c = t_cache;
  if (c.head == nullptr) refill(c);
  Node* n = c.head;
  c.head = n->next.load(std::memory_order_relaxed);
  --c.count;
  n->next.store(nullptr, std::memory_order_relaxed);
  return n;
}

void free_node(Node* node) noexcept {
  Cache& c = t_cache;
  node->next.store(c.head, std::memory_order_relaxed);
  c.head = node;
  ++c.count;
  if (c.count >= 2 * kBatch) {
    Node* first = c.head;
    Node* last = first;
    for (std::uint32_t i = 1; i < kBatch; ++i) last = last->next.load(std::memory_order_relaxed);
    c.head = last->next.load(std::memory_order_relaxed);
    last->next.store(nullptr, std::memory_order_relaxed);
    c.count -= kBatch;
    depot_push(first, kBatch);
  }
}

namespace {

// ---- local deque (Chase-Lev) ---------------------------------------------
// The owner pushes at the bottom and pops there (newest first) or, in fifo
// mode, takes from the top like a thief. Thieves take from the top.
enum class Take { Empty, Retry, Ok };

class Deque {
 public:
  Deque() : array_(new Array(kInitialLog2)) {}
  ~Deque() {
    delete array_.load(std::memory_order_relaxed);
    for (Array* a : retired_) delete a;
  }
  Deque(const Deque&) = delete;
  Deque& operator=(const Deque&) = delete;

  void push(Node* n) {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    Array* a = array_.load(std::memory_order_relaxed);
    if (b - t >= a->cap) a = grow(a, t, b);
    a->at(b).store(n, std::memory_order_relaxed);
    // Sequentially consistent: also the publication point the sleep protocol
    // pairs with.
    bottom_.store(b + 1, std::memory_order_seq_cst);
  }

  // Owner only: newest task.
  Node* pop() {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    Array* a = array_.load(std::memory_order_relaxed);
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    Node* n = a->at(b).load(std::memory_order_relaxed);
    if (t == b) {
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        n = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return n;
  }

  // Any thread: oldest task, when at least `min_items` are queued.
  Take steal(Node*& out, std::int64_t min_items = 1) {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (b - t < min_items) return Take::Empty;
    Array* a = array_.load(std::memory_order_acquire);
    Node* n = a->at(t).load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return Take::Retry;
    }
    out = n;
    return Take::Ok;
  }

  bool maybe_nonempty() const {
    const std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    return b > t;
  }

 private:
  static constexpr unsigned kInitialLog2 = 8;

  struct Array {
    explicit Array(unsigned log2)
        : cap(std::int64_t{1} << log2), mask(cap - 1), slots(new std::atomic<Node*>[static_cast<std::size_t>(cap)]) {}
    ~Array() { delete[] slots; }
    std::atomic<Node*>& at(std::int64_t i) { return slots[i & mask]; }
    const std::int64_t cap;
    const std::int64_t mask;
    std::atomic<Node*>* slots;
  };

  Array* grow(Array* old, std::int64_t t, std::int64_t b) {
    unsigned log2 = static_cast<unsigned>(std::countr_zero(static_cast<std::uint64_t>(old->cap))) + 1;
    Array* a = new Array(log2);
    for (std::int64_t i = t; i < b; ++i) a->at(i).store(old->at(i).load(std::memory_order_relaxed), std::memory_order_relaxed);
    array_.store(a, std::memory_order_release);
    // Thieves may still read the old array; it lives as long as the deque.
    retired_.push_back(old);
    return a;
  }

  // One line for both ends: the owner touches both on every push and pop,
  // and thieves read both; apart they would cost two misses, not one.
  alignas(64) std::atomic<std::int64_t> top_{0};
  std::atomic<std::int64_t> bottom_{0};
  std::atomic<Array*> array_;
  std::vector<Array*> retired_;  // owner only
};

// ---- injection queue -------------------------------------------------------
// Intrusive multi-producer queue (producers: one exchange, one store);
// consumers take turns through a try-lock flag and never block on it.
class InjectQueue {
 public:
  InjectQueue() {
    head_.store(&stub_, std::memory_order_relaxed);
    tail_.store(&stub_, std::memory_order_relaxed);
  }

  void push(Node* n) {
    n->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = tail_.exchange(n, std::memory_order_seq_cst);
    prev->next.store(n, std::memory_order_release);
  }

  bool maybe_nonempty() const {
    return tail_.load(std::memory_order_seq_cst) != &stub_ || head_.load(std::memory_order_seq_cst) != &stub_;
  }

  Take try_pop(Node*& out) {
    if (!maybe_nonempty()) return Take::Empty;
    if (busy_.exchange(true, std::memory_order_acquire)) return Take::Retry;
    const Take r = pop_locked(out);
    busy_.store(false, std::memory_order_release);
    return r;
  }

  // Takes up to `max` tasks in queue order in one turn; returns how many.
  // 0 with `retry` set when the queue was busy or a producer mid-push.
  std::size_t try_pop_batch(Node** out, std::size_t max, bool& retry) {
    if (!maybe_nonempty()) return 0;
    if (busy_.exchange(true, std::memory_order_acquire)) {
      retry = true;
      return 0;
    }
    std::size_t n = 0;
    while (n < max) {
      const Take r = pop_locked(out[n]);
      if (r == Take::Ok) {
        ++n;
        continue;
      }
      if (r == Take::Retry && n == 0) retry = true;
      break;
    }
    busy_.store(false, std::memory_order_release);
    return n;
  }

 private:
  Take pop_locked(Node*& out) {
    Node* h = head_.load(std::memory_order_relaxed);
    Node* next = h->next.load(std::memory_order_acquire);
    if (h == &stub_) {
      if (next == nullptr) {
        // A producer between its exchange and its link shows up as Retry.
        return tail_.load(std::memory_order_acquire) == &stub_ ? Take::Empty : Take::Retry;
      }
      head_.store(next, std::memory_order_relaxed);
      h = next;
      next = h->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      head_.store(next, std::memory_order_relaxed);
      out = h;
      return Take::Ok;
    }
    if (tail_.load(std::memory_order_acquire) != h) return Take::Retry;
    push(&stub_);
    next = h->next.load(std::memory_order_acquire);
    if (next != nullptr) {
      head_.store(next, std::memory_order_relaxed);
      out = h;
      return Take::Ok;
    }
    return Take::Retry;
  }

  alignas(64) std::atomic<Node*> tail_;
  alignas(64) std::atomic<Node*> head_;
  std::atomic<bool> busy_{false};
  Node stub_;
};

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>* word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

struct alignas(64) WorkerSlot {
  Deque deque;
  alignas(64) std::atomic<std::uint32_t> parked{0};  // futex word: 1 while parking
  std::uint32_t rng = 0;
  std::uint32_t tick = 0;
  // Tasks moved here from the shared queue and not yet taken by anyone.
  alignas(64) std::atomic<std::uint32_t> held{0};
};

struct alignas(64) MaskWord {
  std::atomic<std::uint64_t> bits{0};
};

thread_local Core* t_core = nullptr;
thread_local std::size_t t_index = 0;

// Idle threads spin this many rounds (with growing pauses), then yield a few
// times, then park.
constexpr unsigned kSpinRounds = 64;
constexpr unsigned kYieldRounds = 8;
// Pauses between polls grow to 2^this: frequent polls of the other
// threads' deques would keep stealing their cache lines.
constexpr unsigned kMaxPauseLog2 = 7;
// For the first idle rounds a thief takes only from deques holding at least
// two tasks (about a microsecond).
constexpr unsigned kPoliteRounds = 5;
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
        mask_words((o.threads + 63) / 64),
        sleep_mask(new MaskWord[mask_words]) {
    for (std::size_t i = 0; i < threads; ++i) workers[i].rng = static_cast<std::uint32_t>(i * 2654435761u + 1u);
  }

  const std::size_t threads;
  const bool lifo;
  std::function<void(std::size_t)> on_start;
  std::function<void(std::size_t)> on_exit;
  std::shared_ptr<void> keepalive;
  std::unique_ptr<WorkerSlot[]> workers;
  InjectQueue inject;
  const std::size_t mask_words;
  std::unique_ptr<MaskWord[]> sleep_mask;  // bit set: that thread is parked or about to
  alignas(64) std::atomic<std::int64_t> spinners{0};  // awake threads looking for work
  alignas(64) std::atomic<std::uint64_t> outstanding{0};  // submitted, not yet finished
  alignas(64) std::atomic<bool> terminate{false};

  void push(Node* n) {
    outstanding.fetch_add(1, std::memory_order_relaxed);
    if (t_core == this) {
      workers[t_index].deque.push(n);
    } else {
      inject.push(n);
    }
    // A spinning thread will find the task (it re-checks the queues after it
    // stops counting itself); otherwise wake a parked one, if any.
    if (spinners.load(std::memory_order_seq_cst) > 0) return;
    notify_one();
  }

  void unpark(std::size_t j) noexcept {
    workers[j].parked.store(0, std::memory_order_release);
    futex_wake(&workers[j].parked);
  }

  void notify_one() noexcept {
    for (std::size_t w = 0; w < mask_words; ++w) {
      std::uint64_t m = sleep_mask[w].bits.load(std::memory_order_seq_cst);
      while (m != 0) {
        const std::uint64_t bit = m & (~m + 1);
        const std::uint64_t old = sleep_mask[w].bits.fetch_and(~bit, std::memory_order_seq_cst);
        if ((old & bit) != 0) {
          // Counted as spinning on its behalf, so that further submitters do
          // not wake more threads before this one runs.
          spinners.fetch_add(1, std::memory_order_seq_cst);
          unpark(w * 64 + static_cast<std::size_t>(std::countr_zero(bit)));
          return;
        }
        m = old & ~bit;
      }
    }
  }

  void wake_all() noexcept {
    for (std::size_t w = 0; w < mask_words; ++w) {
      std::uint64_t m = sleep_mask[w].bits.exchange(0, std::memory_order_seq_cst);
      while (m != 0) {
        const int b = std::countr_zero(m);
        m &= m - 1;
        spinners.fetch_add(1, std::memory_order_seq_cst);
        unpark(w * 64 + static_cast<std::size_t>(b));
      }
    }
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
          if (spinners.load(std::memory_order_seq_cst) <= 0) notify_one();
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
    if (none_left && terminate.load(std::memory_order_seq_cst)) wake_all();
  }

  // The calling thread stops spinning; the last spinner to leave makes sure
  // that work it leaves behind has a thread to run it.
  void stop_spinning() noexcept {
    if (spinners.fetch_sub(1, std::memory_order_seq_cst) <= 1 && visible_work()) notify_one();
  }

  // Clears our own parked bit; if a waker had cleared it, that waker already
  // counted us as spinning.
  void claim_wakeup(std::size_t i) noexcept {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const std::uint64_t old = sleep_mask[i / 64].bits.fetch_and(~bit, std::memory_order_seq_cst);
    if ((old & bit) != 0) spinners.fetch_add(1, std::memory_order_seq_cst);
  }

  // Called while counted as a spinner; returns counted as a spinner again.
  void park(std::size_t i) {
    WorkerSlot& me = workers[i];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    me.parked.store(1, std::memory_order_relaxed);
    sleep_mask[i / 64].bits.fetch_or(bit, std::memory_order_seq_cst);
    spinners.fetch_sub(1, std::memory_order_seq_cst);
    // Re-check after announcing: a submitter either sees our bit or we see
    // its task.
    if (visible_work() || done()) {
      claim_wakeup(i);
      return;
    }
    while (me.parked.load(std::memory_order_acquire) == 1) futex_wait(&me.parked, 1);
    claim_wakeup(i);
  }

  void run(std::size_t i) {
    bool spinning = false;
    unsigned idle = 0;
    std::uint64_t finished = 0;
    for (;;) {
      bool contended = false;
      if (Node* n = find_work(i, contended, idle < kPoliteRounds)) {
        if (spinning) {
          spinning = false;
          stop_spinning();
        }
        idle = 0;
        execute(n);
        if (++finished == kRetireBatch) retire(finished);
        continue;
      }
      retire(finished);
      if (done()) {
        if (spinning) spinners.fetch_sub(1, std::memory_order_seq_cst);
        return;
      }
      if (!spinning) {
        spinning = true;
        spinners.fetch_add(1, std::memory_order_seq_cst);
      }
      if (idle < kSpinRounds) {
        const unsigned pauses = 1u << (idle < kMaxPauseLog2 ? idle : kMaxPauseLog2);
        for (unsigned p = 0; p < pauses; ++p) platform::cpu_relax();
        ++idle;
        continue;
      }
      if (contended || idle < kSpinRounds + kYieldRounds) {
        ++idle;
        std::this_thread::yield();
        continue;
      }
      park(i);
      idle = 0;
    }
  }
};

namespace {
void worker_main(std::shared_ptr<Core> core, std::size_t i) {
  run_thread_root(ThreadKind::PoolWorker, [&] {
    t_core = core.get();
    t_index = i;
    if (core->on_start) core->on_start(i);
    core->run(i);
    if (core->on_exit) core->on_exit(i);
    t_core = nullptr;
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
    core_->wake_all();
  }
}

void ThreadPool::push(detail::Node* node) { core_->push(node); }

bool ThreadPool::submit_on_current(Task task) {
  detail::Core* core = detail::t_core;
  if (core == nullptr) return false;
  detail::Node* node = detail::alloc_node();
  node->task = std::move(task);
  core->push(node);
  return true;
}

std::size_t ThreadPool::num_threads() const noexcept { return core_->threads; }
bool ThreadPool::lifo() const noexcept { return core_->lifo; }
bool ThreadPool::on_pool_thread() const noexcept { return detail::t_core == core_.get(); }

}  // namespace ruvex_core::thread_pool
