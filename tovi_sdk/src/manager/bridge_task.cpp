// The bridge of a device this process owns: started beside the connection on the client's
// runtime, raced against the manager's stop, and stopped with a bounded wait.
#include <algorithm>
#include <future>
#include <thread>

#include "tovi_client/zenoh_backend/capability_pages.hpp"
#include "tovi_client/zenoh_bridge/bridge.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk::manager {

using device::log_text;
using tovi_core::make_err;
namespace rt = tovi_core::rt;
namespace zb = tovi_client::zenoh_backend;
namespace zbr = tovi_client::zenoh_bridge;

namespace {
constexpr auto kBridgeStopWait = std::chrono::seconds(2);
// Why a start gave no bridge: its error's text, and whether it is the cancel a stop sent.
struct StartFailure {
  std::string text;
  bool cancelled = false;
};
using StartResult = tovi_core::Result<zbr::BridgeHandle, StartFailure>;

StartFailure device_failure(std::string text) {
  return {tovi_client::BridgeError{tovi_client::BridgeError::Kind::Device, std::move(text)}.to_string()};
}

// A start the host called off (the device disconnected or the manager stopped first) is no
// failure: only a real one is an error.
void log_start_failure(const std::string& name, const StartFailure& f) {
  if (f.cancelled) {
    TOVI_LOG_INFO(kManagerTarget, "DeviceBridge start for '{}' cancelled", log_text(name));
  } else {
    TOVI_LOG_ERROR(kManagerTarget, "Failed to start DeviceBridge for '{}': {}", log_text(name), f.text);
  }
}

// The capability summary another process reads for the device.
std::vector<std::uint8_t> capability_snapshot(const DeviceClient& client) {
  const auto cap = client.capability();
  std::vector<std::string> node_paths;
  for (const auto& [id, node] : cap->nodes) node_paths.push_back(node.path);
  std::sort(node_paths.begin(), node_paths.end());
  const auto& info = client.device_info();
  return zb::capability_summary_json(cap->resource_list, node_paths, info ? info->firmware_version : std::string(),
                                     client.client_serial_number(), info ? info->device_type : 0);
}

// The shared session, the snapshot, then the bridge's own startup, all on the bridge runtime; an
// error is the text the manager logs. Every job and task is made in a statement of its own: a
// temporary inside a co_await expression is destroyed twice by GCC 12, and a copy of the client
// destroyed twice gives back a reference that the device's handles still count on.
rt::Task<StartResult> start_device_bridge_on(rt::Handle bridge_rt, DeviceClient client, zbr::CancelReceiver cancel) {
  auto session_job = bridge_rt.spawn_blocking([] { return zb::shared_session(); });
  auto session = co_await session_job;
  if (!session) co_return make_err(StartFailure{session.error().to_string()});
  if (!*session) co_return make_err(StartFailure{session->error().to_string()});
  auto snapshot_job = bridge_rt.spawn_blocking([client] { return capability_snapshot(client); });
  auto snapshot = co_await snapshot_job;
  if (!snapshot) {
    co_return make_err(device_failure(fmt::format("Bridge snapshot: {}", snapshot.error().to_string())));
  }
  auto bridge = zbr::start_bridge(std::move(*snapshot), client, std::move(**session), std::move(cancel));
  auto started_job = bridge_rt.spawn(std::move(bridge));
  auto started = co_await started_job;
  if (!started) {
    co_return make_err(device_failure(fmt::format("Bridge initialization: {}", started.error().to_string())));
  }
  if (!*started) {
    const tovi_client::BridgeError& e = started->error();
    const bool cancelled = e.kind == tovi_client::BridgeError::Kind::Device && e.text == zbr::kBridgeStartupCancelled;
    co_return make_err(StartFailure{e.to_string(), cancelled});
  }
  co_return std::move(**started);
}

rt::Task<tovi_core::Result<StartResult, rt::JoinError>> join_start(rt::JoinHandle<StartResult> h) {
  co_return co_await h;
}

// Runs on the bridge runtime, which lives as long as the process: a lost device's session
// runtime going down cannot cut the stop path short.
rt::Task<void> device_bridge_task(rt::Handle bridge_rt, std::string name, DeviceClient client,
                                  rt::oneshot::Receiver<tovi_core::Unit> stop) {
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<tovi_core::Unit>();
  auto start_task = start_device_bridge_on(bridge_rt, client, std::move(cancel_rx));
  auto start = bridge_rt.spawn(std::move(start_task));
  auto stop_wait = stop.recv();
  auto start_wait = join_start(start);
  auto first = co_await rt::select(std::move(stop_wait), std::move(start_wait));
  StartResult started = make_err(StartFailure{std::string(zbr::kBridgeStartupCancelled), true});
  if (first.index() == 0) {
    (void)cancel_tx.send(tovi_core::Unit{});  // a stop that came first cancels the start
    auto late = co_await start;
    if (!late) {
      started = make_err(StartFailure{late.error().to_string()});
    } else {
      started = std::move(*late);
    }
    if (!started) {
      log_start_failure(name, started.error());
      co_return;
    }
    started->request_stop();  // it was running already
  } else {
    auto joined = std::move(std::get<1>(first));
    if (!joined) started = make_err(StartFailure{joined.error().to_string()});
    else started = std::move(*joined);
    if (!started) {
      log_start_failure(name, started.error());
      co_return;
    }
    TOVI_LOG_INFO(kManagerTarget, "Auto-started DeviceBridge for '{}'", log_text(name));
    auto stop_signal = stop.recv();
    (void)co_await stop_signal;  // a stop, or the manager's entry gone
  }
  auto stopping = started->stop();
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    TOVI_LOG_WARN("tovi_client::zenoh::bridge", "Bridge task for {} failed during shutdown: {}", started->serial(),
                  stopped.error().to_string());
  }
  TOVI_LOG_INFO(kManagerTarget, "DeviceBridge for '{}' stopped gracefully", log_text(name));
}
}  // namespace

struct SdkManager::BridgeTask {
  rt::oneshot::Sender<tovi_core::Unit> stop;
  rt::JoinHandle<void> task;
};

bool SdkManager::has_bridge(const std::string& name) const {
  std::lock_guard lk(bridges_mu_);
  return bridges_.count(name) != 0;
}

void SdkManager::start_device_bridge(const std::string& name, const DeviceClient& client) {
  auto [tx, rx] = rt::oneshot::channel<tovi_core::Unit>();
  auto entry = std::make_shared<BridgeTask>();
  entry->stop = std::move(tx);
  auto bridge_rt = zb::bridge_runtime();
  if (!bridge_rt) {
    TOVI_LOG_ERROR(kManagerTarget, "Failed to start DeviceBridge for '{}': {}", log_text(name), bridge_rt.error());
    return;
  }
  auto task = device_bridge_task(*bridge_rt, name, client, std::move(rx));
  entry->task = bridge_rt->spawn(std::move(task));
  std::shared_ptr<BridgeTask> replaced;
  {
    std::lock_guard lk(bridges_mu_);
    auto& slot = bridges_[name];
    replaced = std::move(slot);
    slot = entry;
  }
  if (replaced) (void)replaced->stop.send(tovi_core::Unit{});
}

void SdkManager::stop_device_bridge(const std::string& name) {
  std::shared_ptr<BridgeTask> entry;
  {
    std::lock_guard lk(bridges_mu_);
    auto it = bridges_.find(name);
    if (it == bridges_.end()) return;
    entry = std::move(it->second);
    bridges_.erase(it);
  }
  (void)entry->stop.send(tovi_core::Unit{});
  TOVI_LOG_INFO(kManagerTarget, "Sent shutdown signal to DeviceBridge for '{}'", log_text(name));
  // Bounded wait; inside a runtime it happens on a helper thread, so that no worker is blocked.
  auto wait = [entry, name] {
    auto done = std::make_shared<std::promise<tovi_core::Result<void, rt::JoinError>>>();
    auto fut = done->get_future();
    std::thread([entry, done] {
      try {
        done->set_value(entry->task.join_blocking());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    }).detach();
    if (fut.wait_for(kBridgeStopWait) != std::future_status::ready) {
      TOVI_LOG_WARN(kManagerTarget, "Bridge task for '{}' did not complete within 2s timeout", log_text(name));
      return;
    }
    try {
      auto r = fut.get();
      if (!r) {
        TOVI_LOG_WARN(kManagerTarget, "Bridge task for '{}' exited before cleanup completed: {}", log_text(name),
                      r.error().to_string());
      }
    } catch (...) {
      TOVI_LOG_WARN(kManagerTarget, "Panic caught while awaiting bridge cleanup for '{}'", log_text(name));
    }
  };
  wait();
}

}  // namespace tovi_sdk::manager
