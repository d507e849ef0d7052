// ctest-labels: concurrency
#include "custom_scheduler/custom_scheduler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "fatal.hpp"
#include "logging.hpp"
#include "async_recorder.hpp"
#include "platform/cpu.hpp"
#include "scheduler.hpp"
#include "support/sync.hpp"

namespace cs = ruvex_core::custom_scheduler;
namespace logging = ruvex_core::logging;
namespace wr = ruvex_core::worker_range;
namespace platform = ruvex_core::platform;
using ruvex_core::scheduler::TaskMeta;
using std::chrono::steady_clock;
using ruvex_test::eventually;
using ruvex_test::wait_until;

namespace {

// A job body that holds its worker until released.
class Gate {
 public:
  std::function<void()> blocker() {
    return [this] {
      entered_.fetch_add(1);
      wait_until([this] { return open_.load(); }, "the test to open the gate");
    };
  }
  bool wait_entered(int n) {
    return eventually([&] { return entered_.load() >= n; });
  }
  void open() { open_.store(true); }

 private:
  std::atomic<int> entered_{0};
  std::atomic<bool> open_{false};
};

// What a job saw of its thread.
struct Seen {
  std::string name;
  std::size_t worker_index;
  std::size_t worker_id;
  cs::WorkerState state;
  std::vector<std::size_t> mask;
};

class Log {
 public:
  void add(Seen s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }
  void add_label(std::string label) {
    std::lock_guard l(mu_);
    labels_.push_back(std::move(label));
  }
  std::size_t size() const {
    std::lock_guard l(mu_);
    return seen_.size() + labels_.size();
  }
  std::vector<Seen> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  std::vector<std::string> labels() const {
    std::lock_guard l(mu_);
    return labels_;
  }
  std::function<void()> recorder() {
    return [this] {
      add(Seen{platform::current_thread_name(), ruvex_core::scheduler::WORKER_INDEX,
               ruvex_core::scheduler::WORKER_ID, cs::WORKER_STATE, platform::current_thread_affinity()});
    };
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<std::string> labels_;
};

cs::CustomSchedulerBuilder builder(std::size_t system_threads = 0, bool record = false,
                                   std::shared_ptr<ruvex_core::worker_hook::WorkerHook> hook = nullptr) {
  ruvex_core::scheduler::SchedulerConfig config;
  config.start_time = steady_clock::now();
  config.system_threads = system_threads;
  config.record = record;
  config.hook = std::move(hook);
  return cs::CustomSchedulerBuilder(config);
}

wr::WorkerAffinityConfig ranges(std::initializer_list<wr::WorkerRange> rs, std::size_t workers) {
  return wr::WorkerAffinityConfig::from_worker_ranges(std::unordered_set<wr::WorkerRange>(rs), workers);
}

// Ranges are written inclusive, as in a graph file.
wr::WorkerRange incl(std::size_t first, std::size_t last) { return wr::WorkerRange{first, last + 1}; }

cs::CustomScheduler build_global(std::size_t workers) {
  return builder().with_group(cs::WorkerGroupConfig{workers, 0, cs::kSpinRounds}).build();
}

bool cores_for(std::size_t threads) { return platform::online_cpus() >= std::max<std::size_t>(threads, 2); }

#define REQUIRE_CORES(n)                                                          \
  do {                                                                            \
    if (!cores_for(n)) GTEST_SKIP() << "needs " << (n) << " online processors"; \
  } while (0)

cs::NodeTaskDesc node_task(std::uint16_t id, std::uint64_t index = 0) {
  cs::NodeTaskDesc d;
  d.task_info.id = id;
  d.task_info.index = index;
  d.task_info.count = 1;
  return d;
}

std::vector<std::size_t> worker_ids_of(const cs::CustomScheduler& s, std::size_t group) {
  return s.groups().at(group).worker_ids;
}

}  // namespace

// One worker serving only range 0-0, no global worker: with the worker held,
// one job in each channel, queued lowest first, runs in strict priority tiers
// with the group before the global channels.
TEST(CustomSchedulerPollOrder, SixChannelsInDecidedOrder) {
  REQUIRE_CORES(1);
  logging::ScopedCapture cap("trace");
  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(0, 0)}, 1), 1).build();
  ASSERT_EQ(s.worker_threads(), 1u);
  EXPECT_EQ(cap.find("all workers assigned to ranges; global tasks handled by range workers").size(), 1u);

  Gate gate;
  Log log;
  s.spawn_in_group_with_meta(1, 0, std::nullopt, gate.blocker());
  ASSERT_TRUE(gate.wait_entered(1));

  auto label = [&log](const char* l) { return [&log, l] { log.add_label(l); }; };
  s.spawn_with_meta_priority(2, std::nullopt, label("global low"));
  s.spawn_with_meta_priority(7, std::nullopt, label("global byte 7"));  // above 2: low
  s.spawn_in_group_with_meta(1, 2, std::nullopt, label("group low"));
  s.spawn_with_meta_priority(1, std::nullopt, label("global normal"));
  s.spawn_in_group_with_meta(1, 1, std::nullopt, label("group normal"));
  s.spawn_with_meta_priority(0, std::nullopt, label("global high"));
  s.spawn_in_group_with_meta(1, 0, std::nullopt, label("group high"));
  gate.open();

  ASSERT_TRUE(eventually([&] { return log.size() == 7; }));
  EXPECT_EQ(log.labels(), (std::vector<std::string>{"group high", "global high", "group normal", "global normal",
                                                    "group low", "global low", "global byte 7"}));
  EXPECT_TRUE(eventually([&] { return s.completed_count() == 8; }));
  EXPECT_EQ(s.submitted_count(), 8u);
}

// Group 0 named explicitly goes to the global channels, which a global worker
// drains; typed tasks follow the same tiers.
TEST(CustomSchedulerPollOrder, TypedTasksAndGroupZero) {
  REQUIRE_CORES(1);
  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(0, 0)}, 1), 1).build();
  Log log;
  s.set_node_executor([&log](cs::NodeTaskDesc d) { log.add_label("node " + std::to_string(d.task_info.id)); });
  Gate gate;
  s.spawn_in_group_with_meta(1, 0, std::nullopt, gate.blocker());
  ASSERT_TRUE(gate.wait_entered(1));
  s.spawn_node(node_task(3), 0, 2);                                               // global low
  s.spawn_in_group_with_meta(0, 1, std::nullopt, [&] { log.add_label("g0"); });  // global normal
  s.spawn_node(node_task(2), 1, 1);                                               // group normal
  s.spawn_node(node_task(1), 99, 0);                                              // unknown: global high
  gate.open();
  ASSERT_TRUE(eventually([&] { return log.size() == 4; }));
  EXPECT_EQ(log.labels(), (std::vector<std::string>{"node 1", "node 2", "g0", "node 3"}));
}

// 4 workers, range 2-3: group 1 is workers 2 and 3 on their named threads,
// the rest global; a job for an unknown group runs on a global worker.
TEST(CustomSchedulerGroups, RangeJobsOnGroupThreadsUnknownOnGlobal) {
  REQUIRE_CORES(4);
  logging::ScopedCapture cap("trace");
  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(2, 3)}, 4), 4).build();
  ASSERT_EQ(s.worker_threads(), 4u);
  EXPECT_EQ(worker_ids_of(s, 0), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(worker_ids_of(s, 1), (std::vector<std::size_t>{2, 3}));
  EXPECT_TRUE(cap.find("worker count mismatch").empty());
  const auto global_line = cap.find("configuring global worker group");
  ASSERT_EQ(global_line.size(), 1u);
  EXPECT_EQ(global_line[0].field("global_worker_count"), "2");
  const auto range_line = cap.find("configuring range group");
  ASSERT_EQ(range_line.size(), 1u);
  EXPECT_EQ(range_line[0].field("group_id"), "1");
  EXPECT_EQ(range_line[0].field("start"), "2");
  EXPECT_EQ(range_line[0].field("end"), "4");

  Log group_log;
  for (int i = 0; i < 40; ++i) s.spawn_in_group_with_meta(1, static_cast<std::uint8_t>(i % 3), std::nullopt, group_log.recorder());
  s.set_node_executor([&group_log](cs::NodeTaskDesc) { group_log.recorder()(); });
  for (int i = 0; i < 10; ++i) s.spawn_node(node_task(5), 1, 1);
  ASSERT_TRUE(eventually([&] { return group_log.size() == 50; }));
  const auto& g1 = s.groups()[1];
  for (const Seen& seen : group_log.seen()) {
    EXPECT_TRUE(seen.name == "worker-2" || seen.name == "worker-3") << seen.name;
    EXPECT_EQ(seen.state.group_idx, 1u);
    EXPECT_EQ(seen.name, "worker-" + std::to_string(seen.worker_index));
    EXPECT_EQ(seen.state.worker_id, seen.worker_index);
    const auto pos = std::find(g1.worker_ids.begin(), g1.worker_ids.end(), seen.worker_index) - g1.worker_ids.begin();
    EXPECT_EQ(seen.worker_id, g1.core_ids.at(static_cast<std::size_t>(pos)));
    EXPECT_EQ(seen.state.core_id, seen.worker_id);
  }

  // With both group workers held, only a global worker can take a job for a
  // group that does not exist.
  Gate gate;
  s.spawn_in_group_with_meta(1, 0, std::nullopt, gate.blocker());
  s.spawn_in_group_with_meta(1, 0, std::nullopt, gate.blocker());
  ASSERT_TRUE(gate.wait_entered(2));
  Log global_log;
  s.spawn_in_group_with_meta(7, 1, std::nullopt, global_log.recorder());
  s.spawn_with_meta_priority(0, std::nullopt, global_log.recorder());
  ASSERT_TRUE(eventually([&] { return global_log.size() == 2; }));
  for (const Seen& seen : global_log.seen()) {
    EXPECT_TRUE(seen.name == "worker-0" || seen.name == "worker-1") << seen.name;
    EXPECT_EQ(seen.state.group_idx, 0u);
  }
  gate.open();
  // The held jobs still read the gate until they return.
  EXPECT_TRUE(eventually([&] { return s.completed_count() == 54; }));
}

// Range 1-2 inside 0-3: its workers serve the outer group, so the inner one
// has none (the 6 planned threads put the 2 extra in group 0); its jobs still
// run, on the global channels.
TEST(CustomSchedulerGroups, NestedRangeGroupJobsComplete) {
  REQUIRE_CORES(6);
  logging::ScopedCapture cap("trace");
  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(0, 3), incl(1, 2)}, 4), 4).build();
  EXPECT_EQ(s.worker_threads(), 6u);
  const auto mismatch = cap.find("worker count mismatch");
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[0].level, logging::Level::Warn);
  EXPECT_EQ(mismatch[0].field("group_idx"), "0");
  EXPECT_EQ(mismatch[0].field("expected"), "0");
  EXPECT_EQ(mismatch[0].field("actual"), "2");
  EXPECT_EQ(mismatch[1].field("group_idx"), "2");
  EXPECT_EQ(mismatch[1].field("expected"), "2");
  EXPECT_EQ(mismatch[1].field("actual"), "0");
  EXPECT_EQ(s.get_affinity_group(wr::WorkerRangeSpec::range(incl(1, 2))), 2u);
  EXPECT_EQ(s.get_affinity_group(wr::WorkerRangeSpec::range(incl(0, 3))), 1u);

  std::atomic<int> ran{0};
  s.set_node_executor([&ran](cs::NodeTaskDesc) { ran.fetch_add(1); });
  for (int i = 0; i < 20; ++i) {
    s.spawn_in_group_with_meta(2, static_cast<std::uint8_t>(i % 3), std::nullopt, [&ran] { ran.fetch_add(1); });
    s.spawn_node(node_task(1), 2, static_cast<std::uint8_t>(i % 3));
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == 40; }));
}

// Overlapping ranges 0-3 and 2-5 with 6 workers: 8 threads; 0-3 serve group
// 1, 4-5 group 2, 6-7 group 0; mismatch lines for groups 0 and 2.
TEST(CustomSchedulerGroups, OverlappingRangesLogMismatches) {
  REQUIRE_CORES(8);
  logging::ScopedCapture cap("trace");
  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(0, 3), incl(2, 5)}, 6), 6).build();
  ASSERT_EQ(s.worker_threads(), 8u);
  EXPECT_EQ(cap.find("all workers assigned to ranges; global tasks handled by range workers").size(), 1u);
  EXPECT_EQ(worker_ids_of(s, 0), (std::vector<std::size_t>{6, 7}));
  EXPECT_EQ(worker_ids_of(s, 1), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(worker_ids_of(s, 2), (std::vector<std::size_t>{4, 5}));

  const auto mismatch = cap.find("worker count mismatch");
  ASSERT_EQ(mismatch.size(), 2u);
  EXPECT_EQ(mismatch[0].field("group_idx"), "0");
  EXPECT_EQ(mismatch[0].field("expected"), "0");
  EXPECT_EQ(mismatch[0].field("actual"), "2");
  EXPECT_EQ(mismatch[1].field("group_idx"), "2");
  EXPECT_EQ(mismatch[1].field("expected"), "4");
  EXPECT_EQ(mismatch[1].field("actual"), "2");

  const auto ready = cap.find("worker group ready");
  ASSERT_EQ(ready.size(), 3u);
  const auto& g1 = s.groups()[1];
  EXPECT_EQ(ready[1].field("group_idx"), "1");
  EXPECT_EQ(ready[1].field("actual_workers"), "4");
  EXPECT_EQ(ready[1].field("worker_ids"), "[0, 1, 2, 3]");
  EXPECT_EQ(ready[1].field("core_ids"), fmt::format("[{}]", fmt::join(g1.core_ids, ", ")));
  EXPECT_EQ(cap.find("worker-to-group assignment").size(), 8u);

  const auto alloc = cap.find("custom scheduler core allocation");
  ASSERT_EQ(alloc.size(), 1u);
  EXPECT_EQ(alloc[0].field("worker_threads"), "8");
  EXPECT_EQ(alloc[0].field("available_cores"), std::to_string(platform::online_cpus()));
  EXPECT_TRUE(alloc[0].has_field("main_core"));
}

// Ranges 0-3 and 4-7 cover all 8 workers: group 0 is planned empty (with the
// warning), and no mismatch is logged.
TEST(CustomSchedulerGroups, AllWorkersInRanges) {
  REQUIRE_CORES(8);
  logging::ScopedCapture cap("trace");
  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(0, 3), incl(4, 7)}, 8), 8).build();
  const auto warn = cap.find("all workers assigned to ranges; global tasks handled by range workers");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  EXPECT_EQ(warn[0].target, "ruvex_core::custom_scheduler");
  EXPECT_TRUE(cap.find("configuring global worker group").empty());
  EXPECT_TRUE(cap.find("worker count mismatch").empty());
  EXPECT_EQ(worker_ids_of(s, 0), std::vector<std::size_t>{});
  EXPECT_EQ(worker_ids_of(s, 2), (std::vector<std::size_t>{4, 5, 6, 7}));

  // Global work is still done, by the range workers.
  std::atomic<int> ran{0};
  for (int i = 0; i < 16; ++i) s.spawn_with_meta_priority(1, std::nullopt, [&ran] { ran.fetch_add(1); });
  EXPECT_TRUE(eventually([&] { return ran.load() == 16; }));
}

TEST(CustomSchedulerGroups, AffinityGroupQueries) {
  REQUIRE_CORES(4);
  cs::CustomScheduler plain = build_global(1);
  EXPECT_EQ(plain.get_affinity_group(wr::WorkerRangeSpec::range(incl(0, 0))), 0u);

  cs::CustomScheduler s = builder().with_affinity_groups(ranges({incl(0, 1), incl(2, 3)}, 4), 4).build();
  EXPECT_EQ(s.get_affinity_group(std::nullopt), 0u);
  EXPECT_EQ(s.get_affinity_group(wr::WorkerRangeSpec::count(2)), 0u);
  EXPECT_EQ(s.get_affinity_group(wr::WorkerRangeSpec::range(incl(0, 1))), 1u);
  EXPECT_EQ(s.get_affinity_group(wr::WorkerRangeSpec::range(incl(2, 3))), 2u);
  EXPECT_EQ(s.get_affinity_group(wr::WorkerRangeSpec::range(incl(1, 2))), 0u);  // no node declared it
}

// No affinity configuration: one group 0, threads worker-0.. on consecutive
// cores from the plan's worker start.
TEST(CustomSchedulerGroups, GlobalOnlyNamesAndCores) {
  REQUIRE_CORES(4);
  cs::CustomScheduler s = build_global(4);
  ASSERT_EQ(s.groups().size(), 1u);
  const auto& g = s.groups()[0];
  EXPECT_EQ(g.worker_ids, (std::vector<std::size_t>{0, 1, 2, 3}));
  for (std::size_t i = 1; i < g.core_ids.size(); ++i) EXPECT_EQ(g.core_ids[i], g.core_ids[0] + i);

  const std::vector<std::size_t> allowed = platform::current_thread_affinity();
  Gate gate;
  Log log;
  for (int i = 0; i < 4; ++i) {
    s.spawn_with_meta_priority(1, std::nullopt, [&] {
      log.recorder()();
      gate.blocker()();
    });
  }
  ASSERT_TRUE(gate.wait_entered(4));  // four jobs held at once: one per worker
  std::set<std::string> names;
  for (const Seen& seen : log.seen()) {
    names.insert(seen.name);
    EXPECT_EQ(seen.worker_id, g.core_ids.at(seen.worker_index));
    // Pinning is best effort: a core outside the allowed set stays unpinned.
    if (std::find(allowed.begin(), allowed.end(), seen.worker_id) != allowed.end()) {
      EXPECT_EQ(seen.mask, std::vector<std::size_t>{seen.worker_id});
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"worker-0", "worker-1", "worker-2", "worker-3"}));
  gate.open();
  // The held jobs still read the gate until they return.
  EXPECT_TRUE(eventually([&] { return s.completed_count() == 4; }));

  // Not a worker: the per-thread values keep their initial state.
  EXPECT_EQ(ruvex_core::scheduler::WORKER_INDEX, SIZE_MAX);
  EXPECT_EQ(cs::WORKER_STATE.get(), cs::WorkerState{});
}

TEST(CustomSchedulerExecutor, FirstExecutorWinsSecondWarns) {
  REQUIRE_CORES(2);
  logging::ScopedCapture cap("trace");
  cs::CustomScheduler s = build_global(2);
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  s.set_node_executor([&first](cs::NodeTaskDesc) { first.fetch_add(1); });
  s.set_node_executor([&second](cs::NodeTaskDesc) { second.fetch_add(1); });
  const auto warn = cap.find("node executor already installed; ignoring");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  for (int i = 0; i < 10; ++i) s.spawn_node(node_task(1), 0, 1);
  ASSERT_TRUE(eventually([&] { return first.load() == 10; }));
  EXPECT_EQ(second.load(), 0);
}

// Typed tasks before any executor are dropped but counted as completed; an
// executor installed while workers run is seen by them.
TEST(CustomSchedulerExecutor, TypedTaskBeforeExecutorCountsAsCompleted) {
  REQUIRE_CORES(2);
  cs::CustomScheduler s = build_global(2);
  for (int i = 0; i < 3; ++i) s.spawn_node(node_task(1), 0, 0);
  ASSERT_TRUE(eventually([&] { return s.completed_count() == 3; }));
  EXPECT_EQ(s.submitted_count(), 3u);

  std::atomic<std::uint64_t> seq_sum{0};
  std::atomic<int> ran{0};
  s.set_node_executor([&](cs::NodeTaskDesc d) {
    seq_sum.fetch_add(d.seq);
    ran.fetch_add(1);
  });
  for (int i = 0; i < 3; ++i) s.spawn_node(node_task(1), 0, 0);
  ASSERT_TRUE(eventually([&] { return ran.load() == 3; }));
  EXPECT_EQ(seq_sum.load(), 3u + 4u + 5u);  // sequence numbers count every submission
  EXPECT_TRUE(eventually([&] { return s.completed_count() == 6; }));
}

TEST(CustomSchedulerShutdown, IdleShutdownIsPrompt) {
  REQUIRE_CORES(4);
  cs::CustomScheduler s = build_global(4);
  std::atomic<int> ran{0};
  s.spawn_with_meta_priority(1, std::nullopt, [&] { ran.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return ran.load() == 1; }));
  std::this_thread::yield();
  const auto t0 = steady_clock::now();
  s.shutdown();
  const auto took = steady_clock::now() - t0;
  // Idle workers see the flag within one 500 us wait; allow a loaded machine
  // plenty of slack.
  EXPECT_LT(took, std::chrono::seconds(2));
  s.shutdown();  // a second call finds nothing left to join
}

// A worker busy when shutdown begins finishes its job and leaves; what is
// still queued never runs, nor what is submitted afterwards.
TEST(CustomSchedulerShutdown, QueuedJobsStayUnrun) {
  REQUIRE_CORES(1);
  cs::CustomScheduler s = build_global(1);
  const auto state = s.shared();
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  s.spawn_with_meta_priority(0, std::nullopt, [&] {
    entered.store(true);
    wait_until([&] { return state->shutdown.load(); }, "the shutdown flag");
    finished.store(true);
  });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) s.spawn_with_meta_priority(0, std::nullopt, [&] { ran.fetch_add(1); });
  s.set_node_executor([&](cs::NodeTaskDesc) { ran.fetch_add(1); });
  s.spawn_node(node_task(1), 0, 0);
  s.shutdown();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(s.completed_count(), 1u);
  s.spawn_with_meta_priority(0, std::nullopt, [&] { ran.fetch_add(1); });
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(s.submitted_count(), 8u);
}

// Two callers at once: the one that does not join must still wait for the
// worker to end, not return while it runs a job.
TEST(CustomSchedulerShutdown, ConcurrentCallersBothWaitForWorkers) {
  REQUIRE_CORES(1);
  cs::CustomScheduler s = build_global(1);
  cs::StopState& stop = s.shared()->stop;
  const auto stop_view = [&](auto get) {
    std::lock_guard lock(stop.mu);
    return get();
  };
  Gate gate;
  std::atomic<bool> finished{false};
  s.spawn_with_meta_priority(1, std::nullopt, [&, hold = gate.blocker()] {
    hold();
    finished.store(true);  // the job's last action
  });
  ASSERT_TRUE(gate.wait_entered(1));

  std::thread first([&] { s.shutdown(); });
  ASSERT_TRUE(eventually([&] { return stop_view([&] { return stop.taken; }); }));
  std::atomic<bool> second_returned{false};
  std::atomic<bool> finished_at_return{false};
  std::thread second([&] {
    s.shutdown();
    finished_at_return.store(finished.load());
    second_returned.store(true);
  });
  // Either the second caller waits (the fix) or it has come back early.
  EXPECT_TRUE(eventually([&] { return second_returned.load() || stop_view([&] { return stop.waiting_callers == 1; }); }));
  EXPECT_FALSE(second_returned.load());
  gate.open();
  first.join();
  second.join();
  EXPECT_TRUE(finished_at_return.load());
  EXPECT_TRUE(stop_view([&] { return stop.joined && stop.ended == 1 && stop.waiting_callers == 0; }));
}

// The last reference dropped inside one of its own jobs: that worker is
// detached, the others are joined, and the job returns normally.
TEST(CustomSchedulerShutdown, LastReferenceDroppedOnOwnWorker) {
  REQUIRE_CORES(3);
  auto sched = std::make_shared<cs::CustomScheduler>(build_global(3));
  auto state = sched->shared();
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  sched->spawn_with_meta_priority(1, std::nullopt, [held = sched, &go, &done]() mutable {
    wait_until([&] { return go.load(); }, "the test to let the job go on");
    held.reset();  // runs the destructor here, on a worker
    done.store(true);
  });
  sched.reset();
  go.store(true);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_TRUE(state->shutdown.load());
  // Every worker, the detached one too, leaves and lets go of the state.
  EXPECT_TRUE(eventually([&] { return state.use_count() == 1; }));
}

// A fatal stop inside a job ends that worker alone; the others go on.
TEST(CustomSchedulerFailures, FatalStopInJobEndsThatWorkerOnly) {
  REQUIRE_CORES(2);
  cs::CustomScheduler s = build_global(2);
  s.spawn_with_meta_priority(0, std::nullopt, [] { ruvex_core::fatal("job failed on purpose"); });
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) s.spawn_with_meta_priority(1, std::nullopt, [&] { ran.fetch_add(1); });
  ASSERT_TRUE(eventually([&] { return ran.load() == 20; }));
  EXPECT_TRUE(eventually([&] { return s.completed_count() == 20; }));  // the failed job is not counted
  s.shutdown();
}

TEST(CustomSchedulerFailures, ZeroWorkersStopsFatally) {
  try {
    cs::CustomScheduler s = build_global(0);
    FAIL() << "built a scheduler without workers";
  } catch (const ruvex_core::FatalStop& stop) {
    EXPECT_EQ(stop.message, std::string(ruvex_core::scheduler::kNoWorkersMessage));
  }
}

namespace {
class CountingHook final : public ruvex_core::scheduler::WorkerHook {
 public:
  void on_worker_start(std::size_t w) override {
    std::lock_guard l(mu);
    starts.insert(w);
  }
  void on_worker_stop(std::size_t w) override {
    std::lock_guard l(mu);
    stops.insert(w);
  }
  std::mutex mu;
  std::set<std::size_t> starts;
  std::set<std::size_t> stops;
};
}  // namespace

TEST(CustomSchedulerHook, StartAndStopOnEveryWorker) {
  REQUIRE_CORES(3);
  auto hook = std::make_shared<CountingHook>();
  {
    cs::CustomScheduler s = builder(0, false, hook)
                                .with_group(cs::WorkerGroupConfig{3, 0, cs::kSpinRounds})
                                .build();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(hook->mu);
      return hook->starts.size() == 3;
    }));
  }  // dropped: every worker joined
  std::lock_guard l(hook->mu);
  EXPECT_EQ(hook->stops, (std::set<std::size_t>{0, 1, 2}));
}

// Kind 2 through the scheduler handle: groups from the affinity
// configuration, typed submission, and the handle's release joining workers.
TEST(CustomSchedulerHandle, CreateSchedulerKindTwo) {
  REQUIRE_CORES(4);
  namespace sch = ruvex_core::scheduler;
  sch::SchedulerConfig config;
  config.start_time = steady_clock::now();
  config.workers = 4;
  config.scheduler_kind = ruvex_core::scheduler::SchedulerKind::Custom;
  config.affinity = ranges({incl(2, 3)}, 4);
  std::shared_ptr<cs::SharedWorkerState> state;
  {
    sch::SchedulerImpl handle = sch::create_scheduler(config);
    ASSERT_EQ(handle.kind(), sch::SchedulerImpl::Kind::Custom);
    EXPECT_TRUE(handle.has_typed_spawn());
    EXPECT_EQ(handle.worker_threads(), 4u);
    EXPECT_EQ(handle.get_affinity_group(wr::WorkerRangeSpec::range(incl(2, 3))), 1u);
    EXPECT_EQ(handle.get_affinity_group(wr::WorkerRangeSpec::count(4)), 0u);
    state = handle.custom()->shared();

    Log log;
    handle.custom()->set_node_executor([&log](cs::NodeTaskDesc) { log.recorder()(); });
    handle.spawn_node(node_task(1), 1, 0);
    handle.spawn(1, 1, TaskMeta{0, 0, 1, true}, log.recorder());
    handle.spawn(0, 2, std::nullopt, log.recorder());
    ASSERT_TRUE(eventually([&] { return log.size() == 3; }));
    // The two group-1 jobs ran on group-1 workers (the global one anywhere).
    const auto seen = log.seen();
    EXPECT_GE(std::count_if(seen.begin(), seen.end(), [](const Seen& x) { return x.state.group_idx == 1; }), 2);
    EXPECT_EQ(handle.submitted_count(), 3u);
    EXPECT_TRUE(eventually([&] { return handle.completed_count() == 3; }));
  }
  // Released: the stop flag is set and every worker has let go of the state.
  EXPECT_TRUE(state->shutdown.load());
  EXPECT_EQ(state.use_count(), 1);
}

// Only count specifications: one group 0 of all workers, every query 0.
TEST(CustomSchedulerHandle, CountsOnlyGiveOneGlobalGroup) {
  REQUIRE_CORES(3);
  namespace sch = ruvex_core::scheduler;
  sch::SchedulerConfig config;
  config.start_time = steady_clock::now();
  config.workers = 3;
  config.scheduler_kind = ruvex_core::scheduler::SchedulerKind::Custom;
  config.affinity = wr::WorkerAffinityConfig::from_worker_specs({wr::WorkerRangeSpec::count(2)}, 3);
  logging::ScopedCapture cap("trace");
  sch::SchedulerImpl handle = sch::create_scheduler(config);
  ASSERT_EQ(handle.custom()->groups().size(), 1u);
  EXPECT_EQ(handle.custom()->groups()[0].worker_ids, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(cap.find("configuring range group").empty());
  EXPECT_EQ(handle.get_affinity_group(wr::WorkerRangeSpec::count(2)), 0u);
}

namespace {
std::vector<std::vector<std::string>> read_csv_rows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    rows.push_back(cells);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return std::stoull(a[1]) < std::stoull(b[1]); });
  return rows;
}
}  // namespace

// Records for boxed jobs with a record flag and typed tasks with one: the
// job's sequence number, the worker's core, the node id and the index; none
// for the others. Lanes are the core's distance from the first system core.
TEST(CustomSchedulerRecords, RecordedJobsWriteRows) {
  REQUIRE_CORES(4);
  namespace ar = ruvex_core::async_recorder;
  auto recorder = ar::AsyncRecorder::create(3, 100);
  cs::CustomScheduler s = builder(1, true)
                              .with_group(cs::WorkerGroupConfig{2, 0, cs::kSpinRounds})
                              .with_recorder(recorder)
                              .build();
  ASSERT_EQ(s.shared()->recorder, recorder);
  EXPECT_EQ(s.shared()->recorder_core_base, s.system_core_start());
  s.set_node_executor([](cs::NodeTaskDesc) {});
  s.spawn_with_meta_priority(1, TaskMeta{5, 7, 9, true}, [] {});   // seq 0: recorded
  s.spawn_with_meta_priority(1, TaskMeta{5, 8, 9, false}, [] {});  // seq 1: flag clear
  cs::NodeTaskDesc typed = node_task(11, 4);
  typed.task_info.slot = 3;
  typed.record_flag = true;
  s.spawn_node(typed, 0, 0);                                  // seq 2: recorded
  s.spawn_node(node_task(12), 0, 0);                          // seq 3: flag clear
  s.spawn_in_group_with_meta(0, 2, std::nullopt, [] {});      // seq 4: no meta
  ASSERT_TRUE(eventually([&] { return s.completed_count() == 5; }));

  const std::string path = fmt::format("{}/custom_scheduler_records.{}.csv", RUVEX_BINARY_DIR, ::getpid());
  std::remove(path.c_str());
  s.write_record(path);
  const auto rows = read_csv_rows(path);
  ASSERT_EQ(rows.size(), 2u);
  const auto& cores = s.groups()[0].core_ids;
  const auto on_worker_core = [&](const std::string& c) {
    return std::find(cores.begin(), cores.end(), std::stoull(c)) != cores.end();
  };
  EXPECT_EQ(rows[0][0], "5");
  EXPECT_EQ(rows[0][1], "0");
  EXPECT_LE(std::stoull(rows[0][2]), std::stoull(rows[0][3]));
  EXPECT_TRUE(on_worker_core(rows[0][4])) << rows[0][4];
  EXPECT_EQ(rows[0][5], "9");
  EXPECT_EQ(rows[0][6], "7");
  EXPECT_EQ(rows[1][0], "3");
  EXPECT_EQ(rows[1][1], "2");
  EXPECT_TRUE(on_worker_core(rows[1][4])) << rows[1][4];
  EXPECT_EQ(rows[1][5], "11");
  EXPECT_EQ(rows[1][6], "4");
  std::remove(path.c_str());
}

TEST(CustomSchedulerRecords, FallbackRecorderAndRecordingOff) {
  REQUIRE_CORES(4);
  {
    cs::CustomScheduler s = builder(1, true)
                                .with_group(cs::WorkerGroupConfig{2, 0, cs::kSpinRounds})
                                .build();
    ASSERT_NE(s.shared()->recorder, nullptr);
    EXPECT_EQ(s.shared()->recorder->lane_count(), 3u);  // workers + receivers + system threads
  }
  {
    auto recorder = ruvex_core::async_recorder::AsyncRecorder::create(3, 100);
    cs::CustomScheduler s = builder(1, false)
                                .with_group(cs::WorkerGroupConfig{2, 0, cs::kSpinRounds})
                                .with_recorder(recorder)
                                .build();
    EXPECT_EQ(s.shared()->recorder, nullptr);
    logging::ScopedCapture cap("trace");
    s.write_record(std::string(RUVEX_BINARY_DIR) + "/custom_scheduler_unused.csv");  // nothing happens
    EXPECT_TRUE(cap.find("failed to write scheduler records").empty());
  }
}

TEST(CustomSchedulerRecords, UnwritablePathLogsWarning) {
  REQUIRE_CORES(3);
  cs::CustomScheduler s = builder(1, true)
                              .with_group(cs::WorkerGroupConfig{1, 0, cs::kSpinRounds})
                              .build();
  s.spawn_with_meta_priority(0, TaskMeta{0, 0, 1, true}, [] {});
  ASSERT_TRUE(eventually([&] { return s.completed_count() == 1; }));
  logging::ScopedCapture cap("trace");
  s.write_record("/nonexistent-dir-for-ruvex-tests/records.csv");
  const auto warn = cap.find("failed to write scheduler records");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  EXPECT_FALSE(warn[0].field("error").empty());
}

// More planned workers than processors: the plan scales the workers down,
// the second range group is left without any, and its jobs still run.
TEST(CustomSchedulerGroups, OverSubscriptionLeavesGroupEmptyJobsStillRun) {
  const std::size_t n = platform::online_cpus();
  REQUIRE_CORES(2);
  logging::ScopedCapture cap("trace");
  const std::size_t workers = n + 3;
  cs::CustomScheduler s =
      builder().with_affinity_groups(ranges({incl(0, n - 2), incl(n - 1, n + 2)}, workers), workers).build();
  EXPECT_EQ(cap.find("over-subscription: scaling down thread counts").size(), 1u);
  ASSERT_EQ(s.worker_threads(), n - 1);
  const auto mismatch = cap.find("worker count mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].field("group_idx"), "2");
  EXPECT_EQ(mismatch[0].field("expected"), "4");
  EXPECT_EQ(mismatch[0].field("actual"), "0");

  std::atomic<int> ran{0};
  s.set_node_executor([&ran](cs::NodeTaskDesc) { ran.fetch_add(1); });
  for (std::uint8_t p = 0; p < 3; ++p) {
    s.spawn_node(node_task(1), 2, p);
    s.spawn_in_group_with_meta(2, p, std::nullopt, [&ran] { ran.fetch_add(1); });
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == 6; }));
}
