// ctest-labels: concurrency
// The one context of a thread: what a starting thread sets, and the views
// that read it (WORKER_ID, WORKER_INDEX, WORKER_RECORDER, WORKER_STATE,
// fatal reports, task records).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_recorder.hpp"
#include "custom_scheduler/worker.hpp"
#include "fatal.hpp"
#include "platform/cpu.hpp"
#include "scheduler.hpp"
#include "support/process.hpp"
#include "support/sync.hpp"
#include "thread_context.hpp"

namespace {

namespace tc = ruvex_core::thread_context;
namespace sch = ruvex_core::scheduler;
namespace ar = ruvex_core::async_recorder;
using ruvex_core::ThreadKind;

// Runs `body` on a new thread and waits for it.
template <class F>
void on_new_thread(F&& body) {
  std::thread t(std::forward<F>(body));
  t.join();
}

TEST(ThreadContext, AFreshThreadHasEverythingUnset) {
  on_new_thread([] {
    const tc::ThreadContext& c = tc::current();
    EXPECT_EQ(c.kind, ThreadKind::Other);
    EXPECT_EQ(c.core, tc::kUnset);
    const std::size_t id = sch::WORKER_ID;
    EXPECT_EQ(id, sch::kUnset);
    EXPECT_EQ(sch::WORKER_INDEX, sch::kUnset);
    EXPECT_FALSE(ar::WORKER_RECORDER);
    EXPECT_EQ(ruvex_core::custom_scheduler::WORKER_STATE.get(), ruvex_core::custom_scheduler::WorkerState{});
  });
}

// One call sets kind, name, core, the per-thread values and the record lane;
// the records the thread makes carry its core.
TEST(ThreadContext, EnterSetsEveryViewAndTheRecordLane) {
  const auto allowed = ruvex_core::platform::current_thread_affinity();
  ASSERT_FALSE(allowed.empty());
  const std::size_t core = allowed.back();
  auto recorder = ar::AsyncRecorder::create(4, 100);
  on_new_thread([&] {
    tc::ThreadStart start(ThreadKind::CustomWorker);
    start.name = "worker-7";
    start.name_thread = true;
    start.core = core;
    start.pin = true;
    start.worker_id = core;
    start.index = 7;
    start.group = 2;
    start.recorder = recorder.get();
    start.lane = 3;
    EXPECT_TRUE(tc::enter(start));

    EXPECT_TRUE(tc::current().pinned);
    EXPECT_EQ(ruvex_core::thread_kind(), ThreadKind::CustomWorker);
    EXPECT_EQ(std::string(tc::current().label), "worker-7");
    EXPECT_EQ(ruvex_core::platform::current_thread_name(), "worker-7");
    EXPECT_EQ(ruvex_core::platform::current_thread_affinity(), std::vector<std::size_t>{core});
    EXPECT_EQ(sch::WORKER_ID, core);
    EXPECT_EQ(sch::WORKER_INDEX, 7u);
    EXPECT_EQ(fmt::format("{}", sch::WORKER_INDEX), "7");
    EXPECT_EQ(ruvex_core::custom_scheduler::WORKER_STATE.get(),
              (ruvex_core::custom_scheduler::WorkerState{7, 2, core}));
    ASSERT_TRUE(ar::WORKER_RECORDER);
    ar::run_recorded(std::chrono::steady_clock::now(), {.slot = 5, .job_id = 9, .task_id = 3, .index = 1}, [] {});

    // The views assign like the variables they stand for.
    sch::WORKER_ID = 42;
    EXPECT_EQ(tc::current().worker_id, 42u);
    ar::WORKER_RECORDER.reset();
    EXPECT_FALSE(ar::WORKER_RECORDER);
  });
  const std::string csv =
      (std::filesystem::temp_directory_path() / fmt::format("ruvex_ctx_{}.csv", ::getpid())).string();
  ASSERT_TRUE(recorder->write_to_csv(csv).has_value());
  const std::string text = ruvex_test::read_file(csv);
  std::filesystem::remove(csv);
  EXPECT_NE(text.find(fmt::format("\n5,9,")), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format(",{},3,1\n", core)), std::string::npos) << text;
}

// A lane beyond the collector's lanes installs nothing (the thread records
// nothing); a pin that fails is reported.
TEST(ThreadContext, MissingLaneAndFailedPin) {
  auto recorder = ar::AsyncRecorder::create(2, 100);
  on_new_thread([&] {
    tc::ThreadStart start(ThreadKind::PoolWorker);
    start.recorder = recorder.get();
    start.lane = 2;
    EXPECT_TRUE(tc::enter(start));  // no pinning asked for
    EXPECT_FALSE(tc::current().pinned);
    EXPECT_FALSE(ar::WORKER_RECORDER);
    // Pinning to a core that does not exist fails, and says so.
    start.core = tc::kUnset - 1;
    start.pin = true;
    EXPECT_FALSE(tc::enter(start));
    EXPECT_FALSE(tc::current().pinned);
  });
}

// The label of a ThreadStart names the thread in its fatal report.
TEST(ThreadContext, FatalReportsUseTheLabel) {
  ::testing::internal::CaptureStderr();
  on_new_thread([] {
    tc::ThreadStart start(ThreadKind::CustomWorker);
    start.name = "worker-3";
    EXPECT_FALSE(ruvex_core::run_thread_root(start, [] { ruvex_core::fatal("job failed"); }));
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "thread 'worker-3' stopped: job failed\n");
}

}  // namespace
