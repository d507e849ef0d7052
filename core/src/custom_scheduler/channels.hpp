#pragma once
// What travels to the custom workers: typed node tasks, boxed closures with
// optional record meta, and the three priority channels that carry them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "channel.hpp"
#include "cm_types.hpp"
#include "runtime/node_info.hpp"
#include "scheduler.hpp"

namespace ruvex_core::custom_scheduler {

using async_recorder::AsyncRecorder;

using u128 = unsigned __int128;
using GroupId = std::size_t;

// A typed node task, handed to the runtime's executor on a worker.
struct NodeTaskDesc {
  u128 spawn_ns = 0;            // dispatch time, ns since the run's start
  std::uint64_t seq = 0;        // set by spawn_node
  ruvex_types::NodeFn node_fn = nullptr;
  runtime::NodeInfo task_info{};
  bool record_flag = false;
};

// Installed once by the runtime; called concurrently on every worker.
using NodeExecutor = std::function<void(NodeTaskDesc)>;

// Record data of a boxed job; present only when a record was asked for.
struct BoxedMeta {
  std::uint64_t seq = 0;
  std::uint64_t slot = 0;
  std::uint64_t index = 0;
  std::uint16_t node_id = 0;
};

struct NodeTask {
  NodeTaskDesc desc;
};

struct BoxedTask {
  scheduler::BoxedTask task;
  std::optional<BoxedMeta> meta;
};

using Job = std::variant<NodeTask, BoxedTask>;

// Priority byte to channel: 0 high, 1 normal, anything else low.
inline constexpr std::size_t priority_lane(std::uint8_t priority) noexcept {
  return priority < 2 ? priority : 2;
}

// Three unbounded MPMC job channels. The set holds both ends of each, so a
// send never fails while the set exists.
class ChannelSet {
 public:
  struct Lane {
    channel::Sender<Job> tx;
    channel::Receiver<Job> rx;
  };

  ChannelSet();

  Lane& lane(std::uint8_t priority) noexcept {
    switch (priority_lane(priority)) {
      case 0: return high;
      case 1: return normal;
      default: return low;
    }
  }
  void send(std::uint8_t priority, Job job) { lane(priority).tx.send(std::move(job)); }

  Lane high;
  Lane normal;
  Lane low;
};

}  // namespace ruvex_core::custom_scheduler
