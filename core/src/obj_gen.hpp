#pragma once
// The initial objects of a graph file: the two placeholders ("$index" at
// position 0, "$workers" at position 1), then one object per initialization,
// in file order.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm_types.hpp"
#include "graph_gen.hpp"
#include "json_structs.hpp"

namespace ruvex_core::obj_gen {

using ruvex_types::CmTypes;

struct InitObjects {
  std::vector<std::vector<CmTypes>> objects;
  // Name -> position; a later initialization of the same name takes it over.
  std::unordered_map<std::string, std::uint64_t> index;
};

// Builds the objects. An initialization with a function calls it `factor`
// times ("$workers", "$index" and object names are resolved per call); one
// without a function holds `factor` copies of its first argument's value.
graph_gen::GraphResult<InitObjects> create_init_objects(const std::vector<json_structs::InitJson>& inits,
                                                        std::uint64_t workers);

}  // namespace ruvex_core::obj_gen
