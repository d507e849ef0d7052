/*
 * Preprocesses an argument list in two separate passes. build_arg_cache lays out one template slot
 * per argument taking part, fills in what is already known and records the positions to be written
 * per instance; fill_pred_caches copies the graph's shape data for `Res` and `Dep` arguments. Both
 * walk the list in order, so cache j belongs to dep_positions[j].
 */
#include "runtime/arg_cache.hpp"

#include "fatal.hpp"
#include "graph.hpp"

namespace ruvex_core::runtime {

using ruvex_types::CmTag;

namespace {

// Shared by both passes: if they skipped different arguments, the caches would line up with the
// wrong positions.
bool takes_part(const graph::Arg& arg, bool skip_conditional) { return !(skip_conditional && arg.condition); }

}  // namespace

ArgCacheEntry build_arg_cache(std::span<const graph::Arg> args, const std::vector<std::vector<CmTypes>>& objects,
                              bool skip_conditional) {
  ArgCacheEntry entry;
  std::uint64_t pos = 0;
  for (const graph::Arg& arg : args) {
    if (!takes_part(arg, skip_conditional)) continue;
    const CmTypes& v = arg.value;
    // A slot is added even when its value comes later, which keeps `pos` equal to the slot's
    // index. For a literal, a skipped conditional and a `Dep`, the literal gets 0 and the `Dep` 1.
    entry.template_values.emplace_back();
    switch (v.tag()) {
      case CmTag::Res:
      case CmTag::Dep:
        entry.dep_positions.push_back(pos);
        break;
      case CmTag::Ref: {
        const std::uint64_t k = v.get_ref();
        if (k == 0) {
          entry.factor_positions.push_back(pos);
        } else if (k == 1) {
          entry.worker_positions.push_back(pos);
        } else {
          if (k >= objects.size()) {
            fatalf("index out of range: object reference {} but there are {} initial objects", k, objects.size());
          }
          const std::vector<CmTypes>& obj = objects[k];
          if (obj.empty()) fatalf("index out of range: initial object {} holds no value", k);
          // A single value is the same for every instance and goes into the template; with
          // several, fill_arguments picks one by instance.
          if (obj.size() == 1) {
            entry.template_values.back() = obj.front();
          } else {
            entry.multi_value_positions.push_back(pos);
            entry.multi_values.push_back(obj);
          }
        }
        break;
      }
      case CmTag::Barrier:
        break;  // a barrier passes no value
      default:
        entry.template_values.back() = v;
        break;
    }
    ++pos;
  }
  return entry;
}

std::vector<ResPredCache> fill_pred_caches(const graph::Graph& graph, const graph::Node& node,
                                           std::span<const graph::Arg> args, bool skip_conditional) {
  std::vector<ResPredCache> caches;
  for (const graph::Arg& arg : args) {
    if (!takes_part(arg, skip_conditional)) continue;
    const CmTypes& v = arg.value;
    if (v.is(CmTag::Res)) {
      // Checked at full width: a "$res" literal may carry any number.
      const std::uint64_t r = v.get_res();
      // Must come before the cast to 16 bits below, where 65537 would turn into node 1.
      if (r >= graph.nodes.size()) {
        fatalf("index out of range: node '{}' reads the result of node {} but the graph has {} nodes", node.name, r,
               graph.nodes.size());
      }
      const graph::Node& pred = graph.nodes[r];
      ResPredCache c;
      // A group size of 0 is no grouping.
      c.pred_group_size = pred.group_size == std::optional<std::uint64_t>(0) ? std::nullopt : pred.group_size;
      c.own_group_size = node.group_size == std::optional<std::uint64_t>(0) ? std::nullopt : node.group_size;
      // Without a predecessor the offsets stay empty, which res_value_count reads as no value.
      if (arg.predecessor) c.offsets = arg.predecessor->indexes;
      c.pred_factor = pred.factor;
      c.own_factor = node.factor;
      c.own_id = node.id;
      c.pred_id = static_cast<std::uint16_t>(r);
      c.is_dep = false;
      caches.push_back(std::move(c));
    } else if (v.is(CmTag::Dep)) {
      ResPredCache c;
      c.pred_factor = 0;
      c.own_factor = node.factor;
      c.own_id = node.id;
      c.pred_id = static_cast<std::uint16_t>(v.get_dep());
      c.is_dep = true;
      caches.push_back(std::move(c));
    }
  }
  return caches;
}

}  // namespace ruvex_core::runtime
