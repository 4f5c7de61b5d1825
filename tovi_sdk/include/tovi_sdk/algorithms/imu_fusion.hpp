#pragma once
// The IMU complementary filter: gyroscope integration corrected towards the accelerometer's
// gravity direction. Quaternions are Hamilton quaternions stored (x, y, z, w).
//
//   ImuComplementaryFilter f(0.98);
//   auto q = f.update(sample);                 // first sample: roll and pitch from gravity, yaw 0
//   ImuData out = imu_fusion_apply(f, sample); // the sample with the filter's orientation
//
// A step is taken only for 0 < dt <= 5 s; the correction only for 1 <= |a| <= 30 m/s^2. A
// sample with a non-finite rate or acceleration is skipped (WARN): the state stays as it was.
// Log target: "tovi_sdk::algorithms::imu_fusion".

#include <array>
#include <cstdint>
#include <string_view>

#include "tovi_core/schemas/generated/imu_data.hpp"

namespace tovi_sdk::algorithms::imu_fusion {

using tovi_core::schemas::generated::imu_data::ImuData;
using Quat = std::array<double, 4>;  // x, y, z, w

inline constexpr std::string_view kImuFusionTarget = "tovi_sdk::algorithms::imu_fusion";

Quat quat_mul(const Quat& p, const Quat& q);
Quat quat_normalize(const Quat& q);

/// True when the sample's angular velocity and acceleration are finite.
bool imu_sample_finite(const ImuData& s);

class ImuComplementaryFilter {
 public:
  explicit ImuComplementaryFilter(double alpha);
  Quat update(const ImuData& sample);

  double alpha() const { return alpha_; }
  const Quat& q() const { return q_; }
  std::uint64_t last_timestamp_us() const { return last_timestamp_us_; }
  bool initialized() const { return initialized_; }

 private:
  double alpha_;
  Quat q_{0, 0, 0, 1};
  std::uint64_t last_timestamp_us_ = 0;
  bool initialized_ = false;
};

/// The sample with the filter's new orientation and orientation_covariance[0] = 0.
ImuData imu_fusion_apply(ImuComplementaryFilter& filter, const ImuData& sample);

}  // namespace tovi_sdk::algorithms::imu_fusion
