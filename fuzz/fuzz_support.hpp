#pragma once
// What the fuzz targets share: the input as text, NUL-separated pieces, and a
// log sink that builds every line the input leads to and then drops it.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "logging.hpp"

namespace ruvex_fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

// The pieces of `text` between NUL bytes: none for an empty text, n + 1 for a
// text holding n NULs.
inline std::vector<std::string_view> split_at_nul(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  for (;;) {
    const std::size_t nul = text.find('\0');
    out.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    text.remove_prefix(nul + 1);
  }
}

// For the life of one input: every level of every target is captured, so the
// texts of log lines and debug traces are built from the input too, and
// dropped when the input is done.
class CapturedLogs {
 public:
  CapturedLogs() { sink(); }
  ~CapturedLogs() { sink().clear(); }
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

 private:
  static ruvex_core::logging::ScopedCapture& sink() {
    static ruvex_core::logging::ScopedCapture capture("trace");
    return capture;
  }
};

}  // namespace ruvex_fuzz
