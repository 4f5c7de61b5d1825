#pragma once
// A simulated device on 127.0.0.1 with a hub profile, connected and registered on a hub of its
// own, as the device object would do it, and the test tree's echo handler. Free of GoogleTest:
// the hub benchmark uses it too.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovi_client/connections/connect.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/profiles.hpp"
#include "tovi_sim/sim_device.hpp"

namespace hub_test {

namespace sh = tovi_sdk::subscription_hub;
using namespace std::chrono_literals;

// Names unique in the process: the statistics table is process-wide.
inline std::string unique_name(const std::string& base) {
  static std::atomic<int> n{0};
  return base + "-" + std::to_string(n.fetch_add(1));
}

inline tovi_client::connections::ClientManager& registry() {
  static auto* r = new tovi_client::connections::ClientManager();
  return *r;
}

struct SimDevice {
  SimDevice(tovi_sim::HubProfile p, std::string name, std::vector<std::pair<std::string, std::uint16_t>> native = {},
            std::uint16_t grant = 0, const std::function<void(tovi_sim::SimConfig&)>& edit = {})
      : profile(p), name(std::move(name)) {
    tovi_sim::SimConfig cfg;
    cfg.serial = "SIMHUB" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000000);
    tovi_sim::apply_hub_profile(cfg, p, std::move(native));
    if (grant) tovi_sim::grant_rate(cfg, grant);
    if (edit) edit(cfg);
    sim = std::make_unique<tovi_sim::SimDevice>(cfg);
    sim->start();
    tovi_client::device::ConnectOptions o;
    o.auto_time_sync_interval = std::nullopt;
    // The simulator answers beats on the thread that makes its streams: a busy machine can leave
    // it seconds behind, and no test here is about losing the device, so ten beats in a row may
    // go unanswered before it counts as lost.
    o.session_timeout_count = 10;
    auto c = tovi_client::connections::connect_address(this->name, sim->udp_address(), o, registry());
    if (!c) throw std::runtime_error(c.error().to_string());
    client.emplace(std::move(c).value());
  }
  ~SimDevice() {
    (void)registry().disconnect(name, tovi_client::DisconnectReason::UserInitiated);
    sim->stop();
  }
  // register_device, set_device, set_real_topics, set_real_resources, in that order.
  void register_on(sh::SubscriptionHub& hub, std::shared_ptr<tovi_sdk::params::SdkParamStore> store = nullptr) {
    if (!store) store = tovi_sdk::params::SdkParamStore::new_empty(name, static_cast<std::uint8_t>(profile), "user-a");
    this->store = store;
    hub.register_device(name, static_cast<std::uint8_t>(profile), store);
    hub.set_device(name, *client);
    sh::PathSet topics, all;
    for (auto& t : tovi_sim::hub_profile_topics(profile)) topics.insert(t);
    for (auto& t : tovi_sim::hub_profile_paths(profile)) all.insert(t);
    hub.set_real_topics(name, topics);
    hub.set_real_resources(name, all);
  }
  // The simulator's one live stream (waits for its SUB).
  std::uint16_t only_stream() const {
    for (int i = 0; i < 200; ++i) {
      auto s = sim->active_streams();
      if (s.size() == 1) return s.front();
      std::this_thread::sleep_for(5ms);
    }
#ifdef ADD_FAILURE
    ADD_FAILURE() << "expected one live stream";
    return 0;
#else
    std::fprintf(stderr, "expected one live stream\n");
    std::abort();
#endif
  }

  tovi_sim::HubProfile profile;
  std::string name;
  std::unique_ptr<tovi_sim::SimDevice> sim;
  std::optional<tovi_client::backend::DeviceClient> client;
  std::shared_ptr<tovi_sdk::params::SdkParamStore> store;
};

// An echo handler: copies its input to its output; can fail at start or end early.
struct Echo {
  std::atomic<int> starts{0};
  // Handler tasks finished; shared so that a task outliving its test counts into live memory.
  std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> fail{false};
  std::mutex mu;
  sh::DepParams last_params;

  sh::VirtualTopicSpawnFn fn() {
    return [this](sh::SampleReceiver in, std::shared_ptr<tovi_sdk::params::SdkParamStore>, sh::DepParams params,
                  const tovi_core::rt::Handle& runtime) -> tovi_sdk::SdkResult<sh::SampleReceiver> {
      ++starts;
      {
        std::lock_guard lk(mu);
        last_params = params;
      }
      if (fail) return tovi_core::make_err(tovi_sdk::SdkError::algorithm_error("echo refused"));
      auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(64);
      std::shared_ptr<void> done(nullptr, [ends = ends](void*) { ++*ends; });
      runtime
          .spawn([](sh::SampleReceiver in, sh::SampleSender out, std::shared_ptr<void>) -> tovi_core::rt::Task<void> {
            for (;;) {
              auto r = co_await in.recv();
              if (!r) {
                if (r.error().is_lagged()) continue;
                co_return;  // input closed: the output closes
              }
              if ((*r)->size() == 1 && (**r)[0] == 0xEE) co_return;  // ends early on cue
              if (!out.send(*r)) co_return;
            }
          }(std::move(in), std::move(tx), std::move(done)))
          .detach();
      return std::move(rx);
    };
  }
};

// Binds a start function or splitter constructor for its lifetime, then restores the previous one.
template <class Fn, Fn (*Binder)(std::uint8_t, std::string_view, Fn)>
struct Binding {
  Binding(std::uint8_t kind, std::string name, Fn fn) : kind(kind), name(std::move(name)) {
    old = Binder(kind, this->name, std::move(fn));
  }
  ~Binding() { Binder(kind, name, std::move(old)); }
  std::uint8_t kind;
  std::string name;
  Fn old;
};
using Bind = Binding<sh::VirtualTopicSpawnFn, &sh::bind_spawn_fn>;
using BindSplitter = Binding<sh::SplitterCtor, &sh::bind_splitter>;

// A real or a virtual subscription of `topic`.
inline tovi_sdk::SdkResult<sh::HubSubscription> subscribe_either(sh::SubscriptionHub& hub, const std::string& device,
                                                                 const std::string& topic, bool virt,
                                                                 const tovi_client::backend::DeviceClient& client) {
  return virt ? hub.subscribe_virtual_untyped(device, topic, client) : hub.subscribe_real(device, topic, client);
}

}  // namespace hub_test
