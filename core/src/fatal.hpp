#pragma once
// Fatal stops and the one way the process ends.
//
// fatal() throws FatalStop; every thread's root catches it and ends the way
// its kind demands (run_thread_root). Code that must not throw (destructors,
// noexcept paths) calls fatal_now(), which reports and ends at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ruvex_core {

// Deliberately not a std::exception: generic handlers must not swallow it.
struct FatalStop {
  std::string message;
};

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

void set_thread_kind(ThreadKind kind) noexcept;
ThreadKind thread_kind() noexcept;

// Name used in fatal reports; set by threads that are named.
void set_thread_label(std::string_view label) noexcept;

[[noreturn]] void fatal(std::string message);
template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... args) {
  fatal(fmt::format(f, std::forward<A>(args)...));
}

// Writes the fatal report of the calling thread to standard error.
void report_fatal(std::string_view message) noexcept;

// Reports and ends as the calling thread's kind demands, without unwinding.
// Returns only for the kinds whose thread alone ends (the caller then leaves
// its thread function).
void end_fatally(std::string_view message) noexcept;
[[noreturn]] void fatal_now(std::string_view message) noexcept;

// Flushes the standard streams and ends the process without running static
// destructors (other threads may still be running).
[[noreturn]] void exit_process(int status) noexcept;

// Runs `body` as the root of a thread of `kind`: a FatalStop (or any other
// escaping exception) ends as the kind demands. Returns true when the body
// returned normally.
template <class F>
bool run_thread_root(ThreadKind kind, F&& body) noexcept {
  set_thread_kind(kind);
  try {
    std::forward<F>(body)();
    return true;
  } catch (const FatalStop& stop) {
    end_fatally(stop.message);
  } catch (const std::exception& e) {
    end_fatally(e.what());
  } catch (...) {
    end_fatally("unknown exception");
  }
  return false;
}

}  // namespace ruvex_core
