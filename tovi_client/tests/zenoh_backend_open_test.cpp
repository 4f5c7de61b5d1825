// Per-device session opens on 127.0.0.1: the probe for a process that already serves the device,
// and the router's fallback when its listen endpoint cannot be bound.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <thread>

#include "zenoh_backend_loopback.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace zb = tovi_client::zenoh_backend;

namespace {
zb::OpenParams params(const std::string& serial, const std::string& client_endpoint) {
  zb::OpenParams p;
  p.serial = serial;
  p.client_endpoint = client_endpoint;
  p.attach_mode = zb::AttachMode::AttachFirst;
  p.router_endpoints = {"tcp/127.0.0.1:9"};  // the router role, were nobody serving the device
  return p;
}
}  // namespace

TEST(ZenohOpen, ProbeAttachesOnlyToTheDevicesOwnToken) {
  tovi_sim::ZenohSimConfig cfg;
  cfg.serial = "OWN.1";
  tovi_sim::ZenohSim owner(cfg);
  auto attached = zb::open_zenoh_session(params("OWN_1", owner.endpoint()));
  ASSERT_TRUE(attached) << attached.error().to_string();
  EXPECT_EQ(attached->second, zb::ZenohRole::ClientAttach);
  attached->first->close();

  // Another device's token does not count: the probe finds no owner and a router opens.
  auto router = zb::open_zenoh_session(params("OTHER_1", owner.endpoint()));
  ASSERT_TRUE(router) << router.error().to_string();
  EXPECT_EQ(router->second, zb::ZenohRole::Router);
  router->first->close();
}

// The shared session scouts by default: without any endpoint it reaches a device that another
// session serves (here a router of this process, as a bridge of another process would be), on
// loopback and in this test process's own scouting group.
TEST(ZenohOpen, SharedSessionFindsAServedDeviceByScouting) {
  zb::OpenParams p;
  p.serial = "SCOUTED_1";
  p.attach_mode = zb::AttachMode::NoProbe;
  p.router_endpoints = {"tcp/127.0.0.1:9"};
  auto router = zb::open_zenoh_session(p);
  ASSERT_TRUE(router) << router.error().to_string();
  ASSERT_EQ(router->second, zb::ZenohRole::Router);
  auto q = router->first->declare_queryable("tovi/SCOUTED_1/ping",
                                            [](const tovi_client::zenoh::Query& q) { (void)q.reply("tovi/SCOUTED_1/ping", "pong"); });
  ASSERT_TRUE(q);

  auto shared = zb::shared_session();
  ASSERT_TRUE(shared) << shared.error().to_string();
  tovi_client::zenoh::GetOptions o;
  o.timeout = std::chrono::milliseconds(500);
  // The shared session may have met another scouting node first (where loopback carries
  // multicast, the sessions of the test programs beside this one), and a query that no queryable
  // is known for yet ends at once: ask again for a few seconds.
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!answered && std::chrono::steady_clock::now() < until) {
    auto r = (*shared)->get_collect("tovi/SCOUTED_1/ping", o);
    answered = r && r->size() == 1 && (*r)[0].ok();
    if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(answered);
  router->first->close();
}

TEST(ZenohOpen, RouterThatCannotListenContinuesWithoutListening) {
  // A port that is taken.
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), false);
  const std::string busy = "tcp/127.0.0.1:" + std::to_string(holder.local_endpoint().port());

  tovi_sim::LogCapture logs;
  zb::OpenParams p = params("BUSY_1", "tcp/127.0.0.1:9");
  p.attach_mode = zb::AttachMode::NoProbe;
  p.router_listen_endpoint = busy;
  auto s = zb::open_zenoh_session(p);
  holder.close();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->second, zb::ZenohRole::Router);
  EXPECT_TRUE(s->first->listen_endpoints().empty());
  EXPECT_EQ(logs.count_containing("router listen on " + busy + " failed (Protocol error: Failed to open Zenoh session: "),
            1u);
  EXPECT_TRUE(logs.contains("continuing without listen — other local processes cannot client-attach to this device"));
  s->first->close();
}
