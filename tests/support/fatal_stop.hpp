#pragma once
// The message of the fatal stop that a call makes.
#include <string>

#include "fatal.hpp"

namespace ruvex_test {

template <class F>
std::string fatal_message(F&& f) {
  try {
    f();
  } catch (const ruvex_core::FatalStop& stop) {
    return stop.message;
  }
  return "(no fatal stop)";
}

}  // namespace ruvex_test
