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
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) *error = errno;
  return fd;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace ruvex_core::platform
