#pragma once
// One task or one completion of the runtime: a small value, always copied.
#include <cstdint>
#include <optional>
#include <type_traits>

#include "cm_types.hpp"

namespace ruvex_core::runtime {

struct NodeInfo {
  std::uint64_t slot = 0;           // frame slot, or the post-node slot
  std::uint64_t index = 0;          // first instance index
  std::uint64_t count = 0;          // consecutive instances from `index`
  std::uint64_t trigger_index = 0;  // predecessor instance that made it ready
  std::uint32_t gen = 0;            // slot generation at dispatch (low 32 bits)
  std::uint16_t id = 0;             // node id
  bool is_post = false;             // a post-node task

  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

static_assert(std::is_trivially_copyable_v<NodeInfo>);
static_assert(sizeof(NodeInfo) == 40);

// A completion handed to batch resolution: a finished task (its result is
// stored already, so no value) or a packet (the value of node 0 at `index`).
struct Completion {
  NodeInfo task;
  std::optional<ruvex_types::CmTypes> value;
};

}  // namespace ruvex_core::runtime
