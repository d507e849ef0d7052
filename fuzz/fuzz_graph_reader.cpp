// The graph reader on any graph-file text: the spec and its --inits listing,
// or the error text the driver prints.
#include <cstddef>
#include <cstdint>

#include "driver.hpp"
#include "fatal.hpp"
#include "fuzz_support.hpp"
#include "graph_gen.hpp"
#include "text_escape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ruvex_fuzz::as_text(data, size);
  // from_json refuses such a file before parsing it.
  if (!ruvex_types::is_valid_utf8(text)) return -1;
  const ruvex_fuzz::CapturedLogs logs;
  try {
    const auto spec = ruvex_core::graph_gen::from_json_str(text, 4);
    if (spec) {
      (void)ruvex_driver::init_listing(*spec);
    } else {
      (void)spec.error().debug_text();
    }
  } catch (const ruvex_core::FatalStop&) {
    // A factor naming no usable object stops the run: a legitimate outcome.
  }
  return 0;
}
