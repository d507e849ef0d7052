#pragma once

namespace ruvex_driver {

// The whole program: parse, start up, run, shut down; never returns normally
// except for the statuses it hands back to main.
int main_entry(int argc, char** argv);

}  // namespace ruvex_driver
