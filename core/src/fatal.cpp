/*
 * Keeps the calling thread's kind and label in its thread context and lets the kind decide how a
 * fatal stop ends. A throw from fatal() reaches the thread's root, which calls end_fatally; there
 * the kind may stay silent, report and return, abort, or end the process with status 101. Code
 * that cannot throw calls fatal_now, which never returns.
 */
#include "fatal.hpp"

#include "platform/fd_io.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace ruvex_core {

void set_thread_kind(ThreadKind kind) noexcept { thread_context::current().kind = kind; }
ThreadKind thread_kind() noexcept { return thread_context::current().kind; }
void set_thread_label(std::string_view label) noexcept { thread_context::set_label(label); }

void fatal(std::string message) { throw FatalStop{std::move(message)}; }

void report_fatal(std::string_view message) noexcept {
  // Formatting can throw, for example when memory runs out; the fallback writes the bare message
  // without building a string.
  try {
    const thread_context::ThreadContext& c = thread_context::current();
    const char* label = c.label[0] != '\0' ? c.label : (c.kind == ThreadKind::Main ? "main" : "<unnamed>");
    const std::string line = fmt::format("thread '{}' stopped: {}\n", label, message);
    platform::write_all(STDERR_FILENO, line);
  } catch (...) {
    platform::write_all(STDERR_FILENO, message);
    platform::write_all(STDERR_FILENO, "\n");
  }
}

void end_fatally(std::string_view message) noexcept {
  switch (thread_context::current().kind) {
    case ThreadKind::RecordCollector:
      return;
    case ThreadKind::CustomWorker:
    case ThreadKind::TimingController:
      report_fatal(message);
      return;
    case ThreadKind::PoolWorker:
      report_fatal(message);
      // abort does not flush the stdio buffers, so pending output would be lost without this.
      std::fflush(stdout);
      std::abort();
    case ThreadKind::Main:
    case ThreadKind::Resolution:
    case ThreadKind::Receiver:
    case ThreadKind::Other:
      break;
  }
  report_fatal(message);
  exit_process(101);
}

void fatal_now(std::string_view message) noexcept {
  end_fatally(message);
  // Kinds whose thread alone ends cannot unwind from here: end the process.
  exit_process(101);
}

void exit_process(int status) noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace ruvex_core
