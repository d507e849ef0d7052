#pragma once
// Successor edges and the consumer-by-producer tables that graph compilation
// builds and the runtime walks when a node instance completes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ruvex_core::graph {
class Graph;
}

namespace ruvex_core::runtime {

struct NodeCacheEntry;

// A fatal stop: more table cells than a row index can address.
[[noreturn]] void pair_table_overflow();

// A (consumer, producer) table stored sparsely: one sorted run of producers
// per consumer row. Lookups do a binary search within the row; they neither
// allocate nor lock, so the task path may use them per argument.
template <class T>
class PairTable {
 public:
  PairTable() = default;

  // The cell of (consumer, producer), or nullptr when absent.
  const T* find(std::size_t consumer, std::size_t producer) const noexcept {
    if (consumer + 1 >= row_start_.size()) return nullptr;
    const auto first = producers_.begin() + row_start_[consumer];
    const auto last = producers_.begin() + row_start_[consumer + 1];
    const auto it = std::lower_bound(first, last, producer,
                                     [](std::uint16_t a, std::size_t b) { return a < b; });
    if (it == last || *it != producer) return nullptr;
    return &cells_[static_cast<std::size_t>(it - producers_.begin())];
  }
  std::optional<T> get(std::size_t consumer, std::size_t producer) const {
    const T* c = find(consumer, producer);
    return c ? std::optional<T>(*c) : std::nullopt;
  }
  bool contains(std::size_t consumer, std::size_t producer) const noexcept {
    return find(consumer, producer) != nullptr;
  }

  // Number of consumer rows (the node count once built).
  std::size_t rows() const noexcept { return row_start_.empty() ? 0 : row_start_.size() - 1; }
  // Cells actually held (present entries only).
  std::size_t stored_cells() const noexcept { return cells_.size(); }
  // The present entries of one row, as (producer, cell) in producer order.
  std::size_t row_size(std::size_t consumer) const noexcept {
    if (consumer + 1 >= row_start_.size()) return 0;
    return row_start_[consumer + 1] - row_start_[consumer];
  }
  std::pair<std::uint16_t, const T*> row_entry(std::size_t consumer, std::size_t k) const noexcept {
    const std::size_t at = row_start_[consumer] + k;
    return {producers_[at], &cells_[at]};
  }
  // Bytes held by the table's arrays (capacity, not size).
  std::size_t heap_bytes() const noexcept {
    return row_start_.capacity() * sizeof(std::uint32_t) + producers_.capacity() * sizeof(std::uint16_t) +
           cells_.capacity() * sizeof(T);
  }

  // Rows are built in consumer order; within a row a later set() of the
  // same producer overwrites an earlier one.
  class Builder {
   public:
    void set(std::uint16_t producer, T value) { pending_.push_back({producer, seq_++, std::move(value)}); }
    // Closes the current row and starts the next one.
    void end_row() {
      std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
        return a.producer != b.producer ? a.producer < b.producer : a.seq < b.seq;
      });
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        // Keep the last write per producer.
        if (i + 1 < pending_.size() && pending_[i + 1].producer == pending_[i].producer) continue;
        table_.producers_.push_back(pending_[i].producer);
        table_.cells_.push_back(std::move(pending_[i].value));
      }
      pending_.clear();
      seq_ = 0;
      if (table_.cells_.size() > std::numeric_limits<std::uint32_t>::max()) too_many_cells();
      table_.row_start_.push_back(static_cast<std::uint32_t>(table_.cells_.size()));
    }
    PairTable finish() && {
      table_.producers_.shrink_to_fit();
      table_.cells_.shrink_to_fit();
      table_.row_start_.shrink_to_fit();
      return std::move(table_);
    }
    Builder() { table_.row_start_.push_back(0); }

   private:
    [[noreturn]] static void too_many_cells() { pair_table_overflow(); }
    struct Pending {
      std::uint16_t producer;
      std::size_t seq;
      T value;
    };
    std::vector<Pending> pending_;
    std::size_t seq_ = 0;
    PairTable table_;
  };

 private:
  std::vector<std::uint32_t> row_start_;  // rows + 1 entries once built
  std::vector<std::uint16_t> producers_;  // sorted within each row
  std::vector<T> cells_;
};

// The producer instances a consumer addresses: [start, end).
struct IndexWindow {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const IndexWindow&, const IndexWindow&) = default;
};

// The per-pair data of the consumers' predecessor arguments.
struct PredPairTables {
  PairTable<IndexWindow> pred_index_ranges;
  PairTable<std::uint64_t> pred_group_by;
  PairTable<std::int64_t> pred_index_offset;
};

// One (producer, successor) edge; everything the completion walk needs.
struct SuccEdge {
  static constexpr std::uint32_t kNoWindowEnd = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t succ_factor = 0;
  std::uint32_t index_start = 0;
  std::uint32_t index_end = kNoWindowEnd;
  std::uint32_t group_by = 0;
  std::int32_t index_offset = 0;
  std::uint16_t succ_id = 0;
  std::uint8_t succ_conditional = 0;
  std::uint8_t succ_one_to_one = 0;
  std::uint8_t index_mapped = 0;

  // Whether the completion of producer instance i reaches the successor.
  bool applies_to(std::uint64_t i) const noexcept {
    return index_end == kNoWindowEnd || (index_start <= i && i < index_end);
  }
  bool has_group_by() const noexcept { return group_by != 0; }
  // The successor group that instance i counts towards (has_group_by() only).
  std::uint64_t group_of(std::uint64_t i) const noexcept { return (i - index_start) / group_by; }
  // The one successor instance that reads producer instance i (index_mapped
  // only): (i - index_offset) mod succ_factor, non-negative. A factor of 0
  // is a fatal stop.
  std::uint64_t mapped_instance(std::uint64_t i) const;
};

static_assert(sizeof(SuccEdge) == 28, "edges are scanned contiguously: keep them small");

// All successor edges, grouped by producer in id order.
struct SuccessorArena {
  std::vector<SuccEdge> edges;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> node_ranges;  // (first, end) per node

  std::span<const SuccEdge> edges_of(std::size_t producer) const noexcept {
    if (producer >= node_ranges.size()) return {};
    const auto [first, end] = node_ranges[producer];
    return {edges.data() + first, edges.data() + end};
  }
};

// The three tables over every node's arguments (the node condition's
// arguments take no part). Refuses, as a fatal stop naming the pair, windows
// outside the producer's instances and values that an edge cannot hold.
PredPairTables build_pred_tables(const graph::Graph& graph);

// One edge per (producer, successor) pair in the graph's successor lists.
SuccessorArena build_successor_arena(const graph::Graph& graph, const PredPairTables& tables,
                                     std::span<const NodeCacheEntry> node_cache);

}  // namespace ruvex_core::runtime
