/*
 * Decides what a completion does to a successor: whether its ready instances are gathered, how a
 * run of them is cut into bulk tasks, and whether its argument conditions hold. Gathering counts
 * ready instances in a shared word per slot and node until one caller reaches the factor, and
 * append_fanout then covers all instances through append_split. The condition check resolves
 * arguments through arg_resolution and compares their first values. Apart from add_fanout_ready
 * and arg_conditions_pass, the functions work on their parameters alone.
 */
#include "runtime/successor.hpp"

#include <algorithm>
#include <compare>

#include "buffers/gen_word.hpp"
#include "fatal.hpp"
#include "runtime/arg_resolution.hpp"
#include "runtime/shared_data.hpp"

namespace ruvex_core::runtime::successor {

using graph_struct::ConditionOp;
using ruvex_types::CmTag;
using ruvex_types::CmTypes;

namespace {

template <class T>
std::partial_ordering order(T a, T b) noexcept {
  // Integers and texts yield a strong ordering, which converts to the partial one; a float
  // comparison with NaN yields unordered, so neither Gt nor Lt holds.
  return a <=> b;
}

// The order of two values of one numeric variant, or of two texts;
// unordered otherwise (NaN included).
std::partial_ordering compare_values(const CmTypes& a, const CmTypes& b) noexcept {
  // No conversion between variants takes place: an I32 of 5 and an I64 of 3 are unordered, so both
  // Gt and Lt fail for them.
  if (a.tag() != b.tag()) return std::partial_ordering::unordered;
  switch (a.tag()) {
    case CmTag::I8: return order(a.get_i8(), b.get_i8());
    case CmTag::I16: return order(a.get_i16(), b.get_i16());
    case CmTag::I32: return order(a.get_i32(), b.get_i32());
    case CmTag::I64: return order(a.get_i64(), b.get_i64());
    case CmTag::Isize: return order(a.get_isize(), b.get_isize());
    case CmTag::U8: return order(a.get_u8(), b.get_u8());
    case CmTag::U16: return order(a.get_u16(), b.get_u16());
    case CmTag::U32: return order(a.get_u32(), b.get_u32());
    case CmTag::U64: return order(a.get_u64(), b.get_u64());
    case CmTag::Usize: return order(a.get_usize(), b.get_usize());
    case CmTag::F32: return order(a.get_f32(), b.get_f32());
    case CmTag::F64: return order(a.get_f64(), b.get_f64());
    case CmTag::I128: return order(a.get_i128(), b.get_i128());
    case CmTag::U128: return order(a.get_u128(), b.get_u128());
    case CmTag::String: return order(a.get_string(), b.get_string());  // bytewise
    default: return std::partial_ordering::unordered;
  }
}

}  // namespace

bool fanout_applies(const SuccEdge& edge, const RuntimeConfig& config) noexcept {
  // Inline continuation rules out gathering except with a single worker. A conditional successor
  // is excluded because its instances have to pass their conditions one by one.
  return edge.succ_conditional == 0 && edge.succ_one_to_one != 0 && !config.no_fanout_bulk &&
         !(config.inline_continuation && config.workers != 1);
}

bool add_fanout_ready(SharedData& shared, std::uint64_t slot, std::uint16_t succ, std::uint32_t gen,
                      std::uint64_t ready, std::uint64_t factor) {
  std::atomic<std::uint64_t>* word = shared.slots.fanout_ready.find(slot, succ);
  if (word == nullptr) fatalf("fanout_ready has no word for slot {} and node {}", slot, succ);
  // With factor 8 and a count of 5, adding 3 gives 8 and returns true; a further addition starts
  // from 8 and returns false. A factor of 0 never returns true, since no old count is below it.
  const auto change =
      buffers::update_count(*word, gen, 0, [ready](std::uint32_t c) { return buffers::saturating_add(c, ready); });
  // Only the addition that crosses the factor reports: a count that was
  // already there belongs to an earlier caller.
  return change.old_count < factor && change.new_count >= factor;
}

void append_split(std::vector<NodeInfo>& out, std::uint64_t slot, std::uint16_t succ, std::uint64_t first,
                  std::uint64_t count, std::uint64_t pieces, std::uint64_t trigger_index, std::uint32_t gen) {
  // Ten instances in four pieces give base 2 and longer 2, so the lengths are 3, 3, 2, 2 and the
  // runs start at first + 0, 3, 6 and 8. Zero pieces would divide by zero.
  const std::uint64_t base = count / pieces;
  const std::uint64_t longer = count % pieces;
  std::uint64_t index = first;
  for (std::uint64_t j = 0; j < pieces; ++j) {
    const std::uint64_t n = base + (j < longer ? 1 : 0);
    out.push_back(NodeInfo{slot, index, n, trigger_index, gen, succ, false});
    index += n;
  }
}

void append_fanout(std::vector<NodeInfo>& out, std::uint64_t slot, std::uint16_t succ, std::uint64_t factor,
                   std::uint64_t workers, std::uint64_t trigger_index, std::uint32_t gen) {
  // Without this return the minimum of one piece below would append a task with a count of 0.
  if (factor == 0) return;
  // Capping at factor keeps each piece non-empty: factor 3 with 8 workers gives three pieces of
  // one instance. The lower bound of 1 covers a worker count of 0.
  const std::uint64_t pieces = std::max<std::uint64_t>(1, std::min(factor, workers));
  append_split(out, slot, succ, 0, factor, pieces, trigger_index, gen);
}

bool coalescible(std::span<const std::uint64_t> ready, std::uint64_t workers) noexcept {
  // This also turns away an empty run, so a caller that splits into workers pieces has at least
  // one instance for each.
  if (workers == 0 || ready.size() <= workers) return false;
  // Each entry must be exactly one above its neighbour, so gaps, duplicates and descending runs
  // fail: with 2 workers, 7, 8, 9 passes and 7, 9, 10 does not.
  for (std::size_t k = 1; k < ready.size(); ++k) {
    if (ready[k] != ready[k - 1] + 1) return false;
  }
  return true;
}

bool condition_holds(const CmTypes& result, ConditionOp op, const CmTypes& value) noexcept {
  switch (op) {
    case ConditionOp::Eq: return result == value;
    // Neq is the plain negation of Eq, so it passes for whatever does not compare equal, while Gt
    // and Lt fail for values that have no order.
    case ConditionOp::Neq: return !(result == value);
    case ConditionOp::Gt: return compare_values(result, value) == std::partial_ordering::greater;
    case ConditionOp::Lt: return compare_values(result, value) == std::partial_ordering::less;
  }
  return false;
}

// The answer holds for instance task.index alone; task.count is not read, so a bulk run is not
// covered by one call.
bool arg_conditions_pass(SharedData& shared, const NodeInfo& task, const ConditionIndexes& conditions,
                         arg_resolution::BeforeWait* before_wait) {
  const NodeCacheEntry& entry = shared.graph_cache.node(task.id);
  if (entry.condition_index >= conditions.size()) {
    fatalf("index out of range: node {} has condition index {} but there are {} conditional argument lists", task.id,
           entry.condition_index, conditions.size());
  }
  const graph::Node& node = shared.graph.nodes[task.id];
  // The list holds argument positions of this node. An empty list passes, and a position whose
  // argument carries no condition is skipped without being resolved.
  for (const std::uint64_t pos : conditions[entry.condition_index]) {
    if (pos >= node.args.size()) {
      fatalf("index out of range: conditional argument {} of node {} which has {} arguments", pos, task.id,
             node.args.size());
    }
    const graph_struct::Arg& arg = node.args[pos];
    if (!arg.condition) continue;
    bool stale = false;
    const auto values = arg_resolution::collect_arg_result(arg, task.id, task.index, entry.factor, task.slot,
                                                           task.trigger_index, shared, stale, before_wait);
    // The test for an empty list must come before front(), which is undefined on one.
    if (!values || values->empty()) return false;
    if (!condition_holds(values->front(), arg.condition->operation, arg.condition->value)) return false;
  }
  return true;
}

}  // namespace ruvex_core::runtime::successor
