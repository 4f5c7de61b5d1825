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
using StartResult = tovi_core::Result<zbr::BridgeHandle, std::string>;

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

// The shared session, the bridge runtime, the snapshot, then the bridge's own startup on the
// bridge runtime; an error is the text the manager logs.
rt::Task<StartResult> start_device_bridge_on(DeviceClient client, zbr::CancelReceiver cancel) {
  auto here = rt::Handle::current();
  auto session = co_await here.spawn_blocking([] { return zb::shared_session(); });
  if (!session) co_return make_err(session.error().to_string());
  if (!*session) co_return make_err(session->error().to_string());
  auto bridge_rt = zb::bridge_runtime();
  if (!bridge_rt) co_return make_err(bridge_rt.error());
  // Named first: a lambda that captures by copy, made inside the co_await, loses its copy twice
  // with GCC 12 (scripts/check_co_await.py).
  auto read_snapshot = [client] { return capability_snapshot(client); };
  auto snapshot = co_await bridge_rt->spawn_blocking(std::move(read_snapshot));
  if (!snapshot) {
    co_return make_err(tovi_client::BridgeError{tovi_client::BridgeError::Kind::Device,
                                                fmt::format("Bridge snapshot: {}", snapshot.error().to_string())}
                           .to_string());
  }
  auto started = co_await bridge_rt->spawn(
      zbr::start_bridge(std::move(*snapshot), client, std::move(**session), std::move(cancel)));
  if (!started) {
    co_return make_err(tovi_client::BridgeError{tovi_client::BridgeError::Kind::Device,
                                                fmt::format("Bridge initialization: {}", started.error().to_string())}
                           .to_string());
  }
  if (!*started) co_return make_err(started->error().to_string());
  co_return std::move(**started);
}

rt::Task<void> device_bridge_task(std::string name, DeviceClient client, rt::oneshot::Receiver<tovi_core::Unit> stop) {
  auto [cancel_tx, cancel_rx] = rt::oneshot::channel<tovi_core::Unit>();
  auto start = rt::Handle::current().spawn(start_device_bridge_on(client, std::move(cancel_rx)));
  auto join = [](rt::JoinHandle<StartResult> h) -> rt::Task<tovi_core::Result<StartResult, rt::JoinError>> {
    co_return co_await h;
  };
  auto first = co_await rt::select(stop.recv(), join(start));
  StartResult started = make_err(std::string("Bridge startup cancelled"));
  if (first.index() == 0) {
    (void)cancel_tx.send(tovi_core::Unit{});  // a stop that came first cancels the start
    auto late = co_await start;
    if (late && *late) {
      (*late)->request_stop();  // it was running already
      (void)co_await (*late)->stop();
    }
    co_return;
  }
  auto joined = std::move(std::get<1>(first));
  if (!joined) started = make_err(joined.error().to_string());
  else started = std::move(*joined);
  if (!started) {
    TOVI_LOG_ERROR(kManagerTarget, "Failed to start DeviceBridge for '{}': {}", log_text(name), started.error());
    co_return;
  }
  TOVI_LOG_INFO(kManagerTarget, "Auto-started DeviceBridge for '{}'", log_text(name));
  (void)co_await stop.recv();  // a stop, or the manager's entry gone
  auto stopped = co_await started->stop();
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
  entry->task = client.runtime_handle().spawn(device_bridge_task(name, client, std::move(rx)));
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
