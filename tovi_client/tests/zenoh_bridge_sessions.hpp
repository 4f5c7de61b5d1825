#pragma once
// Two linked Zenoh sessions on 127.0.0.1: the owner's, on which a bridge serves, and a far one
// that reaches it as another local process would.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tovi_client/zenoh_backend/session.hpp"

namespace zenoh_bridge_test {

struct LinkedSessions {
  tovi_client::zenoh_backend::SessionPtr owner, far;
};

inline LinkedSessions linked_sessions(std::chrono::milliseconds lease = std::chrono::seconds(10)) {
  using tovi_client::zenoh::Session;
  tovi_client::zenoh::Config oc;
  oc.listen = {"tcp/127.0.0.1:0"};
  oc.lease = lease;
  auto owner = Session::open(oc);
  if (!owner) throw std::runtime_error(owner.error().message);
  LinkedSessions s;
  s.owner = std::make_shared<Session>(std::move(owner).value());
  tovi_client::zenoh::Config fc;
  fc.connect = s.owner->listen_endpoints();
  fc.lease = lease;
  auto far = Session::open(fc);
  if (!far) throw std::runtime_error(far.error().message);
  s.far = std::make_shared<Session>(std::move(far).value());
  for (int i = 0; i < 600 && s.far->connected_peers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (s.far->connected_peers().empty()) throw std::runtime_error("the far session did not link");
  return s;
}

}  // namespace zenoh_bridge_test
