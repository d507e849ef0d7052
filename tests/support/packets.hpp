#pragma once
// The test packet format of in-process network runs and the network
// functions that read it: a packet is 8 bytes, a u32 frame number, a u16
// index within the frame and padding.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "cm_types.hpp"

namespace ruvex_test {

inline std::vector<std::uint8_t> datagram(std::uint32_t frame, std::uint16_t index) {
  std::vector<std::uint8_t> b(8, 0);
  std::memcpy(b.data(), &frame, 4);
  std::memcpy(b.data() + 4, &index, 2);
  return b;
}

// Extraction by copy, so the datagram's buffer is not held by the packet.
inline ruvex_types::CmTypes copy_bytes(std::span<const ruvex_types::CmTypes> args) {
  const auto b = args[0].get_bytes();
  return ruvex_types::CmTypes::Bytes(std::vector<std::uint8_t>(b.begin(), b.end()));
}
inline ruvex_types::CmTypes frame_u32(std::span<const ruvex_types::CmTypes> args) {
  std::uint32_t v = 0;
  std::memcpy(&v, args[0].get_bytes().data(), 4);
  return ruvex_types::CmTypes::U32(v);
}
inline ruvex_types::CmTypes index_u16(std::span<const ruvex_types::CmTypes> args) {
  std::uint16_t v = 0;
  std::memcpy(&v, args[0].get_bytes().data() + 4, 2);
  return ruvex_types::CmTypes::U16(v);
}

}  // namespace ruvex_test
