#include "runtime/pending_counts.hpp"

#include "fatal.hpp"

namespace ruvex_core::runtime {

std::uint64_t lower_pending(std::atomic<std::uint64_t>& count, std::uint64_t amount, std::string_view count_name,
                            std::uint64_t slot, std::uint16_t node, std::string_view node_name) {
  // One read-modify-write on the hot path; the rare fault puts the count back
  // before stopping, so nobody acts on a wrapped value.
  const std::uint64_t old = count.fetch_sub(amount);
  if (old < amount) {
    count.fetch_add(amount);
    fatalf("{} of slot {} would fall below 0: node {} ('{}') completed {} instance(s) with {} left", count_name, slot,
           node, node_name, amount, old);
  }
  return old;
}

}  // namespace ruvex_core::runtime
