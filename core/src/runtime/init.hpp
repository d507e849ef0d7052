#pragma once
// Graph compilation: a read graph becomes what the runtime executes.
#include <cstdint>
#include <functional>
#include <vector>

#include "cm_types.hpp"
#include "graph.hpp"
#include "runtime/compile_options.hpp"
#include "runtime/node_cache.hpp"
#include "runtime/successor_arena.hpp"

namespace ruvex_core::runtime {

struct GraphCompiled {
  graph::Graph graph;
  std::vector<NodeCacheEntry> node_cache;  // entry i belongs to node i
  SuccessorArena successor_arena;
  // [consumer][producer], stored sparsely (see PairTable).
  PairTable<IndexWindow> pred_index_ranges;
  PairTable<std::uint64_t> pred_group_by;
  PairTable<std::int64_t> pred_index_offset;
  std::vector<std::vector<ruvex_types::CmTypes>> init_objects;
  std::vector<std::uint64_t> dependency_counts;
  std::uint64_t total_tasks_per_frame = 0;
  std::uint64_t total_cond_tasks_per_frame = 0;
};

// A node's worker group from its worker restriction (the scheduler's
// get_affinity_group).
using AffinityLookup = std::function<std::uint64_t(const decltype(graph::Node::use_workers)&)>;

// The node caches with their flags, templates and predecessor caches
// (everything but the edges).
std::vector<NodeCacheEntry> build_node_cache(const graph::Graph& graph,
                                             const std::vector<std::vector<ruvex_types::CmTypes>>& objects,
                                             const AffinityLookup& affinity_group, const CompileOptions& options = {});

// Every fault is a fatal stop; nothing is returned on failure. Graphs whose
// dependencies cannot be counted are refused (runtime/countability.hpp).
GraphCompiled compile_graph(graph::GraphSpec spec, const AffinityLookup& affinity_group,
                            const CompileOptions& options = {});

}  // namespace ruvex_core::runtime
