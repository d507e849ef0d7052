#pragma once
// The message of the fatal stop that `f` makes, or "<no fatal stop>".
#include <string>
#include <utility>

#include "fatal.hpp"

namespace ruvex_test {

template <class F>
std::string fatal_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const ruvex_core::FatalStop& s) {
    return s.message;
  }
  return "<no fatal stop>";
}

}  // namespace ruvex_test
