#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "tovi_core/platform/thread.hpp"
#include "tovi_core/rt.hpp"
#include "tovi_testing/kept_to_processors.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace std::chrono_literals;
namespace rt = tovi_core::rt;

namespace {

struct Probe {
  explicit Probe(std::atomic<int>* d) : destroyed(d) {}
  Probe(const Probe&) = delete;
  ~Probe() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
};

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 2000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return p();
}

rt::Task<int> add_later(int a, int b) {
  co_await rt::sleep(1ms);
  co_return a + b;
}

rt::Task<int> nested_sum(int n) {
  long long s = 0;
  for (int i = 0; i < n; ++i) s += co_await [](int v) -> rt::Task<int> { co_return v; }(i);  // no suspension
  co_return static_cast<int>(s % 4294967296LL);
}

}  // namespace

TEST(Task, SpawnAwaitAndNestedTasks) {
  auto rt = rt::Runtime::multi_thread("task-basic", 2);
  auto h = rt.spawn([]() -> rt::Task<int> { co_return co_await add_later(2, 3) + co_await nested_sum(100000); });
  auto r = h.join_blocking();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), static_cast<int>(5 + 4999950000LL % 4294967296LL));
}

TEST(Task, AbortDestroysTheFrame) {
  auto rt = rt::Runtime::multi_thread("task-abort", 2);
  std::atomic<int> destroyed{0};
  std::atomic<bool> started{false};
  auto notify = std::make_shared<rt::Notify>();
  auto h = rt.spawn([&destroyed, &started, notify]() -> rt::Task<void> {
    Probe p(&destroyed);
    co_await [](std::atomic<int>* d, rt::Notify* n, std::atomic<bool>* s) -> rt::Task<void> {
      Probe inner(d);
      s->store(true);
      co_await n->notified();  // never notified
    }(&destroyed, notify.get(), &started);
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(r.error().is_panic());
  EXPECT_EQ(destroyed.load(), 2);  // outer and inner frames
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(r.error().to_string(), "task " + std::to_string(h.id()) + " was cancelled");
}

TEST(Task, AbortBeforeFirstRunDropsTheCaptures) {
  auto rt = rt::Runtime::multi_thread("task-abort2", 1);
  auto gate = std::make_shared<rt::Notify>();
  auto blocker = rt.spawn([gate]() -> rt::Task<void> { co_await gate->notified(); });
  auto captured = std::make_shared<int>(1);
  std::weak_ptr<int> watch = captured;
  std::atomic<bool> ran{false};
  // The only worker is free, but the abort is queued before the task can start more often than not;
  // both outcomes must release the captures once.
  auto h = rt.spawn([c = std::move(captured), &ran]() -> rt::Task<void> {
    ran = true;
    co_return;
  });
  h.abort();
  auto r = h.join_blocking();
  EXPECT_EQ(r.ok(), ran.load());
  EXPECT_TRUE(watch.expired());
  gate->notify_one();
  EXPECT_TRUE(blocker.join_blocking().ok());
}

TEST(Task, TaskAbortingItselfEndsAtItsNextSuspension) {
  auto rt = rt::Runtime::multi_thread("task-self-abort", 1);
  std::atomic<int> destroyed{0};
  std::atomic<bool> after{false};
  auto slot = std::make_shared<rt::JoinHandle<void>>();
  auto [go_tx, go_rx] = rt::oneshot::channel<int>();
  *slot = rt.spawn([slot, &destroyed, &after, rx = std::move(go_rx)]() mutable -> rt::Task<void> {
    Probe p(&destroyed);
    (void)co_await rx.recv();
    slot->abort();
    co_await rt::sleep(1ms);
    after = true;
  });
  auto h = *slot;
  ASSERT_TRUE(go_tx.send(1).ok());
  auto r = h.join_blocking();
  slot.reset();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_FALSE(after.load());
}

TEST(Task, DroppingJoinHandleDoesNotCancel) {
  auto rt = rt::Runtime::multi_thread("task-detach", 2);
  auto [tx, rx] = rt::oneshot::channel<int>();
  auto [done_tx, done_rx] = rt::oneshot::channel<int>();
  {
    auto h = rt.spawn([rx = std::move(rx), done_tx = std::move(done_tx)]() mutable -> rt::Task<void> {
      auto v = co_await rx.recv();
      (void)done_tx.send(v.value() * 2);
    });
  }  // handle dropped while the task waits
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(tx.send(21).ok());
  auto r = done_rx.blocking_recv();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 42);
}

TEST(Task, PanicIsToldFromCancel) {
  auto rt = rt::Runtime::multi_thread("task-panic", 2);
  auto h = rt.spawn([]() -> rt::Task<int> {
    co_await rt::sleep(1ms);
    throw std::runtime_error("boom \"x\"");
  });
  auto r = h.join_blocking();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().panic_message(), "boom \"x\"");
  EXPECT_EQ(r.error().to_string(), "task " + std::to_string(h.id()) + " panicked with message \"boom \\\"x\\\"\"");
  EXPECT_THROW(std::rethrow_exception(r.error().panic()), std::runtime_error);
}

TEST(Task, AwaitJoinHandleInsideTask) {
  auto rt = rt::Runtime::multi_thread("task-join", 2);
  auto r = rt.block_on([]() -> rt::Task<int> {
    auto a = rt::spawn([]() -> rt::Task<int> { co_return co_await add_later(1, 1); });
    auto b = rt::spawn_blocking([] { return 40; });
    auto ra = co_await a;
    auto rb = co_await b;
    co_return ra.value() + rb.value();
  }());
  EXPECT_EQ(r, 42);
}

TEST(Task, SpawnBlockingPanicsAndAbortBeforeStart) {
  auto rt = rt::Runtime::multi_thread(rt::RuntimeOptions{"task-blocking", 1, 1, 1000ms, {}});
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto first = rt.spawn_blocking([gate] {
    while (!gate->load()) std::this_thread::sleep_for(1ms);
  });
  auto second = rt.spawn_blocking([]() -> int { throw std::logic_error("bad"); });
  auto third = rt.spawn_blocking([] { return 3; });
  third.abort();  // the single pool thread is busy: it has not started
  gate->store(true);
  EXPECT_TRUE(first.join_blocking().ok());
  auto s = second.join_blocking();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().is_panic());
  EXPECT_EQ(s.error().panic_message(), "bad");
  auto t = third.join_blocking();
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().is_cancelled());
}

// The pool's threads are named after the runtime ("tpool"), its workers otherwise ("tworker").
rt::RuntimeOptions pool_options(std::chrono::milliseconds keep_alive) {
  rt::RuntimeOptions o{"tpool", 1, 3, keep_alive, {}};
  o.worker_name = [](std::size_t) { return std::string("tworker"); };
  return o;
}

// The pool threads left once those that end by themselves have ended (20 s at most).
int pool_threads_once_ended() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (tovi_testing::threads_named("tpool") > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return tovi_testing::threads_named("tpool");
}

// A pool thread that is still ending when the process exits can leave the exit waiting for ever
// (on Windows), so the shutdown ends the idle ones before it returns, and waits for no job.
TEST(Task, ShutdownEndsTheIdlePoolThreadsAndWaitsForNoJob) {
  {  // idle threads: gone when the shutdown returns
    auto rt = rt::Runtime::multi_thread(pool_options(10s));
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::JoinHandle<int>> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.push_back(rt.spawn_blocking([started] {
        // All three at once, so that the pool starts three threads.
        started->fetch_add(1);
        while (started->load() < 3) std::this_thread::sleep_for(1ms);
        return 1;
      }));
    }
    for (auto& j : jobs) EXPECT_EQ(j.join_blocking().value(), 1);
    EXPECT_EQ(tovi_testing::threads_named("tpool"), 3);
    rt.shutdown_background();
    EXPECT_EQ(tovi_testing::threads_named("tpool"), 0);
  }
  {  // a thread that left after its keep-alive is joined by the shutdown, and by the next spawn
    auto rt = rt::Runtime::multi_thread(pool_options(20ms));
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(rt.spawn_blocking([] { return 2; }).join_blocking().value(), 2);
      EXPECT_EQ(pool_threads_once_ended(), 0);
    }
  }
  {  // a running job is not waited for; its thread ends with it
    auto rt = std::make_optional(rt::Runtime::multi_thread(pool_options(10s)));
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto running = std::make_shared<std::atomic<bool>>(false);
    auto job = rt->spawn_blocking([gate, running] {
      running->store(true);
      while (!gate->load()) std::this_thread::sleep_for(1ms);
    });
    while (!running->load()) std::this_thread::sleep_for(1ms);
    rt.reset();
    EXPECT_EQ(tovi_testing::threads_named("tpool"), 1);
    gate->store(true);
    EXPECT_TRUE(job.join_blocking().ok());
    EXPECT_EQ(pool_threads_once_ended(), 0);
  }
  {  // a job that shuts its own runtime down is not joined by itself
    auto rt = std::make_shared<std::optional<rt::Runtime>>(rt::Runtime::multi_thread(pool_options(10s)));
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    auto job = (*rt)->spawn_blocking([rt, done] {
      rt->reset();
      done->set_value();
    });
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pool_threads_once_ended(), 0);
  }
}

TEST(Task, CurrentRuntimeMarker) {
  EXPECT_FALSE(rt::in_runtime());
  EXPECT_FALSE(rt::current_kind().has_value());
  EXPECT_FALSE(rt::Handle::try_current().has_value());
  EXPECT_THROW(rt::Handle::current(), std::logic_error);

  auto mt = rt::Runtime::multi_thread("marker-mt", 2);
  auto on_worker = mt.spawn([]() -> rt::Task<int> {
    co_return (rt::in_runtime() ? 1 : 0) + (rt::on_worker_thread() ? 2 : 0) +
              (rt::current_kind() == rt::RuntimeKind::MultiThread ? 4 : 0);
  });
  EXPECT_EQ(on_worker.join_blocking().value(), 7);
  auto on_pool = mt.spawn_blocking([] { return rt::in_runtime() && !rt::on_worker_thread(); });
  EXPECT_TRUE(on_pool.join_blocking().value());

  bool plain = true;
  std::thread([&] { plain = rt::in_runtime(); }).join();
  EXPECT_FALSE(plain);

  {
    auto g = mt.handle().enter();
    EXPECT_TRUE(rt::in_runtime());
    EXPECT_TRUE(rt::Handle::current() == mt.handle());
  }
  EXPECT_FALSE(rt::in_runtime());

  auto ct = rt::Runtime::current_thread("marker-ct");
  auto kind = ct.block_on([]() -> rt::Task<std::optional<rt::RuntimeKind>> { co_return rt::current_kind(); }());
  EXPECT_EQ(kind, rt::RuntimeKind::CurrentThread);
  EXPECT_FALSE(rt::in_runtime());
}

TEST(Task, ThreadNamesAreCutButKeptInFull) {
  auto rt = rt::Runtime::multi_thread("subscription-hub-with-long-name", 1);
  auto names = rt.spawn([]() -> rt::Task<std::pair<std::string, std::string>> {
    co_return std::make_pair(tovi_core::platform::os_thread_name(), std::string(rt::current_thread_name()));
  });
  auto r = names.join_blocking().value();
  EXPECT_EQ(r.first, "subscription-hu");
  EXPECT_EQ(r.second, "subscription-hub-with-long-name");

  auto rt2 = rt::Runtime::multi_thread("ééééééééé", 1);  // 18 bytes: cut at a character boundary
  auto n2 = rt2.spawn([]() -> rt::Task<std::string> {
    co_return tovi_core::platform::os_thread_name();
  });
  EXPECT_EQ(n2.join_blocking().value(), "ééééééé");
}

// A blocking-pool job that serves the runtime's handlers in a loop of its own marks itself a
// worker: there the blocking calls refuse as on the workers, and after the guard they wait again.
TEST(Task, AWorkerGuardMakesABlockingJobRefuseAsAWorker) {
  auto rt = rt::Runtime::multi_thread("task-guarded", 1);
  auto seen = rt.spawn_blocking([h = rt.handle()] {
    std::vector<std::string> out;
    auto blocking = [&] {
      try {
        out.push_back(std::to_string(rt::block_on(add_later(1, 2))));
      } catch (const rt::BlockOnWorkerError&) {
        out.push_back("refused");
      }
      out.push_back(h.is_worker_thread() ? "worker" : "not a worker");
    };
    blocking();
    {
      rt::WorkerGuard as_worker(h);
      blocking();
    }
    blocking();
    return out;
  });
  EXPECT_EQ(seen.join_blocking().value(),
            (std::vector<std::string>{"3", "not a worker", "refused", "worker", "3", "not a worker"}));
}

TEST(Task, BlockOnFromOwnWorkerIsRefusedNamingTheCaller) {
  // One worker: waiting on it for work that only it can run would hang; every blocking form says so.
  auto rt = rt::Runtime::multi_thread("task-own-worker", 1);
  auto texts = rt.spawn([h = rt.handle()]() -> rt::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    auto inner = rt::spawn([]() -> rt::Task<int> { co_return co_await add_later(20, 22); });
    const std::vector<std::function<void()>> calls = {
        [&] { (void)inner.join_blocking(); },
        [&] { (void)rt::block_on(add_later(1, 2)); },
        [&] { (void)h.block_on(add_later(1, 2)); },
    };
    for (auto& call : calls) {
      try {
        call();
        out.push_back("no error");
      } catch (const rt::BlockOnWorkerError& e) {
        out.push_back(e.what());
      }
    }
    out.push_back(std::to_string((co_await inner).value()));  // the runtime still runs it
    co_return out;
  });
  auto got = texts.join_blocking().value();
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(got[i].find("rt_task_test.cpp:"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("blocking call on a worker thread of runtime \"task-own-worker\""), std::string::npos)
        << got[i];
  }
  EXPECT_EQ(got[3], "42");
}

TEST(Task, WorkerOfAnotherRuntimeMayBlock) {
  auto a = rt::Runtime::multi_thread("task-block-a", 1);
  auto b = rt::Runtime::multi_thread("task-block-b", 1);
  auto h = a.spawn([hb = b.handle()]() -> rt::Task<int> {
    auto on_b = hb.spawn([]() -> rt::Task<int> { co_return co_await add_later(2, 3); });
    const int joined = on_b.join_blocking().value();                    // the task runs on b
    co_return joined + hb.block_on(add_later(10, 20));                   // b's timers
  });
  EXPECT_EQ(h.join_blocking().value(), 35);
}

TEST(Task, ShutdownWhenIdleLetsHandlersInFlightFinish) {
  auto mt = rt::Runtime::multi_thread("task-idle", 2);
  const rt::Handle keep = mt.handle();  // the timers below must not outlive the context
  asio::steady_timer timer(keep.io_context(), 30ms);
  std::atomic<bool> fired{false};
  timer.async_wait([&fired](const asio::error_code& ec) { fired = !ec; });
  EXPECT_TRUE(mt.shutdown_when_idle(2s));
  EXPECT_TRUE(fired.load());
  // A runtime with work that never ends is shut down once the time is up.
  auto busy = rt::Runtime::multi_thread("task-idle-busy", 1);
  const rt::Handle keep_busy = busy.handle();
  asio::steady_timer forever(keep_busy.io_context(), 1h);
  forever.async_wait([](const asio::error_code&) {});
  EXPECT_FALSE(busy.shutdown_when_idle(50ms));
}

TEST(Task, CurrentThreadRuntimeRunsTasksOnlyInBlockOn) {
  auto ct = rt::Runtime::current_thread("task-ct");
  std::atomic<bool> ran{false};
  auto h = ct.spawn([&ran]() -> rt::Task<int> {
    ran = true;
    co_return 1;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran.load());
  auto r = ct.block_on([](rt::JoinHandle<int> j) -> rt::Task<int> {
    auto v = co_await j;
    co_await rt::sleep(1ms);
    co_return v.value() + 1;
  }(std::move(h)));
  EXPECT_EQ(r, 2);
  EXPECT_TRUE(ran.load());
  // Blocking inside the current-thread runtime is refused.
  bool refused = ct.block_on([]() -> rt::Task<bool> {
    try {
      rt::block_on([]() -> rt::Task<void> { co_return; }());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

TEST(Task, BlockOnWithoutRuntimeUsesTimersAndRethrows) {
  EXPECT_EQ(rt::block_on(add_later(1, 2)), 3);
  EXPECT_THROW(rt::block_on([]() -> rt::Task<void> {
                 co_await rt::sleep(1ms);
                 throw std::out_of_range("x");
               }()),
               std::out_of_range);
}

// Two plain threads in block_on hand a count back and forth through channels: each wake-up of a
// blocking thread comes from the other one, while it is looking, falling asleep or asleep. A
// wake-up lost on the way leaves both waiting for good (they are left behind then).
TEST(Task, BlockOnThreadsPingPongWithoutLosingAWake) {
  constexpr int kRounds = 20000;
  struct Channels {
    std::pair<rt::mpsc::Sender<int>, rt::mpsc::Receiver<int>> ping = rt::mpsc::channel<int>(1);
    std::pair<rt::mpsc::Sender<int>, rt::mpsc::Receiver<int>> pong = rt::mpsc::channel<int>(1);
  };
  auto ch = std::make_shared<Channels>();
  auto side = [](rt::mpsc::Receiver<int>& in, rt::mpsc::Sender<int>& out, bool starts) {
    return rt::block_on([&]() -> rt::Task<int> {
      if (starts && !(co_await out.send(0)).ok()) co_return -1;
      int last = -1;
      while (last < kRounds) {
        auto v = co_await in.recv();
        if (!v) co_return last;
        last = *v + 1;
        if (!(co_await out.send(last)).ok()) co_return last;
      }
      co_return last;
    }());
  };
  std::promise<int> here_p, there_p;
  auto here = here_p.get_future(), there = there_p.get_future();
  std::thread([ch, side, p = std::move(here_p)]() mutable { p.set_value(side(ch->ping.second, ch->pong.first, true)); })
      .detach();
  std::thread([ch, side, p = std::move(there_p)]() mutable {
    p.set_value(side(ch->pong.second, ch->ping.first, false));
  }).detach();
  ASSERT_EQ(here.wait_for(30s), std::future_status::ready) << "a wake-up was lost: both threads still wait";
  ASSERT_EQ(there.wait_for(30s), std::future_status::ready) << "a wake-up was lost";
  EXPECT_GE(std::min(here.get(), there.get()), kRounds);
}

TEST(Task, YieldLetsOthersRun) {
  auto rt = rt::Runtime::multi_thread("task-yield", 1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto spinner = rt.spawn([flag]() -> rt::Task<int> {
    int spins = 0;
    while (!flag->load()) {
      co_await rt::yield_now();
      ++spins;
    }
    co_return spins;
  });
  auto setter = rt.spawn([flag]() -> rt::Task<void> {
    flag->store(true);
    co_return;
  });
  EXPECT_TRUE(setter.join_blocking().ok());
  EXPECT_TRUE(spinner.join_blocking().ok());
}

TEST(Cancellation, ChildrenFollowParentNotTheOtherWay) {
  rt::CancellationToken root;
  auto a = root.child_token();
  auto b = a.child_token();
  auto sibling = root.child_token();
  b.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  root.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  auto late = root.child_token();
  EXPECT_TRUE(late.is_cancelled());
}

TEST(Cancellation, AsyncWaitWakesAndChildOutlivesParentHandle) {
  auto rt = rt::Runtime::multi_thread("cancel-wait", 2);
  std::optional<rt::CancellationToken> root{rt::CancellationToken{}};
  auto child = root->child_token();
  auto h = rt.spawn([child]() -> rt::Task<bool> {
    co_await child.cancelled();
    co_return child.is_cancelled();
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.is_finished());
  auto keep = *root;
  root.reset();
  keep.cancel();
  EXPECT_TRUE(h.join_blocking().value());
  // Many short-lived children do not pile up in the parent.
  for (int i = 0; i < 1000; ++i) (void)keep.child_token();
}

TEST(JoinSet, JoinsInCompletionOrderAndAbortsOnDrop) {
  auto rt = rt::Runtime::multi_thread("joinset", 2);
  auto h = rt.handle();
  auto order = rt.block_on([](rt::Handle hh) -> rt::Task<std::vector<int>> {
    rt::JoinSet<int> set;
    // Deadlines 100 ms apart, so a loaded machine cannot wake two sleepers in one tick.
    for (int d : {300, 100, 200})
      set.spawn(hh, [d]() -> rt::Task<int> {
        co_await rt::sleep(std::chrono::milliseconds(d));
        co_return d;
      });
    set.spawn(hh, []() -> rt::Task<int> { throw std::runtime_error("x"); });
    set.spawn_blocking(hh, [] { return 5; });
    std::vector<int> out;
    while (auto r = co_await set.join_next()) out.push_back(r->ok() ? r->value() : -1);
    co_return out;
  }(h));
  ASSERT_EQ(order.size(), 5u);
  // The failed task and the blocking job finish at no fixed point among the sleepers; the
  // sleepers come out in the order their deadlines passed.
  std::vector<int> sleepers;
  for (int v : order)
    if (v >= 100) sleepers.push_back(v);
  EXPECT_EQ(sleepers, (std::vector<int>{100, 200, 300}));
  EXPECT_EQ(std::count(order.begin(), order.end(), -1), 1);
  EXPECT_EQ(std::count(order.begin(), order.end(), 5), 1);

  std::atomic<int> destroyed{0};
  {
    rt::JoinSet<void> set;
    for (int i = 0; i < 3; ++i)
      set.spawn(h, [&destroyed]() -> rt::Task<void> {
        Probe p(&destroyed);
        co_await rt::sleep(std::chrono::hours(1));
      });
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(eventually([&] { return destroyed.load() == 3; }));
}

TEST(Task, BlockingJobOfCurrentThreadRuntimeMayBlock) {
  auto ct = rt::Runtime::current_thread("task-ct-blocking");
  auto r = ct.block_on([]() -> rt::Task<int> {
    auto j = rt::spawn_blocking([] {
      EXPECT_EQ(rt::current_kind(), rt::RuntimeKind::CurrentThread);
      return rt::block_on(add_later(3, 4));  // a pool thread is not the runtime's thread
    });
    auto v = co_await j;
    co_return v.value();
  }());
  EXPECT_EQ(r, 7);
}

TEST(Task, IoContextHandlersRunOnTheRuntimesWorkers) {
  auto mt = rt::Runtime::multi_thread("task-io", 2);
  std::promise<std::pair<bool, std::string>> seen;
  asio::post(mt.handle().io_context(), [&seen] { seen.set_value({rt::on_worker_thread(), std::string(rt::current_thread_name())}); });
  auto [worker, name] = seen.get_future().get();
  EXPECT_TRUE(worker);
  EXPECT_EQ(name, "task-io");
  EXPECT_THROW((void)rt::Handle().io_context(), std::logic_error);

  // A current-thread runtime's context runs inside its block_on.
  auto ct = rt::Runtime::current_thread("task-io-ct");
  bool ran = false;
  asio::post(ct.handle().io_context(), [&ran] { ran = true; });
  EXPECT_FALSE(ran);
  ct.block_on([]() -> rt::Task<void> { co_await rt::sleep(5ms); }());
  EXPECT_TRUE(ran);
}

// Tasks made ready together, or by a task that then keeps its thread busy, still run at once
// on another worker: each participant below holds its thread until every one has arrived. The
// waker may first have woken its receiver many times and waited for its answer each time.
TEST(Task, ReadiedTasksDoNotWaitBehindALongRunningOne) {
  struct Case {
    const char* name;
    bool readied_by_task;  // else by one send from a plain thread
    int answered_first;    // exchanges of the waker and its receiver before the send that holds
  };
  for (const Case c : {Case{"one send from outside", false, 0}, Case{"a task that keeps running", true, 0},
                       Case{"a task that answered at once many times, then keeps running", true, 500}}) {
    SCOPED_TRACE(c.name);
    auto mt = rt::Runtime::multi_thread("task-fair", 2);
    auto arrived = std::make_shared<std::atomic<int>>(0);
    // Holds the thread until both have arrived; true when they did within the limit.
    auto hold = [arrived] {
      arrived->fetch_add(1);
      auto end = std::chrono::steady_clock::now() + 5s;
      while (arrived->load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      return arrived->load() >= 2;
    };
    auto [tx, rx] = rt::broadcast::channel<int>(4);
    auto [atx, arx] = rt::broadcast::channel<int>(4);  // the receiver's answers
    // Answers every message but the last (-1), at which it holds.
    auto receiver = [hold](rt::broadcast::Receiver<int> r, rt::broadcast::Sender<int> a) -> rt::Task<bool> {
      for (;;) {
        auto m = co_await r.recv();
        if (!m.ok()) co_return false;
        if (m.value() < 0) co_return hold();
        (void)a.send(m.value());
      }
    };
    std::vector<rt::JoinHandle<bool>> hs;
    hs.push_back(mt.spawn(receiver(tx.subscribe(), atx)));
    if (!c.readied_by_task) hs.push_back(mt.spawn(receiver(tx.subscribe(), atx)));
    { auto gone = std::move(rx); }
    std::this_thread::sleep_for(20ms);  // the receivers wait before the send
    if (c.readied_by_task) {
      hs.push_back(mt.spawn([](rt::broadcast::Sender<int> tx, rt::broadcast::Receiver<int> answers, int first,
                               auto hold) -> rt::Task<bool> {
        for (int i = 0; i < first; ++i) {
          if (!tx.send(i).ok()) co_return false;
          auto a = co_await answers.recv();
          if (!a.ok() || a.value() != i) co_return false;
        }
        co_return tx.send(-1).ok() && hold();
      }(tx, std::move(arx), c.answered_first, hold)));
    } else {
      ASSERT_TRUE(tx.send(-1).ok());
    }
    for (auto& h : hs) {
      auto r = h.join_blocking();
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r.value());
    }
  }
}

namespace {
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

// The voluntary context switches (each one a sleep) of the process's threads whose name starts
// with `prefix`; none where the host shows no such thread in /proc.
std::optional<long long> thread_sleeps(const std::string& prefix) {
  std::error_code ec;
  std::optional<long long> n;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream name(e.path() / "comm");
    std::string comm;
    std::getline(name, comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = n.value_or(0) + std::stoll(line.substr(24));
    }
  }
  return n;
}
}  // namespace

// Requests from a plain thread, each answered by a task. Sent soon after the answer to the last
// one, they find the worker that gave it still awake, which does not sleep and need not be woken
// for each; sent after pauses, they let the worker sleep in between. Under ThreadSanitizer a request
// takes long enough to miss the worker's watch now and then: only the paths run there.
TEST(Task, RequestsSoonAfterTheAnswerFindTheWorkerAwakeSlowOnesLetItSleep) {
  auto mt = rt::Runtime::multi_thread("task-hot", 4);
  auto [qtx, qrx] = rt::broadcast::channel<int>(16);
  auto [atx, arx] = rt::broadcast::channel<int>(16);
  auto h = mt.spawn([](rt::broadcast::Receiver<int> q, rt::broadcast::Sender<int> a) -> rt::Task<void> {
    for (;;) {
      auto m = co_await q.recv();
      if (!m.ok()) co_return;
      (void)a.send(m.value());
    }
  }(std::move(qrx), std::move(atx)));
  // Each request goes `after` the answer to the last one, which this thread looks for without
  // sleeping; in between it works (`pause` false) or sleeps.
  auto& requests = qtx;  // a lambda captures no structured binding (clang 14)
  auto& answers = arx;
  auto round_trips = [&](int from, int n, std::chrono::microseconds after, bool pause) {
    for (int i = from; i < from + n; ++i) {
      if (pause) {
        std::this_thread::sleep_for(after);
      } else {
        const auto until = std::chrono::steady_clock::now() + after;
        while (std::chrono::steady_clock::now() < until) {
        }
      }
      ASSERT_TRUE(requests.send(i).ok());
      auto r = answers.try_recv();
      while (!r && r.error().is_empty()) r = answers.try_recv();
      ASSERT_TRUE(r.ok());
      ASSERT_EQ(r.value(), i);
    }
  };
  if (!eventually([] { return thread_sleeps("task-hot").has_value(); }, 500ms)) {
    GTEST_SKIP() << "counts the workers' sleeps in /proc, which shows no thread of that name here";
  }
  // In runs of 200, the fewest sleeps of one run: a loaded machine that holds up this thread
  // between answer and request now and then leaves some runs untouched. The worker keeps awake
  // on a processor nothing else wants: on a machine with every processor busy no run may show it.
  constexpr int kRun = 200;
  constexpr int kRuns = 30;
  round_trips(0, kRun, 20us, false);
  long long fewest = kRun;
  int k = 1;
  for (; k <= kRuns && fewest >= kRun / 8; ++k) {
    const long long before = thread_sleeps("task-hot").value_or(0);
    round_trips(k * kRun, kRun, 20us, false);
    fewest = std::min(fewest, thread_sleeps("task-hot").value_or(0) - before);
  }
  if (!kUnderTsan && fewest >= kRun / 8) {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    const unsigned cpus = tovi_core::platform::usable_cpu_count();
    if (load >= 0.75 * cpus) {
      GTEST_SKIP() << "every request found the worker asleep at load " << load << " on " << cpus
                   << " processors: none was idle to keep it awake on";
    }
    ADD_FAILURE() << "fewest sleeps in a run of " << kRun << ": " << fewest << " (one each when every request wakes a worker)";
  }

  constexpr int kSlow = 100;
  const long long soon = thread_sleeps("task-hot").value_or(0);
  round_trips((kRuns + 1) * kRun, kSlow, 2000us, true);
  EXPECT_GE(thread_sleeps("task-hot").value_or(0) - soon, kSlow / 2);
  { auto gone = std::move(qtx); }
  EXPECT_TRUE(h.join_blocking().ok());
}

// After a busy spell an idle runtime sleeps: no thread of the process spins or keeps waking.
TEST(Task, IdleRuntimeAfterTrafficNeitherSpinsNorWakes) {
  auto mt = rt::Runtime::multi_thread("task-idle-cpu", 4);
  // Named variables, not a structured binding: the lambdas below capture them (clang 14).
  auto channel = rt::broadcast::channel<int>(4096);  // room for all: nobody lags
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::atomic<int> got{0};
  std::vector<rt::JoinHandle<void>> hs;
  for (int r = 0; r < 4; ++r) {
    hs.push_back(mt.spawn([rx = tx.subscribe(), &got]() mutable -> rt::Task<void> {
      while ((co_await rx.recv()).ok()) got.fetch_add(1);
    }));
  }
  { auto gone = std::move(rx); }
  ASSERT_TRUE(eventually([&] { return tx.receiver_count() == 4; }));
  std::this_thread::sleep_for(20ms);  // the receivers wait
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(tx.send(i).ok());
    if (i % 50 == 0) std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(eventually([&] { return got.load() == 4 * 2000; }));
  std::this_thread::sleep_for(50ms);  // anything armed by the traffic has run out

  struct Totals {
    double cpu_ms = 0;
    long runs = 0;  // times the threads were put on a CPU
  };
  auto totals = [] {
    Totals t;
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    t.cpu_ms = static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(e.path() / "schedstat");
      long long ns = 0, wait = 0, runs = 0;
      if (f >> ns >> wait >> runs) t.runs += static_cast<long>(runs);
    }
    return t;
  };
  const Totals before = totals();
  std::this_thread::sleep_for(300ms);
  const Totals after = totals();
  EXPECT_LT(after.cpu_ms - before.cpu_ms, 30.0);
  EXPECT_LT(after.runs - before.runs, 60);  // this thread's own sleep and look-ups count a few
  { auto gone = std::move(tx); }
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking().ok());
}

#if defined(__linux__)
// A runtime left to choose its worker count starts one worker per processor that the thread
// making it may run on: on 1 or 2 processors of a larger machine, 1 or 2 workers (a task then
// keeps to the few threads those processors run, instead of moving among one per processor of
// the machine). Its tasks run there.
TEST(Runtime, DefaultWorkersFollowTheProcessorsTheCreatorMayUse) {
  const int cpus = tovi_testing::processors_of_this_thread();
  ASSERT_GT(cpus, 0);
  auto workers_started = [] {
    auto named = std::make_shared<std::atomic<std::size_t>>(0);
    rt::RuntimeOptions o;
    o.name = "task-cpus";
    o.worker_name = [named](std::size_t i) {
      named->fetch_add(1);
      return "task-cpus-" + std::to_string(i);
    };
    auto r = rt::Runtime::multi_thread(std::move(o));
    auto h = r.spawn([]() -> rt::Task<int> { co_return 7; }());
    auto v = h.join_blocking();
    EXPECT_TRUE(v.ok());
    if (v.ok()) {
      EXPECT_EQ(*v, 7);
    }
    return named->load();
  };
  const std::size_t all = workers_started();
  EXPECT_EQ(all, static_cast<std::size_t>(cpus));
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    if (cpus < n) continue;
    std::size_t started = 0;
    {
      tovi_testing::KeptToProcessors kept(n);
      ASSERT_TRUE(kept.ok());
      started = workers_started();
    }
    EXPECT_EQ(started, static_cast<std::size_t>(n));
  }
}
#endif
