#pragma once
#include <string>
#include <string_view>

#include "args.hpp"
#include "graph.hpp"
#include "expected.hpp"
#include "output_redirect.hpp"
#include "process_exit.hpp"

namespace ruvex_driver {

inline constexpr std::string_view kTarget = "main";
inline constexpr std::string_view kStrategy = "multi-slot-batch";

// The whole program: parse, start up, run, shut down. Ends the process
// through exit_process with the run's status, after writing what the result
// asks for; the only place that turns results into an exit status.
[[noreturn]] void main_entry(int argc, char** argv);

// What the process-level preparation hands to run_graph.
struct Prepared {
  OutputRedirect redirect;  // inactive when output is "stdout"
  ruvex_core::graph::GraphSpec spec;
};

// Logger, output redirect, bridge check, PLUGIN_LIB, graph and listing,
// counter calibration, strategy test. Fatal stops end the process; the
// status-1 ends (plug-in library, bridge word, strategy) come back as the
// error.
ruvex_types::Expected<Prepared, ProcessExit> prepare(const Args& args);

// Builds and runs the system, then shuts it down; returns how the process
// ends (main_entry alone turns that into the exit).
ProcessExit run_graph(const Args& args, Prepared prepared);

// prepare, then run_graph.
ProcessExit run(const Args& args);

// The --inits listing: a blank line, the graph, the initial objects by
// position with their values' debug texts, a blank line.
std::string init_listing(const ruvex_core::graph::GraphSpec& spec);

// Writes `text` to descriptor 1 in full, after what buffered streams hold.
void write_stdout(std::string_view text) noexcept;

}  // namespace ruvex_driver
