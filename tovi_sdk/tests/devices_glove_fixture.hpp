/*
 * Writes the scripts into the simulator's config, collects the resource paths found there, and
 * then announces them to a fresh hub as the device's real topics and resources. A test subscribes
 * through the fixture, reads decoded messages with a helper that steps over lag reports, and
 * releases the subscription itself. The side helpers choose the hand for the glove's own script
 * and for the EMF script separately, so a test has to pass the same side to both.
 */
#pragma once
// The glove topics' fixture: a simulated glove with scripted streams, registered on a hub of
// its own with a default-user store, and helpers that decode what a subscriber receives.
#include <functional>

#include "subscription_hub_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/glove_streams.hpp"

namespace glove_test {

using namespace hub_test;
namespace gh = tovi_sdk::devices::tovi_glove::handlers;

struct SimGlove {
  explicit SimGlove(tovi_sim::GloveScript script = {}, tovi_sim::GloveEmfScript emf = {},
                    const std::function<void(tovi_sim::SimConfig&)>& edit = {})
      : dev(tovi_sim::HubProfile::Glove, unique_name("glove"), {}, 0, [&](tovi_sim::SimConfig& cfg) {
          tovi_sim::apply_glove_script(cfg, script);
          tovi_sim::apply_glove_emf(cfg, emf);
          // Runs after the scripts and before the paths are collected, so resources added or
          // removed by a test are seen by the hub too.
          if (edit) edit(cfg);
          // Bit 4 of access marks a resource that can be subscribed to: access 5 makes it a topic
          // as well, access 3 leaves it a plain resource.
          for (const auto& page : cfg.node_type_pages)
            for (const auto& t : page.node_types)
              for (const auto& r : t.resources) paths.push_back({r.path, (r.access & 4) != 0});
        }) {
    gh::bind_glove_topics();
    hub = sh::SubscriptionHub::create();
    store = tovi_sdk::params::SdkParamStore::new_empty(dev.name, 1, "");
    dev.register_on(*hub, store);
    sh::PathSet topics, all;
    for (const auto& [p, sub] : paths) {
      all.insert(p);
      if (sub) topics.insert(p);
    }
    hub->set_real_topics(dev.name, topics);
    hub->set_real_resources(dev.name, all);
  }
  tovi_sdk::SdkResult<sh::HubSubscription> subscribe(const std::string& topic) {
    return hub->subscribe_virtual_untyped(dev.name, topic, *dev.client);
  }

  // Must stay declared before dev. Members are initialised in declaration order, and dev's config
  // callback already fills this vector during construction.
  std::vector<std::pair<std::string, bool>> paths;
  SimDevice dev;
  std::shared_ptr<sh::SubscriptionHub> hub;
  std::shared_ptr<tovi_sdk::params::SdkParamStore> store;
};

// The limit applies to each wait, so a lag report starts it afresh. Any other receive error, or
// bytes that are not a T, throws and thereby fails the test.
template <class T>
T next_as(sh::SampleReceiver& rx, std::chrono::milliseconds limit = 3000ms) {
  for (;;) {
    auto r = recv_for(rx, limit);
    if (!r && r.error().is_lagged()) continue;
    if (!r) throw std::runtime_error("no sample: " + r.error().to_string());
    auto v = tovi_core::codec::from_postcard<T>(**r);
    if (!v) throw std::runtime_error("undecodable sample");
    return std::move(v).value();
  }
}

// A glove of one side whose EMF tracker moves the built-in hand model of that side.
inline tovi_sim::GloveEmfScript emf_script(bool right) {
  tovi_sim::GloveEmfScript s;
  s.right = right;
  s.urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(
      right ? tovi_sdk::devices::tovi_glove::HandSide::Right : tovi_sdk::devices::tovi_glove::HandSide::Left));
  return s;
}
inline tovi_sim::GloveScript side_script(bool right) {
  tovi_sim::GloveScript s;
  s.hand_side = right ? "right" : "left";
  return s;
}

inline std::vector<std::uint8_t> text_bytes(const std::string& s) { return tovi_core::codec::to_postcard(s); }

}  // namespace glove_test
