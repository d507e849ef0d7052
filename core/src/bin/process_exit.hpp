#pragma once
// How the process ends instead of running on: the status and what to write
// first. The driver's functions return it; only main_entry turns it into the
// process's exit.
#include <string>

namespace ruvex_driver {

struct ProcessExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

}  // namespace ruvex_driver
