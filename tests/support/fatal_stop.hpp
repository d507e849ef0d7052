#pragma once
// Catching a fatal stop in process: library code raises it as FatalStop
// (only a thread's root ends the process).
#include <string>
#include <string_view>

#include "fatal.hpp"

namespace ruvex_test {

inline constexpr std::string_view kNoFatalStop = "<no fatal stop>";

// The message of the fatal stop `fn` raises, or kNoFatalStop when it returns.
std::string fatal_message(auto&& fn) {
  try {
    fn();
  } catch (const ruvex_core::FatalStop& stop) {
    return stop.message;
  }
  return std::string(kNoFatalStop);
}

}  // namespace ruvex_test
