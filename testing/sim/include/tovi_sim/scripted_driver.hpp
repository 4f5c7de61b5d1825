#pragma once
// A scripted in-SDK device driver: streams whose samples a test sends, ended one at a time on
// cue, with counts of subscribes and cancels; readable resources with their values and data
// formats, and subscribes that fail on cue.
//
//   auto drv = std::make_shared<tovi_sim::ScriptedDriver>(std::vector<std::string>{"test_sub"});
//   auto client = tovi_sim::ScriptedDriver::client(drv, "dev");
//   drv->emit("test_sub", bytes);  drv->end_stream("test_sub");  drv->cancels();

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"

namespace tovi_sim {

class ScriptedDriver final : public tovi_client::backend::DeviceBackend,
                             public std::enable_shared_from_this<ScriptedDriver> {
 public:
  explicit ScriptedDriver(std::vector<std::string> stream_paths) {
    auto [tx, rx] = tovi_core::rt::mpsc::channel<std::uint16_t>(1024);
    cancel_tx_.emplace(std::move(tx));
    cancel_rx_ = std::make_unique<tovi_core::rt::mpsc::Receiver<std::uint16_t>>(std::move(rx));
    std::uint16_t id = 1;
    for (auto& p : stream_paths) {
      tovi_client::capability::ResourceRecord r;
      r.path = p;
      r.resource_id = id++;
      r.access = tovi_client::capability::kAccessSub;
      cap_.resource_list.push_back(std::move(r));
    }
  }

  static tovi_client::backend::DeviceClient client(const std::shared_ptr<ScriptedDriver>& d, const std::string& alias) {
    return tovi_client::backend::DeviceClient::with_backend(alias, "SCRIPTED" + alias, tovi_client::DiscoveredDevice{},
                                                            d);
  }

  // A further resource (before the client is made: the client copies the capability).
  void add_resource(const std::string& path, std::uint8_t access, tovi_core::encoding::PayloadEncoding format,
                    std::vector<std::uint8_t> value = {}) {
    std::lock_guard lk(mu_);
    tovi_client::capability::ResourceRecord r;
    r.path = path;
    r.resource_id = static_cast<std::uint16_t>(cap_.resource_list.size() + 1);
    r.access = access;
    r.format = format;
    cap_.resource_list.push_back(std::move(r));
    values_[path] = std::move(value);
  }
  // The next `count` subscribes of `path` fail with `e`.
  void fail_subscribes(const std::string& path, tovi_client::ClientError e, std::size_t count) {
    std::lock_guard lk(mu_);
    failures_[path] = {std::move(e), count};
  }
  // When each subscribe of `path` was called.
  std::vector<std::chrono::steady_clock::time_point> subscribe_times(const std::string& path) {
    std::lock_guard lk(mu_);
    return subscribe_times_[path];
  }

  // Sends on the path's live stream; false when there is none or nobody receives.
  bool emit(const std::string& path, std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    auto it = streams_.find(path);
    if (it == streams_.end()) return false;
    return it->second.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))).ok();
  }
  // Ends that stream alone: its receivers see it closed once drained.
  void end_stream(const std::string& path) {
    std::lock_guard lk(mu_);
    streams_.erase(path);
  }
  std::size_t subscribes(const std::string& path) {
    std::lock_guard lk(mu_);
    return subscribes_[path];
  }
  // Stream ids released by the client so far.
  std::size_t cancels() {
    std::lock_guard lk(mu_);
    while (cancel_rx_->try_recv().ok()) ++cancels_;
    return cancels_;
  }

  tovi_client::ClientResult<tovi_client::backend::Bytes> get(const std::string& path) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(path);
    if (it == values_.end()) return tovi_core::make_err(tovi_client::ClientError::path_not_found(path));
    return it->second;
  }
  tovi_client::ClientResult<void> set(const std::string& path, std::span<const std::uint8_t>) override {
    return tovi_core::make_err(tovi_client::ClientError::path_not_found(path));
  }
  tovi_client::ClientResult<tovi_client::backend::BackendSubscription> subscribe(const std::string& path) override {
    std::lock_guard lk(mu_);
    ++subscribes_[path];
    subscribe_times_[path].push_back(std::chrono::steady_clock::now());
    if (auto f = failures_.find(path); f != failures_.end() && f->second.second > 0) {
      --f->second.second;
      return tovi_core::make_err(f->second.first);
    }
    auto it = streams_.find(path);
    if (it == streams_.end()) {
      auto [tx, rx] = tovi_core::rt::broadcast::channel<tovi_client::RawSample>(1024);
      streams_.emplace(path, std::move(tx));
      return tovi_client::backend::BackendSubscription{std::move(rx), next_id_++};
    }
    return tovi_client::backend::BackendSubscription{it->second.subscribe(), next_id_++};
  }
  tovi_client::ClientResult<void> publish(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  void disconnect() override {}
  bool is_connected() const override { return true; }
  const tovi_client::capability::DeviceCapability& capability() const override { return cap_; }
  std::optional<tovi_client::backend::StreamControl> stream_sender() const override { return cancel_tx_; }
  tovi_client::ClientResult<std::shared_ptr<DeviceBackend>> clone_for_publish() override {
    return std::shared_ptr<DeviceBackend>(shared_from_this());
  }
  std::shared_ptr<void> arc_self() const override { return std::const_pointer_cast<ScriptedDriver>(shared_from_this()); }

 private:
  std::mutex mu_;
  tovi_client::capability::DeviceCapability cap_;
  std::map<std::string, tovi_core::rt::broadcast::Sender<tovi_client::RawSample>> streams_;
  std::map<std::string, std::size_t> subscribes_;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  std::map<std::string, std::pair<tovi_client::ClientError, std::size_t>> failures_;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> subscribe_times_;
  std::uint16_t next_id_ = 1;
  std::optional<tovi_client::backend::StreamControl> cancel_tx_;
  std::unique_ptr<tovi_core::rt::mpsc::Receiver<std::uint16_t>> cancel_rx_;
  std::size_t cancels_ = 0;
};

}  // namespace tovi_sim
