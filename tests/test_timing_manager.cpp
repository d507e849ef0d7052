// ctest-labels: concurrency
// The timing manager and its controller thread: requests in queue order,
// replies, shutdown, and a controller that stops fatally.
#include <unistd.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "support/process.hpp"
#include "support/sync.hpp"
#include "time_buffer/time_buffer.hpp"

namespace {

namespace tb = ruvex_core::time_buffer;
namespace fs = std::filesystem;
using ruvex_core::logging::ScopedCapture;
using tb::Duration;
using tb::TimeBufferManager;
using Finish = ruvex_types::Expected<tb::SlotStats, std::string>;

constexpr const char* kSendWarning = "failed to send timing request - controller may have shut down";
constexpr const char* kNoResponse = "Failed to receive response from controller";
constexpr const char* kNoSend = "Failed to send request - controller may have shut down";

std::string error_of(const Finish& r) { return r ? std::string("(statistics)") : r.error(); }

// finish_slot_processing on a thread of its own.
std::future<Finish> finish_async(const TimeBufferManager& m, std::uint64_t slot) {
  std::packaged_task<Finish()> task([&m, slot] { return m.finish_slot_processing(slot); });
  std::future<Finish> f = task.get_future();
  std::thread(std::move(task)).detach();
  return f;
}

std::size_t queued(const TimeBufferManager& m) { return m.async_buffer().request_sender.len(); }

fs::path temp_path(const std::string& name) {
  return fs::temp_directory_path() / ("ruvex_timing_" + std::to_string(::getpid()) + "_" + name);
}

TEST(TimingManager, FrameRoundTripKeepsTaskTimesPerFrame) {
  auto m = TimeBufferManager::new_async(3, 1, false);
  EXPECT_FALSE(m->use_rdtsc());
  m->add_task_time(0, "before start", 2, Duration::from_nanos(5));
  m->start_slot_processing(0);
  m->add_task_time(0, "filter", 3, Duration::from_nanos(400));
  m->add_task_time(0, "filter", 4, Duration::from_nanos(300));
  const Finish first = m->finish_slot_processing(0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->frame_index, 0u);
  EXPECT_EQ(first->task_times.size(), 2u);
  EXPECT_EQ(first->task_times.at("filter"), (std::vector<tb::TaskSample>{{3, Duration::from_nanos(400)},
                                                                         {4, Duration::from_nanos(300)}}));
  m->add_task_time(0, "filter", 3, Duration::from_nanos(1));  // the next frame's
  // Names kept in the request and names beyond its inline room.
  const std::string at_limit(tb::TaskName::kInlineCapacity, 'a');
  const std::string beyond = at_limit + std::string("b\0c", 3);
  m->add_task_time(0, at_limit, 1, Duration::from_nanos(2));
  m->add_task_time(0, beyond, 1, Duration::from_nanos(3));
  m->start_slot_processing(0);
  const Finish second = m->finish_slot_processing(0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->frame_index, 1u);
  EXPECT_EQ(second->task_times.at("filter").size(), 1u);
  EXPECT_EQ(second->task_times.at(at_limit).at(0).duration, Duration::from_nanos(2));
  EXPECT_EQ(second->task_times.at(beyond).at(0).duration, Duration::from_nanos(3));

  const fs::path out = temp_path("round_trip.txt");
  m->print_stats("round_trip.txt", out.string(), 0);
  const std::string text = ruvex_test::read_file(out);
  fs::remove(out);
  EXPECT_EQ(text.rfind("Time Statistics for round_trip.txt\nTotal Slots: 3\nTiming Method: Instant\n", 0), 0u) << text;
  EXPECT_NE(text.find("  Frames per Slot: Slot 0: 2, Slot 1: 0\n"), std::string::npos) << text;

  const fs::path json_out = temp_path("round_trip.json");
  m->write_json_report({{"filter", {}}}, json_out.string(), 1);
  const std::string json_text = ruvex_test::read_file(json_out);
  fs::remove(json_out);
  EXPECT_NE(json_text.find("\"total_frames\": 1"), std::string::npos) << json_text;
}

TEST(TimingManager, CounterReadings) {
  auto m = TimeBufferManager::new_async(2, 1, true);
  m->start_slot_processing(1);
  const Finish r = m->finish_slot_processing(1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->slot, 1u);
}

// Every request of every thread arrives, each thread's in the order sent.
TEST(TimingManager, EightThreadsOfTenThousandTaskTimesInOrder) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kEach = 10'000;
  auto m = TimeBufferManager::new_async(2, 1, false);
  m->start_slot_processing(0);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&m, t] {
      const std::string name = "task-" + std::to_string(t);
      for (std::uint64_t i = 0; i < kEach; ++i) m->add_task_time(0, name, static_cast<tb::WorkerId>(t), Duration::from_nanos(i));
    });
  }
  for (auto& s : senders) s.join();
  const Finish r = m->finish_slot_processing(0);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->task_times.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const auto& samples = r->task_times.at("task-" + std::to_string(t));
    ASSERT_EQ(samples.size(), kEach);
    for (std::uint64_t i = 0; i < kEach; ++i) {
      ASSERT_EQ(samples[i].duration, Duration::from_nanos(i)) << "thread " << t;
      ASSERT_EQ(samples[i].worker, static_cast<tb::WorkerId>(t));
    }
  }
}

// A release waits for the requests queued before it; an idle release logs nothing.
TEST(TimingManager, ReleaseAppliesQueuedRequestsThenJoins) {
  ScopedCapture capture("trace");
  auto m = TimeBufferManager::new_async(2, 1, false);
  const std::shared_ptr<tb::SharedTimeBuffer> buffer = m->async_buffer().buffer;
  std::future<void> released;
  {
    auto guard = buffer->lock();  // nothing can be applied yet
    for (int i = 0; i < 1000; ++i) m->add_task_time(1, "step", tb::kRuntimeWorker, Duration::from_nanos(1));
    released = std::async(std::launch::async, [m = std::move(m)]() mutable { m.reset(); });
    EXPECT_EQ(released.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  }
  ruvex_test::wait_ready(released, "the manager's release");
  released.get();
  EXPECT_EQ(buffer->lock()->open_task_times(1).at("step").size(), 1000u);

  auto idle = TimeBufferManager::new_async(2, 1, false);
  idle.reset();
  EXPECT_TRUE(capture.events().empty());
}

// The controller on its own: a finish whose requester stopped waiting is
// applied all the same, silently; requests kinds that nothing sends are
// released unapplied.
TEST(TimingController, UnansweredFinishAndUnsentKinds) {
  ScopedCapture capture("trace");
  tb::AsyncTimeBuffer async = tb::AsyncTimeBuffer::create(2, 1, false);
  const std::shared_ptr<tb::SharedTimeBuffer> buffer = async.buffer;
  auto& tx = async.request_sender;
  ASSERT_TRUE(tx.send(tb::StartSlot{0, tb::TimingInstant::now(false)}));
  {
    auto [reply, response] = ruvex_core::channel::oneshot<tb::SlotStats>();
    auto gone = std::move(response);
    ASSERT_TRUE(tx.send(tb::FinishSlot{0, tb::TimingInstant::now(false), std::move(reply)}));
  }
  auto [stats_reply, stats_response] = ruvex_core::channel::oneshot<std::vector<tb::SlotStats>>();
  ASSERT_TRUE(tx.send(tb::GetSlotStats{0, std::move(stats_reply)}));
  auto [done_reply, done_response] = ruvex_core::channel::oneshot<std::monostate>();
  ASSERT_TRUE(tx.send(tb::PrintStats{"name", std::nullopt, 0, std::move(done_reply)}));
  ASSERT_TRUE(tx.send(tb::AddTaskCycles{0, tb::TaskName("c"), 1, 100}));
  EXPECT_FALSE(stats_response.recv().has_value());  // released without a reply
  EXPECT_FALSE(done_response.recv().has_value());
  tb::AsyncTimeBuffer::shutdown(std::move(async));
  auto guard = buffer->lock();
  EXPECT_EQ(guard->slot_stats(0).size(), 1u);
  EXPECT_TRUE(guard->open_task_times(0).empty());
  EXPECT_TRUE(capture.events().empty());
}

// The controller stops fatally on a request (here a start of slot 9 with 9
// slots): the run goes on, each later call fails with its warning or error,
// the report is refused, and the release logs both shutdown warnings.
TEST(TimingManager, ControllerGoneAfterAnOutOfRangeStart) {
  ScopedCapture capture("trace");
  testing::internal::CaptureStderr();
  auto m = TimeBufferManager::new_async(9, 1, false);
  m->start_slot_processing(9);
  // Queued behind the fatal start, or sent after it: fails either way.
  const std::string first = error_of(m->finish_slot_processing(0));
  EXPECT_TRUE(first == kNoResponse || first == kNoSend) << first;
  EXPECT_EQ(error_of(m->finish_slot_processing(0)), kNoSend);
  capture.clear();
  m->add_task_time(0, "filter", 1, Duration::from_nanos(1));
  m->add_task_time(0, "filter", 1, Duration::from_nanos(1));
  m->start_slot_processing(0);
  EXPECT_EQ(capture.find(kSendWarning).size(), 3u);
  EXPECT_EQ(capture.find(kSendWarning)[0].target, "ruvex_core::time_buffer::buffer");

  const fs::path out = temp_path("gone.txt");
  m->print_stats("gone.txt", out.string(), 0);
  EXPECT_FALSE(fs::exists(out));
  const auto refused = capture.find("failed to print stats");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].target, "ruvex_core::time_buffer");
  EXPECT_EQ(refused[0].field("error"), "Failed to acquire lock on time buffer");
  m->write_json_report({{"filter", {}}}, out.string(), 0);
  EXPECT_FALSE(fs::exists(out));
  const auto refused_json = capture.find("failed to write JSON report");
  ASSERT_EQ(refused_json.size(), 1u);
  EXPECT_EQ(refused_json[0].level, ruvex_core::logging::Level::Warn);
  EXPECT_EQ(refused_json[0].target, "ruvex_core::time_buffer");
  EXPECT_EQ(refused_json[0].field("error"), "Failed to acquire lock on time buffer");

  capture.clear();
  m.reset();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "failed to send shutdown request");
  EXPECT_EQ(events[1].message, "controller thread panicked during shutdown");
  EXPECT_EQ(events[1].target, "ruvex_core::time_buffer::buffer");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Slot ID 9 out of bounds (max: 8)"), std::string::npos);
}

// The controller dies on a finish whose requester is blocked waiting for it,
// with more finishes queued behind: every waiter wakes with an error.
TEST(TimingManager, ControllerDeathWakesBlockedAndQueuedWaiters) {
  ScopedCapture capture("trace");
  testing::internal::CaptureStderr();
  auto m = TimeBufferManager::new_async(4, 1, false);
  std::future<Finish> held;
  std::vector<std::future<Finish>> queued_waiters;
  {
    // While the test holds the lock the controller can take one request and
    // then waits, so the queue order is fixed.
    auto guard = m->async_buffer().buffer->lock();
    m->start_slot_processing(0);
    m->start_slot_processing(2);
    ruvex_test::wait_until([&] { return queued(*m) == 1; }, "the controller to take the first start");
    held = finish_async(*m, 1);  // slot 1 was never started: fatal when applied
    ruvex_test::wait_until([&] { return queued(*m) == 2; }, "the fatal finish to be queued");
    queued_waiters.push_back(finish_async(*m, 0));
    ruvex_test::wait_until([&] { return queued(*m) == 3; }, "the first queued finish");
    queued_waiters.push_back(finish_async(*m, 2));
    ruvex_test::wait_until([&] { return queued(*m) == 4; }, "the second queued finish");
  }
  ruvex_test::wait_ready(held, "the held finish");
  EXPECT_EQ(error_of(held.get()), kNoResponse);
  for (auto& w : queued_waiters) {
    ruvex_test::wait_ready(w, "a queued finish");
    EXPECT_EQ(error_of(w.get()), kNoResponse);
  }

  // The process lives on; later requests fail at once.
  EXPECT_EQ(error_of(m->finish_slot_processing(3)), kNoSend);
  m->add_task_time(3, "x", 0, Duration{});
  EXPECT_EQ(capture.find(kSendWarning).size(), 1u);
  {
    auto guard = m->async_buffer().buffer->lock();
    EXPECT_TRUE(guard.abandoned());
  }
  capture.clear();
  m.reset();
  ASSERT_EQ(capture.events().size(), 2u);
  EXPECT_EQ(capture.events()[0].message, "failed to send shutdown request");
  EXPECT_EQ(capture.events()[1].message, "controller thread panicked during shutdown");
  // Written by the controller once it has unwound (the join waits for it).
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Slot 1 processing was never started or was already finished"),
            std::string::npos);
}

TEST(TimingManager, FinishBeyondTheLastSlot) {
  testing::internal::CaptureStderr();
  auto m = TimeBufferManager::new_async(2, 1, false);
  EXPECT_EQ(error_of(m->finish_slot_processing(2)), kNoResponse);
  EXPECT_EQ(error_of(m->finish_slot_processing(0)), kNoSend);
  m.reset();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Slot ID 2 out of bounds (max: 1)"), std::string::npos);
}

}  // namespace
