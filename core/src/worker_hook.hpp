#pragma once
// Told of scheduler worker threads starting and stopping. Called on the
// worker thread itself, concurrently from different workers.
#include <cstddef>

namespace ruvex_core::worker_hook {

class WorkerHook {
 public:
  virtual ~WorkerHook() = default;
  virtual void on_worker_start(std::size_t worker_index) = 0;
  virtual void on_worker_stop(std::size_t worker_index) = 0;
};

}  // namespace ruvex_core::worker_hook
