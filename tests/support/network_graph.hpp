#pragma once
// A graph with a network source for in-process packet tests, and the
// network functions of the tests: a packet is a datagram holding its frame
// number (u32, little-endian) at byte 0 and its index (u16) at byte 4; bytes
// past a short datagram's end read as 0.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cm_types.hpp"

namespace ruvex_test {

struct NetworkGraph {
  std::uint64_t frame_packets = 4;
  std::uint64_t num_sockets = 0;
  bool initial_node = false;      // adds "setup" (factor 2, no arguments)
  std::string index_args = "[]";  // the index function's arguments (JSON)
};

// "decode" (factor frame_packets) reads packet i in instance i; the network
// functions are named "extract", "id" and "idx", which the registry lacks:
// set them with GraphHarness::set_network_functions.
inline std::string network_graph_text(const NetworkGraph& g = {}) {
  std::string nodes = fmt::format(
      R"({{"name": "decode", "factor": {}, "function": "noop",
          "args": [{{"type": "$res", "predecessor": {{"name": "$network", "indexes": "0"}}}}]}})",
      g.frame_packets);
  if (g.initial_node) nodes += R"(, {"name": "setup", "factor": 2, "function": "noop", "args": []})";
  return fmt::format(R"({{"nodes": [{}],
    "network_config": {{"socket_type": "UDP", "num_sockets": {}, "packet_length": 8, "frame_packets": {},
      "address": "127.0.0.1", "start_port": 9000, "extract_packet_func": "extract", "id_function": "id",
      "index_function": {{"function": "idx", "args": {}}}}}}})",
                     nodes, g.num_sockets, g.frame_packets, g.index_args);
}

namespace packets {

using ruvex_types::CmTypes;

inline std::vector<std::uint8_t> datagram(std::uint32_t frame, std::uint16_t index) {
  std::vector<std::uint8_t> b(8, 0);
  for (std::size_t k = 0; k < 4; ++k) b[k] = static_cast<std::uint8_t>(frame >> (8 * k));
  b[4] = static_cast<std::uint8_t>(index);
  b[5] = static_cast<std::uint8_t>(index >> 8);
  return b;
}
inline CmTypes packet(std::uint32_t frame, std::uint16_t index) { return CmTypes::Bytes(datagram(frame, index)); }

inline std::uint64_t read_le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < width; ++k) {
    if (at + k < b.size()) v |= std::uint64_t{b[at + k]} << (8 * k);
  }
  return v;
}

// Extract functions: the datagram itself (its buffer stays held), or a copy.
inline CmTypes identity(std::span<const CmTypes> args) { return args[0]; }
inline CmTypes copy_bytes(std::span<const CmTypes> args) {
  const auto b = args[0].get_bytes();
  return CmTypes::Bytes(std::vector<std::uint8_t>(b.begin(), b.end()));
}
// The ID and index functions.
inline CmTypes frame_u32(std::span<const CmTypes> args) {
  return CmTypes::U32(static_cast<std::uint32_t>(read_le(args[0].get_bytes(), 0, 4)));
}
inline CmTypes index_u16(std::span<const CmTypes> args) {
  return CmTypes::U16(static_cast<std::uint16_t>(read_le(args[0].get_bytes(), 4, 2)));
}

}  // namespace packets
}  // namespace ruvex_test
