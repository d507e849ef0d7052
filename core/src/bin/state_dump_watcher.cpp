/*
 * Lets a user ask a running process for numbered snapshots of its state by signal. The handler
 * only raises an atomic flag; rendering and file writing happen later on a detached thread, where
 * allocation and blocking calls are allowed. That thread owns the path, the counter and a runtime
 * handle, so the flag is the one thing it shares with the handler.
 */
#include "state_dump_watcher.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "fatal.hpp"
#include "platform/cpu.hpp"
#include "platform/fd_io.hpp"
#include "runtime/dump.hpp"
#include "runtime/ruvex_rt.hpp"

namespace ruvex_driver {

std::atomic<bool> DUMP_REQUESTED{false};

// Relaxed order is enough, since the flag announces a request and publishes no other data.
extern "C" void on_sigusr1(int /*signal*/) noexcept { DUMP_REQUESTED.store(true, std::memory_order_relaxed); }

void install_sigusr1_handler() {
  struct sigaction sa {};
  sa.sa_handler = &on_sigusr1;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  if (::sigaction(SIGUSR1, &sa, nullptr) != 0) {
    ruvex_core::fatalf("failed to install the SIGUSR1 handler: {}", ruvex_core::platform::os_error_text(errno));
  }
}

std::optional<std::string> StateDumpWatcher::poll() {
  // Reads and clears in one step, before rendering. Several signals between two polls give one
  // snapshot, while a signal that arrives during the writing raises the flag again and is served
  // by the next poll.
  if (!DUMP_REQUESTED.exchange(false, std::memory_order_acq_rel)) return std::nullopt;
  ++count_;
  const std::string name = fmt::format("{}.{}", path_, count_);
  const int err = ruvex_core::platform::write_file(name, render_());
  if (err != 0) return fmt::format("[ruvex] state snapshot failed: {}\n", ruvex_core::platform::os_error_text(err));
  return fmt::format("[ruvex] state snapshot written to {}\n", name);
}

void StateDumpWatcher::run() {
  for (;;) {
    // sleep_for sleeps on for the time left when a signal cuts it short.
    std::this_thread::sleep_for(kDumpPollInterval);
    if (const auto line = poll()) ruvex_core::platform::write_all(STDERR_FILENO, *line);
  }
}

void spawn_state_dump_watcher(std::string path, ruvex_core::runtime::RuvexRt rt) {
  StateDumpWatcher watcher(std::move(path),
                           [rt = std::move(rt)] { return ruvex_core::runtime::StateDumper::dump(rt); });
  try {
    // The lambda is mutable because poll advances the watcher's counter. Detaching fits a loop
    // that never returns and could not be joined.
    std::thread([w = std::move(watcher)]() mutable {
      ruvex_core::set_thread_label("state-dump");
      ruvex_core::platform::set_current_thread_name("state-dump");
      ruvex_core::run_thread_root(ruvex_core::ThreadKind::Other, [&] { w.run(); });
    }).detach();
  } catch (const std::system_error& e) {
    ruvex_core::fatalf("failed to spawn state-dump watcher: {}", ruvex_core::platform::os_error_text(e.code().value()));
  }
}

void start_state_dump_watcher(const Args& args, const ruvex_core::runtime::RuvexRt& rt) {
  if (!args.dump_state) return;
  // The handler goes in first: until then SIGUSR1 has its default action, which terminates the
  // process.
  install_sigusr1_handler();
  spawn_state_dump_watcher(*args.dump_state, rt);
}

}  // namespace ruvex_driver
