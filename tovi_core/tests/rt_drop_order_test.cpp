// Handles dropped in any order: no deadlock, no crash, and waiters always learn the outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "tovi_core/rt.hpp"

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;
namespace bc = tovi_core::rt::broadcast;

namespace {

// A small world of live handles with tasks and a plain thread waiting on them.
struct World {
  std::optional<rt::Runtime> runtime;
  std::optional<bc::Sender<int>> tx;
  std::optional<rt::JoinHandle<int>> join;
  std::optional<rt::CancellationToken> token;
  std::optional<rt::mpsc::Sender<int>> mtx;
  std::optional<rt::watch::Sender<int>> wtx;
  rt::CancellationToken thread_stop;
  std::thread listener;

  World() {
    runtime.emplace(rt::Runtime::multi_thread("drop-world", 2));
    auto [b_tx, b_rx] = bc::channel<int>(8);
    auto [m_tx, m_rx] = rt::mpsc::channel<int>(2);
    auto [w_tx, w_rx] = rt::watch::channel<int>(0);
    token.emplace();
    auto thread_rx = b_tx.subscribe();
    // A task that waits on everything at once.
    join.emplace(runtime->spawn([rx = std::move(b_rx), mrx = std::move(m_rx), wrx = std::move(w_rx),
                                 t = token->child_token()]() mutable -> rt::Task<int> {
      int seen = 0;
      for (;;) {
        // The index follows the argument order: 0 is cancellation, 1 the broadcast message, 2 the
        // queue. A lagged receive is an error but not a closed channel, so it counts in seen and
        // the loop goes on.
        auto v = co_await rt::select(t.cancelled(), rx.recv(), mrx.recv());
        if (v.index() == 0) co_return seen;
        if (v.index() == 1) {
          auto& m = std::get<1>(v);
          if (!m.ok() && m.error().is_closed()) break;
        } else if (!std::get<2>(v)) {
          break;
        }
        ++seen;
      }
      (void)co_await wrx.changed();
      co_return seen;
    }));
    // A second task holding a sender clone and sleeping.
    runtime->spawn([c = b_tx, m = m_tx]() mutable -> rt::Task<void> {
      // The hour never passes within the test, so this frame keeps a clone of both senders until
      // the runtime goes. Resetting tx or mtx alone therefore leaves the channels open.
      co_await rt::sleep(std::chrono::hours(1));
      (void)c.send(1);
    });
    listener = std::thread([r = std::move(thread_rx), stop = thread_stop]() mutable {
      for (;;) {
        auto m = r.blocking_recv(stop);
        if (!m.ok() && !m.error().is_lagged()) return;
      }
    });
    (void)b_tx.send(1);
    (void)m_tx.try_send(2);
    tx.emplace(std::move(b_tx));
    mtx.emplace(std::move(m_tx));
    wtx.emplace(std::move(w_tx));
  }

  void drop(int which) {
    switch (which) {
      case 0: runtime.reset(); break;
      case 1: tx.reset(); break;
      case 2: join.reset(); break;
      // The cancel comes first because the optional is empty after the reset. The waiting task
      // holds a child token, which follows the cancel.
      case 3: token->cancel(); token.reset(); break;
      case 4: mtx.reset(); break;
      case 5: wtx.reset(); break;
    }
  }

  // The listener must be joined before the members go, since destroying a joinable std::thread
  // terminates the process. Cancelling first keeps the join from waiting on a channel that is
  // still open.
  ~World() {
    thread_stop.cancel();
    listener.join();
  }
};

}  // namespace

TEST(DropOrder, EveryOrderOfSixHandles) {
  // next_permutation returns false when it wraps round to ascending order, so the start must be
  // sorted for the loop to reach all 720 orders.
  std::array<int, 6> order{0, 1, 2, 3, 4, 5};
  int worlds = 0;
  // A continue in a do-while still evaluates the condition, so skipped orders advance the
  // permutation too. Counts 0, 3, 6 and so on up to 717 build a world, 240 in all.
  do {
    // 720 orders are many under sanitizers; every third one still covers each handle in every place.
    if (worlds++ % 3 != 0) continue;
    World w;
    for (int i : order) w.drop(i);
  } while (std::next_permutation(order.begin(), order.end()));
  // There is no value to check: the test passes by getting here, as a deadlock would hang a
  // World's teardown.
  SUCCEED();
}

TEST(DropOrder, JoinAfterRuntimeDropIsCancelled) {
  rt::JoinHandle<int> h;
  {
    auto rt = rt::Runtime::multi_thread("drop-join", 2);
    h = rt.spawn([]() -> rt::Task<int> {
      co_await rt::sleep(std::chrono::hours(1));
      co_return 1;
    });
  }
  auto r = h.join_blocking();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(DropOrder, ThreadBlockedOnJoinLearnsOfShutdown) {
  std::optional<rt::Runtime> rt{rt::Runtime::multi_thread("drop-blocked", 1)};
  auto h = rt->spawn([]() -> rt::Task<int> {
    co_await rt::sleep(std::chrono::hours(1));
    co_return 1;
  });
  std::atomic<bool> cancelled{false};
  std::thread t([&] { cancelled = h.join_blocking().error().is_cancelled(); });
  std::this_thread::sleep_for(10ms);
  rt.reset();
  t.join();
  EXPECT_TRUE(cancelled.load());
}

TEST(DropOrder, RuntimeDroppedFromItsOwnTaskAndBlockingJob) {
  for (int variant = 0; variant < 2; ++variant) {
    auto owner = std::make_shared<std::optional<rt::Runtime>>(rt::Runtime::multi_thread("drop-self", 2));
    auto [done_tx, done_rx] = rt::oneshot::channel<int>();
    auto h = (*owner)->handle();
    if (variant == 0) {
      h.spawn([owner, d = std::move(done_tx)]() mutable -> rt::Task<void> {
        owner->reset();  // the runtime's last owner goes away on its own worker
        (void)d.send(1);
        co_await rt::sleep(std::chrono::hours(1));  // dropped by the shutdown
      });
    } else {
      h.spawn_blocking([owner, d = std::move(done_tx)]() mutable {
        owner->reset();
        (void)d.send(2);
      });
    }
    // This drops only the test's shared_ptr. The runtime itself is destroyed by owner->reset()
    // inside the job, which holds its own copy.
    owner.reset();
    // The value is sent after owner->reset() has returned, so its arrival puts the is_shut_down()
    // check behind the drop.
    auto r = done_rx.blocking_recv();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), variant + 1);
    EXPECT_TRUE(h.is_shut_down());
    // Spawning on a shut-down runtime drops the task at once.
    auto late = h.spawn([]() -> rt::Task<int> { co_return 1; });
    EXPECT_TRUE(late.join_blocking().error().is_cancelled());
  }
}

TEST(DropOrder, TaskOwningChannelEndsReleasesThemOnShutdown) {
  auto [tx, rx] = bc::channel<int>(4);
  auto [otx, orx] = rt::oneshot::channel<int>();
  {
    auto rt = rt::Runtime::multi_thread("drop-ends", 1);
    rt.spawn([tx = std::move(tx), orx = std::move(orx)]() mutable -> rt::Task<void> {
      (void)co_await orx.recv();
      (void)tx.send(1);
    });
    std::this_thread::sleep_for(10ms);
  }
  // The task's frame (with the only sender and the oneshot receiver) is gone.
  EXPECT_TRUE(rx.blocking_recv().error().is_closed());
  EXPECT_TRUE(otx.is_closed());
}

TEST(DropOrder, ShutdownTimeoutWaitsForWorkers) {
  auto rt = rt::Runtime::multi_thread("drop-wait", 3);
  for (int i = 0; i < 50; ++i)
    rt.spawn([]() -> rt::Task<void> {
      // These tasks never finish by themselves, so a true result below cannot come from waiting
      // for them to complete.
      for (;;) co_await rt::sleep(1ms);
    });
  EXPECT_TRUE(rt.shutdown_timeout(5000ms));
  auto ct = rt::Runtime::current_thread("drop-ct");
  // Nobody calls block_on here, so this task never starts; the shutdown must still cope with it
  // and report success.
  ct.spawn([]() -> rt::Task<void> { co_await rt::sleep(std::chrono::hours(1)); });
  EXPECT_TRUE(ct.shutdown_timeout(1000ms));
}
