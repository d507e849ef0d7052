// Placeholders for the network half of the run until packet admission and
// the runtime's receiver start land: a run without a network source needs
// none of them, a run with one stops here.
#include "fatal.hpp"
#include "logging.hpp"
#include "runtime/packet_processing.hpp"
#include "runtime/ruvex_rt.hpp"
#include "runtime/threading.hpp"

namespace ruvex_core::runtime {

namespace threading {

ruvex_types::Expected<std::vector<std::thread>, RuntimeError> spawn_receiver_threads(const RuvexRt& rt) {
  if (rt->graph.network_config) fatal("network sources are not supported yet");
  RVX_DEBUG(kTarget, "No network_config present - skipping network receiver setup");
  return std::vector<std::thread>{};
}

void shutdown_receiver_threads(const RuvexRt&, std::vector<std::thread>& receivers) {
  if (!receivers.empty()) fatal("network sources are not supported yet");
}

}  // namespace threading

namespace packet_processing {

void intake_packets(const RuvexRt&, const ResolutionThread&, const ConditionIndexes&, SlotMap&, bool&,
                    std::vector<Completion>&) {
  fatal("network sources are not supported yet");
}

}  // namespace packet_processing
}  // namespace ruvex_core::runtime
