#pragma once
// Runtime construction: the driver fills a builder with its settings, the
// scheduler, the compiled graph and the optional record collector; build()
// checks the settings, takes the core plan from the scheduler, creates the
// shared state (binding the sockets of a network source) and installs the
// node executor in the custom scheduler. Nothing runs yet when it returns.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "async_recorder.hpp"
#include "errors.hpp"
#include "expected.hpp"
#include "runtime/init.hpp"
#include "runtime/ruvex_rt.hpp"
#include "scheduler.hpp"

namespace ruvex_core::runtime {

inline constexpr std::string_view kInitTarget = "ruvex_core::runtime::init";

struct RuvexRtBuilder {
  RuntimeConfig config;
  std::optional<scheduler::SchedulerImpl> scheduler;  // required
  GraphCompiled compiled;
  std::chrono::steady_clock::time_point start{};
  std::uint64_t batch_queue_capacity = 65536;
  std::uint64_t socket_recv_buf_bytes = 16777216;
  std::shared_ptr<async_recorder::AsyncRecorder> recorder;
  bool timing = false;
  bool use_rdtsc = false;
  bool record = false;

  // Consumes the builder; on an error everything it held is released.
  ruvex_types::Expected<RuvexRt, BuildError> build() &&;
};

}  // namespace ruvex_core::runtime
