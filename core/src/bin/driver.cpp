#include "driver.hpp"

#include <csignal>

#include "fatal.hpp"

namespace ruvex_driver {

int main_entry(int /*argc*/, char** /*argv*/) {
  std::signal(SIGPIPE, SIG_IGN);
  ruvex_core::set_thread_label("main");
  ruvex_core::run_thread_root(ruvex_core::ThreadKind::Main, [] {});
  ruvex_core::exit_process(0);
}

}  // namespace ruvex_driver
