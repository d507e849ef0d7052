/*
 * Provides the two report calls of RuvexRt. The JSON report turns the graph into a list of names
 * and hands it to the time buffer manager, which does the writing; the runtime record call just
 * logs a line.
 */
#include "runtime/reporting.hpp"

#include "fatal.hpp"
#include "graph.hpp"
#include "logging.hpp"
#include "runtime/ruvex_rt.hpp"
#include "time_buffer/time_buffer.hpp"

namespace ruvex_core::runtime {

namespace reporting {

EdgeList graph_edges(const graph::Graph& graph) {
  EdgeList edges;
  edges.reserve(graph.nodes.size());
  for (std::size_t id = 0; id < graph.nodes.size(); ++id) {
    const graph::Node& node = graph.nodes[id];
    std::vector<std::string> names;
    // The check precedes the lookup because successors are used as indexes into `nodes`. A node
    // without successors still gets its entry, with an empty list.
    for (const std::uint16_t q : graph.successors_of(id)) {
      if (q >= graph.nodes.size()) {
        fatalf("index out of range: successor {} of node '{}' but the graph has {} nodes", q, node.name,
               graph.nodes.size());
      }
      names.push_back(graph.nodes[q].name);
    }
    edges.emplace_back(node.name, std::move(names));
  }
  return edges;
}

}  // namespace reporting

void RuvexRt::write_json_report(const std::string& path, std::uint64_t excluded_frames) const {
  const auto& manager = shared_->telemetry.time_buffers;
  // Without time buffers there is nothing to report, and the call returns silently.
  if (!manager) return;
  manager->write_json_report(reporting::graph_edges(shared_->graph), path, excluded_frames);
}

void RuvexRt::write_runtime_record() const {
  RVX_DEBUG(reporting::kTarget, shared_->telemetry.recorder ? "async_recorder records already written via scheduler"
                                                             : "recorder not enabled");
}

}  // namespace ruvex_core::runtime
