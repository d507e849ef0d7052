// The pool's task nodes: made in chunks that are never freed, recycled through
// per-thread caches that trade whole batches through a lock-free depot.
//
// Nodes move between threads (a submitter allocates, a pool thread frees).
// Every node is named by a fixed 32-bit index, so the depot head packs a
// batch's first node with a tag that changes on every push and pop (no ABA),
// and a stale read of a node that another thread has just taken is harmless.
#include <atomic>
#include <cstdint>

#include "fatal.hpp"
#include "thread_pool.hpp"

namespace ruvex_core::thread_pool::detail {
namespace {

constexpr std::uint32_t kBatch = 32;
constexpr std::uint32_t kMaxChunks = std::uint32_t{1} << 20;  // 32Mi nodes
constexpr std::uint32_t kNoNode = 0xFFFFFFFFu;

// Chunk k holds the nodes with indices k * kBatch ... k * kBatch + kBatch - 1.
// Plain pointers in zero-initialised static storage, read and written through
// atomic_ref: an array of a million atomics would need a million constructor
// calls at compile time, more than a compiler's constant evaluator allows.
Node* g_chunks[kMaxChunks];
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

}  // namespace ruvex_core::thread_pool::detail
