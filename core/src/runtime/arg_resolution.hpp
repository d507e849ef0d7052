#pragma once
// Turning one graph argument into the values it contributes for one consumer
// instance in one slot, waiting for missing predecessor results. A node
// group_size of 0 means no grouping here, as everywhere.
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "cm_types.hpp"
#include "graph_struct.hpp"
#include "runtime/node_info.hpp"

namespace ruvex_core::runtime {

class SharedData;

namespace arg_resolution {

// The generation slot of a wait that watches no generation.
inline constexpr std::uint64_t kNoGenerationSlot = std::numeric_limits<std::uint64_t>::max();

// The values of `arg` for instance `instance` of consumer `consumer_id`
// (factor `consumer_factor`), reading predecessor results in `slot`; nothing
// for no value. `stale` is set when a wait gave up; while it is set every
// `Res` argument gives nothing.
std::optional<std::vector<ruvex_types::CmTypes>> collect_arg_result(const graph_struct::Arg& arg,
                                                                    std::uint16_t consumer_id, std::uint64_t instance,
                                                                    std::uint64_t consumer_factor, std::uint64_t slot,
                                                                    std::uint64_t trigger_index,
                                                                    const SharedData& shared, bool& stale);

// Waits for the result under `key`: pauses, then yields, then timed parks;
// gives up at shutdown (setting `stale`) or when slot `generation_slot`
// leaves generation `expected_gen` (setting `stale` unless single_slot).
std::optional<ruvex_types::CmTypes> spin_wait_for_result(const SharedData& shared, const NodeInfo& key,
                                                         std::uint64_t generation_slot, std::uint32_t expected_gen,
                                                         bool& stale);

std::vector<ruvex_types::CmTypes> fetch_res_results(ruvex_types::CmTypes value);

}  // namespace arg_resolution
}  // namespace ruvex_core::runtime
