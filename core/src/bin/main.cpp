#include <csignal>

#include "driver.hpp"

int main(int argc, char** argv) {
  // First of all: a closed reader of our output must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  ruvex_driver::main_entry(argc, argv);
}
