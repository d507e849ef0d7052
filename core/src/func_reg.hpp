#pragma once
// The static function registry. It holds exactly one function, "noop"; nothing
// is added at run time and nothing comes from the plug-in library.
#include <optional>
#include <span>
#include <string_view>

#include "cm_types.hpp"

namespace ruvex_core::func_reg {

using ruvex_types::CmTypes;
using ruvex_types::NodeFn;

// Ignores its arguments and returns `None`.
CmTypes noop(std::span<const CmTypes> args);

// `noop` for exactly "noop" (case-sensitive), nothing for every other name.
// Callers decide what a missing function means.
std::optional<NodeFn> lookup_function(std::string_view name) noexcept;

}  // namespace ruvex_core::func_reg
