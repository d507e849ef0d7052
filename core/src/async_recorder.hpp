#pragma once
// The task-record collector: one unbounded lane per producing thread and a
// background thread that drains every lane every 100 microseconds into a map
// by slot. Producers never wait and never take a lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel.hpp"
#include "expected.hpp"
#include "record.hpp"
#include "thread_context.hpp"

namespace ruvex_core::async_recorder {

using ::ruvex_core::Record;
using RecordSender = channel::Sender<Record>;
using RecordReceiver = channel::Receiver<Record>;
// Slot -> that slot's records in collection order.
using RecordMap = std::unordered_map<std::uint64_t, std::vector<Record>>;

// The map a stopped collector publishes; write_to_csv takes it out.
struct FinalRecords {
  std::mutex mutex;
  std::optional<RecordMap> records;
};
extern FinalRecords FINAL_RECORDS;

// Installs `sender` as the calling thread's lane, releasing an earlier one;
// the lane is released when the thread ends.
void set_worker_recorder(RecordSender sender);

// The calling thread's record lane (a view of its thread context):
// `if (WORKER_RECORDER) WORKER_RECORDER->try_send(r)`; reset() releases it.
struct WorkerRecorderView {
  RecordSender* get() const noexcept { return thread_context::current().record_lane; }
  explicit operator bool() const noexcept { return get() != nullptr; }
  RecordSender* operator->() const noexcept { return get(); }
  RecordSender& operator*() const noexcept { return *get(); }
  void reset() const noexcept;
};
inline constexpr WorkerRecorderView WORKER_RECORDER{};

// Offers `record` to the calling thread's lane without waiting; discarded
// silently without a lane or when the lane is closed.
void submit_record(const Record& record) noexcept;

// Nanoseconds from `start` to `t`, 0 when `t` is earlier.
unsigned __int128 nanos_between(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point t) noexcept;
// Nanoseconds from `start` to now, 0 when the clock reads earlier.
unsigned __int128 nanos_since(std::chrono::steady_clock::time_point start) noexcept;

// What a task's record says besides its times and worker.
struct TaskRecordData {
  std::uint64_t slot;
  std::uint64_t job_id;
  std::uint16_t task_id;
  std::uint64_t index;
};

// The record step: reads the clock, runs `task`, reads the clock again and
// submits the record on the calling thread's lane, with the thread's core
// (from its thread context) as the worker.
template <class F>
void run_recorded(std::chrono::steady_clock::time_point start, const TaskRecordData& data, F&& task) {
  Record r;
  r.slot = data.slot;
  r.job_id = data.job_id;
  r.worker = thread_context::current().core;
  r.task_id = data.task_id;
  r.index = data.index;
  r.start_ns = nanos_since(start);
  std::forward<F>(task)();
  r.end_ns = nanos_since(start);
  submit_record(r);
}

// One pass: empties every lane in lane order into `map`; returns the count.
std::uint64_t collect_all_records(std::vector<RecordReceiver>& lanes, RecordMap& map);

// The collector thread's body: passes until `stop` is seen, a final pass,
// then publishes the map in FINAL_RECORDS. Ending releases the lanes.
void run_collector(std::vector<RecordReceiver> lanes, const std::atomic<bool>& stop, std::uint64_t interval);

// Lanes beyond this are never created: lane numbers are core distances, so
// no thread can ask for one, and a huge count must not exhaust memory.
inline constexpr std::uint64_t kMaxLanes = 8192;

class AsyncRecorder {
 public:
  // Creates the lanes and starts the collector thread (fatal stop when it
  // cannot be started). `interval` is kept but changes nothing.
  AsyncRecorder(std::uint64_t lanes, std::uint64_t interval);
  static std::shared_ptr<AsyncRecorder> create(std::uint64_t lanes, std::uint64_t interval) {
    return std::make_shared<AsyncRecorder>(lanes, interval);
  }
  // Sets the stop flag and joins the collector if it still runs.
  ~AsyncRecorder();
  AsyncRecorder(const AsyncRecorder&) = delete;
  AsyncRecorder& operator=(const AsyncRecorder&) = delete;

  std::size_t lane_count() const noexcept { return senders_.size(); }
  const std::vector<RecordSender>& senders() const noexcept { return senders_; }
  // A copy of lane i's sender, or nothing when there is no such lane.
  std::optional<RecordSender> lane(std::size_t i) const;

  // Stops the collector, waits for it and writes every collected record as
  // CSV; no file is touched without records.
  ruvex_types::Expected<void, std::error_code> write_to_csv(const std::string& path);

  // Sets the stop flag and waits until the collector thread has ended.
  void stop_and_join();

 private:
  std::vector<RecordSender> senders_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::mutex thread_mutex_;  // guards the handle: shared holders may stop it
  std::thread thread_;
};

// The CSV text of one row, newline included (for tests and the writer).
std::string csv_row(const Record& r);
inline constexpr const char* kCsvHeader = "slot,job_id,start_ns,end_ns,worker,task_id,index\n";

}  // namespace ruvex_core::async_recorder
