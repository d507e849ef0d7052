/*
 * Carries task records from the threads that run tasks to a CSV file. A producer's submit_record
 * pushes into the lane its thread context points at, and the collector thread empties the lanes
 * into a map of its own. Once stop_and_join sets the flag, the collector makes a last pass and
 * publishes the map in FINAL_RECORDS, from which write_to_csv takes it after the join. A record
 * sent after that last pass is not written, so producers must be done before the stop.
 */
#include "async_recorder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "fatal.hpp"
#include "logging.hpp"
#include "platform/fd_io.hpp"

namespace ruvex_core::async_recorder {

FinalRecords FINAL_RECORDS;

namespace {

constexpr const char* kTarget = "ruvex_core::async_recorder";

// Writes the decimal digits of `v` ending at `end`; returns the first digit.
char* put_decimal(char* end, unsigned __int128 v) noexcept {
  // The body runs before the test so that 0 yields one digit instead of an empty field.
  do {
    *--end = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return end;
}

// Appends one row to `out`; at most 5 * 20 + 2 * 39 + 7 bytes.
std::size_t format_row(char* out, const Record& r) noexcept {
  // The largest 128-bit value has 39 digits, so 40 bytes hold any field.
  char tmp[40];
  char* const tend = tmp + sizeof tmp;
  std::size_t n = 0;
  auto field = [&](unsigned __int128 v, char sep) {
    const char* p = put_decimal(tend, v);
    const auto len = static_cast<std::size_t>(tend - p);
    std::memcpy(out + n, p, len);
    n += len;
    out[n++] = sep;
  };
  field(r.slot, ',');
  field(r.job_id, ',');
  field(r.start_ns, ',');
  field(r.end_ns, ',');
  field(r.worker, ',');
  field(r.task_id, ',');
  field(r.index, '\n');
  return n;
}
// A 64-bit field has at most 20 digits and a 128-bit one 39; with seven separators that makes 185
// bytes. No terminating NUL is written, so callers must use the returned length.
constexpr std::size_t kMaxRow = 5 * 20 + 2 * 39 + 7;

// An output buffer of 8192 bytes over a descriptor. Bytes that a failed
// write did not take stay buffered for a later flush.
class FileWriter {
 public:
  using Written = ruvex_types::Expected<void, std::error_code>;

  explicit FileWriter(int fd) : fd_(fd) {}
  Written write(const char* data, std::size_t len) {
    // With 8100 bytes held, a 100-byte row would reach 8200, so the buffer is flushed first. If
    // that fails, the new row is not added and the held bytes stay.
    if (len_ + len > sizeof buf_) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    std::memcpy(buf_ + len_, data, len);  // rows are far below the buffer size
    len_ += len;
    return {};
  }
  Written flush() {
    int err = 0;
    const std::size_t done = platform::write_all(fd_, std::string_view(buf_, len_), &err);
    // Runs before the error check, so a retry begins at the first unwritten byte: of 8000 bytes
    // with 3000 taken, the other 5000 move to the front. The ranges may overlap, which rules out
    // memcpy.
    std::memmove(buf_, buf_ + done, len_ - done);
    len_ -= done;
    if (err != 0) return ruvex_types::unexpected(std::error_code(err, std::system_category()));
    return {};
  }

 private:
  int fd_;
  std::size_t len_ = 0;
  char buf_[8192];
};

}  // namespace

namespace {
// Owns the lane the thread context points at; released when the thread ends.
struct LaneOwner {
  std::optional<RecordSender> sender;
  // The body runs before the member is destroyed, so the context never points at a dead sender.
  ~LaneOwner() { thread_context::current().record_lane = nullptr; }
};
thread_local LaneOwner t_lane;
}  // namespace

void set_worker_recorder(RecordSender sender) {
  t_lane.sender = std::move(sender);
  // The pointer leads into this thread's own t_lane, so it must not be handed to another thread or
  // kept past reset().
  thread_context::current().record_lane = &*t_lane.sender;
}

void WorkerRecorderView::reset() const noexcept {
  thread_context::current().record_lane = nullptr;
  t_lane.sender.reset();
}

void submit_record(const Record& record) noexcept {
  RecordSender* lane = thread_context::current().record_lane;
  if (lane == nullptr) return;
  Record copy = record;
  try {
    (void)lane->try_send(copy);
  } catch (...) {
    // Out of memory for the lane's next block: the record is dropped.
  }
}

unsigned __int128 nanos_between(std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::time_point t) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - start).count();
  // A negative count cast to unsigned would wrap: -5 would become 2^128 - 5.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

unsigned __int128 nanos_since(std::chrono::steady_clock::time_point start) noexcept {
  return nanos_between(start, std::chrono::steady_clock::now());
}

std::uint64_t collect_all_records(std::vector<RecordReceiver>& lanes, RecordMap& map) {
  std::uint64_t count = 0;
  Record r;
  for (auto& lane : lanes) {
    // Any status but Ok ends the lane's turn, whether it is empty or closed. Within a pass a
    // slot's records are grouped by lane, so they are not sorted by time.
    while (lane.try_recv(r) == channel::RecvStatus::Ok) {
      map[r.slot].push_back(r);
      ++count;
    }
  }
  return count;
}

void run_collector(std::vector<RecordReceiver> lanes, const std::atomic<bool>& stop, std::uint64_t interval) {
  (void)interval;  // kept for the creator's sake; the pace is fixed
  RecordMap map;
  while (!stop.load(std::memory_order_acquire)) {
    collect_all_records(lanes, map);
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Picks up what was sent between the previous pass and the moment the flag was seen.
  collect_all_records(lanes, map);
  {
    std::lock_guard<std::mutex> lock(FINAL_RECORDS.mutex);
    FINAL_RECORDS.records = std::move(map);
  }
  lanes.clear();  // closes every lane before the thread is seen to end
}

AsyncRecorder::AsyncRecorder(std::uint64_t lanes, std::uint64_t interval)
    : stop_(std::make_shared<std::atomic<bool>>(false)) {
  const std::uint64_t count = lanes < kMaxLanes ? lanes : kMaxLanes;
  std::vector<RecordReceiver> receivers;
  senders_.reserve(count);
  receivers.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto [tx, rx] = channel::unbounded<Record>();
    senders_.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  try {
    // The thread owns the receivers and shares ownership of the flag; the senders stay with the
    // recorder. The lambda is mutable so that rx can be moved on into run_collector.
    thread_ = std::thread([rx = std::move(receivers), stop = stop_, interval]() mutable {
      // Unnamed and not pinned.
      run_thread_root(thread_context::ThreadStart(ThreadKind::RecordCollector),
                      [&] { run_collector(std::move(rx), *stop, interval); });
    });
  } catch (const std::system_error& e) {
    fatalf("failed to spawn thread: {}", e.what());
  }
}

AsyncRecorder::~AsyncRecorder() { stop_and_join(); }

void AsyncRecorder::stop_and_join() {
  // The flag must be set before the join, or the collector would loop forever. A second caller
  // waits on the mutex, then finds the thread no longer joinable.
  stop_->store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

std::optional<RecordSender> AsyncRecorder::lane(std::size_t i) const {
  if (i >= senders_.size()) return std::nullopt;
  return senders_[i];
}

std::string csv_row(const Record& r) {
  char buf[kMaxRow];
  return std::string(buf, format_row(buf, r));
}

ruvex_types::Expected<void, std::error_code> AsyncRecorder::write_to_csv(const std::string& path) {
  using ruvex_types::unexpected;
  stop_and_join();
  std::optional<RecordMap> taken;
  {
    std::lock_guard<std::mutex> lock(FINAL_RECORDS.mutex);
    // Leaves nothing behind, so a second call returns success without opening a file, even if this
    // one fails later.
    taken = std::exchange(FINAL_RECORDS.records, std::nullopt);
  }
  if (!taken) {
    RVX_DEBUG(kTarget, "no records collected");
    return {};
  }
  if (taken->empty()) {
    RVX_DEBUG(kTarget, "no records to write");
    return {};
  }
  // A path with a NUL byte would name another file.
  if (path.find('\0') != std::string::npos) return unexpected(std::make_error_code(std::errc::invalid_argument));
  // Opening truncates the file, so it comes after the checks above: a run without records leaves
  // an existing file intact.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(std::error_code(errno, std::system_category()));

  auto writer = std::make_unique<FileWriter>(fd);
  FileWriter::Written written = writer->write(kCsvHeader, std::strlen(kCsvHeader));
  std::uint64_t rows = 0;
  char row[kMaxRow];
  // Slots come in the hash map's unspecified order, but each slot's rows stay together.
  for (const auto& [slot, records] : *taken) {
    if (!written) break;
    for (const Record& r : records) {
      written = writer->write(row, format_row(row, r));
      if (!written) break;
      ++rows;
    }
  }
  if (written) written = writer->flush();
  // One more flush tries to save the rows still held; its result is ignored so that the caller
  // gets the first error.
  if (!written) {
    (void)writer->flush();
    ::close(fd);
    return written;
  }
  RVX_INFO(kTarget, "records written", logging::num("total_written", rows), logging::text("path", path));
  ::close(fd);
  return {};
}

}  // namespace ruvex_core::async_recorder
