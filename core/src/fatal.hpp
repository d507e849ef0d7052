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

#include "thread_context.hpp"

namespace ruvex_core {

// Deliberately not a std::exception: generic handlers must not swallow it.
struct FatalStop {
  std::string message;
};

// The kind and label of the calling thread's context (thread_context.hpp),
// for threads whose identity is set piecemeal; a starting thread sets its
// whole context with run_thread_root(ThreadStart) or thread_context::enter.
void set_thread_kind(ThreadKind kind) noexcept;
ThreadKind thread_kind() noexcept;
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

namespace detail {
template <class F>
bool run_guarded(F&& body) noexcept {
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
}  // namespace detail

// Runs `body` as the root of a thread: a FatalStop (or any other escaping
// exception) ends as the thread's kind demands. Returns true when the body
// returned normally. The ThreadStart form first sets the thread's whole
// context; the kind form sets the kind alone (for threads whose owner fills
// in the rest later, like the pool's start handler).
template <class F>
bool run_thread_root(const thread_context::ThreadStart& start, F&& body) noexcept {
  return detail::run_guarded([&] {
    (void)thread_context::enter(start);
    std::forward<F>(body)();
  });
}

template <class F>
bool run_thread_root(ThreadKind kind, F&& body) noexcept {
  set_thread_kind(kind);
  return detail::run_guarded(std::forward<F>(body));
}

}  // namespace ruvex_core
