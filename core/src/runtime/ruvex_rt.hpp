#pragma once
// RuvexRt: the handle of a built runtime. Copying it shares the state; the
// state is released when the last handle (or queued boxed task) lets go.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/shared_data.hpp"
#include "runtime/threading.hpp"

namespace ruvex_core::runtime {

class RuvexRt {
 public:
  explicit RuvexRt(std::shared_ptr<SharedData> shared) noexcept : shared_(std::move(shared)) {}

  SharedData& shared() const noexcept { return *shared_; }
  SharedData* operator->() const noexcept { return shared_.get(); }
  const std::shared_ptr<SharedData>& handle() const noexcept { return shared_; }
  // What the custom scheduler's executor holds: it must not keep the state alive.
  std::weak_ptr<SharedData> weak() const noexcept { return shared_; }

  // The whole run after construction, on the main thread: time slots,
  // receivers, resolution threads, the watch (with `run_until` or a maximum
  // run time), shutdown, post nodes, joins and drop reports.
  threading::RunResult run_impl(std::optional<threading::RunUntil> run_until = std::nullopt) const;

  // Hands the graph's edges to the timing manager's JSON report; nothing
  // without a timing manager.
  void write_json_report(const std::string& path, std::uint64_t excluded_frames) const;
  // The debug line about task records.
  void write_runtime_record() const;

 private:
  std::shared_ptr<SharedData> shared_;
};

}  // namespace ruvex_core::runtime
