// BackgroundTask::stop from every kind of caller, and the communication-diagnostics poll against
// a simulated hand.
#include "background_task_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace bt_test;
namespace rt = tovi_core::rt;

namespace {

// A task that ends on cancellation, or (obedient = false) sleeps on regardless.
bt::BackgroundTask spawn_task(const rt::Runtime& runtime, const std::string& name, bool obedient,
                              std::atomic<bool>* ended = nullptr) {
  // The coroutine and the BackgroundTask are given the same token, which is how a stop reaches the
  // wait on t.cancelled().
  rt::CancellationToken token;
  // The lambda captures nothing and takes its inputs as parameters, because parameters are copied
  // into the coroutine frame. Captures would live in the temporary closure, which is gone once
  // this statement ends, while the task is still running.
  auto join = runtime.spawn([](rt::CancellationToken t, bool obey, std::atomic<bool>* ended) -> rt::Task<void> {
    // A destructor sets the flag so that it is set whether the body returns or its frame is
    // destroyed at a suspension point. The flag must outlive the task.
    struct Mark {
      std::atomic<bool>* e;
      ~Mark() {
        if (e) *e = true;
      }
    } mark{ended};
    if (obey) {
      co_await t.cancelled();
    } else {
      // This loop does not look at the token, so cancellation alone cannot end it. Each sleep
      // gives the worker thread back.
      for (;;) co_await rt::sleep(std::chrono::milliseconds(10));
    }
  }(token, obedient, ended));
  return bt::BackgroundTask(runtime.handle(), name, token, std::move(join), std::nullopt);
}

}  // namespace

TEST(BackgroundTaskStop, FromAPlainThreadWaitsForTheTask) {
  tovi_sim::LogCapture logs;
  auto runtime = rt::Runtime::multi_thread("bt-stop", 2);
  auto t = spawn_task(runtime, "plain", true);
  EXPECT_TRUE(t.stop());
  EXPECT_TRUE(t.is_finished());
  EXPECT_TRUE(logs.contains("DEBUG tovi_sdk::background_task: [plain] background task exited"));
}

TEST(BackgroundTaskStop, ATaskThatIgnoresCancellationIsAbortedAfterTwoSeconds) {
  tovi_sim::LogCapture logs;
  auto runtime = rt::Runtime::multi_thread("bt-stop", 2);
  auto t = spawn_task(runtime, "stubborn", false);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.stop());
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound sits a little under the two-second limit to leave room for timing, and the
  // upper one shows that the wait is not repeated.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::background_task: [stubborn] background task still running after 2s, giving up"));
  // The stop has already given up waiting when it returns, so the end of the aborted task is
  // polled for.
  EXPECT_TRUE(eventually([&] { return t.is_finished(); }));
}

TEST(BackgroundTaskStop, APanickedTaskCountsAsEnded) {
  tovi_sim::LogCapture logs;
  auto runtime = rt::Runtime::multi_thread("bt-stop", 1);
  rt::CancellationToken token;
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave the call itself, before spawn had a task to run.
  auto join = runtime.spawn([]() -> rt::Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  bt::BackgroundTask t(runtime.handle(), "broken", token, std::move(join), std::nullopt);
  // True means that the task has ended, not that it ended well; the failure shows up only in the
  // warning.
  EXPECT_TRUE(t.stop());
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::background_task: [broken] background task ended abnormally: task "));
}

TEST(BackgroundTaskStop, ATaskCancelledBeforeItsStopIsNoAbnormalEnd) {
  // A disconnect can close the task's runtime before the stop joins it: the task then ends
  // cancelled, which is the end the stop asked for.
  tovi_sim::LogCapture logs;
  auto runtime = rt::Runtime::multi_thread("bt-stop", 1);
  rt::CancellationToken token;
  auto join = runtime.spawn([]() -> rt::Task<void> {
    for (;;) co_await rt::sleep(std::chrono::milliseconds(5));
  }());
  // The handle is copied before join is moved away, so that the test can abort the task without
  // going through the BackgroundTask.
  const rt::JoinHandle<void> other = join;
  bt::BackgroundTask t(runtime.handle(), "cut", token, std::move(join), std::nullopt);
  other.abort();
  // Waiting here makes sure that the stop meets a task that is already cancelled, not one that it
  // cancels itself.
  ASSERT_TRUE(eventually([&] { return other.is_finished(); }));
  EXPECT_TRUE(t.stop());
  EXPECT_FALSE(logs.contains("ended abnormally"));
  EXPECT_FALSE(logs.contains("WARN"));
}

TEST(BackgroundTaskStop, FromACurrentThreadRuntimeItAbortsWithoutWaiting) {
  tovi_sim::LogCapture logs;
  auto runtime = rt::Runtime::multi_thread("bt-stop", 1);
  auto t = spawn_task(runtime, "ct", false);
  auto ct = rt::Runtime::current_thread("bt-ct");
  const auto t0 = std::chrono::steady_clock::now();
  // The task lives on another runtime, so waiting would not starve it; what counts is the kind of
  // thread that calls. Since the task ignores its cancellation, a stop that waited would take
  // about two seconds and break the 500 ms bound.
  const bool r = ct.block_on([](bt::BackgroundTask* task) -> rt::Task<bool> { co_return task->stop(); }(&t));
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_TRUE(logs.contains("[ct] current_thread caller: cancel sent without waiting"));
  EXPECT_TRUE(eventually([&] { return t.is_finished(); }));
}

TEST(BackgroundTaskStop, FromAWorkerOfItsOwnRuntimeItNeverBlocksThatWorker) {
  tovi_sim::LogCapture logs;
  // One worker: blocking it would keep the task from ever seeing its cancellation.
  auto runtime = rt::Runtime::multi_thread("bt-own", 1);
  std::atomic<bool> ended{false};
  auto t = spawn_task(runtime, "own", true, &ended);
  auto h = runtime.spawn([](bt::BackgroundTask* task) -> rt::Task<std::pair<bool, std::chrono::nanoseconds>> {
    // The clock is read on the worker, so the result covers the stop call alone and not the time
    // the coroutine spent queued.
    const auto t0 = std::chrono::steady_clock::now();
    const bool r = task->stop();
    co_return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  }(&t));
  // The join blocks the test's own thread, which leaves the single worker free to run both
  // coroutines.
  auto r = h.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->first);  // not finished at the moment it returned
  EXPECT_LT(r->second, 200ms);
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 1000ms));

  // A task of that runtime that ignores its cancellation is aborted by the watchdog.
  auto stubborn = spawn_task(runtime, "own-stubborn", false);
  auto h2 = runtime.spawn([](bt::BackgroundTask* task) -> rt::Task<bool> { co_return task->stop(); }(&stubborn));
  ASSERT_TRUE(h2.join_blocking());
  // Four seconds cover the two-second grace period plus the abort that follows it.
  EXPECT_TRUE(eventually([&] { return stubborn.is_finished(); }, 4000ms));
  EXPECT_TRUE(logs.contains("[own-stubborn] background task still running after 2s, giving up"));
}

TEST(CommDiagDropRatio, Table) {
  struct Case {
    bt::StreamSums prev, cur;
    std::uint16_t want;
  };
  // The ratio is the newly lost count over newly lost plus newly received, in ten-thousandths.
  // From {100, 0} to {190, 10} that is 10 of 100, so 1000; from {0, 0} to {1, 3} it is 3 of 4, so
  // 7500. A counter that went backwards adds nothing: {100, 10} to {90, 20} leaves 10 lost of 10,
  // so 10000. No new frames give 0, not a division by zero.
  const Case cases[] = {
      {{100, 0}, {190, 10}, 1000},  {{0, 0}, {0, 0}, 0},         {{5, 5}, {5, 5}, 0},
      {{100, 10}, {90, 20}, 10000}, {{100, 10}, {200, 5}, 0},    {{0, 0}, {0, 1}, 10000},
      {{0, 0}, {1, 3}, 7500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bt::comm_diag_drop_ratio(c.prev, c.cur), c.want) << c.prev.received << "," << c.prev.lost << " -> "
                                                                << c.cur.received << "," << c.cur.lost;
  }
}

namespace {

constexpr std::uint16_t kCommDiagId = 0x72;

// The resource is entered twice, in the node type's list and as an encoded value under its id. One
// nonzero counter in finger 2 lets the test recognise the decoded struct.
void add_comm_diag(tovi_sim::SimConfig& cfg) {
  bt::HandCommunicationDiagnostics v{};
  v.fingers[2].tx_frame_total = 4242;
  cfg.node_type_pages.front().node_types.front().resources.push_back({kCommDiagId, "comm_diag/hand", 0x01, 0x011A, 2, false});
  cfg.resources[{0, kCommDiagId}] = tovi_core::codec::to_postcard(v);
}

}  // namespace

TEST(CommDiagPoll, KeepsTheLastValueCountsFailuresAndRestartsOnlyForANewConnection) {
  tovi_sim::LogCapture logs;
  LogDevice d(std::nullopt, "HND2", add_comm_diag);
  auto state = bt::comm_diag_state_for(d.serial);
  bt::start_comm_diag_poll(*d.client, d.name, state, 50ms);
  ASSERT_TRUE(eventually([&] { return state->snapshot().last.has_value(); }));
  auto snap = state->snapshot();
  EXPECT_EQ(snap.last->fingers[2].tx_frame_total, 4242u);
  EXPECT_TRUE(snap.last_success);
  EXPECT_TRUE(snap.request_stats);
  EXPECT_EQ(snap.failures, 0);

  // The connection is the same and its task still runs, so this second start changes nothing. Its
  // log line is checked without waiting, which requires it to be written before the call returns.
  bt::start_comm_diag_poll(*d.client, d.name, state, 50ms);
  EXPECT_TRUE(logs.contains("[" + d.name + "] comm-diag poll task is still running, not restarting it"));

  // Refused reads count as failures; the last good value stays.
  d.sim->faults([](auto& f) { f.status[tovi_core::link::msg::GET_REQ] = 1; });
  // At least two, not exactly two, because the poll goes on every 50 ms while the test looks.
  ASSERT_TRUE(eventually([&] { return state->snapshot().failures >= 2; }));
  EXPECT_EQ(state->snapshot().last->fingers[2].tx_frame_total, 4242u);
  EXPECT_TRUE(logs.contains("[" + d.name + "] comm-diag GET failed: "));

  // While an upgrade holds the lock no GET is sent.
  {
    // The guard lives only to the end of this block, so the polls that follow are not held up by
    // it.
    auto guard = d.client->upgrade_lock()->try_lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(eventually([&] { return logs.contains("[" + d.name + "] comm-diag GET skipped (upgrade in progress)"); }));
  }

  // A new connection of the serial: the old connection's task is stopped and replaced.
  (void)registry().disconnect(d.name, tovi_client::DisconnectReason::UserInitiated);
  // This replaces the client in the fixture, so *d.client below means the new connection while the
  // serial and its state stay the same.
  d.connect();
  bt::start_comm_diag_poll(*d.client, d.name, state, 50ms);
  {
    // task_mu guards the task pointer. The block releases it before the stop below is called.
    std::lock_guard lk(state->task_mu);
    ASSERT_TRUE(state->task);
    EXPECT_TRUE(state->task->is_running_for(*d.client));
  }

  // Cleanup removes the record and stops the task; a later start begins with a fresh snapshot.
  bt::stop_comm_diag_poll(d.serial);
  EXPECT_FALSE(bt::find_comm_diag_state(d.serial));
  EXPECT_TRUE(logs.contains("[" + d.name + "] comm-diag poll cancelled"));
  d.sim->faults([](auto& f) { f.status.clear(); });
  auto fresh = bt::comm_diag_state_for(d.serial);
  // The test still holds the removed record, so its address cannot be reused and different
  // pointers do mean different records.
  EXPECT_NE(fresh, state);
  EXPECT_EQ(fresh->snapshot().failures, 0);
}
