#pragma once
// The plug-in library's Python bridge must match the embedded interpreter.
#include <cstdint>
#include <string>
#include <utility>

#include "expected.hpp"
#include "process_exit.hpp"

namespace ruvex_driver {

inline constexpr const char* kBridgeSymbol = "ruvex_python_bridge_abi";

// Major in bits 31-24, minor in bits 23-16; bit 15 (free-threaded) and the
// low bits clear.
constexpr std::uint32_t expected_bridge_word(std::uint32_t major, std::uint32_t minor) noexcept {
  return (major << 24) | (minor << 16);
}

// The five-line report for a bridge word that differs from the expected one.
std::string bridge_mismatch_report(std::uint32_t major, std::uint32_t minor, std::uint32_t word);

// Major and minor of a version text such as "3.11.2 (main, ...)"; nothing
// when the text does not begin that way.
bool parse_python_version(const char* text, std::uint32_t& major, std::uint32_t& minor) noexcept;

// Starts the embedded interpreter once (no signal handlers; the lock is
// released at once and never finalised) and reads its major and minor version.
std::pair<std::uint32_t, std::uint32_t> embedded_python_version();

// Opens `dylib`, checks the bridge word when the library exports one, closes
// it. A library that cannot be opened or a mismatching word is status 1 with
// its message for standard error.
ruvex_types::Expected<void, ProcessExit> check_python_bridge_abi(const std::string& dylib);

}  // namespace ruvex_driver
