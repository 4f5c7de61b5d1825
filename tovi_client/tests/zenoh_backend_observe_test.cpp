// Observing what a host publishes on a Zenoh device's resource: a put on the resource's key
// arrives decoded on the typed stream, against the simulated Zenoh device on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "zenoh_backend_loopback.hpp"
#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sim/zenoh_sim.hpp"

namespace zb = tovi_client::zenoh_backend;
using tovi_core::schemas::generated::imu_data::ImuData;
using namespace std::chrono_literals;

TEST(ZenohObserve, APutOnTheResourceKeyArrivesDecoded) {
  tovi_sim::ZenohSimConfig cfg;
  cfg.serial = "ZO.1";
  // PUB and GET: a resource the host writes and others may observe.
  cfg.resources = {{"imu_cmd", {}, tovi_core::schemas::schema_id_of<ImuData>, 0x09, "postcard"}};
  tovi_sim::ZenohSim sim(cfg);
  tovi_client::connections::ClientManager reg;
  auto client = zb::zenoh_connect_thread(reg, "obs", cfg.serial, "zenoh://" + sim.segment(), zb::AttachMode::ClientOnly,
                                         sim.endpoint(), false, std::nullopt);
  ASSERT_TRUE(client) << client.error().to_string();
  auto s = tovi_client::stream::client_observe_typed<ImuData>(*client, "imu_cmd");
  ASSERT_TRUE(s) << s.error().to_string();
  std::this_thread::sleep_for(300ms);  // the subscription reaches the device's router

  ImuData v{};
  v.orientation_covariance[4] = 2.5;
  v.header.timestamp_us = 77;
  ASSERT_TRUE(sim.publish("imu_cmd", tovi_core::codec::to_postcard(v)));
  std::optional<ImuData> got;
  for (int i = 0; i < 100 && !got; ++i) {
    auto r = s->try_recv();
    if (r) got = *r;
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header.timestamp_us, 77u);
  EXPECT_EQ(got->orientation_covariance[4], 2.5);

  // Bytes that are no ImuData give a decode error, and the stream goes on.
  ASSERT_TRUE(sim.publish("imu_cmd", {0xFF}));
  ASSERT_TRUE(sim.publish("imu_cmd", tovi_core::codec::to_postcard(v)));
  int errors = 0, values = 0;
  for (int i = 0; i < 100 && values == 0; ++i) {
    auto r = s->try_recv();
    if (r) ++values;
    else if (r.error().kind() != tovi_client::ClientError::Kind::NoData) ++errors;
    else std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(values, 1);
}
