// ctest-labels: concurrency
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "channel.hpp"
#include "support/sync.hpp"

using namespace ruvex_core::channel;
using namespace std::chrono_literals;

namespace {

// A deadline ten seconds after the call, for waits that some event should end much sooner. If the
// wake-up is missed, the test fails with a timeout result instead of hanging.
Clock::time_point far_deadline() { return Clock::now() + 10s; }

// Counts live instances, so a test sees what a channel destroyed.
struct Tracked {
  // Counts the new object in the shared counter, which the test keeps a handle to.
  explicit Tracked(std::shared_ptr<std::atomic<int>> c, int v = 0) : live(std::move(c)), value(v) {
    live->fetch_add(1);
  }
  Tracked(const Tracked& o) : live(o.live), value(o.value) { live->fetch_add(1); }
  // Copies the counter pointer rather than moving it. A moved-from Tracked is still an object that
  // will be destroyed, and its destructor needs the pointer to take itself off the count.
  Tracked(Tracked&& o) noexcept : live(o.live), value(o.value) { live->fetch_add(1); }
  // Assignment neither creates nor destroys an object, so the count stays as it is and each side
  // keeps the counter it was counted in.
  Tracked& operator=(const Tracked& o) {
    value = o.value;
    return *this;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    value = o.value;
    return *this;
  }
  ~Tracked() { live->fetch_sub(1); }
  // Shared, so the test can still read the count after the channel and its items are gone.
  std::shared_ptr<std::atomic<int>> live;
  int value;
};

}  // namespace

// Fills the channel with 0 to cap - 1, checks that one more is refused, frees one place and checks
// that exactly one more fits. With a capacity of 1 the middle receive loop does nothing and -7
// follows directly after 0.
TEST(Channel, BoundedCapacityIsExact) {
  // Sizes around internal block boundaries too.
  for (std::size_t cap : {1u, 2u, 3u, 30u, 31u, 32u, 33u, 62u, 63u, 64u, 100u, 1000u}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = bounded<int>(cap);
    EXPECT_EQ(tx.capacity(), cap);
    for (std::size_t i = 0; i < cap; ++i) {
      int v = static_cast<int>(i);
      ASSERT_EQ(tx.try_send(v), SendStatus::Ok);
    }
    EXPECT_EQ(tx.len(), cap);
    EXPECT_EQ(rx.len(), cap);
    // A value that is in no other item, so it shows both that a refused send leaves the caller's
    // variable alone and where the later, accepted send lands in the queue.
    int extra = -7;
    EXPECT_EQ(tx.try_send(extra), SendStatus::Full);
    EXPECT_EQ(extra, -7);
    int out = 0;
    ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(tx.try_send(extra), SendStatus::Ok);
    EXPECT_EQ(tx.try_send(extra), SendStatus::Full);
    for (std::size_t i = 1; i < cap; ++i) {
      ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
      EXPECT_EQ(out, static_cast<int>(i));
    }
    ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
    EXPECT_EQ(out, -7);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);
    EXPECT_TRUE(rx.is_empty());
  }
}

// The largest capacity must be reported unchanged and must not be reserved in advance or overflow
// in the fullness check. 100000 items are enough to show that storage grows with what is queued.
TEST(Channel, HugeCapacityNeedsNoMemoryUpFront) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  auto [tx, rx] = bounded<std::uint64_t>(kMax);
  EXPECT_EQ(rx.capacity(), kMax);
  for (std::uint64_t i = 0; i < 100000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.len(), 100000u);
  std::uint64_t out = 0;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
    ASSERT_EQ(out, i);
  }
  // One below the maximum behaves alike.
  auto [tx2, rx2] = bounded<int>(kMax - 1);
  EXPECT_EQ(tx2.try_send(1), SendStatus::Ok);
  EXPECT_EQ(rx2.len(), 1u);
}

// Zero is refused with an exception and does not mean unbounded. Other tests here use 0 as their
// own mark for an unbounded channel and never pass it to bounded().
TEST(Channel, ZeroCapacityIsRejected) {
  EXPECT_THROW(bounded<int>(0), ruvex_core::FatalStop);
}

// Each round empties the channel completely before the next one fills it, so order and length must
// also hold after the queue has grown and drained.
TEST(Channel, UnboundedKeepsOrderAcrossManyBlocks) {
  auto [tx, rx] = unbounded<int>();
  EXPECT_FALSE(tx.capacity().has_value());
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(rx.len(), 5000u);
    int out = -1;
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
      ASSERT_EQ(out, i);
    }
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);
    EXPECT_EQ(rx.len(), 0u);
  }
}

TEST(Channel, SendManyKeepsOrderAndTheExactCapacity) {
  // Batches that start, end and cross block boundaries, against capacities
  // around them; what does not fit stays with the caller.
  for (std::size_t cap : {0u, 1u, 5u, 30u, 31u, 32u, 33u, 62u, 100u}) {
    for (std::size_t batch : {1u, 7u, 31u, 32u, 40u}) {
      SCOPED_TRACE(::testing::Message() << "cap " << cap << " batch " << batch);
      auto [tx, rx] = cap == 0 ? unbounded<int>() : bounded<int>(cap);
      // A model of the queue: next_in is the next number to send, next_out the next one expected
      // back, and queued the length the channel should report.
      int next_in = 0, next_out = 0;
      std::size_t queued = 0;
      for (int round = 0; round < 4; ++round) {
        std::vector<int> values(batch);
        for (int& v : values) v = next_in++;
        SendStatus status{};
        const std::size_t sent = tx.try_send_many(values, status);
        // With capacity 5 and batches of 7, the first round has room for 5. Three are taken back,
        // leaving 2 queued, so the second round has room for min(7, 5 - 2) = 3.
        const std::size_t room = cap == 0 ? batch : std::min(batch, cap - queued);
        ASSERT_EQ(sent, room);
        EXPECT_EQ(status, sent == batch ? SendStatus::Ok : SendStatus::Full);
        // The unsent tail must be untouched. In that first round next_in is 7, so values[5] must
        // still be 7 - (7 - 5) = 5.
        for (std::size_t i = sent; i < batch; ++i) EXPECT_EQ(values[i], next_in - static_cast<int>(batch - i));
        // Gives the unsent numbers back, so the next batch starts with them and the received
        // sequence has no gaps.
        next_in -= static_cast<int>(batch - sent);
        queued += sent;
        EXPECT_EQ(rx.len(), queued);
        // Take a few back, so that later rounds find some room.
        for (int k = 0; k < 3 && queued > 0; ++k, --queued) {
          int out = -1;
          ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
          ASSERT_EQ(out, next_out++);
        }
      }
      int out = -1;
      while (rx.try_recv(out) == RecvStatus::Ok) ASSERT_EQ(out, next_out++);
      EXPECT_EQ(next_out, next_in);
    }
  }
  auto [tx, rx] = bounded<int>(4);
  // Assigning an empty receiver drops the only real one. Both values would fit in the capacity of
  // 4, so the refusal can only be due to the disconnection.
  rx = Receiver<int>();
  std::vector<int> values{1, 2};
  SendStatus status{};
  EXPECT_EQ(tx.try_send_many(values, status), 0u);
  EXPECT_EQ(status, SendStatus::Disconnected);
}

// Items that cannot be copied show where ownership goes: an accepted send empties the caller's
// pointer, while a refused one leaves it in place.
TEST(Channel, MoveOnlyItems) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(2);
  auto p = std::make_unique<int>(5);
  ASSERT_EQ(tx.try_send(p), SendStatus::Ok);
  EXPECT_EQ(p, nullptr);
  auto q = std::make_unique<int>(6);
  ASSERT_EQ(tx.try_send(q), SendStatus::Ok);
  auto r = std::make_unique<int>(7);
  EXPECT_EQ(tx.try_send(r), SendStatus::Full);
  ASSERT_NE(r, nullptr);  // untouched
  std::unique_ptr<int> out;
  ASSERT_EQ(rx.recv(out), RecvStatus::Ok);
  EXPECT_EQ(*out, 5);
}

TEST(Channel, SendBlocksWhileFullUntilAReceive) {
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  std::atomic<bool> sent{false};
  // The thread works on its own copy of the sender. The flag is set only after send() returns, so
  // it shows whether the call is still blocked.
  std::thread producer([&, tx = tx]() mutable {
    EXPECT_TRUE(tx.send(3));
    sent = true;
  });
  // Only makes the check below meaningful; nothing waits on this sleep.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  // The item of the blocked sender is not counted in the length.
  EXPECT_EQ(rx.len(), 2u);
  int out = 0;
  ASSERT_EQ(rx.recv(out), RecvStatus::Ok);
  EXPECT_EQ(out, 1);
  // Joining first makes the next check certain, since the flag is set before the thread ends.
  producer.join();
  EXPECT_TRUE(sent.load());
  ASSERT_EQ(rx.recv(out), RecvStatus::Ok);
  EXPECT_EQ(out, 2);
  ASSERT_EQ(rx.recv(out), RecvStatus::Ok);
  EXPECT_EQ(out, 3);
}

TEST(Channel, DisconnectionSeenBySenders) {
  for (bool is_bounded : {true, false}) {
    SCOPED_TRACE(is_bounded);
    auto [tx, rx] = is_bounded ? bounded<int>(4) : unbounded<int>();
    // A copy counts as a receiver of its own, so the channel stays connected until both are
    // dropped.
    Receiver<int> rx2 = rx;
    EXPECT_FALSE(tx.is_disconnected());
    rx = Receiver<int>();
    EXPECT_FALSE(tx.is_disconnected());  // a copy remains
    EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
    rx2 = Receiver<int>();
    EXPECT_TRUE(tx.is_disconnected());
    int v = 9;
    EXPECT_EQ(tx.try_send(v), SendStatus::Disconnected);
    // As with a full channel, a send refused by disconnection leaves the value with the caller.
    EXPECT_EQ(v, 9);
    EXPECT_FALSE(tx.send(10));
    // The 1 accepted earlier was never received. It went with the last receiver, and the refused
    // sends added nothing.
    EXPECT_EQ(tx.len(), 0u);
  }
}

TEST(Channel, DisconnectionSeenByReceivers) {
  for (bool is_bounded : {true, false}) {
    SCOPED_TRACE(is_bounded);
    auto [tx, rx] = is_bounded ? bounded<int>(4) : unbounded<int>();
    Sender<int> tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    tx = Sender<int>();
    EXPECT_FALSE(rx.is_disconnected());
    // The first sender is gone, but its copy can still add to the same queue.
    ASSERT_TRUE(tx2.send(2));
    tx2 = Sender<int>();
    EXPECT_TRUE(rx.is_disconnected());
    // What was queued is still delivered, then the end is reported.
    int out = 0;
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Ok);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(rx.recv(out), RecvStatus::Ok);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Disconnected);
    EXPECT_EQ(rx.recv(out), RecvStatus::Disconnected);
    // The end of the channel is reported as such, not as a timeout, even by the call that takes a
    // deadline.
    EXPECT_EQ(rx.recv_until(out, far_deadline()), RecvStatus::Disconnected);
  }
}

// Covers a blocked recv, a blocked recv_until and a blocked send. The other end may be dropped
// before or after the thread goes to sleep, and both orders must give the same result. A missed
// wake-up in the two calls without a deadline would hang the join.
TEST(Channel, BlockedEndsWakeOnDisconnection) {
  {
    auto [tx, rx] = unbounded<int>();
    std::thread consumer([rx = std::move(rx)]() mutable {
      int out = 0;
      EXPECT_EQ(rx.recv(out), RecvStatus::Disconnected);
    });
    tx = Sender<int>();
    consumer.join();
  }
  {
    auto [tx, rx] = unbounded<int>();
    std::thread consumer([rx = std::move(rx)]() mutable {
      int out = 0;
      EXPECT_EQ(rx.recv_until(out, far_deadline()), RecvStatus::Disconnected);
    });
    tx = Sender<int>();
    consumer.join();
  }
  {
    auto [tx, rx] = bounded<int>(1);
    // Fills the single place, so the thread's send can only end by the receiver going away.
    ASSERT_TRUE(tx.send(1));
    std::thread producer([tx = std::move(tx)]() mutable { EXPECT_FALSE(tx.send(2)); });
    rx = Receiver<int>();
    producer.join();
  }
}

TEST(Channel, LastReceiverDestroysQueuedItems) {
  for (bool is_bounded : {true, false}) {
    SCOPED_TRACE(is_bounded);
    auto live = std::make_shared<std::atomic<int>>(0);
    auto [tx, rx] = is_bounded ? bounded<Tracked>(100) : unbounded<Tracked>();
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(tx.send(Tracked(live, i)));
    EXPECT_EQ(live->load(), 70);
    // This makes 71 live objects. Receiving assigns into out and destroys the queued one, which
    // brings the count back to 70.
    Tracked out(live);
    ASSERT_EQ(rx.try_recv(out), RecvStatus::Ok);
    EXPECT_EQ(live->load(), 70);  // 69 queued + out
    rx = Receiver<Tracked>();
    EXPECT_EQ(live->load(), 1);  // the sender is still alive, the queue is not
    // The refused temporary must be destroyed too, leaving only out.
    EXPECT_FALSE(tx.send(Tracked(live, 1)));
    EXPECT_EQ(live->load(), 1);
  }
}

TEST(ChannelStress, LastReceiverLeavesWhileProducersPush) {
  // Items in flight when the last receiver goes are destroyed exactly once:
  // by the drop, or by the failed send.
  for (std::size_t cap : {std::size_t{0}, std::size_t{7}}) {
    SCOPED_TRACE(cap);
    for (int round = 0; round < 20; ++round) {
      auto live = std::make_shared<std::atomic<int>>(0);
      {
        auto [tx, rx] = cap == 0 ? unbounded<Tracked>() : bounded<Tracked>(cap);
        std::atomic<int> started{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p) {
          // Each producer holds its own copy of the sender and keeps sending until send() reports
          // that no receiver is left.
          producers.emplace_back([&, p, tx = tx]() mutable {
            started.fetch_add(1);
            while (tx.send(Tracked(live, p))) {
            }
          });
        }
        tx = Sender<Tracked>();
        ruvex_test::wait_until([&] { return started.load() == 3; }, "three producers to start");
        Tracked out(live);
        // Fifty receives make sure that items are really flowing when the receiver is dropped on
        // the next line.
        for (int i = 0; i < 50; ++i) ASSERT_EQ(rx.recv(out), RecvStatus::Ok);
        rx = Receiver<Tracked>();
        for (auto& t : producers) t.join();
      }
      // The inner scope has destroyed the channel ends and out, so the count must be exactly 0: a
      // leaked item would leave it positive, one destroyed twice would make it negative.
      EXPECT_EQ(live->load(), 0);
    }
  }
}

// The queued item is itself the sending end of another channel. Dropping the last receiver must
// destroy it at once, even though tx is still alive, or the waiter would never get its empty
// answer and the join would hang.
TEST(Channel, QueuedOneshotSenderClosesWithTheLastReceiver) {
  auto [tx, rx] = unbounded<OneshotSender<int>>();
  auto [reply_tx, reply_rx] = oneshot<int>();
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  std::thread waiter([reply_rx = std::move(reply_rx)]() mutable {
    EXPECT_EQ(reply_rx.recv(), std::nullopt);
  });
  rx = Receiver<OneshotSender<int>>();
  waiter.join();
}

TEST(Channel, ReceiveWithDeadline) {
  auto [tx, rx] = unbounded<int>();
  int out = 0;
  EXPECT_EQ(rx.recv_until(out, Clock::now() + 1ms), RecvStatus::Timeout);
  EXPECT_EQ(rx.recv_timeout(out, 1ms), RecvStatus::Timeout);
  // A negative timeout counts as already expired.
  EXPECT_EQ(rx.recv_timeout(out, -5s), RecvStatus::Timeout);
  ASSERT_TRUE(tx.send(4));
  EXPECT_EQ(rx.recv_until(out, Clock::now() - 1s), RecvStatus::Ok);  // ready items beat the deadline
  EXPECT_EQ(out, 4);
  ASSERT_TRUE(tx.send(5));
  // The largest possible timeout. Adding it to the current time may overflow, and that must not
  // turn into a deadline in the past that hides the ready item.
  EXPECT_EQ(rx.recv_timeout(out, std::chrono::nanoseconds::max()), RecvStatus::Ok);
  EXPECT_EQ(out, 5);

  // The send may come before or during the wait, and the result must be the same.
  std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(6)); });
  EXPECT_EQ(rx.recv_until(out, far_deadline()), RecvStatus::Ok);
  EXPECT_EQ(out, 6);
  producer.join();
}

TEST(Channel, DrainTakesWhatIsQueued) {
  auto [tx, rx] = bounded<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  std::vector<int> got;
  // The limit stops the first drain at 0 and 1; the second has none, takes the other three and
  // appends them to the same vector.
  EXPECT_EQ(rx.drain_into(got, 2), 2u);
  EXPECT_EQ(rx.drain_into(got), 3u);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // An empty channel gives 0 at once, although a sender is still alive and more could come.
  EXPECT_EQ(rx.drain_into(got), 0u);
}

TEST(Select, TakesFromAnyReadyReceiverAndSkipsClosedOnes) {
  auto [tx0, rx0] = unbounded<int>();
  auto [tx1, rx1] = bounded<int>(4);
  auto [tx2, rx2] = unbounded<int>();
  // The result of a select is the position in this array, or a negative number: -1 for a passed
  // deadline, -2 when all receivers are closed and empty.
  std::array<Receiver<int>*, 3> rs{&rx0, &rx1, &rx2};
  int out = 0;
  EXPECT_EQ(select_recv_until(rs, out, Clock::now() + 1ms), -1);
  ASSERT_TRUE(tx1.send(11));
  EXPECT_EQ(select_recv_until(rs, out, far_deadline()), 1);
  EXPECT_EQ(out, 11);
  // A closed, empty receiver must neither be picked nor end the wait while others are open.
  tx0 = Sender<int>();
  ASSERT_TRUE(tx2.send(22));
  EXPECT_EQ(select_recv_until(rs, out, far_deadline()), 2);
  EXPECT_EQ(out, 22);
  EXPECT_EQ(select_recv_until(rs, out, Clock::now() + 1ms), -1);
  // An item left in a receiver whose senders are gone is still delivered.
  ASSERT_TRUE(tx1.send(12));
  tx1 = Sender<int>();
  EXPECT_EQ(select_recv_until(rs, out, far_deadline()), 1);
  EXPECT_EQ(out, 12);
  tx2 = Sender<int>();
  EXPECT_EQ(select_recv_until(rs, out, far_deadline()), -2);
}

TEST(Select, WakesWellInsideItsDeadline) {
  // Six receivers, as a custom worker waits on; an item on any one of them
  // must end the wait, never the ten-second deadline.
  for (int target = 0; target < 6; ++target) {
    SCOPED_TRACE(target);
    std::vector<Sender<int>> txs;
    std::vector<Receiver<int>> rxs;
    for (int i = 0; i < 6; ++i) {
      auto [t, r] = unbounded<int>();
      txs.push_back(std::move(t));
      rxs.push_back(std::move(r));
    }
    // The pointers are taken only after rxs is complete, because a push_back that reallocates
    // would leave earlier pointers dangling.
    std::vector<Receiver<int>*> rs;
    for (auto& r : rxs) rs.push_back(&r);
    std::atomic<bool> waiting{false};
    // Not a result that select gives in these tests, so a value never written shows up.
    int got_index = -3;
    int out = 0;
    auto start = Clock::now();
    std::thread worker([&] {
      waiting = true;
      got_index = select_recv_until(rs, out, start + 10s);
    });
    // This shows only that the thread has started; the send may still arrive before it sleeps.
    ruvex_test::wait_until([&] { return waiting.load(); }, "the selecting thread to start");
    ASSERT_TRUE(txs[target].send(100 + target));
    worker.join();
    EXPECT_EQ(got_index, target);
    EXPECT_EQ(out, 100 + target);
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(Select, ManyReceiversAndOneListedTwice) {
  std::vector<Sender<int>> txs;
  std::vector<Receiver<int>> rxs;
  for (int i = 0; i < 10; ++i) {
    auto [t, r] = unbounded<int>();
    txs.push_back(std::move(t));
    rxs.push_back(std::move(r));
  }
  std::vector<Receiver<int>*> rs;
  for (auto& r : rxs) rs.push_back(&r);
  // Entries 9 and 10 are the same receiver, so one item makes two entries ready but may be
  // delivered only once.
  rs.push_back(&rxs[9]);
  for (int round = 0; round < 50; ++round) {
    int out = 0;
    int got = -3;
    // A new thread waits in each round, so a registration left behind by an earlier wait would
    // have up to fifty rounds to do harm.
    std::thread worker([&] { got = select_recv_until(rs, out, far_deadline()); });
    ASSERT_TRUE(txs[9].send(round));
    worker.join();
    EXPECT_TRUE(got == 9 || got == 10) << got;  // the same receiver twice
    EXPECT_EQ(out, round);
  }
}

TEST(Select, WakesWhenEveryReceiverCloses) {
  auto [tx0, rx0] = unbounded<int>();
  auto [tx1, rx1] = unbounded<int>();
  std::array<Receiver<int>*, 2> rs{&rx0, &rx1};
  int result = 0;
  std::thread worker([&] {
    int out = 0;
    // With no usable deadline, only the closing of both channels can end this wait. After the
    // first closes it must go on waiting.
    result = select_recv_until(rs, out, Clock::time_point::max());
  });
  tx0 = Sender<int>();
  tx1 = Sender<int>();
  worker.join();
  EXPECT_EQ(result, -2);
}

TEST(Oneshot, DeliversOnceOrReportsTheDroppedSender) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send("done"); });
    EXPECT_EQ(rx.recv(), std::optional<std::string>("done"));
    t.join();
    EXPECT_EQ(rx.recv(), std::nullopt);  // taken already
  }
  {
    auto [tx, rx] = oneshot<int>();
    // The sender is moved into a local that dies when the thread function ends, so it is destroyed
    // without having sent anything.
    std::thread t([tx = std::move(tx)]() mutable { OneshotSender<int> gone = std::move(tx); });
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
  }
  {
    auto live = std::make_shared<std::atomic<int>>(0);
    auto [tx, rx] = oneshot<Tracked>();
    rx = OneshotReceiver<Tracked>();
    tx.send(Tracked(live));  // nobody listens: the value is destroyed
    EXPECT_EQ(live->load(), 0);
  }
}

namespace {

// Identifies an item by its producer and its running number there. The -1 defaults are below any
// real value.
struct Stamp {
  int producer = -1;
  int seq = -1;
};

// P producers and C consumers over `rounds` rounds; each round's items must
// all be taken before the next round starts, so consumers keep going to
// sleep and must be woken every time. Checks per-producer FIFO order as
// each consumer sees it, and that nothing is lost or duplicated.
void run_rounds(std::size_t capacity, int producers, int consumers, int rounds, int per_round,
                bool use_select) {
  auto [tx, rx] = capacity == 0 ? unbounded<Stamp>() : bounded<Stamp>(capacity);
  auto [side_tx, side_rx] = unbounded<Stamp>();  // second input for select
  // Carries one message per item taken, so the main thread can count a round to its end. It is
  // unbounded so that reporting never blocks a consumer.
  auto [done_tx, done_rx] = unbounded<int>();
  std::atomic<long> taken{0};
  std::atomic<bool> order_ok{true};
  std::atomic<bool> len_ok{true};

  std::vector<std::thread> threads;
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, rx = rx, side_rx = side_rx, done_tx = done_tx]() mutable {
      // The last number seen from each producer, kept separately for each channel. A producer
      // spreads one numbering over both channels, and select may take 1 from the side channel
      // before 0 from the main one, which is not an error.
      std::vector<int> last(static_cast<std::size_t>(producers), -1);
      std::vector<int> last_side(static_cast<std::size_t>(producers), -1);
      std::array<Receiver<Stamp>*, 2> rs{&rx, &side_rx};
      for (;;) {
        Stamp s;
        int from = 0;
        if (use_select) {
          from = select_recv_until(rs, s, Clock::time_point::max());
          if (from < 0) break;
        } else if (rx.recv(s) != RecvStatus::Ok) {
          break;
        }
        // Checked while other threads are sending, so the length must never pass the capacity even
        // for a moment.
        if (capacity != 0 && rx.len() > capacity) len_ok = false;
        auto& seen = from == 0 ? last : last_side;
        // Gaps are fine, since other consumers take items too. An equal number would be a
        // duplicate, a lower one a broken order.
        if (s.seq <= seen[static_cast<std::size_t>(s.producer)]) order_ok = false;
        seen[static_cast<std::size_t>(s.producer)] = s.seq;
        taken.fetch_add(1);
        done_tx.send(1);
      }
    });
  }
  // The consumers hold their own copies; the local handles are dropped so that they do not keep
  // the channels connected.
  rx = Receiver<Stamp>();
  side_rx = Receiver<Stamp>();

  std::vector<std::thread> senders;
  std::atomic<int> round_go{0};
  std::atomic<int> round_ready{0};
  for (int p = 0; p < producers; ++p) {
    senders.emplace_back([&, p, tx = tx, side_tx = side_tx]() mutable {
      int seq = 0;
      for (int r = 0; r < rounds; ++r) {
        // Producers wait here until the main thread opens round r by storing r + 1.
        ruvex_test::wait_until([&] { return round_go.load() > r; }, "the next round");
        for (int i = 0; i < per_round; ++i) {
          Stamp s{p, seq++};
          // Odd items go to the side channel: with 4 per round, two go each way.
          if (use_select && (i & 1)) {
            EXPECT_TRUE(side_tx.send(s));
          } else {
            EXPECT_TRUE(tx.send(s));
          }
        }
        round_ready.fetch_add(1);
      }
    });
  }
  // From here only the producers keep the channels open, so the consumers' loops end once the
  // producers finish and the queues are empty.
  tx = Sender<Stamp>();
  side_tx = Sender<Stamp>();
  // With only the consumers' copies left, the main thread gets Disconnected rather than waiting
  // forever if they all stop early.
  done_tx = Sender<int>();

  for (int r = 0; r < rounds; ++r) {
    round_go.store(r + 1);
    // Wait for every item of the round to be taken: consumers go idle.
    for (int i = 0; i < producers * per_round; ++i) {
      int one = 0;
      ASSERT_EQ(done_rx.recv(one), RecvStatus::Ok);
    }
  }
  for (auto& t : senders) t.join();
  for (auto& t : threads) t.join();
  // For 4 producers, 400 rounds and 3 items this is 4800.
  EXPECT_EQ(taken.load(), static_cast<long>(producers) * rounds * per_round);
  EXPECT_TRUE(order_ok.load());
  EXPECT_TRUE(len_ok.load());
}

}  // namespace

TEST(ChannelStress, NoLostWakeUpUnbounded) { run_rounds(0, 4, 4, 400, 3, false); }
TEST(ChannelStress, NoLostWakeUpBoundedSmall) { run_rounds(1, 4, 3, 300, 4, false); }
// Twelve items per round pass through a single place, so most senders have to wait and be woken
// one after another.
TEST(ChannelStress, NoLostWakeUpManyBlockedSenders) { run_rounds(1, 6, 2, 2000, 2, false); }
// A round has only four items for six consumers, so some find nothing to take.
TEST(ChannelStress, NoLostWakeUpManySleepingReceivers) { run_rounds(0, 2, 6, 2000, 2, false); }
TEST(ChannelStress, NoLostWakeUpBounded) { run_rounds(5, 3, 4, 300, 40, false); }
TEST(ChannelStress, NoLostWakeUpSelect) { run_rounds(0, 3, 4, 300, 4, true); }
// Only the main channel has the capacity of 2; the side channel stays unbounded.
TEST(ChannelStress, NoLostWakeUpSelectBounded) { run_rounds(2, 3, 3, 300, 6, true); }

TEST(ChannelStress, EveryItemWakesOneOfManySleepers) {
  // Far more sleeping consumers than items: each item must reach one of
  // them, also when a consumer that just woke finds its item already taken.
  for (std::size_t cap : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = cap == 0 ? unbounded<int>() : bounded<int>(cap);
    auto [ack_tx, ack_rx] = unbounded<int>();
    std::vector<std::thread> consumers;
    for (int c = 0; c < 6; ++c) {
      consumers.emplace_back([rx = rx, ack_tx = ack_tx]() mutable {
        int v = 0;
        while (rx.recv(v) == RecvStatus::Ok) ack_tx.send(v);
      });
    }
    rx = Receiver<int>();
    ack_tx = Sender<int>();
    // Sends -1 each time, so its items can never be mistaken for the numbers 0 to 2999 that the
    // main thread waits for.
    std::thread second_producer([tx = tx]() mutable {
      for (int i = 0; i < 3000; ++i) ASSERT_TRUE(tx.send(-1));
    });
    long acks = 0;
    int v = 0;
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE(tx.send(i));
      // Wait for this item (acks of the second producer's items interleave).
      do {
        ASSERT_EQ(ack_rx.recv(v), RecvStatus::Ok);
        ++acks;
      } while (v != i);
    }
    second_producer.join();
    // The last sender goes, which ends the consumers' loops. Acks not yet read stay in the queue
    // and are counted after the joins, giving 3000 + 3000.
    tx = Sender<int>();
    for (auto& t : consumers) t.join();
    while (ack_rx.try_recv(v) == RecvStatus::Ok) ++acks;
    EXPECT_EQ(acks, 6000);
  }
}

// One item is under way at a time, so each side regularly runs out of work and depends on the
// other to wake it. A single lost wake-up in 20000 exchanges would hang the test.
TEST(ChannelStress, PingPongNeverStalls) {
  auto [to_tx, to_rx] = bounded<int>(1);
  auto [back_tx, back_rx] = unbounded<int>();
  std::thread echo([to_rx = std::move(to_rx), back_tx = std::move(back_tx)]() mutable {
    int v = 0;
    while (to_rx.recv(v) == RecvStatus::Ok) back_tx.send(v + 1);
  });
  int v = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(to_tx.send(i));
    ASSERT_EQ(back_rx.recv(v), RecvStatus::Ok);
    ASSERT_EQ(v, i + 1);
  }
  to_tx = Sender<int>();
  echo.join();
}

TEST(ChannelStress, SendManyFromManyProducersLosesNothingAndKeepsEachOrder) {
  // Batches of varying size from four producers into a small bounded channel,
  // two consumers: every item arrives once, each producer's in its order.
  constexpr int kProducers = 4;
  constexpr std::uint64_t kEach = 20000;
  auto [tx, rx] = bounded<std::uint64_t>(64);
  // One list per consumer, so they can append without a lock.
  std::vector<std::vector<std::uint64_t>> got(2);
  std::vector<std::thread> ts;
  for (int c = 0; c < 2; ++c) {
    ts.emplace_back([&, c, rx = rx]() mutable {
      std::uint64_t v = 0;
      while (rx.recv(v) == RecvStatus::Ok) got[c].push_back(v);
    });
  }
  rx = Receiver<std::uint64_t>();
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p, tx = tx]() mutable {
      std::vector<std::uint64_t> batch;
      std::uint64_t i = 0;
      std::size_t size = 1;
      while (i < kEach) {
        batch.clear();
        // The producer goes in the upper 32 bits and its index in the lower: item 5 of producer 2
        // becomes 0x200000005.
        for (std::size_t k = 0; k < size && i < kEach; ++k) batch.push_back((std::uint64_t(p) << 32) | i++);
        std::span<std::uint64_t> rest(batch);
        while (!rest.empty()) {
          SendStatus st{};
          // Moves past what was accepted and offers the rest again. If 30 of 40 fit, the next try
          // starts at the 31st, which keeps the producer's order.
          rest = rest.subspan(tx.try_send_many(rest, st));
          if (st == SendStatus::Full) std::this_thread::yield();
          ASSERT_NE(st, SendStatus::Disconnected);
        }
        // Batch sizes run from 1 to 40 and then start again at 1.
        size = size % 40 + 1;
      }
    });
  }
  tx = Sender<std::uint64_t>();
  for (auto& t : ts) t.join();
  std::vector<std::uint64_t> seen(kProducers, 0);
  std::size_t total = 0;
  for (const auto& list : got) {
    // Order is checked within one consumer's list only, since the two lists say nothing about
    // which item was taken first between them.
    std::vector<std::uint64_t> last(kProducers, 0);
    // Index 0 is a real item, so a flag is needed to tell it from nothing seen yet.
    std::vector<bool> any(kProducers, false);
    for (std::uint64_t v : list) {
      const auto p = static_cast<std::size_t>(v >> 32);
      const std::uint64_t i = v & 0xffffffffu;
      ASSERT_LT(p, static_cast<std::size_t>(kProducers));
      if (any[p]) {
        ASSERT_GT(i, last[p]) << "producer " << p << " out of order";
      }
      any[p] = true;
      last[p] = i;
      ++seen[p];
    }
    total += list.size();
  }
  EXPECT_EQ(total, kProducers * kEach);
  // The total alone could hide one producer's loss behind another's duplicate.
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(seen[p], kEach);
}

TEST(ChannelStress, ManyProducersManyConsumersThroughput) {
  // Free-running traffic through a small bounded and an unbounded channel;
  // consumers also race the last receiver's drop at the end.
  for (std::size_t cap : {std::size_t{0}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = cap == 0 ? unbounded<std::uint64_t>() : bounded<std::uint64_t>(cap);
    constexpr int kProducers = 4;
    constexpr std::uint64_t kEach = 20000;
    std::atomic<std::uint64_t> sum{0};
    std::atomic<std::uint64_t> count{0};
    std::vector<std::thread> ts;
    for (int c = 0; c < 3; ++c) {
      ts.emplace_back([&, rx = rx]() mutable {
        std::uint64_t v = 0;
        while (rx.recv(v) == RecvStatus::Ok) {
          sum.fetch_add(v);
          count.fetch_add(1);
        }
      });
    }
    rx = Receiver<std::uint64_t>();
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&, tx = tx]() mutable {
        // Starts at 1 because a lost 0 would not change the sum.
        for (std::uint64_t i = 1; i <= kEach; ++i) {
          if (i % 3 == 0) {
            std::uint64_t v = i;
            // The condition itself does the sending. Repeating it is sound because a Full result
            // leaves v as it was, and it stops after the first accepted try.
            ruvex_test::wait_until([&] { return tx.try_send(v) != SendStatus::Full; }, "room in the channel");
          } else {
            ASSERT_TRUE(tx.send(i));
          }
        }
      });
    }
    tx = Sender<std::uint64_t>();
    for (auto& t : ts) t.join();
    EXPECT_EQ(count.load(), kProducers * kEach);
    // Each producer adds 20000 * 20001 / 2 = 200010000, so four give 800040000. Together with the
    // count this catches an item lost while another is delivered twice.
    EXPECT_EQ(sum.load(), kProducers * (kEach * (kEach + 1) / 2));
  }
}
