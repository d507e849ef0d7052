#pragma once
// How a list of completions is turned into new work. The runtime holds one
// strategy, MultiSlotBatchStrategy; only drive_batch is called through it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/batch_resolution.hpp"
#include "runtime/node_info.hpp"
#include "runtime/resolution_context.hpp"

namespace ruvex_core::runtime {

class RuvexRt;
class SharedData;

class ResolutionStrategy {
 public:
  virtual ~ResolutionStrategy() = default;

  // Resolves `completions` (emptied) on the calling resolution thread,
  // marking their slots as being resolved around the batch and asking the
  // slot check to look at them afterwards. `batch_start` is nanoseconds since
  // the run start. True when the list was empty (nothing done).
  virtual bool drive_batch(const RuvexRt& rt, std::vector<Completion>& completions, const ResolutionThread& self,
                           const ConditionIndexes& conditions, SlotMap& slot_map,
                           unsigned __int128 batch_start) = 0;
  // Worker-side resolution of one task (worker_resolve_successors).
  virtual std::optional<NodeInfo> worker_resolve(const RuvexRt& rt, const NodeInfo& task) = 0;
  virtual std::uint64_t flush_threshold() const = 0;  // 8; the runtime flushes at sched_flush_threshold
  virtual std::string_view name() const = 0;         // "multi-slot-batch"
};

class MultiSlotBatchStrategy final : public ResolutionStrategy {
 public:
  // Holds the failed-condition marks of the shared state's slots and
  // conditional nodes (the only state of the strategy).
  explicit MultiSlotBatchStrategy(const SharedData& shared);

  bool drive_batch(const RuvexRt& rt, std::vector<Completion>& completions, const ResolutionThread& self,
                   const ConditionIndexes& conditions, SlotMap& slot_map, unsigned __int128 batch_start) override;
  std::optional<NodeInfo> worker_resolve(const RuvexRt& rt, const NodeInfo& task) override;
  std::uint64_t flush_threshold() const override { return 8; }
  std::string_view name() const override { return "multi-slot-batch"; }

 private:
  batch_resolution::FailedConditions failed_;
};

// The runtime's strategy for `shared`; runtime construction installs it as
// shared.exec.strategy before any resolution thread starts.
std::shared_ptr<ResolutionStrategy> make_resolution_strategy(const SharedData& shared);

}  // namespace ruvex_core::runtime
