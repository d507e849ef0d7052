#pragma once
// High-volume debug traces: the text is built only when DEBUG is enabled for
// the `ruvex_core::debug` target.
#include <string>
#include <string_view>

#include "logging.hpp"

namespace ruvex_core::debug {

inline constexpr std::string_view kTarget = "ruvex_core::debug";

template <class Build>
inline void print_debug(Build&& build) {
  if (logging::enabled(logging::Level::Debug, kTarget)) {
    const std::string text = build();
    logging::emit(logging::Level::Debug, kTarget, text);
  }
}

}  // namespace ruvex_core::debug
