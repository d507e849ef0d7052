#pragma once
// Turning one graph argument into the values it contributes for one consumer
// instance in one slot, waiting for missing predecessor results. A node
// group_size of 0 means no grouping here, as everywhere.
//
// The predecessor rules of a `Res` argument (one place for the graph's
// arguments and for the compiled argument caches):
// - no offset: no value;
// - one offset o: with a consumer group size g, predecessor instance
//   (instance / g) x G + o, G being the predecessor's group size, else the
//   pair's group_by, else its factor (no remainder: such graphs are refused
//   when compiled, a stray index is simply never found); otherwise
//   (instance + o) mod P, non-negative;
// - as many offsets as the consumer's factor (two or more): one value, the
//   predecessor instance (trigger mod P);
// - any other number: one value per offset, (instance + o) mod P each.
// Arithmetic is 128-bit wide: no instance, offset or factor wraps.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "cm_types.hpp"
#include "graph_struct.hpp"
#include "platform/spin.hpp"
#include "runtime/arg_cache.hpp"
#include "runtime/node_info.hpp"

namespace ruvex_core::runtime {

class SharedData;
struct RuntimeConfig;

namespace arg_resolution {

using ruvex_types::CmTypes;

// The generation slot of a wait that watches no generation.
inline constexpr std::uint64_t kNoGenerationSlot = std::numeric_limits<std::uint64_t>::max();

// Told once before a wait for a missing result starts. A resolution thread
// uses it to dispatch the ready tasks it still holds, so that it never waits
// for a task that only it could submit.
class BeforeWait {
 public:
  virtual void before_wait() = 0;

 protected:
  ~BeforeWait() = default;
};

// The predecessor shape of one `Res` argument.
struct ResShape {
  std::span<const std::int64_t> offsets;
  std::uint64_t pred_factor = 0;
  std::uint64_t consumer_factor = 0;
  std::optional<std::uint64_t> own_group_size;  // the consumer's
  std::optional<std::uint64_t> pred_group_size;
  std::uint16_t consumer_id = 0;
  std::uint16_t pred_id = 0;

  static ResShape of(const ResPredCache& cache) noexcept;
};

// How many values the argument gives per instance: 0, 1 or its offset count.
std::size_t res_value_count(const ResShape& shape) noexcept;

// The predecessor instance of value `k` (below res_value_count) for consumer
// `instance`. A predecessor factor of 0 is a fatal stop ("Predecessor factor
// is 0 - check your graph configuration"); an index the group-size rule puts
// outside the unsigned range reads as the largest value (never found).
std::uint64_t res_pred_instance(const SharedData& shared, const ResShape& shape, std::uint64_t instance,
                                std::uint64_t trigger_index, std::size_t k);

// The result-map key of predecessor instance `index` of node `pred` in `slot`.
constexpr NodeInfo result_key(std::uint64_t slot, std::uint16_t pred, std::uint64_t index) noexcept {
  return NodeInfo{slot, index, 1, 0, 0, pred, false};
}

// The stored result under `key`, else (after telling `before_wait`) the wait
// of spin_wait_for_result.
std::optional<CmTypes> find_or_wait(const SharedData& shared, const NodeInfo& key, std::uint64_t generation_slot,
                                    std::uint32_t expected_gen, bool& stale, BeforeWait* before_wait = nullptr);

// The values of `arg` for instance `instance` of consumer `consumer_id`
// (factor `consumer_factor`), reading predecessor results in `slot`; nothing
// for no value. `stale` is set when a wait gave up; while it is set every
// `Res` argument gives nothing. Waits watch no generation.
std::optional<std::vector<CmTypes>> collect_arg_result(const graph_struct::Arg& arg, std::uint16_t consumer_id,
                                                       std::uint64_t instance, std::uint64_t consumer_factor,
                                                       std::uint64_t slot, std::uint64_t trigger_index,
                                                       const SharedData& shared, bool& stale,
                                                       BeforeWait* before_wait = nullptr);

// Waits for the result under `key`: pauses, then yields, then timed parks;
// gives up at shutdown (setting `stale`) or when slot `generation_slot`
// leaves generation `expected_gen` (setting `stale` unless single_slot).
std::optional<CmTypes> spin_wait_for_result(const SharedData& shared, const NodeInfo& key,
                                            std::uint64_t generation_slot, std::uint32_t expected_gen, bool& stale);

std::vector<CmTypes> fetch_res_results(CmTypes value);

// Fills an argument list made from `cache.template_values` (a fresh copy or
// a per-thread template) for `instance`: multi-value objects, the instance,
// the worker count, `None` for each `Dep`, and each `Res` argument's values
// in its own place (several values take the place of its one position).
// Missing results are waited for in `slot`, watching `generation_slot` for
// `gen`. False when the assembly ended stale.
bool fill_arguments(const SharedData& shared, const ArgCacheEntry& cache, std::vector<CmTypes>& list,
                    std::uint64_t instance, std::uint64_t slot, std::uint64_t trigger_index,
                    std::uint64_t generation_slot, std::uint32_t gen, BeforeWait* before_wait = nullptr);

// The argument wait's spin policy: retry k, counted from kFirstWaitAttempt,
// pauses below spin_wait_spin_iters, yields below spin_wait_yield_iters and
// then parks spin_wait_park_ns each time.
inline constexpr std::uint32_t kFirstWaitAttempt = 1;
platform::SpinPolicy wait_policy(const RuntimeConfig& config) noexcept;

}  // namespace arg_resolution
}  // namespace ruvex_core::runtime
