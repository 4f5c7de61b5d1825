#pragma once
// Points the SDK's shared Zenoh session at one endpoint, as a client that links to it alone (no
// multicast scouting), and turns the link scans off: a connect by serial number then reaches its
// device through that endpoint, nothing leaves the loopback interface, and no other Zenoh node
// on the machine (another test program's) links to the session or answers its queries.
#include <string>

#include "../../../tovi_client/src/zenoh_backend/internal.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_c_test {

inline void use_only_zenoh_endpoint(const std::string& endpoint) {
  tovi_client::zenoh_backend::detail::set_base_config_hook([endpoint](tovi_client::zenoh::Config& c) {
    c.mode = tovi_client::zenoh::Mode::Client;
    c.connect = {endpoint};
    c.multicast_scouting = false;
  });
  tovi_client::discovery::DiscoverySettings off;
  off.usb = false;
  off.udp = false;
  tovi_sdk::manager::SdkManager::global().set_discovery_settings(off);
}

}  // namespace tovi_c_test
