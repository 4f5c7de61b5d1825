// Motion segmentation and the finger IMU's bone mount from its flexion and abduction sweeps.
#include <algorithm>
#include <array>
#include <cmath>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/algorithms/kf_calib.hpp"

namespace tovi_sdk::algorithms::kf_calib {
namespace {

using tovi_core::make_err;
using tovi_core::text::disp;

constexpr double kBiasWindowS = 2.0;
constexpr double kBiasMaxRate = 0.5;
constexpr double kRestWindowS = 0.25;
constexpr double kRestRate = 0.12;
constexpr double kMinRestRunS = 1.2;
constexpr double kLeadingGapS = 0.5;
constexpr double kMotionRate = 0.6;
constexpr double kMinPhaseDeg = 30.0;
constexpr double kFlexSignRad = 0.20943951023931956;  // 12 degrees
constexpr double kAbdSignRad = 0.10471975511965978;   // 6 degrees
constexpr double kMaxStrayDeg = 15.0;
constexpr std::size_t kMinAbdSamples = 50;

Vec3 mean_of(std::span<const Vec3> v, const std::vector<bool>& use) {
  Vec3 s = Vec3::Zero();
  std::size_t c = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (use[i]) {
      s += v[i];
      ++c;
    }
  }
  return s / static_cast<double>(std::max<std::size_t>(c, 1));
}

// H = max(1, floor(0.25 / dt)); a dt of 0, a negative or a NaN one never casts an infinity.
std::size_t rest_window(double dt) {
  const double h = std::floor(kRestWindowS / dt);
  return std::max<std::size_t>(1, tovi_core::num::saturating_cast<std::size_t>(h));
}

void classify(MotionSegmentation& seg, std::span<const Vec3> gyro) {
  const std::size_t n = gyro.size();
  seg.wc.resize(n);
  seg.norms.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    seg.wc[i] = gyro[i] - seg.bias;
    seg.norms[i] = seg.wc[i].norm();
  }
  const auto smoothed = moving_average(seg.norms, rest_window(seg.dt));
  seg.rest.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) seg.rest[i] = smoothed[i] < kRestRate;
}

bool finite_samples(std::span<const ImuCalibSample> imu) {
  return std::all_of(imu.begin(), imu.end(),
                     [](const ImuCalibSample& s) { return std::isfinite(s.t) && s.gyro.allFinite() && s.accel.allFinite(); });
}

std::string rest_list(const MotionSegmentation& seg, std::span<const double> tau) {
  std::vector<std::string> items;
  for (const auto& [s, e] : seg.rest_runs) {
    const std::size_t last = e > 0 ? e - 1 : 0;
    items.push_back(fmt::format("{:.1}-{:.1}s", disp(tau[std::min(s, tau.size() - 1)]),
                                disp(tau[std::min(last, tau.size() - 1)])));
  }
  return tovi_core::text::debug_list(std::span<const std::string>(items));
}

// The first index whose |value| exceeds the threshold, else the first largest |value|.
std::size_t sign_sample(std::span<const double> values, double threshold) {
  const std::size_t best = argmax_abs(values);
  if (values.empty() || !(std::abs(values[best]) > threshold)) return best;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::abs(values[i]) > threshold) return i;
  }
  return best;
}

}  // namespace

MotionSegmentation segment_motion(std::span<const double> times, std::span<const Vec3> gyro) {
  MotionSegmentation seg;
  const std::size_t n = std::min(times.size(), gyro.size());
  times = times.first(n);
  gyro = gyro.first(n);
  std::vector<double> diffs;
  diffs.reserve(n > 0 ? n - 1 : 0);
  for (std::size_t i = 0; i + 1 < n; ++i) diffs.push_back(times[i + 1] - times[i]);
  seg.dt = median(diffs);

  std::vector<double> rates(n);
  for (std::size_t i = 0; i < n; ++i) rates[i] = gyro[i].norm();
  std::vector<bool> quiet(n, false);
  std::size_t quiet_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    quiet[i] = times[i] < kBiasWindowS && rates[i] < kBiasMaxRate;
    quiet_count += quiet[i] ? 1 : 0;
  }
  if (quiet_count <= 20) {
    const double p20 = percentile(rates, 20.0);
    for (std::size_t i = 0; i < n; ++i) quiet[i] = rates[i] < p20;
  }
  seg.bias = mean_of(gyro, quiet);
  classify(seg, gyro);

  const auto rest_count = static_cast<std::size_t>(std::count(seg.rest.begin(), seg.rest.end(), true));
  if (rest_count > 50) {
    seg.bias += mean_of(seg.wc, seg.rest);
    classify(seg, gyro);
  }

  for (std::size_t i = 0; i < n;) {
    if (!seg.rest[i]) {
      ++i;
      continue;
    }
    std::size_t e = i;
    while (e < n && seg.rest[e]) ++e;
    if (static_cast<double>(e - i) * seg.dt >= kMinRestRunS) seg.rest_runs.emplace_back(i, e);
    i = e;
  }
  if (seg.rest_runs.empty()) {
    seg.rest_runs.emplace_back(0, 1);
  } else if (static_cast<double>(seg.rest_runs.front().first) * seg.dt > kLeadingGapS) {
    seg.rest_runs.insert(seg.rest_runs.begin(), {0, seg.rest_runs.front().first});
  }

  std::vector<std::size_t> bounds{0};
  for (const auto& [s, e] : seg.rest_runs) bounds.push_back((s + e) / 2);
  bounds.push_back(n);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    const std::size_t a = bounds[k], b = std::min(bounds[k + 1], n);
    bool moving = false;
    double swept = 0.0;
    for (std::size_t i = a; i < b; ++i) {
      if (seg.norms[i] > kMotionRate) {
        moving = true;
        swept += seg.norms[i] * seg.dt * kRadToDeg;
      }
    }
    if (moving && swept >= kMinPhaseDeg) seg.phases.push_back({a, b, swept});
  }
  return seg;
}

MotionProgress motion_progress(std::span<const ImuCalibSample> imu) {
  MotionProgress out;
  if (imu.size() < 2) return out;
  std::vector<double> tau(imu.size());
  std::vector<Vec3> gyro(imu.size());
  for (std::size_t i = 0; i < imu.size(); ++i) {
    tau[i] = imu[i].t - imu[0].t;
    gyro[i] = imu[i].gyro;
  }
  const auto seg = segment_motion(tau, gyro);
  for (const auto& p : seg.phases) out.phase_swept_deg.push_back(p.swept_deg);
  out.phase_count = seg.phases.size();
  double total = 0.0;
  for (double v : seg.norms) {
    if (v > kMotionRate) total += v * seg.dt * kRadToDeg;
  }
  out.total_swept_deg = tovi_core::num::max(0.0, total);
  std::size_t trailing = 0;
  for (auto it = seg.rest.rbegin(); it != seg.rest.rend() && *it; ++it) ++trailing;
  out.trailing_rest_s = static_cast<double>(trailing) * seg.dt;
  out.elapsed_s = tau.back();
  return out;
}

void arbitrate_gravity(AxisIdentification& id) {
  if (id.grav_y < -0.5) {
    id.r = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal() * id.r;
    id.n = -id.n;
    id.grav_y = -id.grav_y;
    id.grav_flip = true;
    TOVI_LOG_INFO(kKfCalibTarget,
                  "imu_mount calib: gravity arbitration: first abduction direction disagrees with the protocol, "
                  "flipping n/bone axes 180 deg about the flexion axis");
  } else if (std::abs(id.grav_y) <= 0.5) {
    id.grav_weak = true;
    TOVI_LOG_WARN(kKfCalibTarget,
                  "imu_mount calib: weak gravity projection on n (grav_y={:.3}), orientation cannot be arbitrated; n "
                  "relies entirely on the first abduction being toward the thumb",
                  disp(id.grav_y));
  }
}

CalibResult<AxisIdentification> identify_imu_mount_axes(std::span<const ImuCalibSample> imu, double grav_up_sign,
                                                         double rho) {
  if (imu.size() < 2) return make_err(KfCalibError::empty_input("imu"));
  if (!finite_samples(imu)) return make_err(KfCalibError::failed("non-finite sample values"));
  const std::size_t count = imu.size();
  std::vector<double> tau(count);
  std::vector<Vec3> gyro(count);
  for (std::size_t i = 0; i < count; ++i) {
    tau[i] = imu[i].t - imu[0].t;
    gyro[i] = imu[i].gyro;
  }
  const auto seg = segment_motion(tau, gyro);
  const double dt = seg.dt;
  if (seg.phases.size() < 2) {
    return make_err(KfCalibError::failed(fmt::format(
        "only {} motion phase(s) detected (need 2: flexion then abduction); check that the rest between phases is >= "
        "{:.1}s and the motion is large enough; rest segments: {}",
        seg.phases.size(), disp(kMinRestRunS), rest_list(seg, tau))));
  }
  std::array<MotionPhase, 2> phases{seg.phases[0], seg.phases[1]};
  if (seg.phases.size() > 2) {
    TOVI_LOG_WARN(kKfCalibTarget, "imu_mount calib: {} motion phases detected, keeping the 2 with the largest sweep",
                  seg.phases.size());
    // As a stable sort by sweep, largest first: the earlier of equal sweeps wins.
    auto largest = [&](std::size_t skip) {
      std::size_t best = skip == 0 ? 1 : 0;
      for (std::size_t i = 0; i < seg.phases.size(); ++i) {
        if (i != skip && tovi_core::num::total_cmp(seg.phases[i].swept_deg, seg.phases[best].swept_deg) > 0) best = i;
      }
      return best;
    };
    const std::size_t first = largest(seg.phases.size());
    const std::size_t second = largest(first);
    phases = {seg.phases[std::min(first, second)], seg.phases[std::max(first, second)]};
  }
  const auto [s0, e0, swept_flex] = phases[0];
  const auto [s1, e1, swept_abd] = phases[1];
  AxisIdentification out;
  out.swept_flex_deg = swept_flex;
  out.swept_abd_deg = swept_abd;

  // Flexion axis and angle.
  std::vector<Vec3> units;
  std::vector<double> weights;
  for (std::size_t i = s0; i < e0; ++i) {
    if (seg.norms[i] > kMotionRate) {
      units.push_back(seg.wc[i] / seg.norms[i]);
      weights.push_back(seg.norms[i]);
    }
  }
  const auto flex = axis_fit(units, weights);
  Vec3 f = flex.axis;
  out.coherence_flex = flex.coherence;
  out.cone_flex_p90_deg = flex.cone_p90_deg;
  std::vector<double> theta(count);
  double acc = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    acc += seg.wc[i].dot(f);
    theta[i] = dt * acc;
  }
  {
    const std::span<const double> ph(theta.data() + s0, e0 - s0);
    const std::size_t k = sign_sample(ph, kFlexSignRad);
    if (!ph.empty() && ph[k] > 0.0) {
      f = -f;
      for (double& v : theta) v = -v;
    }
  }
  double theta_ref = theta[std::min(s1, count - 1)];
  for (const auto& [r, e] : seg.rest_runs) {
    if (r + 1 >= e0 && e <= s1 + 1) {
      const std::size_t from = (r + e) / 2;
      double sum = 0.0;
      for (std::size_t i = from; i < e; ++i) sum += theta[i];
      theta_ref = sum / static_cast<double>(std::max<std::size_t>(e - from, 1));
    }
  }
  std::vector<double> stray_deg(count);
  for (std::size_t i = 0; i < count; ++i) stray_deg[i] = std::abs(theta[i] - theta_ref) * kRadToDeg;

  // Abduction axis from the candidates with a small stray flexion angle.
  std::vector<std::size_t> kept;
  for (std::size_t i = s1; i < e1; ++i) {
    if (!(seg.norms[i] > kMotionRate)) continue;
    if (stray_deg[i] > kMaxStrayDeg)
      ++out.dropped;
    else
      kept.push_back(i);
  }
  std::vector<Vec3> steps(kept.size());
  std::vector<double> lens(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Vec3 w = seg.wc[kept[k]] * dt;
    steps[k] = w - w.dot(f) * f;
    lens[k] = steps[k].norm();
  }
  const double thr = tovi_core::num::max(0.25 * median(lens), 1e-6);
  units.clear();
  weights.clear();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (!(lens[k] > thr)) continue;
    const double s = theta[kept[k]] - theta_ref;
    units.push_back(axis_angle_matrix(f, rho * s) * (steps[k] / lens[k]));
    weights.push_back(lens[k]);
  }
  if (units.size() < kMinAbdSamples) {
    return make_err(KfCalibError::too_few_pairs(
        fmt::format("abduction axis: {} samples dropped for |S~| > {:.0} deg; keep the finger straight while sweeping "
                    "sideways",
                    out.dropped, disp(kMaxStrayDeg)),
        kMinAbdSamples, units.size()));
  }
  const auto abd = axis_fit(units, weights);
  out.coherence_abd = abd.coherence;
  out.cone_abd_p90_deg = abd.cone_p90_deg;
  out.sep_deg = std::acos(std::min(std::abs(abd.axis.dot(f)), 1.0)) * kRadToDeg;
  Vec3 n = abd.axis - abd.axis.dot(f) * f;
  const double n_len = n.norm();
  if (std::isnan(n_len) || n_len < 1e-6) {
    return make_err(KfCalibError::failed(fmt::format(
        "abduction axis is parallel to the flexion axis (sep {:.1} deg); sweep the finger sideways, not up and down",
        disp(out.sep_deg))));
  }
  n /= n_len;
  {
    std::vector<double> phi;
    phi.reserve(e1 - s1);
    double sum = 0.0;
    for (std::size_t i = s1; i < e1; ++i) {
      sum += seg.wc[i].dot(n);
      phi.push_back(dt * sum);
    }
    const std::size_t k = sign_sample(phi, kAbdSignRad);
    if (!phi.empty() && phi[k] < 0.0) n = -n;
  }

  // Gravity of the leading rest.
  const auto [q0, q1] = seg.rest_runs.front();
  const std::size_t d = q1 - q0;
  if (static_cast<double>(d) * dt < 1.0) {
    TOVI_LOG_WARN(kKfCalibTarget,
                  "imu_mount calib: leading rest only {:.1}s (< 1s): gravity anchor unreliable; roll source and gravity "
                  "self-check are not trustworthy",
                  disp(static_cast<double>(d) * dt));
  }
  const std::size_t p = d / 5;        // floor(0.2 d)
  const std::size_t q = (4 * d) / 5;               // floor(0.8 d)
  const std::size_t from = q0 + p, to = std::min(count, q0 + std::max(q, p + 5));
  Vec3 g = Vec3::Zero();
  if (to > from) {
    for (std::size_t i = from; i < to; ++i) g += imu[i].accel;
    g /= static_cast<double>(to - from);
  }
  out.gravity_norm = g.norm();
  const Vec3 g_hat = g / std::max(g.norm(), 1e-9);
  Vec3 g_perp = g_hat - g_hat.dot(f) * f;
  g_perp = g_perp / std::max(g_perp.norm(), 1e-12) * grav_up_sign;
  out.gravity_roll_deg = std::abs(std::atan2(n.cross(g_perp).dot(f), n.dot(g_perp))) * kRadToDeg;

  Mat3 r;
  r.row(0) = f.transpose();
  r.row(1) = n.transpose();
  r.row(2) = f.cross(n).transpose();
  out.grav_y = grav_up_sign * n.dot(g_hat);
  out.r = r;
  out.f = f;
  out.n = n;
  arbitrate_gravity(out);
  Mat3 m1;
  m1 << 0.0, 0.0, -1.0, 0.0, -1.0, 0.0, -1.0, 0.0, 0.0;
  out.r_dh_imu = m1 * out.r;
  for (std::size_t i = s1; i < e1; ++i) out.stray_max_deg = std::max(out.stray_max_deg, stray_deg[i]);
  out.gyro_bias_dps = seg.bias * kRadToDeg;
  return out;
}

}  // namespace tovi_sdk::algorithms::kf_calib
