/*
 * Writes text through raw descriptors: write_file opens the target, pushes the bytes through
 * write_all and closes, keeping the first error it meets.
 */
#include "platform/fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace ruvex_core::platform {

std::size_t write_all(int fd, std::string_view data, int* error) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error != nullptr) *error = errno;
      break;
    }
    // Retrying here could spin for ever, since `done` would not move.
    if (n == 0) {
      if (error != nullptr) *error = EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

int create_for_writing(const std::string& path, int* error) noexcept {
  if (path.find('\0') != std::string::npos) {
    *error = EINVAL;
    return -1;
  }
  // O_CLOEXEC closes the descriptor on exec, so a program started meanwhile does not inherit it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) *error = errno;
  return fd;
}

int write_file(const std::string& path, std::string_view text) noexcept {
  int err = 0;
  const int fd = create_for_writing(path, &err);
  if (fd < 0) return err;
  // The count can be ignored: `err` stays 0 unless the write stopped early, and the descriptor
  // must be closed either way.
  write_all(fd, text, &err);
  // Linux releases the descriptor even when close is interrupted.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace ruvex_core::platform
