#pragma once
#include <string>
#include <string_view>

#include "args.hpp"
#include "graph.hpp"

namespace ruvex_driver {

inline constexpr std::string_view kTarget = "main";
inline constexpr std::string_view kStrategy = "multi-slot-batch";

// The whole program: parse, start up, run, shut down. Ends the process
// through exit_process with the run's status.
[[noreturn]] void main_entry(int argc, char** argv);

// Start-up after the parse (logger, redirect, bridge check, graph, strategy).
// Ends the process with the run's status.
[[noreturn]] void run(const Args& args);

// The --inits listing: a blank line, the graph, the initial objects by
// position with their values' debug texts, a blank line.
std::string init_listing(const ruvex_core::graph::GraphSpec& spec);

// Writes `text` to descriptor 1 in full, after what buffered streams hold.
void write_stdout(std::string_view text) noexcept;

}  // namespace ruvex_driver
