/*
 * Resolves a function name by one exact comparison; an unknown name gives nullopt, not an error.
 */
#include "func_reg.hpp"

namespace ruvex_core::func_reg {

CmTypes noop(std::span<const CmTypes> /*args*/) { return CmTypes::None(); }

std::optional<NodeFn> lookup_function(std::string_view name) noexcept {
  if (name == "noop") return &noop;
  return std::nullopt;
}

}  // namespace ruvex_core::func_reg
