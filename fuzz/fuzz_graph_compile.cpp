// Reading then compiling a graph file, without scheduler threads: every node
// is placed in worker group 0.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fatal.hpp"
#include "fuzz_support.hpp"
#include "graph_gen.hpp"
#include "runtime/init.hpp"
#include "text_escape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ruvex_fuzz::as_text(data, size);
  if (!ruvex_types::is_valid_utf8(text)) return -1;
  const ruvex_fuzz::CapturedLogs logs;
  try {
    auto spec = ruvex_core::graph_gen::from_json_str(text, 4);
    if (spec) {
      (void)ruvex_core::runtime::compile_graph(std::move(spec).value(), [](const auto&) { return std::uint64_t{0}; });
    }
  } catch (const ruvex_core::FatalStop&) {
    // Graphs that cannot run are refused with a fatal stop: a legitimate outcome.
  }
  return 0;
}
