// The post nodes at the end of a watched run: one after another, each
// submitted as `factor` single-instance tasks in the post-node slot and
// waited for until every instance has a result.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "buffers/result_map.hpp"
#include "debug.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/scheduling.hpp"

namespace ruvex_core::runtime::scheduling {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The values of instance k's unconditional arguments. Post nodes read in
// the post-node row, where only earlier post-node results live: after the
// shutdown flag a missing one contributes no value at once.
std::vector<ruvex_types::CmTypes> post_arguments(const SharedData& shared, const graph::Node& node, std::uint64_t k) {
  std::vector<ruvex_types::CmTypes> args;
  bool stale = false;
  for (const graph_struct::Arg& arg : node.args) {
    if (arg.condition) continue;
    auto values = arg_resolution::collect_arg_result(arg, 0, k, 0, shared.config.post_slot(), 0, shared, stale);
    if (values) {
      for (auto& v : *values) args.push_back(std::move(v));
    }
  }
  return args;
}

std::uint64_t filled_instances(const SharedData& shared, const graph::Node& node) {
  std::uint64_t filled = 0;
  for (std::uint64_t k = 0; k < node.factor; ++k) {
    const NodeInfo key{.slot = shared.config.post_slot(), .index = k, .count = 1, .id = node.id, .is_post = true};
    if (shared.exec.result_map->is_filled(key)) ++filled;
  }
  return filled;
}

}  // namespace

void schedule_post_nodes(const RuvexRt& rt) {
  const SharedData& shared = rt.shared();
  const auto& posts = shared.graph.post_nodes;
  if (!posts) return;
  for (const graph::Node& node : *posts) {
    std::vector<NodeInfo> tasks;
    std::vector<PreparedArgs> prepared;
    tasks.reserve(node.factor);
    prepared.reserve(node.factor);
    for (std::uint64_t k = 0; k < node.factor; ++k) {
      prepared.emplace_back(post_arguments(shared, node, k));
      tasks.push_back(NodeInfo{.slot = shared.config.post_slot(), .index = k, .count = 1, .trigger_index = 0,
                               .gen = 0, .id = node.id, .is_post = true});
    }
    // The function comes from the registry; one it lacks is a fatal stop there.
    send_to_scheduler(rt, tasks, prepared, std::nullopt);
    debug::print_debug([&] { return fmt::format("Added post node: {}", node.name); });
    if (node.factor == 0) continue;
    do {
      std::this_thread::sleep_for(kPollInterval);
    } while (filled_instances(shared, node) < node.factor);
  }
  debug::print_debug([] { return std::string("All post-nodes completed"); });
}

}  // namespace ruvex_core::runtime::scheduling
