#include "platform/fd_io.hpp"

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

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace ruvex_core::platform
