// ctest-labels: concurrency
// Time readings, the time buffer and the text timing report.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fatal_stop.hpp"
#include "support/process.hpp"
#include "support/time_buffer.hpp"
#include "time_buffer/buffer.hpp"
#include "time_buffer/instant.hpp"
#include "time_buffer/report.hpp"

namespace {

namespace tb = ruvex_core::time_buffer;
using tb::Duration;
using tb::TimeBuffer;
using tb::TimingInstant;
namespace fs = std::filesystem;

using ruvex_test::at;
using ruvex_test::fatal_message;
using ruvex_test::frame;
using ruvex_test::us;

// The rule is later reading minus earlier one, clamped to zero when the receiver is the earlier:
// 400 since 500 gives zero and does not wrap to a huge unsigned value. Results are split into
// whole seconds and leftover nanoseconds, so 1,234,567,891 ns becomes {1, 234'567'891}.
TEST(Readings, DurationRule) {
  EXPECT_EQ(at(500).duration_since(at(500)), Duration{});
  EXPECT_EQ(at(400).duration_since(at(500)), Duration{});
  EXPECT_EQ(at(1'234'567'891).duration_since(at(0)), (Duration{1, 234'567'891}));
  // Counter readings are checked here for equal and reversed order alone. The length of a forward
  // gap depends on the machine's counter frequency, so exact values are tested through
  // counter_duration, which takes the frequency as an argument.
  EXPECT_EQ(TimingInstant::rdtsc(7).duration_since(TimingInstant::rdtsc(7)), Duration{});
  EXPECT_EQ(TimingInstant::rdtsc(6).duration_since(TimingInstant::rdtsc(7)), Duration{});
  EXPECT_EQ(Duration::from_std(std::chrono::nanoseconds(-5)), Duration{});
  EXPECT_EQ(Duration::from_std(std::chrono::nanoseconds(2'000'000'007)), (Duration{2, 7}));
  EXPECT_EQ(TimingInstant::now(true).kind(), TimingInstant::Kind::Rdtsc);
  EXPECT_EQ(TimingInstant::now(false).kind(), TimingInstant::Kind::Instant);
}

// The third argument is counter ticks per nanosecond: (4000 - 1000) / 3.0 gives 1000 ns. Fractions
// are dropped, so one tick at 2.5 is 0.4 ns and becomes zero.
TEST(Readings, CounterDurationAtAGivenFrequency) {
  EXPECT_EQ(tb::counter_duration(1000, 4000, 3.0), Duration::from_nanos(1000));
  EXPECT_EQ(tb::counter_duration(0, 1, 2.5), Duration{});  // truncated
  EXPECT_EQ(tb::counter_duration(9, 3, 3.0), Duration{});  // earlier end
  EXPECT_EQ(tb::counter_duration(0, 3'000'000'001, 1.0), (Duration{3, 1}));
  // A quotient beyond 64 bits saturates.
  EXPECT_EQ(tb::counter_duration(0, UINT64_MAX, 1e-3), Duration::from_nanos(UINT64_MAX));
}

// The two kinds count in different units, so their difference has no meaning. The kind check must
// come before the clamp for an earlier receiver, or some mixed pairs would quietly yield zero.
TEST(Readings, MixedKindsStopInEitherOrder) {
  EXPECT_EQ(fatal_message([] { at(5).duration_since(TimingInstant::rdtsc(1)); }),
            "Cannot mix Instant and Rdtsc timing methods");
  EXPECT_EQ(fatal_message([] { TimingInstant::rdtsc(5).duration_since(at(1)); }),
            "Cannot mix Instant and Rdtsc timing methods");
}

TEST(Readings, FloatToIntegerConversionIsClamped) {
  struct Case {
    double in;
    std::uint64_t out;
  };
  // Casting a double outside the target's range to an integer is undefined in C++, so NaN,
  // negatives and anything from 2^64 up need explicit results. The two rows around 2^64 pin the
  // boundary: UINT64_MAX itself rounds to 2^64 as a double, so a plain "greater than UINT64_MAX"
  // check would let 2^64 through to the cast.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-1.0, 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {0.0, 0},
      {1.99, 1},
      {9007199254740992.0, 9007199254740992ULL},
      {18446744073709549568.0, 18446744073709549568ULL},  // largest double below 2^64
      {18446744073709551616.0, UINT64_MAX},
      {1e300, UINT64_MAX},
      {std::numeric_limits<double>::infinity(), UINT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(tb::saturating_f64_to_u64(c.in), c.out) << c.in;
}

TEST(DurationForm, Table) {
  struct Case {
    Duration d;
    const char* text;
  };
  // The unit follows from the unrounded size, then four decimals are kept with exact ties going to
  // the even digit. 1,234,450 ns is 1.23445 ms, halfway between 1.2344 and 1.2345, and stays at
  // 1.2344; 2.00015 s rises to 2.0002. In the row with UINT64_MAX seconds and 999,950,000 ns the
  // tie carries into the seconds, giving a number one beyond 64 bits, so that carry cannot be done
  // in a uint64_t.
  const Case cases[] = {
      {Duration::from_nanos(0), "0.0000ns"},
      {Duration::from_nanos(12), "12.0000ns"},
      {Duration::from_nanos(999), "999.0000ns"},
      {Duration::from_nanos(1'500), "1.5000µs"},
      {Duration::from_nanos(12'345), "12.3450µs"},
      {Duration::from_nanos(999'999), "999.9990µs"},
      {Duration::from_nanos(1'234'450), "1.2344ms"},  // tie, even digit stays
      {Duration::from_nanos(1'234'550), "1.2346ms"},  // tie, odd digit rises
      {Duration::from_nanos(1'234'567), "1.2346ms"},
      {Duration::from_nanos(999'999'960), "1000.0000ms"},  // unit chosen before rounding
      {Duration{1, 123'456'789}, "1.1235s"},
      {Duration{2, 500'000'000}, "2.5000s"},
      {Duration{2, 50'000}, "2.0000s"},
      {Duration{2, 150'000}, "2.0002s"},
      {Duration{9, 999'950'001}, "10.0000s"},
      {Duration{UINT64_MAX, 999'950'000}, "18446744073709551616.0000s"},
      {Duration{UINT64_MAX, 999'949'999}, "18446744073709551615.9999s"},
  };
  for (const Case& c : cases) EXPECT_EQ(tb::format_duration(c.d), c.text);
}

// The mean is 3 / 2 cut to 1 ns, and the deviation is taken around that cut mean, not around 1.5.
TEST(DurationStats, MeanTruncatesAndSumsAreChecked) {
  const std::vector<Duration> v = {Duration::from_nanos(1), Duration::from_nanos(2)};
  const tb::DurationStats s = tb::duration_stats(v);
  EXPECT_EQ(s.total, Duration::from_nanos(3));
  EXPECT_EQ(s.mean, Duration::from_nanos(1));
  EXPECT_EQ(s.deviation, Duration::from_nanos(0));  // sqrt((0 + 1) / 2), truncated
  EXPECT_EQ(s.min, Duration::from_nanos(1));
  EXPECT_EQ(s.max, Duration::from_nanos(2));
  // The seconds field is already at its maximum, and the extra nanosecond turns 999,999,999 into a
  // full second. The overflow therefore arises in the carry, not in adding the seconds fields
  // (UINT64_MAX + 0).
  const std::vector<Duration> huge = {Duration{UINT64_MAX, 999'999'999}, Duration::from_nanos(1)};
  EXPECT_EQ(fatal_message([&] { tb::sum_durations(huge); }), "overflow when adding durations");
}

// Operations of the buffer, each case on a fresh buffer of 5 slots (1 system).
TEST(TimeBufferOps, Table) {
  {
    // The second start replaces the stored start time, so the frame lasts 150 - 100 = 50 ns, not
    // 150. It leaves the slot's collected task times alone, which is why both samples come out of
    // the one finish.
    SCOPED_TRACE("second start restarts the frame, earlier task times stay");
    TimeBuffer b(5, 1, false);
    b.start_slot_processing_with_time(0, at(0));
    b.add_task_time(0, "a", 3, us(1));
    b.start_slot_processing_with_time(0, at(100));
    b.add_task_time(0, "a", 4, us(2));
    const tb::SlotStats st = b.finish_slot_processing_with_time(0, at(150));
    EXPECT_EQ(st.duration, Duration::from_nanos(50));
    EXPECT_EQ(st.task_times.at("a"), (std::vector<tb::TaskSample>{{3, us(1)}, {4, us(2)}}));
  }
  {
    // Task times gather per slot whether or not a frame is open. A finish hands them to the
    // frame's statistics and clears both them and the start, leaving the slot ready for its next
    // frame.
    SCOPED_TRACE("times before any start go to the next finished frame");
    TimeBuffer b(5, 1, false);
    b.add_task_time(2, "early", 1, us(7));
    b.start_slot_processing_with_time(2, at(0));
    const tb::SlotStats st = b.finish_slot_processing_with_time(2, at(10));
    EXPECT_EQ(st.task_times.at("early"), (std::vector<tb::TaskSample>{{1, us(7)}}));
    EXPECT_TRUE(b.open_task_times(2).empty());
    EXPECT_FALSE(b.slot_start(2).has_value());
  }
  {
    // A finish uses up the start, so a repeated finish looks the same as one on a slot that had no
    // start, and both stop with the same message.
    SCOPED_TRACE("double finish");
    TimeBuffer b(5, 1, false);
    b.start_slot_processing_with_time(1, at(0));
    b.finish_slot_processing_with_time(1, at(1));
    EXPECT_EQ(fatal_message([&] { b.finish_slot_processing_with_time(1, at(2)); }),
              "Slot 1 processing was never started or was already finished");
    TimeBuffer never(5, 1, false);
    EXPECT_EQ(fatal_message([&] { never.finish_slot_processing_with_time(3, at(2)); }),
              "Slot 3 processing was never started or was already finished");
  }
  {
    // Five slots mean valid ids 0 to 4, and the message names the highest valid id, not the count.
    // Slot 4 is used last to show that the top id works and that the rejected calls did not
    // disturb the buffer.
    SCOPED_TRACE("bounds");
    TimeBuffer b(5, 1, false);
    const std::string msg = "Slot ID 5 out of bounds (max: 4)";
    EXPECT_EQ(fatal_message([&] { b.start_slot_processing_with_time(5, at(0)); }), msg);
    EXPECT_EQ(fatal_message([&] { b.add_task_time(5, "x", 0, us(1)); }), msg);
    EXPECT_EQ(fatal_message([&] { b.finish_slot_processing_with_time(5, at(0)); }), msg);
    b.start_slot_processing_with_time(4, at(0));
    b.add_task_time(4, "x", 0, us(1));
    EXPECT_EQ(b.finish_slot_processing_with_time(4, at(3)).slot, 4u);
  }
  {
    // The index equals the number of frames that slot had finished before, so slot 1 begins at 0
    // after slot 0 has reached 2. Each frame starts at 0 and ends at 10, 20 and 30 ns, which lets
    // the stored durations show which frame is which.
    SCOPED_TRACE("frame_index counts per slot; returned copy equals the stored one");
    TimeBuffer b(5, 1, false);
    for (int i = 0; i < 3; ++i) {
      b.start_slot_processing_with_time(0, at(0));
      b.add_task_time(0, "f", 1, us(i));
      const tb::SlotStats st = b.finish_slot_processing_with_time(0, at(10 * (i + 1)));
      EXPECT_EQ(st.frame_index, static_cast<std::uint64_t>(i));
      EXPECT_EQ(st, b.slot_stats(0).back());
    }
    b.start_slot_processing_with_time(1, at(0));
    EXPECT_EQ(b.finish_slot_processing_with_time(1, at(1)).frame_index, 0u);
    ASSERT_EQ(b.slot_stats(0).size(), 3u);
    EXPECT_EQ(b.slot_stats(0)[2].frame_index, 2u);
    EXPECT_EQ(b.slot_stats(0)[2].duration, Duration::from_nanos(30));
  }
  {
    // Samples are appended as they arrive, without grouping or sorting by worker, so the order 2,
    // 1, 2 survives. The second frame shows that a finish without tasks still yields a frame, and
    // that the first frame's samples do not leak into it.
    SCOPED_TRACE("one name from two workers keeps the order applied; an empty frame");
    TimeBuffer b(5, 1, false);
    b.start_slot_processing_with_time(3, at(0));
    b.add_task_time(3, "n", 2, us(1));
    b.add_task_time(3, "n", 1, us(2));
    b.add_task_time(3, "n", 2, us(3));
    EXPECT_EQ(b.finish_slot_processing_with_time(3, at(5)).task_times.at("n"),
              (std::vector<tb::TaskSample>{{2, us(1)}, {1, us(2)}, {2, us(3)}}));
    b.start_slot_processing_with_time(3, at(0));
    const tb::SlotStats empty = b.finish_slot_processing_with_time(3, at(9));
    EXPECT_TRUE(empty.task_times.empty());
    EXPECT_EQ(empty.duration, Duration::from_nanos(9));
  }
  {
    SCOPED_TRACE("readings of different kinds at finish");
    TimeBuffer b(5, 1, false);
    b.start_slot_processing_with_time(0, at(0));
    EXPECT_EQ(fatal_message([&] { b.finish_slot_processing_with_time(0, TimingInstant::rdtsc(9)); }),
              "Cannot mix Instant and Rdtsc timing methods");
    // A fresh start sets the slot's state again, so this half does not depend on what the stopped
    // finish above left behind.
    b.start_slot_processing_with_time(0, TimingInstant::rdtsc(9));
    EXPECT_EQ(fatal_message([&] { b.finish_slot_processing_with_time(0, at(20)); }),
              "Cannot mix Instant and Rdtsc timing methods");
  }
}

// The run of the report's reference example: two frame slots, one
// resolution thread; the first (1.2 ms) frame of slot 0 is the warm-up.
TimeBuffer reference_run() {
  // With three slots and one system slot, slots 0 and 1 hold frames and slot 2 belongs to the
  // resolution thread.
  TimeBuffer b(3, 1, false);
  frame(b, 0, us(1200), {{"filter", {3, us(450)}}});
  // After the warm-up frame, the remaining frames hold 400 + 300 = 700 µs of task time in 1000 µs
  // and 500 + 100 = 600 µs in 1100 µs. "filter" runs on two workers and in both slots, so its
  // figures must be merged across them.
  frame(b, 0, us(1000), {{"filter", {3, us(400)}}, {"filter", {4, us(300)}}});
  frame(b, 1, us(1100), {{"filter", {3, us(500)}}, {"sum", {4, us(100)}}});
  frame(b, 2, us(5000),
        {{"Batch Resolution", {tb::kRuntimeWorker, us(20)}},
         {"Batch Resolution", {tb::kRuntimeWorker, us(30)}},
         {"Slot Check", {tb::kRuntimeWorker, us(5)}}});
  return b;
}

// Each test works in a directory named from the process id and the test name, so tests running in
// parallel processes do not share files.
class TextReport : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ruvex_text_report_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an earlier aborted run may have the same
    // name. It is emptied first so that old files cannot affect a test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TextReport, ReferenceExampleByteForByte) {
  const TimeBuffer b = reference_run();
  const fs::path out = dir_ / "timing.txt";
  // Existing content makes the comparison fail if the report were appended instead of replacing
  // the file.
  ruvex_test::write_file(out, "old content that must go away, longer than nothing\n");
  testing::internal::CaptureStdout();
  b.print_stats("timing.txt", out.string(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the file only
  EXPECT_EQ(ruvex_test::read_file(out),
            ruvex_test::read_file(fs::path(RUVEX_TEST_DIR) / "fixtures/time_buffer/timing_report.txt"));
}

// Slot 2 has finished a frame, but it is a system slot, so the frame total stays 0. With no frames
// to average, the runtime, average and min/max lines are left out, while the system section still
// appears. A single sample has a deviation of zero.
TEST_F(TextReport, NoFinishedFrameInAnyFrameSlot) {
  TimeBuffer b(3, 1, false);
  frame(b, 2, us(10), {{"Slot Check", {tb::kRuntimeWorker, us(1)}}});
  EXPECT_EQ(b.stats_text("t", 4),
            "Time Statistics for t\n"
            "Total Slots: 3\n"
            "Timing Method: Instant\n"
            "Worker Slots: 0..2, System Thread Slots: 2..3\n"
            "****************\n"
            "Aggregated Statistics (All Slots):\n"
            "  Total Frames Processed: 0\n"
            "  Frames per Slot: Slot 0: 0, Slot 1: 0\n"
            "****************\n"
            "Per-Task Analysis (Aggregated):\n"
            "****************\n"
            "System Thread Tasks (Slots 2..3):\n"
            "  Resolution Thread 0 (Slot 2):\n"
            "    Task 'Slot Check' - Executions: 1, Avg: 1.0000µs, Std: 0.0000ns, Min: 1.0000µs, Max: 1.0000µs, "
            "Total: 1.0000µs\n");
}

// A warm-up of 7 is cut to the 2 frames that exist, leaving 0 steady ones. Runtime figures still
// cover every frame: the mean is (100 + 300) / 2 = 200 µs and the deviation 100 µs. Compute time
// and the task list draw on steady frames, so they are zero and empty. Slot 1 has finished
// nothing, so no system section follows.
TEST_F(TextReport, WarmUpCoveringEveryFrame) {
  TimeBuffer b(2, 1, true);
  frame(b, 0, us(100), {{"a", {0, us(10)}}});
  frame(b, 0, us(300), {{"a", {0, us(10)}}});
  EXPECT_EQ(b.stats_text("", 7),
            "Time Statistics for \n"
            "Total Slots: 2\n"
            "Timing Method: RDTSC\n"
            "Worker Slots: 0..1, System Thread Slots: 1..2\n"
            "****************\n"
            "Aggregated Statistics (All Slots):\n"
            "  Total Frames Processed: 2\n"
            "  Frames per Slot: Slot 0: 2\n"
            "  Excluded Frames (warm-up): 2 (Steady-state: 0 frames)\n"
            "  Total Runtime: 400.0000µs\n"
            "  Avg Time Per Frame: 200.0000µs (std: 100.0000µs)\n"
            "  Min/Max Per Frame: 100.0000µs / 300.0000µs\n"
            "  Total Compute Time: 0.0000ns\n"
            "  Avg Compute Time Per Frame: 0.0000ns\n"
            "****************\n"
            "Per-Task Analysis (Aggregated):\n");
}

TEST_F(TextReport, OnlySystemSlotsRuntimeLabelAndByteOrder) {
  // system_slots >= num_slots: every slot is a resolution thread's.
  TimeBuffer b(2, 2, false);
  // The names are added out of order to show that the report sorts them by byte value: 'Z' comes
  // before every lowercase letter, and "ab" before the longer "abc".
  frame(b, 1, us(1), {{"b", {5, us(1)}}, {"Zeta", {tb::kRuntimeWorker, us(2)}}, {"ab", {5, us(3)}}, {"abc", {5, us(4)}}});
  const std::string text = b.stats_text("x", 0);
  // Two slots less two system slots leave an empty frame range, 0..0, and an empty per-slot list.
  // Resolution threads are numbered from the first system slot, here 0, so slot 1 is thread 1.
  EXPECT_NE(text.find("Worker Slots: 0..0, System Thread Slots: 0..2\n"), std::string::npos);
  EXPECT_NE(text.find("  Frames per Slot: \n"), std::string::npos);
  EXPECT_NE(text.find("  Resolution Thread 1 (Slot 1):\n    Task 'Zeta' - Executions: 1"), std::string::npos) << text;
  // The quotes are part of the search text, which keeps 'ab' from matching inside 'abc'.
  const auto zeta = text.find("'Zeta'"), ab = text.find("'ab'"), abc = text.find("'abc'"), bb = text.find("'b'");
  EXPECT_LT(zeta, ab);
  EXPECT_LT(ab, abc);
  EXPECT_LT(abc, bb);

  // The percentages are shares of executions, not of time: worker 7 ran 7 of 8 samples, 87.5%,
  // though its 3 + 6 × 2 = 15 µs are a larger share of the 16 µs total. The runtime sample is
  // added first yet listed last, so the summary does not follow arrival order.
  TimeBuffer w(2, 1, false);
  frame(w, 0, us(1), {{"step", {tb::kRuntimeWorker, us(1)}}, {"step", {7, us(3)}}, {"step", {7, us(2)}},
                      {"step", {7, us(2)}}, {"step", {7, us(2)}}, {"step", {7, us(2)}}, {"step", {7, us(2)}},
                      {"step", {7, us(2)}}});
  // 1 of 8 is 12.5 exactly, 7 of 8 is 87.5.
  EXPECT_NE(w.stats_text("x", 0).find("    Worker Summary: W-7: 7 (87.5%) - 15.0000µs, runtime: 1 (12.5%) - 1.0000µs\n"),
            std::string::npos)
      << w.stats_text("x", 0);
}

// The parent directory is deliberately absent, and print_stats must stop without creating it or
// the file. The second case passes an existing directory as the target, which shows that the
// message carries the system's own error text and number for each failure.
TEST_F(TextReport, UnwritableFileIsFatal) {
  const TimeBuffer b = reference_run();
  const fs::path out = dir_ / "missing" / "timing.txt";
  EXPECT_EQ(fatal_message([&] { b.print_stats("timing.txt", out.string(), 0); }),
            "Unable to write file: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(fatal_message([&] { b.print_stats("d", dir_.string(), 0); }),
            "Unable to write file: Is a directory (os error 21)");
}

}  // namespace
