#pragma once
// Lowering a slot's pending counts. The counts are unsigned: a decrement
// below 0 would wrap and turn an accounting fault into a silent hang, so it
// is a fatal stop naming the slot, the node and the counter.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace ruvex_core::runtime {

inline constexpr std::string_view kPendingTasks = "pending_tasks";
inline constexpr std::string_view kPendingCondTasks = "pending_cond_tasks";
inline constexpr std::string_view kPendingInitial = "pending_initial";

// Subtracts `amount` (sequentially consistent) and returns the count before.
std::uint64_t lower_pending(std::atomic<std::uint64_t>& count, std::uint64_t amount, std::string_view count_name,
                            std::uint64_t slot, std::uint16_t node, std::string_view node_name);

}  // namespace ruvex_core::runtime
