// The communication-diagnostics poll: once a period, GET "comm_diag/hand" off the runtime's
// workers and keep a snapshot for the diagnostics.
#include "slots.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_sdk::background_task {

namespace rt = tovi_core::rt;

namespace {

// Log target for the messages of this poll.
constexpr std::string_view kTarget = "tovi_sdk::background_task";


// Keeps just the received and gap totals, the pair of counters that the drop ratio is worked out
// from.
StreamSums sums_of(const std::string& serial) {
  const auto t = subscription_hub::sum_device_stream_stats(serial);
  return StreamSums{t.received, t.gaps};
}

// Parameters are taken by value because the coroutine outlives the call that spawns it, and a
// reference would dangle after the first suspension. Unless cancelled, each tick ends by
// publishing a snapshot, even when the GET was skipped or failed.
rt::Task<void> run_comm_diag_poll(DeviceClient client, std::string name, std::shared_ptr<CommDiagState> state,
                                  rt::CancellationToken token, std::chrono::milliseconds period) {
  TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag poll task started", name);
  const std::string serial = client.client_serial_number();
  const rt::Handle runtime = rt::Handle::current();
  const auto upgrade = client.upgrade_lock();
  const auto calibration = client.calibration_lock();
  // Running total for this task: a good read does not reset it, and counting stops at 65535 so
  // that it cannot wrap to 0.
  std::uint16_t failures = 0;
  std::optional<HandCommunicationDiagnostics> last;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  // Taken before the first tick, so that the first ratio compares against the totals at the start
  // of the poll.
  StreamSums prev = sums_of(serial);
  rt::Interval interval(period, rt::MissedTickBehavior::Skip);
  for (;;) {
    auto tick = co_await rt::select(token.cancelled(), interval.tick());
    if (tick.index() == 0) {
      TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag poll cancelled (restart or disconnect)", name);
      co_return;
    }
    // A null lock pointer means that check is passed over. A tick that finds a lock held leaves
    // the failure count and the last reading as they were, so an upgrade is not counted as a
    // failed read.
    const char* busy = nullptr;
    if (upgrade && !upgrade->try_lock()) busy = "upgrade";
    else if (calibration && !calibration->try_lock()) busy = "tactile calibration";
    if (busy) {
      TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag GET skipped ({} in progress)", name, busy);
    } else {
      // The read blocks, so it runs off the async workers with its own copy of the client.
      // Cancellation ends the wait for it at once.
      auto read = runtime.spawn_blocking([c = client] { return tovi_client::periodic_reads::read_comm_diag(c); });
      auto v = co_await rt::select(token.cancelled(), detail::wait_join(read));
      if (v.index() == 0) {
        TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag poll cancelled during GET (restart or disconnect)", name);
        co_return;
      }
      auto& joined = std::get<1>(v);
      // Two layers can fail: the outer result says whether the blocking job finished, the inner
      // one whether the GET worked. Both count as one failure.
      if (!joined) {
        TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag GET join error: {}", name, joined.error().to_string());
        if (failures < 65535) ++failures;
      } else if (!*joined) {
        TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag GET failed: {}", name, joined->error().to_string());
        if (failures < 65535) ++failures;
      } else {
        last = std::move(**joined);
        last_success = std::chrono::steady_clock::now();
      }
    }
    const StreamSums cur = sums_of(serial);
    const std::uint16_t ratio = comm_diag_drop_ratio(prev, cur);
    prev = cur;
    // A failed read keeps the previous reading, so the snapshot may pair old diagnostics with
    // current request stats; last_success tells how old they are.
    state->set_snapshot(CommDiagSnapshot{last, last_success, client.request_stats(), failures, ratio});
  }
}

}  // namespace

void start_comm_diag_poll(const DeviceClient& client, const std::string& device_name,
                          const std::shared_ptr<CommDiagState>& state, std::chrono::milliseconds interval) {
  const std::string name = escape_control(device_name);
  if (detail::keep_running_task(state->task_mu, state->task, client)) {
    TOVI_LOG_DEBUG(kTarget, "[{}] comm-diag poll task is still running, not restarting it", name);
    return;
  }
  rt::Handle runtime = client.runtime_handle();
  // The coroutine and the BackgroundTask in the slot get the same token, which is how stopping the
  // slot's task reaches the loop.
  rt::CancellationToken token;
  auto join = runtime.spawn(run_comm_diag_poll(client, name, state, token, interval));
  detail::install_task(state->task_mu, state->task, BackgroundTask(runtime, device_name, token, std::move(join), client));
}

}  // namespace tovi_sdk::background_task
