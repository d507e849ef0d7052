#pragma once
// The task-record collector: one unbounded lane per producing thread and a
// background thread that drains every lane every 100 microseconds into a map
// by slot. Producers never wait and never take a lock.
#include <atomic>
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
#include "record.hpp"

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

// The calling thread's record lane, if any.
extern thread_local std::optional<RecordSender> WORKER_RECORDER;

// Installs `sender` as the calling thread's lane, releasing an earlier one.
void set_worker_recorder(RecordSender sender);

// Offers `record` to the calling thread's lane without waiting; discarded
// silently without a lane or when the lane is closed.
void submit_record(const Record& record) noexcept;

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
  // CSV. An empty error code is success; no file is touched without records.
  std::error_code write_to_csv(const std::string& path);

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
