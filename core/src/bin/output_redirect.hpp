#pragma once
// Standard output into a file for the run, and back at the end.
#include <string>

#include "platform/fd_io.hpp"

namespace ruvex_driver {

class OutputRedirect {
 public:
  OutputRedirect() = default;
  OutputRedirect(const OutputRedirect&) = delete;
  OutputRedirect& operator=(const OutputRedirect&) = delete;
  OutputRedirect(OutputRedirect&& other) noexcept;
  OutputRedirect& operator=(OutputRedirect&& other) noexcept;
  ~OutputRedirect() = default;  // a live redirection is undone only by restore()

  bool active() const noexcept { return saved_fd_ >= 0; }
  // Flushes what is buffered for standard output, points descriptor 1 back at
  // the saved one and closes both kept descriptors.
  void restore() noexcept;

  // Creates (or empties) `path` and makes descriptor 1 refer to it. Fatal
  // stops: "Failed to create output file: ..." and "Failed to redirect stdout: ...".
  static OutputRedirect to_file(const std::string& path);

 private:
  int saved_fd_ = -1;
  int file_fd_ = -1;
};

using ruvex_core::platform::os_error_text;

// Everything the program wrote to standard output through buffered streams
// reaches descriptor 1 now.
void flush_stdout() noexcept;

}  // namespace ruvex_driver
