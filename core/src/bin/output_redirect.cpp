/*
 * Points descriptor 1 at a file and later back again, so stream output and direct writes both
 * follow. to_file keeps a duplicate of the old descriptor for restore, and a saved_fd_ of -1 marks
 * an inactive object. Buffers are flushed before each switch so that text reaches the target it
 * was written for.
 */
#include "output_redirect.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "fatal.hpp"
#include "logging.hpp"

namespace ruvex_driver {


void flush_stdout() noexcept {
  try {
    // An exception leaving this noexcept function would end the process, so it is swallowed.
    std::cout.flush();
  } catch (...) {
  }
  std::fflush(stdout);
}

// The source is left at -1, so only one object restores and closes.
OutputRedirect::OutputRedirect(OutputRedirect&& other) noexcept
    : saved_fd_(std::exchange(other.saved_fd_, -1)), file_fd_(std::exchange(other.file_fd_, -1)) {}

OutputRedirect& OutputRedirect::operator=(OutputRedirect&& other) noexcept {
  if (this != &other) {
    saved_fd_ = std::exchange(other.saved_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
  }
  return *this;
}

OutputRedirect OutputRedirect::to_file(const std::string& path) {
  const int file_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file_fd < 0) ruvex_core::fatalf("Failed to create output file: {}", os_error_text(errno));

  RVX_DEBUG("main", "output file opened");
  flush_stdout();

  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(file_fd);
    ruvex_core::fatalf("Failed to redirect stdout: {}", os_error_text(err));
  }
  // dup2 leaves descriptor 1 open across exec, as standard output should be.
  int rc = 0;
  do {
    rc = ::dup2(file_fd, STDOUT_FILENO);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    const int err = errno;
    ::close(saved);
    ::close(file_fd);
    ruvex_core::fatalf("Failed to redirect stdout: {}", os_error_text(err));
  }
  OutputRedirect r;
  r.saved_fd_ = saved;
  r.file_fd_ = file_fd;
  return r;
}

void OutputRedirect::restore() noexcept {
  // Makes a second call, or one on an inactive object, do nothing.
  if (saved_fd_ < 0) return;
  flush_stdout();
  int rc = 0;
  do {
    rc = ::dup2(saved_fd_, STDOUT_FILENO);
  } while (rc < 0 && errno == EINTR);
  ::close(saved_fd_);
  ::close(file_fd_);
  saved_fd_ = -1;
  file_fd_ = -1;
}

}  // namespace ruvex_driver
