// The pool's task nodes: made in chunks that are never freed, recycled through
// per-thread caches that trade whole batches through a lock-free depot.
//
// Nodes move between threads (a submitter allocates, a pool thread frees).
// Every node is named by a fixed 32-bit index, so the depot head packs a
// batch's first node with a tag that changes on every push and pop (no ABA),
// and a stale read of a node that another thread has just taken is harmless.
// A cache is a stack of indexes, not a chain through the nodes: handing out
// a node never waits for a line that another core wrote, and the next node
// is fetched for writing while the caller fills this one.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "fatal.hpp"
#include "platform/cpu.hpp"
#include "thread_pool.hpp"

namespace ruvex_core::thread_pool::detail {
namespace {

constexpr std::uint32_t kBatch = kNodeBatch;
constexpr std::uint32_t kMaxChunks = std::uint32_t{1} << 20;  // 32Mi nodes
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// Chunk k holds the nodes with indices k * kBatch ... k * kBatch + kBatch - 1.
// Plain pointers in zero-initialised static storage, read and written through
// atomic_ref: an array of a million atomics would need a million constructor
// calls at compile time, more than a compiler's constant evaluator allows.
Node* g_chunks[kMaxChunks];
constinit std::atomic<std::uint32_t> g_chunk_count{0};
// Low half: index of the top batch's carrier (kNoNode: empty); high half: tag.
alignas(64) constinit std::atomic<std::uint64_t> g_depot{kNoNode};

inline Node* node_at(std::uint32_t index) noexcept {
  return std::atomic_ref<Node*>(g_chunks[index / kBatch]).load(std::memory_order_acquire) + index % kBatch;
}

inline std::uint64_t pack(std::uint32_t index, std::uint64_t old) noexcept {
  return ((old >> 32) + 1) << 32 | index;
}

// A batch travels in its first node, which lists the indexes of all of them.
void depot_push(const std::uint32_t* indexes, std::uint32_t count) noexcept {
  Node* carrier = node_at(indexes[0]);
  std::memcpy(carrier->carried, indexes, count * sizeof(std::uint32_t));
  carrier->batch_count = count;
  std::uint64_t old = g_depot.load(std::memory_order_relaxed);
  do {
    carrier->batch_link.store(static_cast<std::uint32_t>(old), std::memory_order_relaxed);
  } while (!g_depot.compare_exchange_weak(old, pack(carrier->index, old), std::memory_order_release,
                                          std::memory_order_relaxed));
}

Node* depot_pop() noexcept {
  std::uint64_t old = g_depot.load(std::memory_order_acquire);
  for (;;) {
    const auto index = static_cast<std::uint32_t>(old);
    if (index == kNoNode) return nullptr;
    Node* carrier = node_at(index);
    // Possibly stale when another thread takes this batch first; the tag then
    // fails the exchange.
    const std::uint32_t below = carrier->batch_link.load(std::memory_order_relaxed);
    if (g_depot.compare_exchange_weak(old, pack(below, old), std::memory_order_acquire,
                                      std::memory_order_acquire)) {
      return carrier;
    }
  }
}

// Up to two batches of free nodes; the newest (warmest) on top.
struct Cache {
  std::uint32_t free[2 * kBatch];
  std::uint32_t count = 0;
  ~Cache() {
    while (count > 0) {
      const std::uint32_t n = count < kBatch ? count : kBatch;
      count -= n;
      depot_push(free + count, n);
    }
  }
};

thread_local Cache t_cache;

void refill(Cache& c) {
  if (Node* carrier = depot_pop()) {
    c.count = carrier->batch_count;
    std::memcpy(c.free, carrier->carried, c.count * sizeof(std::uint32_t));
    return;
  }
  const std::uint32_t chunk = g_chunk_count.fetch_add(1, std::memory_order_relaxed);
  if (chunk >= kMaxChunks) fatal("thread pool: too many task nodes");
  Node* nodes = new Node[kBatch];
  for (std::uint32_t i = 0; i < kBatch; ++i) nodes[i].index = chunk * kBatch + i;
  // Published before any of these nodes can reach another thread.
  std::atomic_ref<Node*>(g_chunks[chunk]).store(nodes, std::memory_order_release);
  // Handed out from the lowest index up.
  for (std::uint32_t i = 0; i < kBatch; ++i) c.free[i] = chunk * kBatch + (kBatch - 1 - i);
  c.count = kBatch;
}

}  // namespace

Node* alloc_node() {
  Cache& c = t_cache;
  if (c.count == 0) refill(c);
  Node* n = node_at(c.free[--c.count]);
  if (c.count > 0) platform::prefetch_for_write(node_at(c.free[c.count - 1]));
  return n;
}

void free_node(Node* node) noexcept {
  Cache& c = t_cache;
  c.free[c.count++] = node->index;
  if (c.count == 2 * kBatch) {
    // The older half goes; the nodes freed last are the ones still cached.
    depot_push(c.free, kBatch);
    std::memmove(c.free, c.free + kBatch, kBatch * sizeof(std::uint32_t));
    c.count = kBatch;
  }
}

}  // namespace ruvex_core::thread_pool::detail
