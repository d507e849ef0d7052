/*
 * Takes the program from its arguments to its exit status. main_entry parses, then run calls
 * prepare for the process-wide set-up and run_graph for the work itself. A stage that ends early
 * hands back a ProcessExit, which main_entry writes out and exits with. The output redirect
 * travels inside Prepared because it has to last until shut_down.
 */
#include "driver.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "bridge_check.hpp"
#include "fatal.hpp"
#include "graph_gen.hpp"
#include "logging.hpp"
#include "output_redirect.hpp"
#include "platform/fd_io.hpp"
#include "prepare_run.hpp"
#include "run_runtime.hpp"
#include "shutdown.hpp"
#include "utils_rdtsc.hpp"

namespace ruvex_driver {

void write_stdout(std::string_view text) noexcept {
  // write_all goes straight to the descriptor, so text still held in stream buffers would
  // otherwise come out after this text.
  flush_stdout();
  ruvex_core::platform::write_all(STDOUT_FILENO, text);
}

std::string init_listing(const ruvex_core::graph::GraphSpec& spec) {
  std::string out = "\n";
  out += spec.graph.graph_text();
  out += "\nInitialized Objects:\n";
  for (std::size_t i = 0; i < spec.init_objects.size(); ++i) {
    // An entry with two values reads "  0: [a, b]", where the number is its position in
    // init_objects.
    out += fmt::format("  {}: [", i);
    const auto& values = spec.init_objects[i];
    for (std::size_t k = 0; k < values.size(); ++k) {
      if (k != 0) out += ", ";
      values[k].append_debug(out);
    }
    out += "]\n";
  }
  out += "\n";
  return out;
}

ProcessExit run(const Args& args) {
  auto prepared = prepare(args);
  if (!prepared) return std::move(prepared).error();
  return run_graph(args, std::move(prepared).value());
}

ProcessExit run_graph(const Args& args, Prepared prepared) {
  // Only the spec is moved out; the redirect stays in prepared for shut_down below.
  PreparedRun started = prepare_run(args, std::move(prepared.spec));
  auto runtime = build_and_run(args, std::move(started));
  if (!runtime) return std::move(runtime).error();
  shut_down(args, std::move(runtime).value(), prepared.redirect);
  return ProcessExit{0, "", ""};
}

ruvex_types::Expected<Prepared, ProcessExit> prepare(const Args& args) {
  namespace log = ruvex_core::logging;

  // Comes first because the steps below already log, the opening of the output file among them.
  log::install_default(args.debug, args.output == "stdout");

  OutputRedirect redirect;
  // Done before the listing is written, so that --inits output goes to the file too.
  if (args.output != "stdout") redirect = OutputRedirect::to_file(args.output);

  // A library with the wrong bridge ends the run before PLUGIN_LIB is set or the graph is read.
  if (auto checked = check_python_bridge_abi(args.dylib); !checked) {
    return ruvex_types::unexpected(std::move(checked).error());
  }

  // Set while this is the only thread: setenv is not safe beside readers.
  if (::setenv("PLUGIN_LIB", args.dylib.c_str(), 1) != 0) {
    ruvex_core::fatalf("Failed to set PLUGIN_LIB: {}", os_error_text(errno));
  }

  RVX_DEBUG(kTarget, "starting graph initialization");
  auto read = ruvex_core::graph_gen::from_json(args.json, args.workers);
  if (!read) {
    ruvex_core::fatalf("Failed to parse graph from JSON file: {}", ruvex_core::graph_gen::debug_text(read.error()));
  }
  ruvex_core::graph::GraphSpec spec = std::move(read).value();
  RVX_DEBUG(kTarget, "graph initialized");

  // Only this thread writes now, so the listing lands between the log lines.
  if (args.inits) write_stdout(init_listing(spec));
  RVX_DEBUG(kTarget, "objects initialized");

  if (args.use_rdtsc) (void)ruvex_core::utils_rdtsc::RDTSC_FREQ_GHZ.get();

  // Tested after the graph is loaded, so a graph file that cannot be read is reported ahead of an
  // unknown strategy.
  if (args.resolution_strategy != kStrategy) {
    return ruvex_types::unexpected(ProcessExit{
        1, "",
        fmt::format("Unknown resolution strategy '{}'. Available: multi-slot-batch\n", args.resolution_strategy)});
  }
  RVX_INFO(kTarget, "Strategy: multi-slot-batch (default)");
  return Prepared{std::move(redirect), std::move(spec)};
}

void main_entry(int argc, char** argv) {
  // Status 101 stands unless the body below gets as far as assigning exit.
  ProcessExit exit{101, "", ""};
  ruvex_core::thread_context::ThreadStart start(ruvex_core::ThreadKind::Main);
  start.name = "main";
  ruvex_core::run_thread_root(start, [&] {
    ParseResult parsed = parse_args(argc, argv);
    exit = parsed ? run(*parsed) : std::move(parsed).error();
  });
  // Help and version text arrive in out and error messages in err; a completed run leaves both
  // empty.
  ruvex_core::platform::write_all(STDOUT_FILENO, exit.out);
  ruvex_core::platform::write_all(STDERR_FILENO, exit.err);
  ruvex_core::exit_process(exit.status);
}

}  // namespace ruvex_driver
