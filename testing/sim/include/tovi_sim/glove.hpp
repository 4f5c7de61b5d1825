#pragma once
// A glove-like resource profile for the simulated device: a root node (hardware version,
// handedness) and a "glove" node with a serial-number text, two settings and two streams.
//
//   tovi_sim::SimConfig cfg;  tovi_sim::apply_glove_profile(cfg);  tovi_sim::add_glove_imu_samples(cfg);
//   // paths: hw_version, handedness, glove/info/serial, glove/settings/gain (u16),
//   //        glove/settings/name (text), glove/imu (stream), glove/flex (stream),
//        glove/haptics (host stream of text)

#include <cstdint>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

inline constexpr std::uint16_t kGloveRootNode = 0;
inline constexpr std::uint16_t kGloveNode = 1;
inline constexpr std::uint16_t kGloveHwVersion = 0x01;
inline constexpr std::uint16_t kGloveHandedness = 0x02;
inline constexpr std::uint16_t kGloveSerial = 0x10;
inline constexpr std::uint16_t kGloveGain = 0x11;
inline constexpr std::uint16_t kGloveName = 0x12;
inline constexpr std::uint16_t kGloveImu = 0x20;
inline constexpr std::uint16_t kGloveFlex = 0x21;
inline constexpr std::uint16_t kGloveHaptics = 0x30;

void apply_glove_profile(SimConfig& cfg);

// Makes glove/imu a stream of ImuData samples (postcard) at the configured rate: the palm lies
// flat (9.80665 m/s² upwards) and turns about the vertical axis at 0.5 rad/s. Apply after
// apply_glove_profile and after choosing the rate.
inline constexpr double kGloveImuTurnRadPerS = 0.5;
void add_glove_imu_samples(SimConfig& cfg);

// The glove's identity and its palm IMU under the names the glove exports use: root resources
// "serial_number" and "firmware_version" (texts) and "imu_raw/palm" (the glove/imu samples).
// Apply after add_glove_imu_samples.
inline constexpr std::uint16_t kGloveSerialNumber = 0x03;
inline constexpr std::uint16_t kGloveFirmwareVersion = 0x04;
inline constexpr std::uint16_t kGlovePalmImu = 0x05;
void add_glove_identity(SimConfig& cfg);

}  // namespace tovi_sim
