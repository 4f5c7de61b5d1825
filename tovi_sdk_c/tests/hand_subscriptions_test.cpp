// The hands' typed subscriptions share the glove's body: each opens its own fixed topic through
// tovi_sub_open, so on a device without that topic it reports the refusal under its own path and
// leaves the handle alone, and where the topic exists it opens.
#include <gtest/gtest.h>

#include <string>

#include "c_sim_fixture.hpp"

namespace {

using c_sim::connect_addr;
using c_sim::GloveSim;
using c_sim::last_error;
using c_sim::quick_options;
using c_sim::unique;

template <class Record>
void ignore(uint8_t, const Record*, void*) {}

struct Row {
  const char* topic;
  ToviStatus (*open)(ToviDevice*, ToviSubscription**);
};

template <class Record, ToviStatus (*Export)(ToviDevice*, void (*)(uint8_t, const Record*, void*), void*, ToviSubscription**)>
ToviStatus open_with(ToviDevice* dev, ToviSubscription** out) {
  return Export(dev, &ignore<Record>, nullptr, out);
}

TEST(HandSubscriptions, EachExportOpensItsOwnTopic) {
  tovi_testing::TempHome home;
  GloveSim glove(c_sim::with_palm_and_side(), unique("HSUB"));
  ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("hsub"), &o, &dev), TOVI_OK) << last_error();
  const Row rows[] = {
      {"diagnostics", &open_with<ToviDiagnosticsFrame, tovi_hand_2_subscribe_diagnostics>},
      {"fingertip/index/data", &open_with<ToviFingertipSensorData, tovi_hand_2_subscribe_fingertip_index_data>},
      {"fingertip/middle/data", &open_with<ToviFingertipSensorData, tovi_hand_2_subscribe_fingertip_middle_data>},
      {"fingertip/pinky/data", &open_with<ToviFingertipSensorData, tovi_hand_2_subscribe_fingertip_pinky_data>},
      {"fingertip/ring/data", &open_with<ToviFingertipSensorData, tovi_hand_2_subscribe_fingertip_ring_data>},
      {"fingertip/thumb/data", &open_with<ToviFingertipSensorData, tovi_hand_2_subscribe_fingertip_thumb_data>},
      {"joint_diagnostics", &open_with<ToviJointDiagnosticsFrame, tovi_hand_2_subscribe_joint_diagnostics>},
      {"joint_states", &open_with<ToviJointStateFrame, tovi_hand_2_subscribe_joint_states>},
      {"joint/states", &open_with<ToviHandJointStates, tovi_hand_subscribe_joint_states>},
      {"tactile/pressure_frame", &open_with<ToviTactileGloveFrame, tovi_hand_subscribe_tactile_pressure_frame>},
      {"tactile/status", &open_with<ToviTactileGloveStatus, tovi_hand_subscribe_tactile_status>},
  };
  for (const auto& r : rows) {
    ToviSubscription* sub = reinterpret_cast<ToviSubscription*>(0x1);
    EXPECT_EQ(r.open(dev, &sub), TOVI_ERR_NOT_FOUND) << r.topic;
    EXPECT_EQ(last_error(), std::string("tovi_sub_open: path '") + r.topic + "' not found in device or global topics");
    EXPECT_EQ(sub, reinterpret_cast<ToviSubscription*>(0x1)) << r.topic;
  }
  // The simulated device streams "imu", so the hand's IMU export opens on it.
  ToviSubscription* imu = nullptr;
  ASSERT_EQ((open_with<ToviImuData, tovi_hand_2_subscribe_imu>(dev, &imu)), TOVI_OK) << last_error();
  ASSERT_NE(imu, nullptr);
  tovi_sub_close(imu);
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

}  // namespace
