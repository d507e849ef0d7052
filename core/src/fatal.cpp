#include "fatal.hpp"

#include "platform/fd_io.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace ruvex_core {

namespace {
thread_local ThreadKind t_kind = ThreadKind::Other;
thread_local char t_label[32] = "";

}  // namespace

void set_thread_kind(ThreadKind kind) noexcept { t_kind = kind; }
ThreadKind thread_kind() noexcept { return t_kind; }

void set_thread_label(std::string_view label) noexcept {
  const std::size_t n = std::min(label.size(), sizeof(t_label) - 1);
  std::memcpy(t_label, label.data(), n);
  t_label[n] = '\0';
}

void fatal(std::string message) { throw FatalStop{std::move(message)}; }

void report_fatal(std::string_view message) noexcept {
  try {
    const char* label = t_label[0] != '\0' ? t_label : (t_kind == ThreadKind::Main ? "main" : "<unnamed>");
    const std::string line = fmt::format("thread '{}' stopped: {}\n", label, message);
    platform::write_all(STDERR_FILENO, line);
  } catch (...) {
    platform::write_all(STDERR_FILENO, message);
    platform::write_all(STDERR_FILENO, "\n");
  }
}

void end_fatally(std::string_view message) noexcept {
  switch (t_kind) {
    case ThreadKind::RecordCollector:
      return;
    case ThreadKind::CustomWorker:
    case ThreadKind::TimingController:
      report_fatal(message);
      return;
    case ThreadKind::PoolWorker:
      report_fatal(message);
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
