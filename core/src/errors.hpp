#pragma once
// The runtime's error values. They reach the driver, which prints
// "Config error: {}" or "Runtime error: {}" with their display text and ends
// with status 1.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace ruvex_core {

// A runtime that cannot be built from its settings.
class BuildError {
 public:
  enum class Kind : std::uint8_t { InvalidConfig };

  static BuildError invalid_config(std::string text) { return BuildError(Kind::InvalidConfig, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // "invalid config: {message}"
  std::string to_string() const;

  friend bool operator==(const BuildError&, const BuildError&) = default;

 private:
  BuildError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// A run that could not start one of its threads, or that has sockets but no
// receiver thread to read them.
class RuntimeError {
 public:
  enum class Kind : std::uint8_t { ThreadSpawn, NoReceivers };

  static RuntimeError thread_spawn(std::error_code error) { return RuntimeError(Kind::ThreadSpawn, error, {}); }
  static RuntimeError no_receivers(std::string text) { return RuntimeError(Kind::NoReceivers, {}, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const std::error_code& error() const noexcept { return error_; }
  // "thread spawn failed: {system error text}", or the text of NoReceivers.
  std::string to_string() const;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  RuntimeError(Kind kind, std::error_code error, std::string text)
      : kind_(kind), error_(error), text_(std::move(text)) {}
  Kind kind_;
  std::error_code error_;
  std::string text_;
};

}  // namespace ruvex_core

// "{}" writes the display text.
template <>
struct fmt::formatter<ruvex_core::BuildError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvex_core::BuildError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<ruvex_core::RuntimeError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvex_core::RuntimeError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
