#pragma once
// Worker restrictions of graph nodes (`use_workers`) and the affinity groups
// built from their ranges. Worker indices count the scheduler's worker
// threads from 0; they are not core numbers.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "expected.hpp"

namespace ruvex_core::worker_range {

// Half-open range [start, end) of worker indices.
struct WorkerRange {
  std::size_t start = 0;
  std::size_t end = 0;

  // "start-end" with an inclusive written end.
  static ruvex_types::Expected<WorkerRange, std::string> parse(std::string_view text);

  // "{start}-{end - 1}", or "[empty]" when start >= end.
  std::string display() const;
  // WorkerRange { start: 0, end: 4 }
  std::string debug() const;

  bool contains(std::size_t worker) const noexcept { return worker >= start && worker < end; }

  // Ordered by start, then end.
  friend auto operator<=>(const WorkerRange&, const WorkerRange&) = default;
  friend bool operator==(const WorkerRange&, const WorkerRange&) = default;
};

// A node's worker restriction: a plain count or a range of worker indices.
class WorkerRangeSpec {
 public:
  enum class Kind : std::uint8_t { Count, Range };

  static WorkerRangeSpec count(std::size_t n) noexcept { return WorkerRangeSpec(Kind::Count, n, {}); }
  static WorkerRangeSpec range(WorkerRange r) noexcept { return WorkerRangeSpec(Kind::Range, 0, r); }

  // A count (> 0) or a range; the text and its numbers are trimmed.
  static ruvex_types::Expected<WorkerRangeSpec, std::string> parse(std::string_view text);

  Kind kind() const noexcept { return kind_; }
  bool is_count() const noexcept { return kind_ == Kind::Count; }
  bool is_range() const noexcept { return kind_ == Kind::Range; }
  // Meaningful only for the matching kind.
  std::size_t count_value() const noexcept { return count_; }
  const WorkerRange& range_value() const noexcept { return range_; }

  // "4 workers" / "workers 0-3"
  std::string display() const;
  // Count(4) / Range(WorkerRange { start: 0, end: 4 })
  std::string debug() const;

  friend bool operator==(const WorkerRangeSpec& a, const WorkerRangeSpec& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    return a.kind_ == Kind::Count ? a.count_ == b.count_ : a.range_ == b.range_;
  }

 private:
  WorkerRangeSpec(Kind k, std::size_t n, WorkerRange r) noexcept : kind_(k), count_(n), range_(r) {}
  Kind kind_;
  std::size_t count_;
  WorkerRange range_;
};

}  // namespace ruvex_core::worker_range

template <>
struct std::hash<ruvex_core::worker_range::WorkerRange> {
  std::size_t operator()(const ruvex_core::worker_range::WorkerRange& r) const noexcept {
    std::size_t h = std::hash<std::size_t>{}(r.start);
    return h ^ (std::hash<std::size_t>{}(r.end) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <>
struct std::hash<ruvex_core::worker_range::WorkerRangeSpec> {
  std::size_t operator()(const ruvex_core::worker_range::WorkerRangeSpec& s) const noexcept {
    if (s.is_count()) return std::hash<std::size_t>{}(s.count_value()) * 2;
    return std::hash<ruvex_core::worker_range::WorkerRange>{}(s.range_value()) * 2 + 1;
  }
};

template <>
struct fmt::formatter<ruvex_core::worker_range::WorkerRange> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvex_core::worker_range::WorkerRange& r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(r.display(), ctx);
  }
};

template <>
struct fmt::formatter<ruvex_core::worker_range::WorkerRangeSpec> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ruvex_core::worker_range::WorkerRangeSpec& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.display(), ctx);
  }
};

namespace ruvex_core::worker_range {

using GroupId = std::size_t;

// The affinity groups of one run: every distinct range numbered from 1 in
// ascending range order (0 is the schedulers' global group). Built once,
// then only read.
struct WorkerAffinityConfig {
  std::vector<std::pair<GroupId, WorkerRange>> range_groups;       // ascending range order
  std::unordered_map<WorkerRange, GroupId> range_to_group;
  std::unordered_map<std::size_t, std::vector<GroupId>> worker_groups;  // every worker 0..total-1

  // Counts take no part; a range beyond total_workers is a fatal stop.
  static WorkerAffinityConfig from_worker_specs(const std::unordered_set<WorkerRangeSpec>& specs,
                                                std::size_t total_workers);
  static WorkerAffinityConfig from_worker_ranges(const std::unordered_set<WorkerRange>& ranges,
                                                 std::size_t total_workers);

  // The group ids of a worker, ascending; empty outside every range.
  const std::vector<GroupId>& groups_of(std::size_t worker) const noexcept;
  // The id of a range, when it is one of the groups.
  std::optional<GroupId> group_of(const WorkerRange& range) const noexcept;
};

// Upper bound on total_workers: one map entry is made per worker index, so a
// huge configured count would exhaust memory long before any thread exists.
inline constexpr std::size_t kMaxAffinityWorkers = std::size_t{1} << 20;

}  // namespace ruvex_core::worker_range

// The schedulers know the configuration under their own module.
namespace ruvex_core::scheduler {
using worker_range::WorkerAffinityConfig;
}  // namespace ruvex_core::scheduler
