// The expected rate a C recording gives each device channel, so that the engine can count the
// channel's drops: the rate the host set for the stream, else the device's native rate for it.
#include <gtest/gtest.h>

#include "../recording_glove.hpp"
#include "devices.hpp"
#include "recording.hpp"

TEST(RecordingChannelRate, IsTheDevicesNativeRateOfTheStream) {
  struct Case {
    std::uint16_t native_hz;
  };
  for (const Case c : {Case{100}, Case{250}}) {
    tovi_sim::ManagerGloveOptions o;
    o.imu_native_hz = c.native_hz;
    o.extra.push_back(tovi_sim::ExtraResource{"imu_raw/palm", 0x04, 0x0105});
    c_sim::RecordingGlove g(o);
    const auto& dev = ToviDevice::object(g.dev);
    EXPECT_EQ(tovi_sdk_c::known_stream_rate(dev, "imu"), c.native_hz);
    EXPECT_EQ(tovi_sdk_c::known_stream_rate(dev, "/imu"), c.native_hz);
    // No rate is known for a stream the device reports none for.
    EXPECT_EQ(tovi_sdk_c::known_stream_rate(dev, "imu_raw/palm"), 0u);
  }
}
