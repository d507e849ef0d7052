// ctest-labels: concurrency
#include "support/sync.hpp"
#include "thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fatal.hpp"

namespace tp = ruvex_core::thread_pool;

namespace {

using ruvex_test::Counter;
using ruvex_test::Trace;
using ruvex_test::wait_ready;
using ruvex_test::wait_until;

tp::Options opts(std::size_t threads, bool lifo) {
  tp::Options o;
  o.threads = threads;
  o.lifo = lifo;
  return o;
}

}  // namespace

TEST(SmallTask, InlineHeapMoveOnlyAndRunOnce) {
  int runs = 0;
  auto counted = std::make_shared<int>(0);
  {
    tp::SmallTask<64> small([&runs, counted] { ++runs; });
    static_assert(tp::SmallTask<64>::fits_inline<decltype([&runs, counted] { ++runs; })>());
    tp::SmallTask<64> moved(std::move(small));
    EXPECT_FALSE(small);
    ASSERT_TRUE(moved);
    EXPECT_EQ(counted.use_count(), 2);
    moved();
    EXPECT_FALSE(moved);  // run once: the closure is gone
    EXPECT_EQ(counted.use_count(), 1);
  }
  EXPECT_EQ(runs, 1);

  // Too big for the buffer: lives on the heap, same behaviour.
  struct Big {
    char pad[200];
    std::unique_ptr<int> p;
    int* out;
    void operator()() { *out += *p; }
  };
  static_assert(!tp::SmallTask<64>::fits_inline<Big>());
  int sum = 0;
  tp::SmallTask<64> big(Big{{}, std::make_unique<int>(5), &sum});
  tp::SmallTask<64> big2;
  big2 = std::move(big);
  big2();
  EXPECT_EQ(sum, 5);

  // Never run: the captures are released.
  { tp::SmallTask<64> unused([counted] {}); }
  EXPECT_EQ(counted.use_count(), 1);

  // A throwing closure is destroyed all the same.
  tp::SmallTask<64> thrower([counted] { throw 1; });
  EXPECT_THROW(thrower(), int);
  EXPECT_EQ(counted.use_count(), 1);
}

// With one thread, tasks that a task submits run newest-first in lifo mode
// and oldest-first in fifo mode; tasks from outside run oldest-first in both.
TEST(ThreadPool, SubmissionOrder) {
  struct Case {
    bool lifo;
    bool from_task;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, true, {"outer", "C", "B", "A"}},
      {false, true, {"outer", "A", "B", "C"}},
      {true, false, {"A", "B", "C"}},
      {false, false, {"A", "B", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lifo=" << c.lifo << " from_task=" << c.from_task);
    Trace trace;
    tp::ThreadPool pool(opts(1, c.lifo));
    auto submit_abc = [&] {
      for (const char* name : {"A", "B", "C"}) pool.submit([&trace, name] { trace.add(name); });
    };
    if (c.from_task) {
      pool.submit([&] {
        submit_abc();
        trace.add("outer");
      });
    } else {
      submit_abc();
    }
    EXPECT_EQ(trace.wait_for(static_cast<int>(c.expected.size())), c.expected);
  }
}

TEST(ThreadPool, HandlersRunOnEveryThreadAroundItsTasks) {
  constexpr std::size_t kThreads = 4;
  std::mutex mu;
  std::set<std::size_t> started;
  std::set<std::thread::id> ids;
  Counter exits;
  std::atomic<int> bad{0};
  thread_local std::size_t my_index = ~std::size_t{0};
  {
    tp::Options o = opts(kThreads, true);
    o.on_start = [&](std::size_t i) {
      my_index = i;
      std::lock_guard<std::mutex> lock(mu);
      started.insert(i);
      ids.insert(std::this_thread::get_id());
    };
    o.on_exit = [&](std::size_t i) {
      if (my_index != i) bad.fetch_add(1);
      exits.add();
    };
    tp::ThreadPool pool(std::move(o));
    EXPECT_EQ(pool.num_threads(), kThreads);
    EXPECT_FALSE(pool.on_pool_thread());
    Counter ran;
    for (int k = 0; k < 200; ++k) {
      pool.submit([&] {
        if (my_index >= kThreads || !pool.on_pool_thread()) bad.fetch_add(1);
        ran.add();
      });
    }
    ran.wait_for(200, "tasks run");
  }
  exits.wait_for(kThreads, "exit handlers");
  EXPECT_EQ(bad.load(), 0);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(started, (std::set<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(ids.size(), kThreads);
}

// Release returns while a task is still blocked; that task, the task it
// submits afterwards and every exit handler still run. The blocked task then
// waits for its child, so the other thread (idle since the release) must
// still be there to take it.
TEST(ThreadPool, ReleaseWhileATaskIsBlocked) {
  for (bool lifo : {true, false}) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Counter exits;
    Trace trace;
    Counter entered;
    {
      tp::Options o = opts(2, lifo);
      o.on_exit = [&](std::size_t) { exits.add(); };
      auto pool = std::make_unique<tp::ThreadPool>(std::move(o));
      pool->submit([&, opened] {
        entered.add();
        wait_ready(opened, "the test to open the gate");
        trace.add("blocked task");
        // The handle is gone by now; the pool still takes and runs this.
        auto child_ran = std::make_shared<std::promise<void>>();
        std::future<void> child_done = child_ran->get_future();
        EXPECT_TRUE(tp::ThreadPool::submit_on_current([&trace, child_ran] {
          trace.add("child");
          child_ran->set_value();
        }));
        wait_ready(child_done, "the child task");
      });
      entered.wait_for(1, "the blocking task to start");
      pool.reset();  // must not wait for the blocked task
      // Not one thread may have ended: a task is still outstanding.
      EXPECT_EQ(exits.get(), 0);
    }
    gate.set_value();
    EXPECT_EQ(trace.wait_for(2), (std::vector<std::string>{"blocked task", "child"}));
    exits.wait_for(2, "exit handlers");
  }
}

// The last handle dropped inside a task, on a pool thread: nothing is joined
// or freed under the running threads.
TEST(ThreadPool, LastHandleDroppedInsideATask) {
  for (int round = 0; round < 20; ++round) {
    Counter exits;
    Counter ran;
    tp::Options o = opts(3, round % 2 == 0);
    o.on_exit = [&](std::size_t) { exits.add(); };
    auto keep = std::make_shared<int>(7);
    o.keepalive = keep;
    auto pool = std::make_shared<tp::ThreadPool>(std::move(o));
    std::weak_ptr<int> watch = keep;
    keep.reset();
    for (int k = 0; k < 50; ++k) {
      pool->submit([&ran, pool] {
        pool->submit([&ran] { ran.add(); });
        ran.add();
      });
    }
    pool.reset();  // the tasks hold the last handles now
    ran.wait_for(100, "tasks run");
    exits.wait_for(3, "exit handlers");
    // The keepalive goes with the last thread.
    wait_until([&] { return watch.expired(); }, "the last pool thread to release the keepalive");
  }
}

// Many submitters inside and outside the pool, nested fan-outs deep enough
// to grow the local deques; every task runs exactly once.
TEST(ThreadPool, StressEveryTaskRunsOnce) {
  for (bool lifo : {true, false}) {
    constexpr int kOutside = 4;
    constexpr int kPerOutside = 2000;
    constexpr int kFan = 600;  // beyond the initial deque capacity
    std::atomic<long> runs{0};
    Counter done;
    const int expected = kOutside * kPerOutside + 4 * (1 + kFan);
    {
      tp::ThreadPool pool(opts(4, lifo));
      for (int f = 0; f < 4; ++f) {
        pool.submit([&] {
          for (int k = 0; k < kFan; ++k) {
            pool.submit([&] {
              runs.fetch_add(1);
              done.add();
            });
          }
          runs.fetch_add(1);
          done.add();
        });
      }
      std::vector<std::thread> outside;
      for (int t = 0; t < kOutside; ++t) {
        outside.emplace_back([&] {
          for (int k = 0; k < kPerOutside; ++k) {
            pool.submit([&] {
              runs.fetch_add(1);
              done.add();
            });
          }
        });
      }
      for (auto& t : outside) t.join();
      done.wait_for(expected, "tasks run");
    }
    EXPECT_EQ(runs.load(), expected);
  }
}

// One task at a time with pauses long enough for the threads to park: a
// lost wake-up would hang here. Every third round the task submits a child
// and blocks until another thread has run it: the child must be stolen from
// the blocked thread's deque, also when every other thread was parked.
TEST(ThreadPool, ParkedThreadsAreWoken) {
  tp::ThreadPool pool(opts(3, true));
  for (int round = 0; round < 300; ++round) {
    std::promise<void> done;
    std::future<void> f = done.get_future();
    if (round % 3 == 0) {
      pool.submit([&] { done.set_value(); });
    } else if (round % 3 == 1) {
      // Submitted from inside the pool to a local deque.
      pool.submit([&] { pool.submit([&] { done.set_value(); }); });
    } else {
      pool.submit([&] {
        std::promise<void> child_ran;
        std::future<void> child = child_ran.get_future();
        pool.submit([&] { child_ran.set_value(); });
        wait_ready(child, "a child stolen from a blocked thread's deque");
        done.set_value();
      });
    }
    wait_ready(f, "a task after a pause (a lost wake-up)");
    // Lets the threads run out of their spin windows (2 ms at most) now and
    // then (not a synchronisation).
    if (round % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Released after its threads have parked (past every spin window): each is
// woken and ends.
TEST(ThreadPool, ReleaseWakesParkedThreads) {
  Counter exits;
  {
    tp::Options o = opts(4, true);
    o.on_exit = [&](std::size_t) { exits.add(); };
    tp::ThreadPool pool(std::move(o));
    Counter ran;
    pool.submit([&] { ran.add(); });
    ran.wait_for(1, "a task");
    // Lets the threads park (not a synchronisation).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  exits.wait_for(4, "exit handlers of parked threads");
}

// The counts are exact once the calls they count have returned, and a task
// counts as finished only after its closure has returned.
TEST(ThreadPool, CountsSubmittedAndFinishedTasks) {
  for (bool lifo : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "lifo=" << lifo);
    tp::ThreadPool pool(opts(3, lifo));
    EXPECT_EQ(pool.submitted(), 0u);
    EXPECT_EQ(pool.finished(), 0u);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Counter entered;
    Counter ran;
    // One blocked task that submits 10 more from inside, 20 from outside.
    pool.submit([&, opened] {
      for (int k = 0; k < 10; ++k) pool.submit([&] { ran.add(); });
      entered.add();
      wait_ready(opened, "the test to open the gate");
    });
    for (int k = 0; k < 20; ++k) pool.submit([&] { ran.add(); });
    entered.wait_for(1, "the blocking task to start");
    EXPECT_EQ(pool.submitted(), 31u);
    ran.wait_for(30, "the other tasks");
    wait_until([&] { return pool.finished() == 30; }, "30 finished tasks");
    EXPECT_EQ(pool.finished(), 30u);  // the blocked one is not counted
    gate.set_value();
    wait_until([&] { return pool.finished() == 31; }, "the blocked task to finish");
    EXPECT_EQ(pool.submitted(), 31u);
  }
}

TEST(ThreadPoolDeathTest, FatalStopInATaskAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tp::ThreadPool pool(opts(2, true));
        pool.submit([] { ruvex_core::fatal("boom in task"); });
        std::this_thread::sleep_for(ruvex_test::kWaitLimit);  // then fails: it did not die
      },
      "boom in task");
}

TEST(ThreadPoolDeathTest, FatalStopInTheStartHandlerAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        tp::Options o = opts(1, true);
        o.on_start = [](std::size_t) { ruvex_core::fatal("boom in start"); };
        tp::ThreadPool pool(std::move(o));
        std::this_thread::sleep_for(ruvex_test::kWaitLimit);  // then fails: it did not die
      },
      "boom in start");
}

TEST(ThreadPool, ZeroThreadsIsAFatalStop) {
  EXPECT_THROW(tp::ThreadPool pool(opts(0, true)), ruvex_core::FatalStop);
  EXPECT_FALSE(tp::ThreadPool::submit_on_current([] {}));
}

// Chains of tasks, each submitting the next from its worker, while idle
// threads steal: no link may be lost.
TEST(ThreadPool, ChainsOfLocalSubmissions) {
  for (bool lifo : {true, false}) {
    tp::ThreadPool pool(opts(4, lifo));
    auto submit = [&pool](auto link) { pool.submit(std::move(link)); };
    for (int round = 0; round < 200; ++round) ruvex_test::run_chain(submit, 500, "a chain of 500 local submissions");
  }
}

// With one thread, outside submissions run in submission order, also when the
// thread moves several of them to its own queue and looks at the shared queue
// again before it has run them all.
TEST(ThreadPool, OutsideSubmissionsKeepTheirOrder) {
  for (bool lifo : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "lifo=" << lifo);
    constexpr int kTasks = 20000;
    std::vector<int> order;  // touched only by the one pool thread
    order.reserve(kTasks);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      tp::ThreadPool pool(opts(1, lifo));
      for (int k = 0; k < kTasks; ++k) {
        pool.submit([&order, &done, k] {
          order.push_back(k);
          if (k + 1 == kTasks) done.set_value();
        });
      }
      wait_ready(finished, "20,000 outside tasks");
    }
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}
