#include "tovi_sdk/algorithms/imu_fusion.hpp"

#include <algorithm>
#include <cmath>

#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::algorithms::imu_fusion {

Quat quat_mul(const Quat& p, const Quat& q) {
  const auto [px, py, pz, pw] = p;
  const auto [qx, qy, qz, qw] = q;
  return {pw * qx + px * qw + py * qz - pz * qy, pw * qy - px * qz + py * qw + pz * qx,
          pw * qz + px * qy - py * qx + pz * qw, pw * qw - px * qx - py * qy - pz * qz};
}

Quat quat_normalize(const Quat& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (!(n >= 1e-10)) {
    TOVI_LOG_WARN(kImuFusionTarget, "ImuComplementaryFilter: quaternion near zero, returning identity");
    return {0, 0, 0, 1};
  }
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

bool imu_sample_finite(const ImuData& s) {
  const auto& w = s.angular_velocity;
  const auto& a = s.linear_acceleration;
  return std::isfinite(w.x) && std::isfinite(w.y) && std::isfinite(w.z) && std::isfinite(a.x) && std::isfinite(a.y) &&
         std::isfinite(a.z);
}

ImuComplementaryFilter::ImuComplementaryFilter(double alpha) : alpha_(alpha) {
  if (!(alpha >= 0.0 && alpha <= 1.0)) {
    TOVI_LOG_WARN(kImuFusionTarget, "ImuComplementaryFilter: alpha={} out of range (0,1), clamped",
                  tovi_core::text::disp(alpha));
  }
  alpha_ = std::isnan(alpha) ? 0.0 : std::min(std::max(alpha, 0.0), 1.0);
}

Quat ImuComplementaryFilter::update(const ImuData& s) {
  if (!imu_sample_finite(s)) {
    TOVI_LOG_WARN(kImuFusionTarget, "ImuComplementaryFilter: non-finite sample skipped");
    return q_;
  }
  const std::uint64_t t = s.header.timestamp_us;
  const double ax = s.linear_acceleration.x, ay = s.linear_acceleration.y, az = s.linear_acceleration.z;
  const double an = std::sqrt(ax * ax + ay * ay + az * az);
  if (!initialized_) {
    if (an < 1e-10) {
      TOVI_LOG_WARN(kImuFusionTarget, "ImuComplementaryFilter: zero acceleration, returning identity");
      q_ = {0, 0, 0, 1};
    } else {
      const double x = ax / an, y = ay / an, z = az / an;
      const double roll = std::atan2(y, z);
      const double pitch = std::atan2(-x, std::sqrt(y * y + z * z));
      const double sr = std::sin(roll / 2), cr = std::cos(roll / 2);
      const double sp = std::sin(pitch / 2), cp = std::cos(pitch / 2);
      q_ = {sr * cp, cr * sp, -sr * sp, cr * cp};
    }
    last_timestamp_us_ = t;
    initialized_ = true;
    return q_;
  }
  const std::uint64_t dt_us = t >= last_timestamp_us_ ? t - last_timestamp_us_ : 0;
  last_timestamp_us_ = t;
  if (dt_us < 1 || dt_us > 5'000'000) return q_;
  const double dt = static_cast<double>(dt_us) / 1'000'000.0;
  const Quat qd = quat_mul(q_, {s.angular_velocity.x, s.angular_velocity.y, s.angular_velocity.z, 0});
  const Quat qg =
      quat_normalize({q_[0] + 0.5 * dt * qd[0], q_[1] + 0.5 * dt * qd[1], q_[2] + 0.5 * dt * qd[2], q_[3] + 0.5 * dt * qd[3]});
  if (an < 1.0 || an > 30.0) {
    q_ = qg;
    return q_;
  }
  const Quat conj{-qg[0], -qg[1], -qg[2], qg[3]};
  const Quat v = quat_mul(quat_mul(conj, {0, 0, 1, 0}), qg);
  const double hx = ax / an, hy = ay / an, hz = az / an;
  const double ex = hy * v[2] - hz * v[1], ey = hz * v[0] - hx * v[2], ez = hx * v[1] - hy * v[0];
  const double k = (1.0 - alpha_) * 0.5;
  const Quat qc = quat_normalize({k * ex, k * ey, k * ez, 1});
  q_ = quat_normalize(quat_mul(qg, qc));
  return q_;
}

ImuData imu_fusion_apply(ImuComplementaryFilter& filter, const ImuData& sample) {
  ImuData out = sample;
  const Quat q = filter.update(sample);
  out.orientation = {q[0], q[1], q[2], q[3]};
  out.orientation_covariance[0] = 0.0;
  return out;
}

}  // namespace tovi_sdk::algorithms::imu_fusion
