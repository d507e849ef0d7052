/*
 * Resolves arguments to values for one consumer instance by two routes: collect_arg_result starts
 * from a graph argument, fill_arguments patches a list prepared from an ArgCacheEntry. Both can
 * describe a `Res` argument as a ResShape, from which res_value_count tells how many values it
 * gives and res_pred_instance where each comes from. The resulting keys go to find_or_wait, and a
 * miss goes on to spin_wait_for_result, which polls the result map. The caller's `stale` flag
 * carries a wait that gave up back through these calls and stops further waiting.
 */
#include "runtime/arg_resolution.hpp"

#include <algorithm>

#include "buffers/result_map.hpp"
#include "fatal.hpp"
#include "graph.hpp"
#include "runtime/shared_data.hpp"

namespace ruvex_core::runtime::arg_resolution {

using ruvex_types::CmTag;

namespace {

constexpr std::string_view kZeroFactor = "Predecessor factor is 0 - check your graph configuration";

// A group size of 0 is no grouping.
std::uint64_t grouping(const std::optional<std::uint64_t>& g) noexcept { return g ? *g : 0; }

// Takes the id at full width, so collect_arg_result has it checked before narrowing it to 16 bits
// for the key.
const graph::Node& main_node(const SharedData& shared, std::uint64_t id) {
  const auto& nodes = shared.graph.nodes;
  if (id >= nodes.size()) fatalf("index out of range: node {} but the graph has {} main nodes", id, nodes.size());
  return nodes[id];
}

// Built with push_back because an initializer list would copy the value instead of moving it.
std::vector<CmTypes> one_value(CmTypes v) {
  std::vector<CmTypes> out;
  out.reserve(1);
  out.push_back(std::move(v));
  return out;
}

}  // namespace

// The time windows stay 0, so the phases go by attempt count. With limits 3 and 5 and counting
// from kFirstWaitAttempt, attempts 1 and 2 pause, 3 and 4 yield, and 5 onwards park.
platform::SpinPolicy wait_policy(const RuntimeConfig& config) noexcept {
  return platform::SpinPolicy{.pause_until = config.spin_wait_spin_iters,
                              .yield_until = config.spin_wait_yield_iters,
                              .park_ns = config.spin_wait_park_ns,
                              .max_pause_log2 = 0};
}

ResShape ResShape::of(const ResPredCache& cache) noexcept {
  ResShape s;
  // A view, not a copy: the cache must outlive the shape and keep its offsets unchanged.
  s.offsets = cache.offsets;
  s.pred_factor = cache.pred_factor;
  s.consumer_factor = cache.own_factor;
  s.own_group_size = cache.own_group_size;
  s.pred_group_size = cache.pred_group_size;
  s.consumer_id = cache.own_id;
  s.pred_id = cache.pred_id;
  return s;
}

std::size_t res_value_count(const ResShape& shape) noexcept {
  const std::size_t c = shape.offsets.size();
  // Four offsets with a consumer factor of 4 give one value; three offsets with the same factor
  // give three.
  if (c >= 2 && c == shape.consumer_factor) return 1;
  return c;
}

std::uint64_t res_pred_instance(const SharedData& shared, const ResShape& shape, std::uint64_t instance,
                                std::uint64_t trigger_index, std::size_t k) {
  const std::size_t c = shape.offsets.size();
  const std::uint64_t p = shape.pred_factor;
  if (c == 1) {
    const std::int64_t o = shape.offsets[0];
    if (const std::uint64_t g = grouping(shape.own_group_size); g != 0) {
      std::uint64_t big_g = p;
      if (const std::uint64_t pg = grouping(shape.pred_group_size); pg != 0) {
        big_g = pg;
      } else if (const std::uint64_t* gb = shared.graph_cache.pred_group_by.find(shape.consumer_id, shape.pred_id);
                 gb != nullptr && *gb != 0) {
        big_g = *gb;
      }
      // Instance 5 with g = 2, G = 4 and offset 1 gives 5 / 2 = 2, then 2 x 4 + 1 = 9. The signed
      // wide type lets a negative offset show as a result below zero: instance 0 with offset -1
      // gives -1, which is caught below instead of wrapping.
      const __int128 r = static_cast<__int128>(instance / g) * big_g + o;
      return r < 0 || r > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())
                 ? std::numeric_limits<std::uint64_t>::max()
                 : static_cast<std::uint64_t>(r);
    }
    return graph::find_pred_instance(instance, o, p);
  }
  // Guards the remainder on the next line against division by zero.
  if (p == 0) fatal(std::string(kZeroFactor));
  // Neither `k` nor the offsets matter here, as res_value_count allows just one value for this
  // shape. Trigger 6 with P = 4 reads instance 2.
  if (c == shape.consumer_factor) return trigger_index % p;
  return graph::find_pred_instance(instance, shape.offsets[k], p);
}

std::optional<CmTypes> find_or_wait(const SharedData& shared, const NodeInfo& key, std::uint64_t generation_slot,
                                    std::uint32_t expected_gen, bool& stale, BeforeWait* before_wait) {
  if (auto v = shared.exec.result_map->get(key)) return v;
  if (before_wait != nullptr) before_wait->before_wait();
  return spin_wait_for_result(shared, key, generation_slot, expected_gen, stale);
}

std::optional<std::vector<CmTypes>> collect_arg_result(const graph_struct::Arg& arg, std::uint16_t consumer_id,
                                                       std::uint64_t instance, std::uint64_t consumer_factor,
                                                       std::uint64_t slot, std::uint64_t trigger_index,
                                                       const SharedData& shared, bool& stale,
                                                       BeforeWait* before_wait) {
  const CmTypes& v = arg.value;
  switch (v.tag()) {
    case CmTag::Ref: {
      const std::uint64_t n = v.get_ref();
      if (n == 0) return one_value(CmTypes::Usize(instance));
      if (n == 1) return one_value(CmTypes::Usize(shared.config.workers));
      const auto& objects = shared.graph_cache.init_objects;
      if (n >= objects.size()) {
        fatalf("index out of range: object reference {} but there are {} initial objects", n, objects.size());
      }
      const std::vector<CmTypes>& obj = objects[n];
      if (obj.empty()) fatalf("index out of range: initial object {} holds no value", n);
      // Several values are dealt out round robin: with three values, instance 5 takes index 2.
      return one_value(obj[obj.size() == 1 ? 0 : instance % obj.size()]);
    }
    case CmTag::Dep:
      return one_value(CmTypes::None());
    case CmTag::Barrier:
      return std::nullopt;
    case CmTag::Res: {
      if (stale || !arg.predecessor) return std::nullopt;
      const std::uint64_t p = v.get_res();
      const graph::Node& pred = main_node(shared, p);
      const graph::Node& consumer = main_node(shared, consumer_id);
      ResShape shape;
      shape.offsets = arg.predecessor->indexes;
      shape.pred_factor = pred.factor;
      shape.consumer_factor = consumer_factor;
      shape.own_group_size = consumer.group_size;
      shape.pred_group_size = pred.group_size;
      shape.consumer_id = consumer_id;
      shape.pred_id = static_cast<std::uint16_t>(p);
      const std::size_t count = res_value_count(shape);
      // No offsets means no value at all, told apart from an empty vector.
      if (count == 0) return std::nullopt;
      std::vector<CmTypes> out;
      out.reserve(count);
      for (std::size_t k = 0; k < count; ++k) {
        const NodeInfo key = result_key(slot, shape.pred_id, res_pred_instance(shared, shape, instance, trigger_index, k));
        // Without a generation to watch, only the result or shutdown ends this wait; the 0 passed
        // as generation is not looked at.
        auto found = find_or_wait(shared, key, kNoGenerationSlot, 0, stale, before_wait);
        // One missing value drops the whole argument, including the values already gathered.
        if (!found) return std::nullopt;
        out.push_back(std::move(*found));
      }
      return out;
    }
    default:
      return one_value(v);
  }
}

std::optional<CmTypes> spin_wait_for_result(const SharedData& shared, const NodeInfo& key,
                                            std::uint64_t generation_slot, std::uint32_t expected_gen, bool& stale) {
  const buffers::LockFreeResultMap& map = *shared.exec.result_map;
  // Looked up again because before_wait may have run since the miss in find_or_wait, and the
  // result may have come in.
  if (auto v = map.get(key)) return v;
  const SlotCounters* watched = generation_slot == kNoGenerationSlot ? nullptr : &shared.slots.at(generation_slot);
  platform::SpinWait w(wait_policy(shared.config), kFirstWaitAttempt);
  for (;;) {
    // The reasons to give up are checked before each step and the map right after it, so a result
    // that arrived during the step is still returned even if shutdown began meanwhile.
    if (shared.is_shutdown()) {
      stale = true;
      return std::nullopt;
    }
    if (watched != nullptr && watched->gen32() != expected_gen) {
      // With one slot a new frame only ends the wait: the task goes on.
      if (!shared.config.single_slot) stale = true;
      return std::nullopt;
    }
    w.wait();
    if (auto v = map.get(key)) return v;
  }
}

std::vector<CmTypes> fetch_res_results(CmTypes value) { return one_value(std::move(value)); }

bool fill_arguments(const SharedData& shared, const ArgCacheEntry& cache, std::vector<CmTypes>& list,
                    std::uint64_t instance, std::uint64_t slot, std::uint64_t trigger_index,
                    std::uint64_t generation_slot, std::uint32_t gen, BeforeWait* before_wait) {
  // The instance-dependent writes come first because their positions are those of the template;
  // the loop over predecessors below may insert values and move later slots.
  for (std::size_t j = 0; j < cache.multi_value_positions.size(); ++j) {
    const std::vector<CmTypes>& values = cache.multi_values[j];
    if (values.empty()) fatalf("index out of range: a multi-valued object at argument {} holds no value",
                               cache.multi_value_positions[j]);
    list[cache.multi_value_positions[j]] = values[instance % values.size()];
  }
  for (const std::uint64_t pos : cache.factor_positions) list[pos] = CmTypes::Usize(instance);
  for (const std::uint64_t pos : cache.worker_positions) list[pos] = CmTypes::Usize(shared.config.workers);

  const buffers::LockFreeResultMap& map = *shared.exec.result_map;
  bool stale = false;
  // Positions after an argument that gave several values move right.
  std::size_t shift = 0;
  // An entry fresh from build_arg_cache has no pred_caches, so nothing would be resolved for it:
  // they must be filled in beforehand.
  const std::size_t n = std::min(cache.dep_positions.size(), cache.pred_caches.size());
  for (std::size_t j = 0; j < n; ++j) {
    // Once a wait has gone stale the remaining arguments are not tried, and the list is left
    // partly filled.
    if (stale) return false;
    const std::size_t pos = cache.dep_positions[j] + shift;
    const ResPredCache& pc = cache.pred_caches[j];
    if (pc.is_dep) {
      list[pos] = CmTypes::None();
      continue;
    }
    // The common one-offset argument without grouping, without the general
    // rules' bookkeeping.
    if (pc.offsets.size() == 1 && (!pc.own_group_size || *pc.own_group_size == 0)) {
      const NodeInfo key =
          result_key(slot, pc.pred_id, graph::find_pred_instance(instance, pc.offsets[0], pc.pred_factor));
      if (auto v = map.get(key)) {
        list[pos].swap(*v);
      } else if (auto w = find_or_wait(shared, key, generation_slot, gen, stale, before_wait)) {
        list[pos].swap(*w);
      }
      continue;
    }
    const ResShape shape = ResShape::of(pc);
    const std::size_t count = res_value_count(shape);
    // An argument without values still occupies its one position, so `shift` does not change.
    if (count == 0) continue;
    if (count == 1) {
      const NodeInfo key = result_key(slot, shape.pred_id, res_pred_instance(shared, shape, instance, trigger_index, 0));
      if (auto v = find_or_wait(shared, key, generation_slot, gen, stale, before_wait)) list[pos] = std::move(*v);
      continue;
    }
    // Gathered at the end, then rotated into place when all were found.
    const std::size_t end = list.size();
    bool complete = true;
    for (std::size_t k = 0; k < count; ++k) {
      const NodeInfo key = result_key(slot, shape.pred_id, res_pred_instance(shared, shape, instance, trigger_index, k));
      auto v = find_or_wait(shared, key, generation_slot, gen, stale, before_wait);
      if (!v) {
        complete = false;
        break;
      }
      list.push_back(std::move(*v));
    }
    // Cutting the list back to its old length removes the partial values, so the positions of
    // later arguments still hold.
    if (!complete) {
      list.resize(end);
      continue;
    }
    const auto at = [&](std::size_t i) { return list.begin() + static_cast<std::ptrdiff_t>(i); };
    // The first value takes the argument's own slot and the others are rotated in behind it. With
    // [a, P, b] and values x, y, z gathered at the end: x replaces P and its emptied place is
    // erased, giving [a, x, b, y, z]; the rotation then gives [a, x, y, z, b].
    list[pos] = std::move(list[end]);
    list.erase(at(end));
    std::rotate(at(pos + 1), at(end), list.end());
    // One position was already there, so three values move the later arguments by two.
    shift += count - 1;
  }
  // Catches a wait that went stale on the last argument, after the check at the top of the loop.
  return !stale;
}

}  // namespace ruvex_core::runtime::arg_resolution
