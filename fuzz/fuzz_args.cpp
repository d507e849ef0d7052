// The option parser on any command line: the input split at NUL bytes is
// argv after the program name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> argv{"ruvex-core"};
  for (const std::string_view piece : ruvex_fuzz::split_at_nul(ruvex_fuzz::as_text(data, size))) argv.push_back(piece);
  const auto result = ruvex_driver::parse_args(std::span<const std::string_view>(argv));
  if (!result) {
    // Help and version end with 0, usage errors with 2 and a message; nothing else.
    const ruvex_driver::ProcessExit& exit = result.error();
    const bool help_or_version = exit.status == 0 && !exit.out.empty() && exit.err.empty();
    const bool usage_error = exit.status == 2 && exit.out.empty() && !exit.err.empty();
    if (!help_or_version && !usage_error) std::abort();
  }
  return 0;
}
