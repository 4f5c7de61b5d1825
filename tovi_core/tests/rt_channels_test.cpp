#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/rt.hpp"

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;

TEST(Oneshot, SenderObservesReceiverDropped) {
  auto rt = rt::Runtime::multi_thread("os-drop", 2);
  auto [tx, rx] = rt::oneshot::channel<std::string>();
  EXPECT_FALSE(tx.is_closed());
  auto waiter = rt.spawn([tx = std::move(tx)]() mutable -> rt::Task<std::string> {
    co_await tx.closed();
    auto r = tx.send("late");
    co_return r.ok() ? std::string("sent") : r.error();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiter.join_blocking().value(), "late");  // the value comes back
}

TEST(Oneshot, ReceiverObservesSenderDroppedAndValues) {
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    EXPECT_TRUE(rx.try_recv().error().is_empty());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.try_recv().error().is_closed());
    EXPECT_FALSE(rx.blocking_recv().ok());
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      (void)tx.send(9);
    });
    auto r = rx.blocking_recv();
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 9);
  }
  {
    auto [tx, rx] = rt::oneshot::channel<int>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(3).error(), 3);
  }
}

TEST(Watch, DeliversOnlyTheLatestValueAndClosesWhenSendersGone) {
  auto rt = rt::Runtime::multi_thread("watch", 2);
  auto [tx, rx] = rt::watch::channel<int>(0);
  EXPECT_EQ(rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed().value());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(tx.send(i).ok());
  auto tx2 = tx;
  auto seen = rt.block_on([](rt::watch::Receiver<int>& r) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    auto c = co_await r.changed();
    if (c.ok()) out.push_back(r.borrow());
    co_return out;
  }(rx));
  EXPECT_EQ(seen, std::vector<int>{5});  // 1..4 are never seen
  EXPECT_FALSE(rx.has_changed().value());

  auto waiter = rt.spawn([r = rx]() mutable -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto c = co_await r.changed();
      if (!c.ok()) break;
      out.push_back(r.borrow_and_update());
    }
    co_return out;
  });
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tx2.send(6).ok());
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(tx2.send(7).ok());  // the copy keeps it open
  { auto gone = std::move(tx2); }
  auto got = waiter.join_blocking().value();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), 7);
  EXPECT_TRUE(rx.has_changed().value());  // 6 and 7 unseen by this copy: still reported first
  EXPECT_TRUE(rx.blocking_changed().ok());
  EXPECT_FALSE(rx.blocking_changed().ok());
  EXPECT_FALSE(rx.has_changed().ok());
}

TEST(Watch, SendWithoutReceiversFailsButReplaceStores) {
  auto [tx, rx] = rt::watch::channel<int>(1);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(2).error(), 2);
  EXPECT_EQ(tx.borrow(), 1);
  EXPECT_EQ(tx.send_replace(3), 1);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(rx2.borrow(), 3);
  EXPECT_FALSE(rx2.has_changed().value());
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_FALSE(rx2.has_changed().value());
  tx.send_modify([](int& v) { v = 10; });
  EXPECT_TRUE(rx2.has_changed().value());
  EXPECT_EQ(rx2.borrow_and_update(), 10);
}

TEST(Mpsc, TrySendTellsFullFromClosed) {
  auto [tx, rx] = rt::mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is_full());
  EXPECT_EQ(full.error().value, 3);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_TRUE(tx.try_send(3).ok());
  { auto gone = std::move(rx); }
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().is_closed());
  EXPECT_EQ(closed.error().value, 4);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, BlockingSendFromPlainThreadWaitsForRoom) {
  auto rt = rt::Runtime::multi_thread("mpsc-block", 2);
  auto [tx, rx] = rt::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).ok());
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx]() mutable {
    auto r = tx.blocking_send(1);
    sent = r.ok();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());  // full: waits
  auto got = rt.block_on([](rt::mpsc::Receiver<int>& r) -> rt::Task<std::vector<int>> {
    std::vector<int> out;
    for (int i = 0; i < 2; ++i) out.push_back(*co_await r.recv());
    co_return out;
  }(rx));
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(got, (std::vector<int>{0, 1}));
}

TEST(Mpsc, AwaitedSendsKeepOrderAndCloseEndsReceiver) {
  auto rt = rt::Runtime::multi_thread("mpsc-async", 4);
  auto [tx, rx] = rt::mpsc::channel<int>(4);
  std::vector<rt::JoinHandle<void>> producers;
  for (int p = 0; p < 4; ++p) {
    producers.push_back(rt.spawn([tx = tx, p]() mutable -> rt::Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto r = co_await tx.send(p * 1000 + i);
        if (!r.ok()) co_return;
      }
    }));
  }
  { auto gone = std::move(tx); }
  auto consumer = rt.spawn([rx = std::move(rx)]() mutable -> rt::Task<bool> {
    int last[4] = {-1, -1, -1, -1};
    int count = 0;
    while (auto v = co_await rx.recv()) {
      int p = *v / 1000, i = *v % 1000;
      if (i <= last[p]) co_return false;
      last[p] = i;
      ++count;
    }
    co_return count == 2000;  // nullopt only after every sender is gone and the queue drained
  });
  EXPECT_TRUE(consumer.join_blocking().value());
  for (auto& p : producers) EXPECT_TRUE(p.join_blocking().ok());
}

// A batch receive takes values in order, at most as many as asked, and lets waiting senders in.
TEST(Mpsc, TryRecvManyTakesInOrderAndLetsWaitingSendersIn) {
  auto rt = rt::Runtime::multi_thread("mpsc-many", 2);
  auto [tx, rx] = rt::mpsc::channel<int>(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(i).ok());
  std::atomic<int> sent{0};
  auto waiter = rt.spawn([tx = tx, &sent]() mutable -> rt::Task<void> {
    for (int i = 3; i < 5; ++i)
      if ((co_await tx.send(i)).ok()) ++sent;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 0);  // full: the sender waits
  std::vector<int> got{-1};
  EXPECT_EQ(rx.try_recv_many(got, 2), 2u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1}));  // appended
  ASSERT_TRUE(waiter.join_blocking().ok());
  EXPECT_EQ(sent.load(), 2);  // room for both
  EXPECT_EQ(rx.try_recv_many(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<int>{-1, 0, 1, 2, 3, 4}));
  EXPECT_EQ(rx.try_recv_many(got, 10), 0u);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv_many(got, 10), 0u);
  EXPECT_TRUE(rx.try_recv().error().is_disconnected());
  EXPECT_EQ(got.size(), 6u);
}

// Taking the whole queue at once still lets a waiting sender in, behind what was taken.
TEST(Mpsc, TryRecvManyOfTheWholeQueueLetsWaitingSendersInBehind) {
  auto rt = rt::Runtime::multi_thread("mpsc-all", 2);
  auto [tx, rx] = rt::mpsc::channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a").ok());
  ASSERT_TRUE(tx.try_send("b").ok());
  auto waiter = rt.spawn([tx = tx]() mutable -> rt::Task<void> { (void)co_await tx.send("c"); });
  std::this_thread::sleep_for(20ms);
  std::vector<std::string> got;
  EXPECT_EQ(rx.try_recv_many(got, 10), 2u);
  ASSERT_TRUE(waiter.join_blocking().ok());
  EXPECT_EQ(rx.try_recv_many(got, 10), 1u);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(tx.try_send("d").ok());  // the swapped-in queue takes new values as before
  EXPECT_EQ(rx.try_recv_many(got, 1), 1u);
  EXPECT_EQ(got.back(), "d");
}

// A batch send queues the leading values that fit, in order, and leaves the rest with the caller;
// it never passes a waiting sender, and a closed queue takes none.
TEST(Mpsc, TrySendManyQueuesWhatFitsInOrder) {
  auto rt = rt::Runtime::multi_thread("mpsc-send-many", 2);
  // Named variables, not a structured binding: the lambdas below capture them (clang 14).
  auto channel = rt::mpsc::channel<std::string>(3);
  auto& tx = channel.first;
  auto& rx = channel.second;
  ASSERT_TRUE(tx.try_send("q").ok());
  std::vector<std::string> batch{"a", "b", "c", "d"};
  auto r = tx.try_send_many(batch);
  EXPECT_EQ(r.sent, 2u);
  EXPECT_FALSE(r.closed);
  EXPECT_EQ(batch[2], "c");  // refused values stay where they were
  EXPECT_EQ(batch[3], "d");
  r = tx.try_send_many(std::span<std::string>(batch).subspan(2));
  EXPECT_EQ(r.sent, 0u);  // full
  EXPECT_FALSE(r.closed);
  std::vector<std::string> got;
  EXPECT_EQ(rx.try_recv_many(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<std::string>{"q", "a", "b"}));

  // Room, but a sender waits for it: the batch does not go first.
  for (const char* v : {"e", "f", "g"}) ASSERT_TRUE(tx.try_send(v).ok());
  auto waiter = rt.spawn([tx = tx]() mutable -> rt::Task<void> { (void)co_await tx.send("w"); });
  std::this_thread::sleep_for(20ms);
  std::vector<std::string> late{"x"};
  EXPECT_EQ(tx.try_send_many(late).sent, 0u);
  got.clear();
  EXPECT_EQ(rx.try_recv_many(got, 1), 1u);  // lets the waiter in
  ASSERT_TRUE(waiter.join_blocking().ok());
  EXPECT_EQ(tx.try_send_many(late).sent, 0u);  // full again, with the waiter's value last
  EXPECT_EQ(rx.try_recv_many(got, 10), 3u);
  EXPECT_EQ(got, (std::vector<std::string>{"e", "f", "g", "w"}));

  // A receiver waiting on an empty queue is woken by a batch.
  auto taker = rt.spawn([&rx]() -> rt::Task<std::optional<std::string>> { co_return co_await rx.recv(); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tx.try_send_many(late).sent, 1u);
  auto woke = taker.join_blocking();
  ASSERT_TRUE(woke.ok());
  EXPECT_EQ(woke.value(), std::optional<std::string>("x"));

  rx.close();
  std::vector<std::string> after{"y"};
  r = tx.try_send_many(after);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(after[0], "y");
}

// Values come out in the order they went in while the queue wraps around its storage and grows
// with values on both sides of the wrap, taken one at a time or in batches, and after a burst
// large enough that its storage is given back once it empties.
TEST(Mpsc, QueueKeepsOrderAcrossWrapGrowthAndBursts) {
  // Named variables, not a structured binding: the lambdas below capture them (clang 14).
  auto channel = rt::mpsc::unbounded_channel<std::string>();
  auto& tx = channel.first;
  auto& rx = channel.second;
  int in = 0, out = 0;
  auto take = [&](int n, bool batch) {
    std::vector<std::string> got;
    if (batch) {
      rx.try_recv_many(got, static_cast<std::size_t>(n));
    } else {
      for (int i = 0; i < n; ++i)
        if (auto v = rx.try_recv(); v.ok()) got.push_back(std::move(v).value());
    }
    for (const auto& v : got) ASSERT_EQ(v, std::to_string(out++));
  };
  for (int round = 0; round < 300; ++round) {
    for (int i = 0; i < (round * 7) % 23 + 1; ++i) ASSERT_TRUE(tx.send(std::to_string(in++)).ok());
    take((round * 5) % 19, round % 2 == 1);
  }
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(tx.send(std::to_string(in++)).ok());
  take(in - out - 1, true);  // all but one: the partial path
  take(1, false);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(tx.send(std::to_string(in++)).ok());
  take(1000, true);  // the whole queue
  EXPECT_EQ(out, in);
}

TEST(Mpsc, ReceiverDropFailsWaitingSendersAndUnboundedNeverWaits) {
  auto rt = rt::Runtime::multi_thread("mpsc-drop", 2);
  auto [tx, rx] = rt::mpsc::channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("a").ok());
  auto waiter = rt.spawn([tx = tx]() mutable -> rt::Task<std::string> {
    auto r = co_await tx.send("b");
    co_return r.ok() ? "ok" : r.error().value;
  });
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(rx); }
  EXPECT_EQ(waiter.join_blocking().value(), "b");

  auto [utx, urx] = rt::mpsc::unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(utx.send(i).ok());
  EXPECT_EQ(urx.len(), 10000u);
  EXPECT_EQ(urx.blocking_recv(), 0);
  urx.close();
  EXPECT_TRUE(utx.send(1).error().value == 1);
  EXPECT_EQ(urx.try_recv().value(), 1);  // queued values survive close()
  EXPECT_THROW(rt::mpsc::channel<int>(0), std::invalid_argument);
}

TEST(Notify, StoresOnePermitAndWakesWaiters) {
  auto rt = rt::Runtime::multi_thread("notify", 2);
  auto n = std::make_shared<rt::Notify>();
  n->notify_one();
  n->notify_one();  // still one permit
  rt.block_on([](rt::Notify& nn) -> rt::Task<void> { co_await nn.notified(); }(*n));
  auto second = rt.block_on([](rt::Notify& nn) -> rt::Task<std::size_t> {
    auto v = co_await rt::select(nn.notified(), rt::sleep(20ms));
    co_return v.index();
  }(*n));
  EXPECT_EQ(second, 1u);  // the second notify did not add a permit

  std::vector<rt::JoinHandle<void>> ws;
  for (int i = 0; i < 3; ++i) ws.push_back(rt.spawn([n]() -> rt::Task<void> { co_await n->notified(); }));
  // notify_waiters wakes only those already waiting: repeat until all three have been woken.
  auto all_done = [&] {
    for (auto& w : ws)
      if (!w.is_finished()) return false;
    return true;
  };
  for (int i = 0; i < 400 && !all_done(); ++i) {
    std::this_thread::sleep_for(5ms);
    n->notify_waiters();
  }
  for (auto& w : ws) EXPECT_TRUE(w.join_blocking().ok());
  auto none = rt.block_on([](rt::Notify& nn) -> rt::Task<std::size_t> {
    auto v = co_await rt::select(nn.notified(), rt::sleep(10ms));
    co_return v.index();
  }(*n));
  EXPECT_EQ(none, 1u);  // notify_waiters stores nothing
}

TEST(Semaphore, FifoAbandonedAcquireGivesBackAndClose) {
  auto rt = rt::Runtime::multi_thread("sem", 2);
  rt::Semaphore sem(2);
  auto p1 = sem.try_acquire(2);
  ASSERT_TRUE(p1.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  auto idx = rt.block_on([](rt::Semaphore& s) -> rt::Task<std::size_t> {
    auto v = co_await rt::select(s.acquire(1), rt::sleep(10ms));
    co_return v.index();
  }(sem));
  EXPECT_EQ(idx, 1u);
  auto waiter = rt.spawn([&sem]() -> rt::Task<std::size_t> {
    auto p = co_await sem.acquire(2);
    co_return p.ok() ? p.value().count() : 0;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  p1.reset();
  EXPECT_EQ(waiter.join_blocking().value(), 2u);
  EXPECT_EQ(sem.available_permits(), 2u);
  sem.close();
  auto closed = rt.block_on([](rt::Semaphore& s) -> rt::Task<bool> { co_return !(co_await s.acquire()).ok(); }(sem));
  EXPECT_TRUE(closed);
}

TEST(AsyncMutex, TryLockAndExclusion) {
  auto rt = rt::Runtime::multi_thread("mutex", 4);
  auto m = std::make_shared<rt::Mutex<int>>(0);
  {
    auto g = m->try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(m->try_lock().has_value());
  }
  EXPECT_TRUE(m->try_lock().has_value());
  std::vector<rt::JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) {
    hs.push_back(rt.spawn([m]() -> rt::Task<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await m->lock();
        int v = *g;
        co_await rt::yield_now();  // hold the lock across a suspension
        *g = v + 1;
      }
    }));
  }
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking().ok());
  EXPECT_EQ(*m->try_lock().value(), 1600);
}
