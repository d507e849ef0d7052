// ctest-labels: concurrency
#include "async_recorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging.hpp"
#include "support/sync.hpp"

using namespace ruvex_core::async_recorder;
using ruvex_core::Record;
namespace logging = ruvex_core::logging;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, so tests that care whether a file exists ask fs::exists instead.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits on plain commas without any quoting, which is enough for rows of numbers. The header is
// row 0 and the newline at the end adds no row, so n records give n + 1 rows.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::istringstream ls(line);
    std::string cell;
    while (std::getline(ls, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

class AsyncRecorderTest : public ::testing::Test {
 protected:
  // The installed lane and the published records are globals that outlive a test, so both are
  // cleared first; otherwise a test could see the records of the one before it when all run in one
  // process.
  void SetUp() override {
    WORKER_RECORDER.reset();
    {
      std::lock_guard<std::mutex> lock(FINAL_RECORDS.mutex);
      FINAL_RECORDS.records.reset();
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep tests running at the same time out of each other's
    // directory. The directory is removed before it is created because an earlier process with the
    // same id may have left one behind.
    dir_ = fs::temp_directory_path() /
           (std::string("ruvex_rec_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    WORKER_RECORDER.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST_F(AsyncRecorderTest, SingleRecordFileBytes) {
  auto rec = AsyncRecorder::create(2, 1000);
  set_worker_recorder(*rec->lane(1));
  // Submitting goes through the lane installed on the calling thread, so the lane must be set
  // first. There is no explicit stop before the write: write_to_csv itself has to bring in what is
  // still waiting in the lanes.
  submit_record(Record{2, 41, 150, 980, 5, 3, 0});
  logging::ScopedCapture cap("trace");
  const fs::path path = dir_ / "one.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()).has_value());
  EXPECT_EQ(read_file(path), "slot,job_id,start_ns,end_ns,worker,task_id,index\n2,41,150,980,5,3,0\n");
  const auto ev = cap.find("records written");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, logging::Level::Info);
  EXPECT_EQ(ev[0].target, "ruvex_core::async_recorder");
  EXPECT_EQ(ev[0].field("total_written"), "1");
  EXPECT_EQ(ev[0].field("path"), fmt::format("\"{}\"", path.string()));

  // The records were taken: a second call finds nothing and touches nothing.
  cap.clear();
  // The file is deleted so that a second call that wrote anything, even just the header, would
  // show up as a new file.
  fs::remove(path);
  ASSERT_TRUE(rec->write_to_csv(path.string()).has_value());
  EXPECT_EQ(cap.find("no records collected").size(), 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(AsyncRecorderTest, WideValuesAreWrittenInFull) {
  // The times are 128 bits wide. All ones is 2^128 - 1, and 2^64 is the first value that 64 bits
  // cannot hold, so a time cut to its low half would print as 0 there.
  const unsigned __int128 max128 = ~static_cast<unsigned __int128>(0);
  const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(csv_row(Record{0, 0, 0, 0, 0, 0, 0}), "0,0,0,0,0,0,0\n");
  EXPECT_EQ(csv_row(Record{18446744073709551615ULL, 1, two64, max128, 7, 65535, 18446744073709551615ULL}),
            "18446744073709551615,1,18446744073709551616,340282366920938463463374607431768211455,7,65535,"
            "18446744073709551615\n");

  auto rec = AsyncRecorder::create(1, 100);
  set_worker_recorder(*rec->lane(0));
  // The same kind of wide value now travels through a lane, the collector and the file, so a
  // narrowing at any of those steps would show, not just one in csv_row.
  submit_record(Record{3, 9, max128 - 1, max128, 1, 65535, 2});
  const fs::path path = dir_ / "wide.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()).has_value());
  EXPECT_EQ(read_file(path),
            "slot,job_id,start_ns,end_ns,worker,task_id,index\n"
            "3,9,340282366920938463463374607431768211454,340282366920938463463374607431768211455,1,65535,2\n");
}

TEST_F(AsyncRecorderTest, NoRecordsWritesNoFile) {
  const fs::path path = dir_ / "old.csv";
  { std::ofstream(path) << "older content"; }
  logging::ScopedCapture cap("trace");

  // With zero lanes even index 0 is out of range and lane() returns no value. The old file must
  // keep its content, so the path may not be opened for writing before it is known that there are
  // rows.
  auto empty = AsyncRecorder::create(0, 1000);
  EXPECT_EQ(empty->lane_count(), 0u);
  EXPECT_FALSE(empty->lane(0).has_value());
  ASSERT_TRUE(empty->write_to_csv(path.string()).has_value());
  EXPECT_EQ(cap.find("no records to write").size(), 1u);
  EXPECT_EQ(read_file(path), "older content");

  // Lanes that nobody used publish an empty map too.
  auto unused = AsyncRecorder::create(4, 1000);
  ASSERT_TRUE(unused->write_to_csv(path.string()).has_value());
  // The capture runs for the whole test, so this count includes the event of the first recorder.
  EXPECT_EQ(cap.find("no records to write").size(), 2u);

  // The two messages differ by state. "No records to write" means a map was published but is
  // empty; taking it leaves nothing behind, so the next call reports "no records collected".
  ASSERT_TRUE(unused->write_to_csv(path.string()).has_value());
  EXPECT_EQ(cap.find("no records collected").size(), 1u);
  EXPECT_EQ(read_file(path), "older content");
  for (const auto& ev : cap.events()) {
    EXPECT_EQ(ev.level, logging::Level::Debug);
    EXPECT_EQ(ev.target, "ruvex_core::async_recorder");
  }
}

TEST_F(AsyncRecorderTest, UnwritablePathReturnsErrorAndReleasesRecords) {
  auto rec = AsyncRecorder::create(1, 1000);
  set_worker_recorder(*rec->lane(0));
  submit_record(Record{1, 1, 1, 2, 0, 1, 0});
  // The parent directory does not exist, so opening the file fails. The records are taken before
  // that and are not put back, which is why the second call below succeeds with nothing to write.
  const fs::path path = dir_ / "missing" / "x.csv";
  const auto written = rec->write_to_csv(path.string());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(path));
  logging::ScopedCapture cap("trace");
  EXPECT_TRUE(rec->write_to_csv((dir_ / "y.csv").string()).has_value());
  EXPECT_EQ(cap.find("no records collected").size(), 1u);

  auto nul = AsyncRecorder::create(1, 1000);
  set_worker_recorder(*nul->lane(0));
  submit_record(Record{1, 1, 1, 2, 0, 1, 0});
  // A path with an embedded NUL would be cut to "a" by a C-string open call and create the wrong
  // file. It must be refused as an invalid argument instead, and the next line checks that "a" was
  // not created.
  EXPECT_EQ(nul->write_to_csv((dir_ / "a").string() + std::string(1, '\0') + "b").error(), std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
}

TEST_F(AsyncRecorderTest, SubmissionsWithoutOpenLaneAreDiscarded) {
  submit_record(Record{1, 1, 1, 1, 1, 1, 1});  // no lane installed
  auto rec = AsyncRecorder::create(2, 1000);
  EXPECT_FALSE(rec->lane(2).has_value());
  std::thread([&] {
    submit_record(Record{9, 9, 9, 9, 9, 9, 9});  // this thread never installed one
  }).join();

  // A thread that installs twice keeps only the later lane.
  set_worker_recorder(*rec->lane(0));
  set_worker_recorder(*rec->lane(1));
  submit_record(Record{5, 1, 0, 0, 0, 0, 0});
  rec->stop_and_join();
  submit_record(Record{5, 2, 0, 0, 0, 0, 0});  // after the final pass: the lane is closed

  std::optional<RecordMap> published;
  {
    std::lock_guard<std::mutex> lock(FINAL_RECORDS.mutex);
    // The map is copied under the lock so that the assertions below can run, and return early,
    // without holding it.
    published = FINAL_RECORDS.records;
  }
  ASSERT_TRUE(published.has_value());
  // Slot 5 alone proves that the records for slots 1 and 9, sent without a lane, went nowhere. Its
  // single entry, job 1, proves the same for job 2, sent after the stop.
  ASSERT_EQ(published->size(), 1u);
  ASSERT_EQ(published->at(5).size(), 1u);
  EXPECT_EQ(published->at(5)[0].job_id, 1u);
}

TEST_F(AsyncRecorderTest, PassTakesLanesInOrderAndEachInSendOrder) {
  std::vector<RecordSender> tx;
  std::vector<RecordReceiver> rx;
  for (int i = 0; i < 4; ++i) {
    // The channels are driven directly with no collector thread, which makes the order exact. The
    // vectors hold copies of both ends, so the channels stay open after s and r go out of scope.
    auto [s, r] = ruvex_core::channel::unbounded<Record>();
    tx.push_back(s);
    rx.push_back(r);
  }
  for (std::uint64_t job : {1, 2, 3}) {
    // Each round sends to lane 3 before lane 1, yet the pass must empty lane 1 first. Slot 7
    // therefore reads 11, 12, 13, 31, 32, 33 and not the order in which the records were sent. The
    // count of 7 includes the one record for slot 8.
    Record r3{7, job + 30, 0, 0, 3, 0, 0};
    tx[3].try_send(r3);
    Record r1{7, job + 10, 0, 0, 1, 0, 0};
    tx[1].try_send(r1);
  }
  Record other{8, 99, 0, 0, 2, 0, 0};
  tx[2].try_send(other);
  RecordMap map;
  EXPECT_EQ(collect_all_records(rx, map), 7u);
  std::vector<std::uint64_t> jobs;
  for (const auto& r : map.at(7)) jobs.push_back(r.job_id);
  EXPECT_EQ(jobs, (std::vector<std::uint64_t>{11, 12, 13, 31, 32, 33}));
  EXPECT_EQ(map.at(8).size(), 1u);
  EXPECT_EQ(collect_all_records(rx, map), 0u);
}

TEST_F(AsyncRecorderTest, StopBeforeFirstPassRunsOnlyTheFinalPass) {
  auto [tx, rx] = ruvex_core::channel::unbounded<Record>();
  for (std::uint64_t i = 0; i < 100; ++i) {
    Record r{i % 3, i, 0, 0, 0, 0, 0};
    tx.try_send(r);
  }
  // The flag is already set when the collector starts, so all 100 records have to be picked up by
  // the pass it makes on the way out. The collector runs on this thread and needs no join.
  std::atomic<bool> stop{true};
  // lanes holds a copy of the receiver, so the local one is dropped next. If it stayed alive, the
  // channel would still have a receiver after the collector returned and the late send would not
  // report Disconnected.
  std::vector<RecordReceiver> lanes{rx};
  { auto drop = std::move(rx); }
  run_collector(std::move(lanes), stop, 100);
  // The collector released the lanes: the lane is closed now.
  Record late{0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(tx.try_send(late), ruvex_core::channel::SendStatus::Disconnected);

  std::lock_guard<std::mutex> lock(FINAL_RECORDS.mutex);
  ASSERT_TRUE(FINAL_RECORDS.records.has_value());
  std::size_t total = 0;
  for (const auto& [slot, list] : *FINAL_RECORDS.records) {
    // The slots are i % 3, so each list holds every third job and must rise strictly. The lists
    // have 34, 33 and 33 entries.
    for (std::size_t k = 1; k < list.size(); ++k) EXPECT_LT(list[k - 1].job_id, list[k].job_id);
    for (const auto& r : list) EXPECT_EQ(r.slot, slot);
    total += list.size();
  }
  EXPECT_EQ(total, 100u);
}

TEST_F(AsyncRecorderTest, StopRightAfterCreationCollectsEverything) {
  auto rec = AsyncRecorder::create(1, 1000);
  set_worker_recorder(*rec->lane(0));
  for (std::uint64_t i = 0; i < 1000; ++i) submit_record(Record{0, i, i, i, 0, 0, 0});
  const fs::path path = dir_ / "quick.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()).has_value());
  const auto rows = parse_csv(read_file(path));
  ASSERT_EQ(rows.size(), 1001u);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i][1], std::to_string(i - 1));
}

TEST_F(AsyncRecorderTest, SixteenProducersKeepTheirOrder) {
  constexpr std::size_t kProducers = 16;
  constexpr std::uint64_t kPerProducer = 5000;
  constexpr std::uint64_t kSlots = 5;
  // Twelve producers own a lane; the last four share lane 12.
  auto rec = AsyncRecorder::create(13, 1000);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kProducers; ++t) {
    threads.emplace_back([&rec, t] {
      // Threads 0 to 11 get the lane of their own number, and 12 to 15 all use lane 12, so one
      // lane has several senders at once.
      set_worker_recorder(*rec->lane(t < 12 ? t : 12));
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        // Since 7 and 5 share no factor, every producer cycles through all five slots; producer 0
        // visits 0, 2, 4, 1, 3. Each slot thus mixes records from all producers.
        submit_record(Record{(i * 7 + t) % kSlots, i, i, i + 1, t, static_cast<std::uint16_t>(t), i});
        if (i % 4096 == 0) std::this_thread::yield();
      }
    });
  }
  // All producers must be done before the write, because a record submitted after the final pass
  // is discarded and the row count of 80001 would not be reached.
  for (auto& th : threads) th.join();
  const fs::path path = dir_ / "many.csv";
  ASSERT_TRUE(rec->write_to_csv(path.string()).has_value());
  const auto rows = parse_csv(read_file(path));
  ASSERT_EQ(rows.size(), 1 + kProducers * kPerProducer);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"slot", "job_id", "start_ns", "end_ns", "worker", "task_id",
                                                "index"}));

  std::map<std::uint64_t, std::vector<std::uint64_t>> seen;  // worker -> job ids in file order
  std::vector<std::uint64_t> finished_slots;
  // All ones stands for "no slot yet", which cannot clash with the real slots 0 to 4.
  std::uint64_t current_slot = ~0ULL;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> last;  // (slot, worker) -> job
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 7u);
    const std::uint64_t slot = std::stoull(rows[i][0]);
    const std::uint64_t job = std::stoull(rows[i][1]);
    const std::uint64_t worker = std::stoull(rows[i][4]);
    if (slot != current_slot) {
      // Rows of one slot are consecutive.
      for (auto s : finished_slots) ASSERT_NE(s, slot);
      if (current_slot != ~0ULL) finished_slots.push_back(current_slot);
      current_slot = slot;
    }
    // Starting at -1 lets job 0 pass the strict comparison, which is why the jobs are compared as
    // signed numbers. A strict rise rules out duplicates as well as reordering, so the count of
    // 5000 rows per worker at the end also shows that none was lost.
    auto [it, fresh] = last.try_emplace({slot, worker}, -1);
    ASSERT_LT(it->second, static_cast<std::int64_t>(job)) << "worker " << worker << " slot " << slot;
    it->second = static_cast<std::int64_t>(job);
    seen[worker].push_back(job);
  }
  ASSERT_EQ(seen.size(), kProducers);
  for (auto& [worker, jobs] : seen) {
    EXPECT_EQ(jobs.size(), kPerProducer) << worker;
  }
}

TEST_F(AsyncRecorderTest, DropJoinsAndPublishes) {
  {
    auto rec = AsyncRecorder::create(1, 1000);
    auto shared = rec;
    set_worker_recorder(*rec->lane(0));
    submit_record(Record{4, 1, 0, 0, 0, 0, 0});
    // The second handle still owns the recorder here, so the destructor runs only at the closing
    // brace. The lane is still installed on this thread at that point, so the join must not wait
    // for the senders to go away.
    rec.reset();
  }
  std::lock_guard<std::mutex> lock(FINAL_RECORDS.mutex);
  ASSERT_TRUE(FINAL_RECORDS.records.has_value());
  EXPECT_EQ(FINAL_RECORDS.records->at(4).size(), 1u);
}

TEST_F(AsyncRecorderTest, WriteFailureIsReturned) {
  // /dev/full is a Linux device that opens normally but fails every write for lack of space, which
  // separates a write error from the open error tested above.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto rec = AsyncRecorder::create(1, 1000);
  set_worker_recorder(*rec->lane(0));
  for (std::uint64_t i = 0; i < 2000; ++i) submit_record(Record{0, i, 0, 0, 0, 0, 0});
  logging::ScopedCapture cap("trace");
  EXPECT_EQ(rec->write_to_csv("/dev/full").error(), std::errc::no_space_on_device);
  EXPECT_TRUE(cap.find("records written").empty());
  // The same path now succeeds because the failed call already took the records, so there is
  // nothing left to write to the device.
  EXPECT_TRUE(rec->write_to_csv("/dev/full").has_value());
  EXPECT_EQ(cap.find("no records collected").size(), 1u);
}
