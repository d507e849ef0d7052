#pragma once
// Test node functions for compiled graphs.
//
// A node function is a plain function pointer (NodeFn), so a test function
// is one of a fixed pool of distinct functions, each reading what it does
// from its own slot of the pool. It can return a chosen value, echo one of
// its arguments, compute with a plain function, stop fatally, sleep, or wait
// at a gate until the test opens it; every call is counted and argument lists
// can be kept.
//
//   TestFunctions fns;
//   TestFn seven = fns.returns(CmTypes::I32(7));
//   node_cache[id].function = seven.fn();
//   ... run ...
//   EXPECT_EQ(seven.calls(), 4u);
//
// Set every behaviour before the graph runs; a test function may be called
// on any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cm_types.hpp"
#include "fatal.hpp"
#include "support/poll.hpp"

namespace ruvex_test {

using ruvex_types::CmTypes;
using ruvex_types::NodeFn;

// What a test function does, in this order: count the call, keep the
// arguments (record_args), wait at the gate (gated), sleep, then stop
// fatally (fail), or return compute(args), args[echo_arg] (None when there is
// no such argument) or `result`.
struct FnBehaviour {
  CmTypes result{};
  std::optional<std::size_t> echo_arg{};
  NodeFn compute = nullptr;
  std::optional<std::string> fail{};
  std::chrono::nanoseconds sleep{0};
  bool gated = false;
  bool record_args = false;
};

namespace detail {

inline constexpr std::size_t kFnSlots = 64;
// A gate that is never opened fails the run instead of hanging it.
inline constexpr std::chrono::seconds kGateDeadline{30};

struct FnSlot {
  FnBehaviour behaviour;
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> gate_open{true};
  std::mutex args_mu;
  std::vector<std::vector<CmTypes>> args;
};

inline std::array<FnSlot, kFnSlots> g_fn_slots;
// The pool is shared by every TestFunctions alive; it is reset when the first
// one is made and when the last one ends.
struct FnPool {
  std::mutex mu;
  std::size_t owners = 0;
  std::size_t next = 0;
};
inline FnPool g_fn_pool;

inline void reset_fn_pool() {
  for (FnSlot& s : g_fn_slots) {
    s.behaviour = FnBehaviour{};
    s.calls.store(0);
    s.gate_open.store(true);
    std::lock_guard<std::mutex> lock(s.args_mu);
    s.args.clear();
  }
  g_fn_pool.next = 0;
}

inline CmTypes run_fn(std::size_t k, std::span<const CmTypes> args) {
  FnSlot& slot = g_fn_slots[k];
  slot.calls.fetch_add(1, std::memory_order_acq_rel);
  const FnBehaviour& b = slot.behaviour;
  if (b.record_args) {
    std::lock_guard<std::mutex> lock(slot.args_mu);
    slot.args.emplace_back(args.begin(), args.end());
  }
  if (b.gated && !eventually([&] { return slot.gate_open.load(std::memory_order_acquire); }, kGateDeadline)) {
    ruvex_core::fatal("test function: its gate was never opened");
  }
  if (b.sleep.count() > 0) std::this_thread::sleep_for(b.sleep);
  if (b.fail) ruvex_core::fatal(*b.fail);
  if (b.compute != nullptr) return b.compute(args);
  if (b.echo_arg) return *b.echo_arg < args.size() ? args[*b.echo_arg] : CmTypes::None();
  return b.result;
}

template <std::size_t K>
CmTypes pooled_fn(std::span<const CmTypes> args) {
  return run_fn(K, args);
}

template <std::size_t... K>
constexpr std::array<NodeFn, sizeof...(K)> pooled_fns(std::index_sequence<K...>) {
  return {&pooled_fn<K>...};
}
inline constexpr std::array<NodeFn, kFnSlots> kPooledFns = pooled_fns(std::make_index_sequence<kFnSlots>{});

}  // namespace detail

// A handle to one test function of the pool.
class TestFn {
 public:
  NodeFn fn() const noexcept { return detail::kPooledFns[k_]; }
  std::uint64_t calls() const noexcept { return slot().calls.load(std::memory_order_acquire); }
  // The argument lists of the calls so far (with record_args).
  std::vector<std::vector<CmTypes>> recorded_args() const {
    std::lock_guard<std::mutex> lock(slot().args_mu);
    return slot().args;
  }
  // Lets every call waiting at the gate (and every later one) go on.
  void open_gate() const noexcept { slot().gate_open.store(true, std::memory_order_release); }

 private:
  friend class TestFunctions;
  explicit TestFn(std::size_t k) noexcept : k_(k) {}
  detail::FnSlot& slot() const noexcept { return detail::g_fn_slots[k_]; }
  std::size_t k_;
};

// Gives out test functions from the pool; the pool is reset when the first
// TestFunctions is made and when the last one ends (several may live at once,
// for instance one per harness).
class TestFunctions {
 public:
  TestFunctions() {
    std::lock_guard<std::mutex> lock(detail::g_fn_pool.mu);
    if (detail::g_fn_pool.owners++ == 0) detail::reset_fn_pool();
  }
  ~TestFunctions() {
    std::lock_guard<std::mutex> lock(detail::g_fn_pool.mu);
    if (--detail::g_fn_pool.owners == 0) detail::reset_fn_pool();
  }
  TestFunctions(const TestFunctions&) = delete;
  TestFunctions& operator=(const TestFunctions&) = delete;

  TestFn make(FnBehaviour behaviour) {
    std::lock_guard<std::mutex> lock(detail::g_fn_pool.mu);
    if (detail::g_fn_pool.next == detail::kFnSlots) throw std::length_error("all test functions of the pool are in use");
    const std::size_t k = detail::g_fn_pool.next++;
    detail::FnSlot& slot = detail::g_fn_slots[k];
    slot.gate_open.store(!behaviour.gated, std::memory_order_release);
    slot.behaviour = std::move(behaviour);
    return TestFn(k);
  }
  TestFn returns(CmTypes value) { return make({.result = std::move(value)}); }
  TestFn echo(std::size_t arg) { return make({.echo_arg = arg}); }
  TestFn compute(NodeFn f) { return make({.compute = f}); }
  TestFn fails(std::string message) { return make({.fail = std::move(message)}); }
  TestFn sleeps(std::chrono::nanoseconds d, CmTypes value = CmTypes::None()) {
    return make({.result = std::move(value), .sleep = d});
  }
  TestFn gated(CmTypes value = CmTypes::None()) { return make({.result = std::move(value), .gated = true}); }
  // Keeps every argument list.
  TestFn recording(CmTypes value = CmTypes::None()) {
    return make({.result = std::move(value), .record_args = true});
  }
};

}  // namespace ruvex_test
