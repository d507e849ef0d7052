#pragma once
// Who the calling thread is: one context per thread, filled by one call when
// the thread starts (thread_context::enter, or run_thread_root with a
// ThreadStart), read by fatal stops, records, timings and the schedulers.
// WORKER_ID, WORKER_INDEX and WORKER_RECORDER are views of it.
//
// The context is trivially destructible and constant-initialised, so reading
// a field is one thread-local load.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace ruvex_core {

struct Record;
namespace channel {
template <class T>
class Sender;
}  // namespace channel
namespace async_recorder {
class AsyncRecorder;
}  // namespace async_recorder

// How a fatal stop ends the thread (run_thread_root, end_fatally).
enum class ThreadKind : std::uint8_t {
  Main,              // report, exit 101
  Resolution,        // report, exit 101 (the join would stop main anyway)
  Receiver,          // report, exit 101
  PoolWorker,        // report, abort
  CustomWorker,      // report, that thread alone ends
  TimingController,  // report, that thread alone ends
  RecordCollector,   // that thread alone ends (it publishes nothing)
  Other,             // report, exit 101
};

namespace thread_context {

// The largest value: not set on this thread.
inline constexpr std::size_t kUnset = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kLabelCapacity = 32;

struct ThreadContext {
  ThreadKind kind = ThreadKind::Other;
  // The core the thread was placed on: the worker column of its records.
  std::size_t core = kUnset;
  // WORKER_ID: the core of a pool or custom worker, n + i on resolution thread i.
  std::size_t worker_id = kUnset;
  // WORKER_INDEX: the thread's position among its scheduler's workers.
  std::size_t index = kUnset;
  // The custom worker's group (0 elsewhere).
  std::size_t group = 0;
  // enter() pinned the thread to `core` as asked (false when not asked).
  bool pinned = false;
  // WORKER_RECORDER: the installed record lane, owned by async_recorder.
  channel::Sender<Record>* record_lane = nullptr;
  // The work-stealing pool this thread belongs to and its slot there (set by
  // the pool itself).
  void* pool = nullptr;
  std::size_t pool_slot = 0;
  // Name in fatal reports; empty: "main" on the main thread, else "<unnamed>".
  char label[kLabelCapacity] = {};
};

extern thread_local constinit ThreadContext t_context;

inline ThreadContext& current() noexcept { return t_context; }

// What a starting thread says about itself. Fields left alone stay unset.
struct ThreadStart {
  explicit ThreadStart(ThreadKind k) noexcept : kind(k) {}

  ThreadKind kind;
  // The label of fatal reports; with `name_thread` also the system's thread
  // name (cut to 15 bytes).
  std::string_view name;
  bool name_thread = false;
  std::size_t core = kUnset;
  // Gives the thread an affinity to `core` (best effort, see enter()).
  bool pin = false;
  std::size_t worker_id = kUnset;
  std::size_t index = kUnset;
  std::size_t group = 0;
  // Installs lane `lane` of `recorder` as the thread's record lane; nothing
  // when there is no recorder or no such lane (the thread records nothing).
  const async_recorder::AsyncRecorder* recorder = nullptr;
  std::size_t lane = kUnset;
};

// Sets the calling thread's whole context from `start` (pool membership
// aside), its record lane included: the one asked for, or none. Returns
// false only when pinning was asked for and failed.
bool enter(const ThreadStart& start);

// Sets the label alone (cut to kLabelCapacity - 1 bytes).
void set_label(std::string_view label) noexcept;

// A size_t field of the calling thread's context that reads and assigns like
// a plain thread-local variable: `std::size_t w = scheduler::WORKER_ID;`.
// Copy it into a size_t before handing it to another thread.
template <std::size_t ThreadContext::*Field>
struct ContextValue {
  operator std::size_t() const noexcept { return current().*Field; }  // NOLINT: reads like the value
  const ContextValue& operator=(std::size_t v) const noexcept {
    current().*Field = v;
    return *this;
  }
  std::size_t get() const noexcept { return current().*Field; }
};

}  // namespace thread_context
}  // namespace ruvex_core

template <std::size_t ruvex_core::thread_context::ThreadContext::*Field>
struct fmt::formatter<ruvex_core::thread_context::ContextValue<Field>> : fmt::formatter<std::size_t> {
  template <class Ctx>
  auto format(const ruvex_core::thread_context::ContextValue<Field>& v, Ctx& ctx) const {
    return fmt::formatter<std::size_t>::format(v.get(), ctx);
  }
};
