/*
 * Parses worker restrictions, written as a count or an inclusive range, and turns the ranges of a
 * run into numbered affinity groups. Parsing trims the text, lets a dash decide between range and
 * count, and returns bad input as error text. Building the groups sorts the ranges, then records
 * range to id and worker to ids; there a range past the last worker is a fatal stop. The lookups
 * at the end only read those maps.
 */
#include "worker_range.hpp"

#include <algorithm>
#include <limits>

#include "fatal.hpp"

namespace ruvex_core::worker_range {

using ruvex_types::unexpected;

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t leading_space_len(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) && b2 >= 0x80)
      return 3;                                             // U+2000..200A, 2028, 2029, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character at the end of `s`, or 0.
std::size_t trailing_space_len(std::string_view s) noexcept {
  // The match must fill the whole suffix: for " 4" the two-byte suffix starts with a one-byte
  // space, and 1 != 2 keeps the digit from being cut off. A three-byte space is found at len 3,
  // since its tail bytes alone match nothing.
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    if (leading_space_len(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

std::string_view trim(std::string_view s) noexcept {
  while (std::size_t n = leading_space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// An optional "+", then at least one decimal digit; fails on overflow.
std::optional<std::size_t> parse_unsigned(std::string_view s) noexcept {
  // One sign at most: "+4" gives 4, while "+" alone and "++4" fail.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With a 64-bit
    // size_t, 1844674407370955161 may still take a final 5 but not a 6.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

[[noreturn]] void range_exceeds(const WorkerRange& r, std::size_t total_workers) {
  fatalf("Worker range {} exceeds total workers {}", r.debug(), total_workers);
}

// Has static storage, so groups_of can return a reference even for a worker it does not know.
const std::vector<GroupId> kNoGroups;

}  // namespace

ruvex_types::Expected<WorkerRange, std::string> WorkerRange::parse(std::string_view text) {
  const std::size_t dash = text.find('-');
  // Exactly one dash is allowed, so "1-2-3" stops here; "-3" passes and fails below on its empty
  // start value.
  if (dash == std::string_view::npos || text.find('-', dash + 1) != std::string_view::npos) {
    return unexpected(fmt::format("Invalid range format: '{}'. Expected 'start-end'", text));
  }
  const std::string_view first = text.substr(0, dash);
  const std::string_view second = text.substr(dash + 1);
  const auto start = parse_unsigned(trim(first));
  if (!start) return unexpected(fmt::format("Invalid start value '{}' in range '{}'", first, text));
  const auto end = parse_unsigned(trim(second));
  if (!end) return unexpected(fmt::format("Invalid end value '{}' in range '{}'", second, text));
  if (*start > *end) {
    return unexpected(fmt::format("Invalid range '{}': start {} > end {}", text, *start, *end));
  }
  // The stored end is exclusive, so the largest value has no end that fits.
  if (*end == std::numeric_limits<std::size_t>::max()) {
    return unexpected(fmt::format("Invalid range '{}': end {} is too large (largest worker index is {})", text,
                                  *end, *end - 1));
  }
  // "0-7" becomes [0, 8) and "3-3" becomes [3, 4), so a parsed range holds at least one worker.
  return WorkerRange{*start, *end + 1};
}

std::string WorkerRange::display() const {
  // Also keeps end - 1 from wrapping when end is 0.
  if (start >= end) return "[empty]";
  return fmt::format("{}-{}", start, end - 1);
}

std::string WorkerRange::debug() const { return fmt::format("WorkerRange {{ start: {}, end: {} }}", start, end); }

ruvex_types::Expected<WorkerRangeSpec, std::string> WorkerRangeSpec::parse(std::string_view text) {
  const std::string_view t = trim(text);
  // A dash commits to the range form, so "-4" is reported as a bad start value, not as a bad
  // count.
  if (t.find('-') != std::string_view::npos) {
    auto r = WorkerRange::parse(t);
    if (!r) return unexpected(std::move(r).error());
    return WorkerRangeSpec::range(r.value());
  }
  if (const auto n = parse_unsigned(t)) {
    if (*n == 0) return unexpected(std::string("Worker count must be > 0"));
    return WorkerRangeSpec::count(*n);
  }
  return unexpected(
      fmt::format("Invalid use_workers format '{}'. Expected count (e.g., '4') or range (e.g., '0-7')", t));
}

std::string WorkerRangeSpec::display() const {
  if (is_count()) return fmt::format("{} workers", count_);
  return fmt::format("workers {}", range_.display());
}

std::string WorkerRangeSpec::debug() const {
  if (is_count()) return fmt::format("Count({})", count_);
  return fmt::format("Range({})", range_.debug());
}

WorkerAffinityConfig WorkerAffinityConfig::from_worker_specs(const std::unordered_set<WorkerRangeSpec>& specs,
                                                             std::size_t total_workers) {
  std::vector<WorkerRange> ranges;
  for (const auto& s : specs) {
    if (s.is_range()) ranges.push_back(s.range_value());
  }
  // Set order is unspecified; sorting makes the fatal stop name the lowest offending range every
  // time.
  std::sort(ranges.begin(), ranges.end());
  std::unordered_set<WorkerRange> set;
  for (const auto& r : ranges) {
    if (r.end > total_workers) range_exceeds(r, total_workers);
    set.insert(r);
  }
  return from_worker_ranges(set, total_workers);
}

WorkerAffinityConfig WorkerAffinityConfig::from_worker_ranges(const std::unordered_set<WorkerRange>& ranges,
                                                              std::size_t total_workers) {
  if (total_workers > kMaxAffinityWorkers) {
    fatalf("Total workers {} too large for worker affinity groups (at most {})", total_workers,
           kMaxAffinityWorkers);
  }
  WorkerAffinityConfig cfg;
  cfg.worker_groups.reserve(total_workers);
  // Workers outside every range get an entry too, with an empty list.
  for (std::size_t w = 0; w < total_workers; ++w) cfg.worker_groups.emplace(w, std::vector<GroupId>{});

  std::vector<WorkerRange> sorted(ranges.begin(), ranges.end());
  // Ids follow this order, whatever the set's iteration order. With [0, 4) as 1 and [2, 6) as 2,
  // workers 0 and 1 get {1}, 2 and 3 get {1, 2}, 4 and 5 get {2}.
  std::sort(sorted.begin(), sorted.end());
  cfg.range_groups.reserve(sorted.size());
  cfg.range_to_group.reserve(sorted.size());
  GroupId g = 0;
  for (const auto& r : sorted) {
    ++g;
    // Must come before the loop below, where operator[] would add entries for workers that do not
    // exist.
    if (r.end > total_workers) range_exceeds(r, total_workers);
    cfg.range_to_group.emplace(r, g);
    cfg.range_groups.emplace_back(g, r);
    for (std::size_t w = r.start; w < r.end; ++w) cfg.worker_groups[w].push_back(g);
  }
  return cfg;
}

const std::vector<GroupId>& WorkerAffinityConfig::groups_of(std::size_t worker) const noexcept {
  const auto it = worker_groups.find(worker);
  return it == worker_groups.end() ? kNoGroups : it->second;
}

std::optional<GroupId> WorkerAffinityConfig::group_of(const WorkerRange& range) const noexcept {
  // Matches the exact range only: with [0, 4) as a group, [0, 3) has no id.
  const auto it = range_to_group.find(range);
  if (it == range_to_group.end()) return std::nullopt;
  return it->second;
}

}  // namespace ruvex_core::worker_range
