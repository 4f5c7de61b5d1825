/*
 * Checks the broadcast channel, where a bounded ring hands every message to each receiver, through
 * its three ways of receiving: try_recv, the awaited recv and blocking_recv. A receiver has its
 * own place in the ring, so one that falls behind gets a lag count once and then goes on from the
 * oldest message still held. The tests send first and read afterwards where they need exact
 * counts, and use tasks or threads where a receiver must be waiting. Senders and receivers are
 * dropped by moving them into a short inner scope, which is how the tests bring about closing.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tovi_core/rt.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
namespace bc = tovi_core::rt::broadcast;

// The ring holds 1024, so of 1100 messages the first 1100 - 1024 = 76 (0 to 75) are overwritten
// before the first read.
TEST(Broadcast, ReceiverFarBehindGetsLaggedThenOldestRetained) {
  auto [tx, rx] = bc::channel<int>(1024);
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(tx.send(i).ok());
  auto r = rx.try_recv();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_lagged());
  EXPECT_EQ(r.error().lagged, 76u);
  // Reporting the lag also moved the receiver on to message 76, so the remaining 1024 messages
  // follow with no gap and no second lag report.
  for (int i = 76; i < 1100; ++i) {
    auto m = rx.try_recv();
    ASSERT_TRUE(m.ok()) << i;
    ASSERT_EQ(m.value(), i);
  }
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(Broadcast, LagIsReportedOnAsyncReceiveToo) {
  auto rt = rt::Runtime::multi_thread("bc-lag", 1);
  auto [tx, rx] = bc::channel<int>(1000);  // rounded up to 1024
  for (int i = 0; i < 1100; ++i) ASSERT_TRUE(tx.send(i).ok());
  // The receiver comes in as a parameter, not a capture, so its reference is kept in the
  // coroutine's own frame. If the first receive succeeded, the pair would hold 0 and the check for
  // 76 would fail.
  auto out = rt.block_on([](bc::Receiver<int>& r) -> rt::Task<std::pair<std::uint64_t, int>> {
    auto a = co_await r.recv();
    auto b = co_await r.recv();
    co_return std::make_pair(a.ok() ? 0 : a.error().lagged, b.value());
  }(rx));
  EXPECT_EQ(out.first, 76u);
  EXPECT_EQ(out.second, 76);
}

// A receiver handed on keeps adding its lags to the counter its owner gave it, whichever way it
// receives (try, await, a plain thread's wait); a receiver made from it does not.
TEST(Broadcast, AReceiverAddsEveryLagItReportsToItsCounter) {
  auto ch = bc::channel<int>(8);
  auto& tx = ch.first;
  auto& rx = ch.second;
  auto lags = std::make_shared<std::atomic<std::uint64_t>>(0);
  rx.count_lags_into(lags);
  // Made before the first send, so every later message counts for it, although it reads nothing
  // until the end of the test.
  auto other = rx.resubscribe();
  bc::Receiver<int> moved = std::move(rx);
  auto lag_once = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(tx.send(i).ok());
  };
  // Eleven sends into eight slots overwrite three messages.
  lag_once(11);
  EXPECT_EQ(moved.try_recv().error().lagged, 3u);
  // Reads the eight that are left until the channel is empty, so the next burst starts with no
  // backlog and its lag is just the burst size minus 8: 20 - 8 = 12, later 9 - 8 = 1.
  while (moved.try_recv().ok()) {
  }
  lag_once(20);
  auto a = rt::block_on([](bc::Receiver<int>& r) -> rt::Task<std::uint64_t> {
    auto v = co_await r.recv();
    co_return v.ok() ? 0 : v.error().lagged;
  }(moved));
  EXPECT_EQ(a, 12u);
  while (moved.try_recv().ok()) {
  }
  lag_once(9);
  std::thread t([&] {
    auto v = moved.blocking_recv();
    EXPECT_EQ(v.ok() ? 0 : v.error().lagged, 1u);
  });
  t.join();
  // The sum of the three reports, one for each way of receiving: 3 + 12 + 1.
  EXPECT_EQ(lags->load(), 16u);
  // This receiver missed 11 + 20 + 9 = 40 sends less the 8 still held, so it reports 32. The
  // counter must stay at 16 afterwards, since resubscribe does not pass it on.
  EXPECT_EQ(other.try_recv().error().lagged, 32u);
  EXPECT_EQ(lags->load(), 16u);
}

TEST(Broadcast, SendWithoutReceiversFailsAndIsNotBuffered) {
  auto [tx, rx0] = bc::channel<int>(8);
  { auto gone = std::move(rx0); }
  // With no receiver left, send fails and hands the value back in the error.
  auto r = tx.send(7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value, 7);
  // A receiver that subscribes after the failed send finds nothing, which shows that 7 was not
  // kept for it.
  auto rx = tx.subscribe();
  EXPECT_TRUE(rx.try_recv().error().is_empty());
  ASSERT_TRUE(tx.send(8).ok());
  EXPECT_EQ(rx.try_recv().value(), 8);
  EXPECT_TRUE(rx.try_recv().error().is_empty());
}

TEST(Broadcast, NewReceiverSeesOnlyLaterMessages) {
  auto [tx, rx] = bc::channel<int>(8);
  // A successful send returns the number of receivers at that moment: 1 here, and 2 once rx2 has
  // subscribed.
  ASSERT_EQ(tx.send(1).value(), 1u);
  auto rx2 = tx.subscribe();
  ASSERT_EQ(tx.send(2).value(), 2u);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx2.try_recv().value(), 2);
  EXPECT_TRUE(rx2.try_recv().error().is_empty());
  // resubscribe starts after the last message sent, so rx3 sees neither 1 nor 2.
  auto rx3 = rx2.resubscribe();
  EXPECT_TRUE(rx3.try_recv().error().is_empty());
}

TEST(Broadcast, ClosedOnlyAfterLastSenderAndDrain) {
  auto rt = rt::Runtime::multi_thread("bc-close", 2);
  auto [tx, rx] = bc::channel<int>(16);
  // A copy counts as a sender of its own; the channel closes only when both are gone.
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx2.send(2).ok());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 1);  // one sender left: still open
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.try_recv().value(), 2);
  // Closed is a lasting state, not a message that is used up: repeated calls, awaited receives and
  // the blocking receive below all get it again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rx.try_recv().error().is_closed());
  auto closed_twice = rt.block_on([](bc::Receiver<int>& r) -> rt::Task<bool> {
    auto a = co_await r.recv();
    auto b = co_await r.recv();
    co_return !a.ok() && a.error().is_closed() && !b.ok() && b.error().is_closed();
  }(rx));
  EXPECT_TRUE(closed_twice);
  EXPECT_TRUE(rx.blocking_recv().error().is_closed());
}

TEST(Broadcast, WaitingReceiverWakesOnCloseAndWeakSenderDoesNotKeepItOpen) {
  auto rt = rt::Runtime::multi_thread("bc-weak", 2);
  auto [tx, rx] = bc::channel<int>(4);
  auto weak = tx.downgrade();
  // The coroutine reads r from the closure, not from its own frame, so the closure has to live
  // until the task ends.
  auto h = rt.spawn([r = std::move(rx)]() mutable -> rt::Task<bool> {
    auto m = co_await r.recv();
    co_return !m.ok() && m.error().is_closed();
  });
  // Gives the task time to be waiting in recv() when the sender goes. The expected result is the
  // same if it gets there late.
  std::this_thread::sleep_for(20ms);
  // The upgraded sender is a temporary that ends with this statement; kept in a variable, it would
  // hold the channel open past the drop of tx.
  ASSERT_TRUE(weak.upgrade().has_value());
  { auto gone = std::move(tx); }
  EXPECT_FALSE(weak.upgrade().has_value());
  EXPECT_TRUE(h.join_blocking().value());
}

TEST(Broadcast, AbandonedReceiveLosesNothing) {
  auto rt = rt::Runtime::multi_thread("bc-abandon", 2);
  auto [tx, rx] = bc::channel<int>(16);
  // 1) A receive that loses a select against a timer.
  auto lost = rt.block_on([](bc::Receiver<int>& r) -> rt::Task<bool> {
    // Nothing has been sent yet, so only the timer, at index 0, can finish.
    auto v = co_await rt::select(rt::sleep(10ms), r.recv());
    co_return v.index() == 0;
  }(rx));
  EXPECT_TRUE(lost);
  // Sent after the receive was given up: the abandoned wait must neither take this message nor
  // move the receiver past it.
  ASSERT_TRUE(tx.send(1).ok());
  EXPECT_EQ(rx.try_recv().value(), 1);

  // 2) Both ready: the cancellation listed first wins and the message stays.
  rt::CancellationToken token;
  // Cancelled before the select starts, so both of its branches are ready at the first look and
  // only their order decides.
  token.cancel();
  ASSERT_TRUE(tx.send(2).ok());
  auto idx = rt.block_on([](bc::Receiver<int>& r, rt::CancellationToken t) -> rt::Task<std::size_t> {
    auto v = co_await rt::select(t.cancelled(), r.recv());
    co_return v.index();
  }(rx, token));
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(rx.try_recv().value(), 2);

  // 3) A task aborted while it waits in recv().
  auto shared_rx = std::make_shared<bc::Receiver<int>>(tx.subscribe());
  // The receiver is shared with the task so that the test can still read from it after the abort.
  auto h = rt.spawn([shared_rx]() -> rt::Task<int> {
    auto m = co_await shared_rx->recv();
    co_return m.value();
  });
  std::this_thread::sleep_for(20ms);
  h.abort();
  // Joining first makes sure the task no longer uses the receiver when the test calls try_recv on
  // it below.
  auto j = h.join_blocking();
  ASSERT_FALSE(j.ok());
  EXPECT_TRUE(j.error().is_cancelled());
  ASSERT_TRUE(tx.send(3).ok());
  EXPECT_EQ(shared_rx->try_recv().value(), 3);
}

TEST(Broadcast, BlockingReceiveEndsPromptlyOnStop) {
  auto [tx, rx] = bc::channel<int>(16);
  rt::CancellationToken stop;
  std::atomic<bool> stopped{false};
  std::atomic<long long> waited_ms{0};
  std::atomic<bool> started{false};
  // A plain variable is enough: the thread writes it before it ends, and the test reads it only
  // after join().
  std::chrono::nanoseconds receiver_waited{};  // all of the receiver's own wait for a processor
  std::thread t([&, r = std::move(rx)]() mutable {
    auto t0 = std::chrono::steady_clock::now();
    // Set after t0, so the 50 ms sleep below falls wholly inside the measured wait; the check for
    // 45 leaves a little slack.
    started = true;
    auto m = r.blocking_recv(stop);
    waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    stopped = !m.ok() && m.error().is_stopped();
    receiver_waited = tovi_testing::thread_processor_wait();
  });
  while (!started.load()) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  const tovi_testing::ProcessorWait waited;
  auto t_stop = std::chrono::steady_clock::now();
  stop.cancel();
  t.join();
  const auto after = std::chrono::steady_clock::now() - t_stop;
  EXPECT_TRUE(stopped);
  EXPECT_GE(waited_ms.load(), 45);  // it really waited for the stop
  // Within half a second, and the time a busy machine kept the threads from a processor.
  EXPECT_LT(after, 500ms + waited.so_far() + receiver_waited);
}

TEST(Broadcast, BlockingReceiveGetsDataAndStopWinsWhenBothReady) {
  // Named variables, not a structured binding: the lambdas below capture them (clang 14).
  auto channel = bc::channel<int>(16);
  auto& tx = channel.first;
  auto& rx = channel.second;
  rt::CancellationToken stop;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(5);
  });
  auto m = rx.blocking_recv(stop);
  t.join();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), 5);
  ASSERT_TRUE(tx.send(6).ok());
  stop.cancel();
  // Message 6 and the stop are both ready. The stop wins, and 6 is still there for the next
  // receive.
  EXPECT_TRUE(rx.blocking_recv(stop).error().is_stopped());
  EXPECT_EQ(rx.try_recv().value(), 6);
}

TEST(Broadcast, EveryReceiverGetsEveryMessageInOrder) {
  auto rt = rt::Runtime::multi_thread("bc-fanout", 4);
  auto [tx, rx0] = bc::channel<int>(64);
  auto progress = std::make_shared<std::array<std::atomic<int>, 4>>();
  for (auto& p : *progress) p = 0;
  std::vector<rt::JoinHandle<long>> hs;
  for (int i = 0; i < 4; ++i) {
    // Subscribing here, before the first send, is what lets each task expect its messages to start
    // at 0.
    hs.push_back(rt.spawn([r = tx.subscribe(), progress, i]() mutable -> rt::Task<long> {
      long sum = 0;
      int expect = 0;
      for (;;) {
        auto m = co_await r.recv();
        if (!m.ok()) {
          if (m.error().is_closed()) break;
          co_return -1;  // the sender never runs more than 32 ahead
        }
        // Negative results tell failures apart: -1 for a lag, -2 for a message out of order.
        if (m.value() != expect++) co_return -2;
        sum += m.value();
        (*progress)[i].store(expect);
      }
      co_return sum;
    }));
  }
  { auto gone = std::move(rx0); }
  // Before message i goes out, each receiver must have taken at least i - 32. For i = 100 that is
  // 68, so at most 33 are unread after the send, well within the 64 slots, and no receiver can
  // lag.
  for (int i = 0; i < 2000; ++i) {
    for (auto& p : *progress)
      while (p.load() < i - 32) std::this_thread::yield();
    (void)tx.send(i);
  }
  { auto gone = std::move(tx); }
  for (auto& h : hs) EXPECT_EQ(h.join_blocking().value(), 1999L * 2000 / 2);
}

TEST(Broadcast, CapacityMustBePositive) {
  EXPECT_THROW(bc::channel<int>(0), std::invalid_argument);
  // With a single slot the second send overwrites the first, so the lag is 1 and only 2 is left.
  auto [tx, rx] = bc::channel<int>(1);
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  auto r = rx.try_recv();
  EXPECT_TRUE(r.error().is_lagged());
  EXPECT_EQ(r.error().lagged, 1u);
  EXPECT_EQ(rx.try_recv().value(), 2);
}

// Receiver threads that sleep in blocking_recv, with and without a stop token, beside one task:
// every message reaches each of them once and in order, stops that race with the sends take
// nothing (the receive after a stop returns the message the stopped one would have), and the
// last sender's going wakes every sleeper with Closed.
TEST(Broadcast, BlockingReceiverThreadsGetEveryMessageInOrderThroughStopsAndClose) {
  constexpr int kMsgs = 3000;
  constexpr int kThreads = 6;
  auto runtime = rt::Runtime::multi_thread("bc-threads", 2);
  auto channel = bc::channel<std::shared_ptr<const int>>(64);
  auto& tx = channel.first;
  // One slot for each thread, and the last one, at index kThreads, for the task.
  std::array<std::atomic<int>, kThreads + 1> progress{};
  std::array<std::atomic<int>, kThreads + 1> verdict{};  // 1: all in order, then Closed
  std::atomic<bool> sending{true};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    // Threads 1, 3 and 5 receive with a stop token, the others without.
    const bool with_stop = i % 2 == 1;
    // The subscription is made on the test's thread while the closure is built, so all receivers
    // exist before the first send.
    ts.emplace_back([&, i, with_stop, r = tx.subscribe()]() mutable {
      rt::CancellationToken stop;
      std::thread canceller([s = stop] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        s.cancel();
      });
      int expect = 0, stops = 0;
      for (;;) {
        auto m = with_stop ? r.blocking_recv(stop) : r.blocking_recv();
        if (!m.ok()) {
          if (m.error().is_stopped()) {
            ++stops;
            // The old thread must be joined before a new one is assigned to canceller: assigning
            // over a joinable std::thread ends the program.
            if (canceller.joinable()) canceller.join();
            // A cancelled token stays cancelled, so reusing it would stop every later receive at
            // once.
            stop = rt::CancellationToken();
            // Once sending is over no new canceller starts, so the receiver can sleep on until the
            // close wakes it.
            if (sending.load()) canceller = std::thread([s = stop] {
              std::this_thread::sleep_for(std::chrono::microseconds(50));
              s.cancel();
            });
            continue;
          }
          // Any error other than a stop ends the loop here, so a lag also gives -1, as does a
          // close before all messages came.
          verdict[i] = m.error().is_closed() && expect == kMsgs ? 1 : -1;
          break;
        }
        // expect moves only when a message arrives, so one lost to a stop would show up here as a
        // jump in the values.
        if (*m.value() != expect++) {
          verdict[i] = -2;
          break;
        }
        progress[i].store(expect);
      }
      if (canceller.joinable()) canceller.join();
      if (with_stop && stops == 0) verdict[i] = -3;  // the stops really raced with the sends
    });
  }
  auto h = runtime.spawn([&, r = tx.subscribe()]() mutable -> rt::Task<void> {
    int expect = 0;
    for (;;) {
      auto m = co_await r.recv();
      if (!m.ok()) {
        verdict[kThreads] = m.error().is_closed() && expect == kMsgs ? 1 : -1;
        co_return;
      }
      if (*m.value() != expect++) {
        verdict[kThreads] = -2;
        co_return;
      }
      progress[kThreads].store(expect);
    }
  });
  { auto gone = std::move(channel.second); }
  for (int i = 0; i < kMsgs; ++i) {
    for (auto& p : progress)
      while (p.load() < i - 32) std::this_thread::yield();
    ASSERT_TRUE(tx.send(std::make_shared<const int>(i)).ok());
    if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));  // let them sleep
  }
  // Waits until every receiver has taken all messages, so that the close finds them with nothing
  // left to read.
  for (auto& p : progress)
    while (p.load() < kMsgs) std::this_thread::yield();
  sending = false;
  std::this_thread::sleep_for(5ms);  // asleep again before the close
  { auto gone = std::move(tx); }
  for (auto& t : ts) t.join();
  (void)h.join_blocking();
  for (int i = 0; i <= kThreads; ++i) EXPECT_EQ(verdict[i].load(), 1) << "receiver " << i;
}

// A runtime's worker still may not sleep in blocking_recv: it is refused as every blocking call
// there is, and the channel loses nothing.
TEST(Broadcast, BlockingReceiveOnAWorkerIsRefused) {
  auto runtime = rt::Runtime::multi_thread("bc-worker", 1);
  auto [tx, rx] = bc::channel<int>(4);
  auto h = runtime.spawn([r = std::move(rx)]() mutable -> rt::Task<int> {
    // C++ does not allow co_await inside a catch handler, so the flag carries the refusal out to
    // where the receive can be awaited.
    bool refused = false;
    try {
      (void)r.blocking_recv();
    } catch (const rt::BlockOnWorkerError&) {
      refused = true;
    }
    if (!refused) co_return -2;
    auto m = co_await r.recv();
    co_return m.ok() ? m.value() : -1;
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.send(7).ok());
  EXPECT_EQ(h.join_blocking().value(), 7);
}
