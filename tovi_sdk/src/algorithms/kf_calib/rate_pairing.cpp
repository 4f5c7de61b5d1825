// EMF-sensor and palm-transmitter mounts from angular rates paired with the EMF orientations.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tovi_core/num.hpp"
#include "tovi_sdk/algorithms/kf_calib.hpp"

namespace tovi_sdk::algorithms::kf_calib {
namespace {

using tovi_core::make_err;

// Both frames of a pair must reach this, so one weak frame costs the pair before it and the pair
// after it.
constexpr double kMinConfidence = 0.85;
// Both spacing limits are exclusive. Rates come from dividing a rotation by dt, so a very short
// spacing would magnify orientation noise.
constexpr double kMinPairDt = 0.004;
constexpr double kMaxPairDt = 0.05;
constexpr double kMinPairRate = 0.8;
constexpr std::size_t kMinPairs = 300;
// Largest angle between two fingers' rate vectors that still counts as agreement; their lengths
// are compared separately.
constexpr double kConsensusDeg = 10.0;

// The quaternion (x, y, z, w) divided by its own length (no floor), as a rotation matrix.
Mat3 quat_matrix(const std::array<double, 4>& q) {
  // An all-zero quaternion gives a matrix of NaNs. The rate taken from it then has a NaN length,
  // which fails the threshold tests in RatePairs::add and in the finger consensus.
  const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const double x = q[0] / len, y = q[1] / len, z = q[2] / len, w = q[3] / len;
  Mat3 m;
  m << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),   //
      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
  return m;
}

bool finite_imu(std::span<const ImuCalibSample> imu) {
  return std::all_of(imu.begin(), imu.end(),
                     [](const ImuCalibSample& s) { return std::isfinite(s.t) && s.gyro.allFinite() && s.accel.allFinite(); });
}
bool finite_emf(std::span<const EmfCalibSample> emf) {
  return std::all_of(emf.begin(), emf.end(), [](const EmfCalibSample& s) {
    return std::isfinite(s.t) && std::isfinite(s.confidence) &&
           std::all_of(s.orientation.begin(), s.orientation.end(), [](double v) { return std::isfinite(v); });
  });
}

// The IMU's clock and its rates less the mean rate of the samples within `window_s` of the first.
struct CorrectedImu {
  // Both lists have one entry per IMU sample, so an index found in times is valid in wc.
  std::vector<double> times;
  std::vector<Vec3> wc;
};
// The early mean is taken as the gyro bias, so the recording has to begin at rest; any real
// turning in that window would be subtracted from the whole stream.
CorrectedImu corrected(std::span<const ImuCalibSample> imu, double window_s) {
  CorrectedImu out;
  out.times.reserve(imu.size());
  Vec3 bias = Vec3::Zero();
  std::size_t c = 0;
  for (const auto& s : imu) {
    out.times.push_back(s.t);
    if (s.t - imu.front().t < window_s) {
      bias += s.gyro;
      ++c;
    }
  }
  bias /= static_cast<double>(std::max<std::size_t>(c, 1));
  out.wc.reserve(imu.size());
  for (const auto& s : imu) out.wc.push_back(s.gyro - bias);
  return out;
}

// The IMU samples [l, m) that fall between two EMF frames, when the frames are a usable pair.
struct Interval {
  std::size_t l = 0, m = 0;
  double dt = 0.0;
};
// Needs ascending IMU times. With samples every 0.002 and frames at 1.000 and 1.010, the range
// holds the five samples from 1.000 to 1.008. At least two samples are required, which also rules
// out m < l and so protects the unsigned count in mean_rate.
std::optional<Interval> pair_interval(const CorrectedImu& imu, double t0, double t1) {
  Interval iv{lower_bound(imu.times, t0), lower_bound(imu.times, t1), t1 - t0};
  if (!(iv.dt > kMinPairDt && iv.dt < kMaxPairDt) || iv.m < iv.l + 2) return std::nullopt;
  return iv;
}

// Relies on a range accepted by pair_interval; an empty one would divide by zero.
Vec3 mean_rate(const CorrectedImu& imu, const Interval& iv) {
  Vec3 s = Vec3::Zero();
  for (std::size_t i = iv.l; i < iv.m; ++i) s += imu.wc[i];
  return s / static_cast<double>(iv.m - iv.l);
}

// The three lists grow together, so one index names one pair. Directions are stored with unit
// length and the speed survives only in the weight.
struct RatePairs {
  std::vector<Vec3> targets, sources;
  std::vector<double> weights;
  // Adds the pair when both rates are fast enough and agree in magnitude.
  bool add(const Vec3& target, const Vec3& source) {
    const double n1 = target.norm(), n2 = source.norm();
    // The negated comparisons also turn away NaN lengths.
    if (!(n1 >= kMinPairRate) || !(n2 >= kMinPairRate)) return false;
    // A fixed mount rotation keeps vector length, so both sensors on one rigid body must show the
    // same speed. The tolerance is 12% of the faster rate but at least 0.15: 1.0 against 0.86
    // passes, while 4.0 against 3.5 fails because 0.5 exceeds 0.48.
    if (!(std::abs(n1 - n2) <= std::max(0.12 * std::max(n1, n2), 0.15))) return false;
    targets.push_back(target / n1);
    sources.push_back(source / n2);
    weights.push_back(std::min(n1, n2));
    return true;
  }
};

// Gives one angle per entry of kept, in that order, between the target and the rotated source.
std::vector<double> residuals_deg(const RatePairs& pairs, const std::vector<std::size_t>& kept, const Mat3& r) {
  std::vector<double> res;
  res.reserve(kept.size());
  for (std::size_t i : kept) {
    res.push_back(std::acos(std::clamp(pairs.targets[i].dot(r * pairs.sources[i]), -1.0, 1.0)) * kRadToDeg);
  }
  return res;
}

}  // namespace

// Finds the rotation that carries IMU rates into the EMF receiver's frame. Each pair of
// neighbouring frames gives one receiver rate, matched with the mean IMU rate over the same
// interval, and the robust fit aligns the two sets of directions.
CalibResult<DirectRxImu> direct_r_rx_imu(std::span<const EmfCalibSample> emf, std::span<const ImuCalibSample> imu) {
  if (emf.size() < 2) return make_err(KfCalibError::empty_input("emf"));
  if (imu.empty()) return make_err(KfCalibError::empty_input("imu"));
  if (!finite_emf(emf) || !finite_imu(imu)) return make_err(KfCalibError::failed("non-finite sample values"));
  const auto cimu = corrected(imu, 2.0);
  std::vector<Mat3> rot(emf.size());
  for (std::size_t k = 0; k < emf.size(); ++k) rot[k] = quat_matrix(emf[k].orientation);

  RatePairs pairs;
  for (std::size_t k = 0; k + 1 < emf.size(); ++k) {
    if (!(emf[k].confidence >= kMinConfidence) || !(emf[k + 1].confidence >= kMinConfidence)) continue;
    const auto iv = pair_interval(cimu, emf[k].t, emf[k + 1].t);
    if (!iv) continue;
    // Transposing the earlier orientation on the left gives the turn in the moving receiver's own
    // frame; a constant rotation of the reference frame cancels out.
    pairs.add(rotation_log_small(rot[k].transpose() * rot[k + 1]) / iv->dt, mean_rate(cimu, *iv));
  }
  if (pairs.targets.size() < kMinPairs) {
    return make_err(KfCalibError::too_few_pairs(
        "direct R_rx_imu: not enough motion, low EMF confidence, or misaligned streams", kMinPairs,
        pairs.targets.size()));
  }
  auto robust = robust_wahba(pairs.targets, pairs.sources, pairs.weights);
  DirectRxImu out;
  Kabsch solve = robust.solve;
  // Near zero means that the motion was almost all about one axis, which leaves the turn about
  // that axis undetermined.
  out.rx_sig21 = solve.s2 / solve.s1;
  // Trimming can throw out the few pairs that show a second axis, so the fit is repeated over all
  // pairs. The ratio of that second fit is reported whatever its value, and the flag records that
  // it was used.
  if (out.rx_sig21 < 0.15) {
    Mat3 b = Mat3::Zero();
    for (std::size_t i = 0; i < pairs.targets.size(); ++i)
      b += pairs.weights[i] * pairs.targets[i] * pairs.sources[i].transpose();
    solve = kabsch_rotation(b);
    out.rx_sig21 = solve.s2 / solve.s1;
    out.rx_collapsed_fallback = true;
  }
  // The residuals and rx_n_kept refer to the trimmed set even after the fallback, while the
  // rotation then comes from all pairs.
  const auto res = residuals_deg(pairs, robust.kept, solve.r);
  out.rx_res_p50_deg = percentile(res, 50.0);
  out.rx_res_p90_deg = percentile(res, 90.0);
  out.rx_n = pairs.targets.size();
  out.rx_n_kept = robust.kept.size();
  out.r_rx_imu = solve.r;
  return out;
}

// Finds the palm mount from fingertips held still on a surface. With the tips fixed, each finger's
// EMF stream shows the palm's own turning, so the streams can be checked against each other before
// their mean is paired with the palm IMU.
CalibResult<PalmPlantedResult> solve_palm_planted(std::span<const std::vector<EmfCalibSample>> fingers,
                                                  std::span<const ImuCalibSample> palm) {
  if (fingers.empty() || fingers.front().size() < 2) return make_err(KfCalibError::empty_input("emf"));
  if (palm.empty()) return make_err(KfCalibError::empty_input("palm imu"));
  // Index k must mean the same frame in each stream, because the times are read from the first
  // stream only.
  const std::size_t frames = fingers.front().size();
  for (const auto& s : fingers) {
    if (s.size() != frames) {
      return make_err(KfCalibError::failed(
          "per-finger EMF streams differ in length (must come from the same emf_poses frame sequence)"));
    }
  }
  if (!finite_imu(palm) || !std::all_of(fingers.begin(), fingers.end(), [](const auto& s) { return finite_emf(s); }))
    return make_err(KfCalibError::failed("non-finite sample values"));
  const auto cimu = corrected(palm, 1.5);
  const auto& first = fingers.front();
  const std::size_t streams = fingers.size();
  std::vector<std::vector<Mat3>> rot(streams, std::vector<Mat3>(frames));
  for (std::size_t j = 0; j < streams; ++j)
    for (std::size_t k = 0; k < frames; ++k) rot[j][k] = quat_matrix(fingers[j][k].orientation);

  PalmPlantedResult out;
  RatePairs pairs;
  std::vector<Vec3> omega(streams);
  std::vector<bool> seen(streams), inlier(streams);
  for (std::size_t k = 0; k + 1 < frames; ++k) {
    const auto iv = pair_interval(cimu, first[k].t, first[k + 1].t);
    if (!iv) continue;
    std::size_t seen_count = 0;
    for (std::size_t j = 0; j < streams; ++j) {
      seen[j] = fingers[j][k].confidence >= kMinConfidence && fingers[j][k + 1].confidence >= kMinConfidence;
      if (!seen[j]) continue;
      // Here the transpose is on the right, so a constant sensor mount on the finger cancels. The
      // minus sign turns the finger's motion seen from the palm into the palm's motion against the
      // still finger.
      omega[j] = -rotation_log_small(rot[j][k + 1] * rot[j][k].transpose()) / iv->dt;
      ++seen_count;
    }
    // A single finger has nothing to be compared with, so the frame pair counts as a consensus
    // rejection.
    if (seen_count < 2) {
      ++out.cons_rej;
      continue;
    }
    std::size_t inliers = 0;
    Vec3 sum = Vec3::Zero();
    for (std::size_t j = 0; j < streams; ++j) {
      inlier[j] = false;
      if (!seen[j]) continue;
      const double nj = omega[j].norm();
      // One agreeing partner is enough and ends the search. Lengths must differ by less than 15%
      // of the larger: 2.0 and 1.75 agree (0.25 < 0.30), 2.0 and 1.6 do not.
      for (std::size_t o = 0; o < streams && !inlier[j]; ++o) {
        if (o == j || !seen[o]) continue;
        const double no = omega[o].norm();
        if (!(nj >= 1e-9) || !(no >= 1e-9)) continue;
        const double c = std::clamp(omega[j].dot(omega[o]) / (nj * no), -1.0, 1.0);
        if (std::acos(c) < kConsensusDeg / kRadToDeg && std::abs(nj - no) < 0.15 * std::max(nj, no))
          inlier[j] = true;
      }
      if (inlier[j]) {
        ++inliers;
        sum += omega[j];
      }
    }
    if (inliers < 2) {
      ++out.cons_rej;
      continue;
    }
    // Pairs refused here are not added to cons_rej, and the per-finger counts below rise only for
    // pairs that enter the fit.
    if (!pairs.add(sum / static_cast<double>(inliers), mean_rate(cimu, *iv))) continue;
    for (std::size_t j = 0; j < streams && j < out.used_per_finger.size(); ++j)
      if (inlier[j]) ++out.used_per_finger[j];
  }
  if (pairs.targets.size() < kMinPairs) {
    return make_err(KfCalibError::too_few_pairs(
        fmt::format("not enough motion, fingertips not planted, or low EMF confidence (consensus rejected {})",
                    out.cons_rej),
        kMinPairs, pairs.targets.size()));
  }
  const auto robust = robust_wahba(pairs.targets, pairs.sources, pairs.weights);
  const auto res = residuals_deg(pairs, robust.kept, robust.solve.r);
  out.sig21 = robust.solve.s2 / robust.solve.s1;
  out.sig31 = robust.solve.s3 / robust.solve.s1;
  // Unlike direct_r_rx_imu, there is no second fit over all pairs: motion about a single axis is
  // an error.
  if (out.sig21 < 0.15) return make_err(KfCalibError::axis_spread(out.sig21));
  out.b_palm_planted = robust.solve.r;
  out.res_p50_deg = percentile(res, 50.0);
  out.res_p90_deg = percentile(res, 90.0);
  out.n_pairs = pairs.targets.size();
  out.n_kept = robust.kept.size();
  std::vector<double> intervals;
  intervals.reserve(frames - 1);
  for (std::size_t k = 0; k + 1 < frames; ++k) intervals.push_back(first[k + 1].t - first[k].t);
  double weight_sum = 0.0;
  for (double w : pairs.weights) weight_sum += w;
  // Speed times the typical frame interval, summed over the pairs: 300 pairs at 1 rad/s and 0.01 s
  // give 3 rad, about 172 degrees. The median keeps a few long gaps from inflating the figure.
  out.palm_swept_deg = weight_sum * median(intervals) * kRadToDeg;
  return out;
}

// Routes a recorded step to its solver and passes the solver's error through unchanged. A finger
// step needs both solvers to succeed, and the error of the axis identification comes first.
CalibResult<StepSolution> solve_imu_mount_step(const ImuMountStep& step, const ImuMountStepData& data,
                                               double grav_up_sign, double rho) {
  // Static, so the reference returned for an absent stream stays valid after the lambda ends. The
  // solvers then report empty input or unequal lengths.
  static const std::vector<EmfCalibSample> kNone;
  auto stream = [&](std::size_t i) -> const std::vector<EmfCalibSample>& {
    return i < data.emf.size() && data.emf[i] ? *data.emf[i] : kNone;
  };
  switch (step.kind) {
    case ImuMountStep::Kind::Finger: {
      auto axes = identify_imu_mount_axes(data.imu, grav_up_sign, rho);
      if (!axes) return make_err(std::move(axes).error());
      auto rx = direct_r_rx_imu(stream(step.finger), data.imu);
      if (!rx) return make_err(std::move(rx).error());
      return StepSolution{FingerSolution{std::move(axes).value(), std::move(rx).value()}};
    }
    case ImuMountStep::Kind::Palm: {
      // The solver needs the streams side by side in memory, so slots 1 to 4 are copied; slot 0 is
      // not read.
      const std::array<std::vector<EmfCalibSample>, 4> fingers{stream(1), stream(2), stream(3), stream(4)};
      auto palm = solve_palm_planted(fingers, data.imu);
      if (!palm) return make_err(std::move(palm).error());
      return StepSolution{std::move(palm).value()};
    }
    case ImuMountStep::Kind::ThumbPinch: break;
  }
  return make_err(KfCalibError::failed("internal: thumb_pinch is solved by solve_thumb_pinch"));
}

}  // namespace tovi_sdk::algorithms::kf_calib
