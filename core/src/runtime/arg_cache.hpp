#pragma once
// Argument templates: every argument list the runtime turns into function
// arguments is preprocessed once, so preparing a task is a template copy plus
// writes to the recorded positions.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cm_types.hpp"
#include "graph_struct.hpp"

namespace ruvex_core::graph {
class Graph;
}  // namespace ruvex_core::graph

namespace ruvex_core::runtime {

using ruvex_types::CmTypes;

// The predecessor shape of one `Res` or `Dep` argument. A group size of 0
// is held as none.
struct ResPredCache {
  std::optional<std::uint64_t> pred_group_size;
  std::optional<std::uint64_t> own_group_size;
  std::vector<std::int64_t> offsets;
  std::uint64_t pred_factor = 0;
  std::uint64_t own_factor = 0;
  std::uint16_t own_id = 0;
  std::uint16_t pred_id = 0;
  bool is_dep = false;
};

// Positions index `template_values`; each slot is in at most one list.
struct ArgCacheEntry {
  std::vector<CmTypes> template_values;
  std::vector<std::uint64_t> multi_value_positions;
  std::vector<std::vector<CmTypes>> multi_values;  // parallel to multi_value_positions
  std::vector<std::uint64_t> factor_positions;     // `Ref` 0: the instance index
  std::vector<std::uint64_t> worker_positions;     // `Ref` 1: the worker count
  std::vector<std::uint64_t> dep_positions;        // `Res` and `Dep`
  std::vector<ResPredCache> pred_caches;           // parallel to dep_positions
};

// The template of `args`; with `skip_conditional` the arguments that carry a
// condition take no part and the positions are compact. `pred_caches` stays
// empty. Object references beyond `objects` or to an object without values
// are fatal stops.
ArgCacheEntry build_arg_cache(std::span<const graph_struct::Arg> args, const std::vector<std::vector<CmTypes>>& objects,
                              bool skip_conditional);

// The predecessor caches of `args` read by `node`, lined up with the
// `dep_positions` of build_arg_cache over the same list and skip rule.
// A `Res` id at or beyond the node count is a fatal stop.
std::vector<ResPredCache> fill_pred_caches(const graph::Graph& graph, const graph_struct::Node& node,
                                           std::span<const graph_struct::Arg> args, bool skip_conditional);

}  // namespace ruvex_core::runtime
