#pragma once
// Live snapshots on demand: SIGUSR1 raises DUMP_REQUESTED, and the detached
// "state-dump" thread looks at it every 200 ms and writes the runtime state to
// "{path}.{n}", n counting from 1.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "args.hpp"

namespace ruvex_core::runtime {
class RuvexRt;
}  // namespace ruvex_core::runtime

namespace ruvex_driver {

// Set by the signal handler, cleared by the watcher's exchange.
extern std::atomic<bool> DUMP_REQUESTED;
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler may only touch a lock-free flag");

inline constexpr std::chrono::milliseconds kDumpPollInterval{200};

// The SIGUSR1 handler: one atomic store, safe at any point of any thread.
extern "C" void on_sigusr1(int signal) noexcept;

// Installs on_sigusr1 for SIGUSR1 with SA_RESTART, so system calls that the
// signal cuts short resume where the system can resume them.
void install_sigusr1_handler();

class StateDumpWatcher {
 public:
  using Render = std::function<std::string()>;

  StateDumpWatcher(std::string path, Render render) : path_(std::move(path)), render_(std::move(render)) {}

  // One look at the flag. When a snapshot was asked for: renders it, writes
  // the next numbered file and returns the standard-error line that reports
  // it ("written to" or "failed"); a failed snapshot keeps its number.
  std::optional<std::string> poll();

  // Forever: sleep one interval (resuming after signals), poll, report.
  [[noreturn]] void run();

 private:
  std::string path_;
  Render render_;
  std::uint64_t count_ = 0;
};

// Starts the detached "state-dump" thread, which keeps `rt` (and with it the
// runtime state) until the process ends. A thread that cannot start is a
// fatal stop ("failed to spawn state-dump watcher: ...").
void spawn_state_dump_watcher(std::string path, ruvex_core::runtime::RuvexRt rt);

// With --dump-state: the handler, then the watcher with a second handle.
// Without it SIGUSR1 keeps its default action and nothing starts.
void start_state_dump_watcher(const Args& args, const ruvex_core::runtime::RuvexRt& rt);

}  // namespace ruvex_driver
