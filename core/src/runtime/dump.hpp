#pragma once
// The JSON snapshot of the live runtime state (sorted keys, two-space
// indentation), read value by value without stopping any thread.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/slots.hpp"

namespace ruvex_core::runtime {

class RuvexRt;

// "active", "buffering", "inactive" (the snapshot's slot states).
std::string_view slot_state_dump_name(SlotState state) noexcept;

struct StateDumper {
  static nlohmann::json dump_value(const RuvexRt& rt);
  // Pretty-printed; a failure to render is a fatal stop ("state JSON").
  static std::string dump(const RuvexRt& rt);
};

}  // namespace ruvex_core::runtime
