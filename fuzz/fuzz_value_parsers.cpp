// The value parsers: "type name NUL value text" (no NUL: an empty value), and
// the texts the system shows of the result.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "value_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ruvex_fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view type = text.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? std::string_view{} : text.substr(nul + 1);
  const auto result = ruvex_types::string_to_cmtype(type, value);
  if (result) {
    const ruvex_types::CmTypes copy = *result;
    (void)copy.debug_string();
    (void)copy.as_string();
    (void)copy.as_index();
    (void)(copy == *result);
  } else {
    (void)result.error().debug_string();
  }
  return 0;
}
