/*
 * Builds the display text of both error classes; only a failed thread start goes through the
 * system's error text.
 */
#include "errors.hpp"

#include "platform/fd_io.hpp"

namespace ruvex_core {

std::string BuildError::to_string() const { return fmt::format("invalid config: {}", message_); }

std::string RuntimeError::to_string() const {
  if (kind_ == Kind::NoReceivers) return text_;
  return fmt::format("thread spawn failed: {}", platform::os_error_text(error_.value()));
}

}  // namespace ruvex_core
