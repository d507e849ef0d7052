#pragma once
// Task records made on the calling thread, read back by the test: installs
// a record lane of its own as the thread's WORKER_RECORDER and gives the
// runtime a collector (whose presence is all the runtime tests for).
#include <memory>
#include <vector>

#include "async_recorder.hpp"
#include "channel.hpp"
#include "record.hpp"
#include "runtime/shared_data.hpp"

namespace ruvex_test {

class RecordLane {
 public:
  explicit RecordLane(ruvex_core::runtime::SharedData& shared) {
    if (!shared.telemetry.recorder) shared.telemetry.recorder = ruvex_core::async_recorder::AsyncRecorder::create(1, 100);
    auto [tx, rx] = ruvex_core::channel::unbounded<ruvex_core::Record>();
    rx_ = std::move(rx);
    ruvex_core::async_recorder::set_worker_recorder(std::move(tx));
  }
  ~RecordLane() { ruvex_core::async_recorder::WORKER_RECORDER.reset(); }
  RecordLane(const RecordLane&) = delete;
  RecordLane& operator=(const RecordLane&) = delete;

  // The records made since the last call, in order.
  std::vector<ruvex_core::Record> take() {
    std::vector<ruvex_core::Record> out;
    rx_.drain_into(out);
    return out;
  }

 private:
  ruvex_core::channel::Receiver<ruvex_core::Record> rx_;
};

}  // namespace ruvex_test
