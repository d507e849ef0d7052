#pragma once
// The compiled per-node data that a task needs at run time.
#include <cstdint>
#include <optional>
#include <string>

#include "cm_types.hpp"
#include "runtime/arg_cache.hpp"

namespace ruvex_core::runtime {

using ruvex_types::NodeFn;

// A compiled node condition; its value and operation stay in the graph.
struct NodeConditionCache {
  ArgCacheEntry arg_cache;  // every argument of the condition
  NodeFn function = nullptr;
};

struct NodeCacheEntry {
  std::string name;
  ArgCacheEntry arg_cache;  // the node's arguments without a condition
  std::optional<NodeConditionCache> condition;
  NodeFn function = nullptr;
  std::uint64_t factor = 0;
  std::uint64_t condition_index = 0;
  std::uint64_t worker_group = 0;
  bool is_initial = false;
  bool is_conditional = false;
  bool worker_resolves_successors = false;
  bool stores_result = false;
  bool one_to_one = false;
  bool use_arg_template = false;
  bool unchecked_wrapper = false;
  std::uint8_t priority = 0;
};

}  // namespace ruvex_core::runtime
