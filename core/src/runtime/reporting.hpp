#pragma once
// The runtime's report outputs (RuvexRt::write_json_report and
// RuvexRt::write_runtime_record are defined with these).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruvex_core::graph {
class Graph;
}  // namespace ruvex_core::graph

namespace ruvex_core::runtime::reporting {

inline constexpr std::string_view kTarget = "ruvex_core::runtime::reporting";

// Per main node in id order: its name and its successors' names.
using EdgeList = std::vector<std::pair<std::string, std::vector<std::string>>>;
EdgeList graph_edges(const graph::Graph& graph);

}  // namespace ruvex_core::runtime::reporting
