// A host process that shares a simulated glove over Zenoh, for tests whose own process reaches
// the glove through this one's bridge:
//   tovi_sdk_c_bridge_host <router endpoint> <serial> <loss file>
// It links its shared Zenoh session to the router, connects a glove on 127.0.0.1 (ImuData on
// "imu" at 100 Hz) with sharing on, so that its bridge serves the glove, and prints "ready". Once
// the loss file exists the glove stops (its power loss) and the process prints "lost"; it stays
// running, its bridge having seen the loss, until it is killed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../../../tovi_client/src/zenoh_backend/internal.hpp"
#include "c_sim_fixture.hpp"
#include "zenoh_endpoint.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace {
void imu_stream(tovi_sim::SimConfig& c) { tovi_sim::stream_imu_data(c); }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tovi_sdk_c_bridge_host <router endpoint> <serial> <loss file>\n");
    return 2;
  }
  const std::string endpoint = argv[1];
  const std::filesystem::path loss_file = argv[3];
  tovi_testing::TempHome home;
  tovi_c_test::use_only_zenoh_endpoint(endpoint);
  if (!tovi_client::zenoh_backend::shared_session()) {
    std::fprintf(stderr, "bridge_host: no shared Zenoh session\n");
    return 1;
  }
  c_sim::GloveSim glove({}, argv[2], imu_stream);
  ToviConnectOptions o = c_sim::quick_options();
  o.zenoh_fallback = 1;  // the bridge shares it
  ToviDevice* dev = nullptr;
  if (c_sim::connect_addr(glove.address(), "shared", &o, &dev) != TOVI_OK) {
    std::fprintf(stderr, "bridge_host: connect failed: %s\n", c_sim::last_error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::error_code ec;
  while (!std::filesystem::exists(loss_file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  glove.sim->stop();
  std::printf("lost\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
