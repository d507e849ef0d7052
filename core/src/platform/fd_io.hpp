#pragma once
// Writing whole buffers to a descriptor.
#include <cstddef>
#include <string>
#include <string_view>

namespace ruvex_core::platform {

// Writes all of `data`, retrying on EINTR and short writes. Returns the bytes
// written; on failure stops early and sets `*error` (errno, or EIO for a write
// that made no progress) when given.
std::size_t write_all(int fd, std::string_view data, int* error = nullptr) noexcept;

// Creates `path` or truncates it, for writing only, readable and writable by
// everyone less the umask. -1 on failure with `*error` set (a NUL byte in the
// path, which would name another file, is EINVAL).
int create_for_writing(const std::string& path, int* error) noexcept;

// Creates or truncates `path` and writes all of `text` to it. 0 on success,
// else the system error; a failed close counts, as the text may not have
// reached the file.
int write_file(const std::string& path, std::string_view text) noexcept;

// A system error as the program reports it: "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace ruvex_core::platform
