/*
 * Recomputes the calibration cost term by term from a fitted model, so that each pose and each
 * global prior shows its part of the total. The small cost functions return squared deviations
 * divided by a squared sigma, and most read joint frames in the wrist frame or the geometry of the
 * hand model. cost_breakdown calls them, picks the pose terms by pose name, turns weighted costs
 * back into millimetres or degrees for display, and adds everything into one grand total. Nothing
 * here changes the model.
 */
#include "tovi_caliber/cost_breakdown.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/params.hpp"

#include <tovi_core/text.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tovi_caliber {

namespace {

constexpr std::array<double, 3> kEmfRxPrior{0.0, -5.0, 15.0};
// Target distances of the EMF base, in the order emf_base_distances returns them: the four
// non-thumb fingers, then the wrist origin.
constexpr std::array<double, 5> kReference{44.0, 43.0, 50.0, 50.0, 50.0};
// Target angles for the four joints of a non-thumb finger: the first bent by a quarter turn, the
// others straight.
constexpr std::array<double, 4> kTableTop{1.5707963267948966, 0.0, 0.0, 0.0};

std::array<FkFrame, 6> frames(const HandModel& m, std::size_t f, std::span<const double> a) {
  return finger_frames_in_wrist(m, f, finger_angles(f, a));
}

std::string mm_text(double v) { return tovi_core::text::f64_fixed(v, 2) + " mm"; }
std::string deg_text(double rad) { return tovi_core::text::f64_fixed(rad * kRadToDeg, 2) + "°"; }

}  // namespace

// Penalises the height in y of frame 4, the end of the last bone, for all five fingers, which
// pulls the tips into the plane y = 0 of the wrist frame. A tip at y = 3 with sigma 2 adds 9 / 4 =
// 2.25.
double coplanar_cost(const HandModel& m, std::span<const double> a, double sigma) {
  double s = 0.0;
  for (std::size_t f = 0; f < 5; ++f) {
    const double y = frames(m, f, a)[4].position.y();
    s += y * y / (sigma * sigma);
  }
  return s;
}

double orientation_cost(const HandModel& m, std::span<const double> a, double sigma) {
  double s = 0.0;
  for (std::size_t f = 0; f < 5; ++f) {
    // Element z of the third column is the cosine of the angle between the z axis of the tip frame
    // and that of the wrist. Rounding can push it just past 1, where acos gives NaN, hence the
    // clamp.
    const double c = std::clamp(frames(m, f, a)[4].rotation.col(2).z(), -1.0, 1.0);
    const double t = std::acos(c);
    s += t * t / (sigma * sigma);
  }
  return s;
}

// Compares the x of frame 2, the end of the first bone, with that of frame 0, the finger base, so
// a first bone that leans sideways costs. The thumb (f = 0) is left out.
double mcp_x_zero_cost(const HandModel& m, std::span<const double> a, double sigma) {
  double s = 0.0;
  for (std::size_t f = 1; f < 5; ++f) {
    const auto fr = frames(m, f, a);
    const double d = fr[2].position.x() - fr[0].position.x();
    s += d * d / (sigma * sigma);
  }
  return s;
}

double pinch_contact_cost(const HandModel& m, std::span<const double> a, std::size_t fa, std::size_t fb, double sigma) {
  const Vec3 d = frames(m, fa, a)[4].position - frames(m, fb, a)[4].position;
  return d.squaredNorm() / (sigma * sigma);
}

// Works on the angles alone, without forward kinematics, and skips the thumb.
double tabletop_theta_cost(std::span<const double> a, double sigma) {
  double s = 0.0;
  for (std::size_t f = 1; f < 5; ++f)
    for (std::size_t k = 0; k < 4; ++k) {
      const double d = a[finger_angle_offset(f) + k] - kTableTop[k];
      s += d * d / (sigma * sigma);
    }
  return s;
}

// Pulls the receiver offset towards kEmfRxPrior and its rotation towards zero, each with its own
// sigma. m.fingers does not hold the thumb, so the thumb receiver adds nothing.
double emf_rx_range_cost(const HandModel& m, double sp, double sr) {
  double s = 0.0;
  for (const FingerModel& f : m.fingers)
    for (int j = 0; j < 3; ++j) {
      const double dp = f.emf_rx_pos[j] - kEmfRxPrior[static_cast<std::size_t>(j)];
      s += dp * dp / (sp * sp) + f.emf_rx_rpy[j] * f.emf_rx_rpy[j] / (sr * sr);
    }
  return s;
}

// Distances are measured in the x-z plane and ignore y. Slots 0 to 3 run from the EMF base to the
// metacarpal positions of m.fingers, slot 4 to the wrist origin; kReference relies on this order.
std::array<double, 5> emf_base_distances(const HandModel& m) {
  const Vec3 b = emf_base_pose(m).pos;
  std::array<double, 5> d{};
  for (std::size_t k = 0; k < 4; ++k) {
    const Vec3& mp = m.fingers[k].meta_pos;
    d[k] = std::sqrt((b.x() - mp.x()) * (b.x() - mp.x()) + (b.z() - mp.z()) * (b.z() - mp.z()));
  }
  d[4] = std::sqrt(b.x() * b.x() + b.z() * b.z());
  return d;
}

double emf_base_abs_cost(const HandModel& m, double sigma) {
  const auto d = emf_base_distances(m);
  double s = 0.0;
  for (std::size_t k = 0; k < 5; ++k) s += (d[k] - kReference[k]) * (d[k] - kReference[k]) / (sigma * sigma);
  return s;
}

double emf_base_ratio_cost(const HandModel& m, double sigma) {
  const auto d = emf_base_distances(m);
  double ss = 0.0, tt = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    ss += d[k] * kReference[k];
    tt += kReference[k] * kReference[k];
  }
  // Least-squares scale that brings kReference closest to the measured distances. If all five are
  // 1.1 times the reference, scale is 1.1 and the cost is zero, so only the proportions are judged
  // here; emf_base_abs_cost judges the size.
  const double scale = tt > 1e-12 ? ss / tt : 1.0;
  double s = 0.0;
  for (std::size_t k = 0; k < 5; ++k) {
    const double e = d[k] - kReference[k] * scale;
    s += e * e / (sigma * sigma);
  }
  return s;
}

double emf_base_lateral_cost(const HandModel& m, double sigma) {
  const Vec3 b = emf_base_pose(m).pos;
  double mx = 0.0;
  for (const FingerModel& f : m.fingers) mx += f.meta_pos.x();
  // A quarter of the sum is the mean x of the four non-thumb metacarpal positions, so the base is
  // pulled to the middle of the fingers.
  const double e = b.x() - 0.25 * mx;
  return e * e / (sigma * sigma);
}

// Uses the same wrist distance as slot 4 of emf_base_distances, but under a sigma of its own.
double emf_base_wrist_cost(const HandModel& m, double sigma) {
  const Vec3 b = emf_base_pose(m).pos;
  const double e = std::sqrt(b.x() * b.x() + b.z() * b.z()) - 50.0;
  return e * e / (sigma * sigma);
}

// The order matters to skeleton_ratio_cost: three bone lengths, then the metacarpal x at index 3
// and z at index 4.
std::array<double, 5> finger_proportions(const HandModel& m, std::size_t f) {
  const FingerModel& fm = f == 0 ? m.thumb : m.fingers.at(f - 1);
  return {fm.bones[0], fm.bones[1], fm.bones[2], fm.meta_pos.x(), fm.meta_pos.z()};
}

// Compares bone proportions rather than lengths, so scaling every bone of the hand by one factor
// costs nothing. Bones 50, 30, 20 fitted as 55, 25, 20 keep the sum 100 and give share errors
// 0.05, -0.05 and 0, a squared sum of 0.005 before weighting.
double skeleton_ratio_cost(const HandModel& fitted, const HandModel& initial, double sigma, bool legacy) {
  // The tiny addend keeps the weight finite when sigma is zero.
  const double w = 1.0 / (sigma * sigma + 1e-12);
  double s = 0.0;
  std::array<double, 5> lf{}, l0{};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto p = finger_proportions(fitted, f);
    const auto q = finger_proportions(initial, f);
    lf[f] = p[0] + p[1] + p[2];
    l0[f] = q[0] + q[1] + q[2];
    // A finger without length has no proportions to compare, but its stored length still counts in
    // the hand totals below.
    if (lf[f] < 1e-12 || l0[f] < 1e-12) continue;
    for (std::size_t j = 0; j < 3; ++j) {
      const double e = p[j] / lf[f] - q[j] / l0[f];
      s += w * e * e;
    }
    if (legacy) {
      const double ez = p[4] / lf[f] - q[4] / l0[f];
      const double ex = p[3] / lf[f] - q[3] / l0[f];
      s += w * ez * ez + w * ex * ex;
    }
  }
  double c = 0.0, d = 0.0;
  for (std::size_t f = 0; f < 5; ++f) {
    c += lf[f];
    d += l0[f];
  }
  // Second part: each finger's share of the summed length of all five, which catches one finger
  // growing at the expense of the others.
  if (c > 1e-12 && d > 1e-12)
    for (std::size_t f = 0; f < 5; ++f) {
      const double e = lf[f] / c - l0[f] / d;
      s += w * e * e;
    }
  return s;
}

// The lists are matched by index: angles[i] and evals[i] must belong to poses[i]. Shorter lists
// throw, and surplus entries are ignored. F is the fitted model, while I0 supplies the starting
// values for the skeleton and transmitter terms.
CostBreakdown cost_breakdown(const HandModel& F, const HandModel& I0, std::span<const PoseRecord> poses,
                             std::span<const std::vector<double>> angles, const CalibrationWeights& W,
                             const JointLimits& limits, std::span<const PoseEvaluation> evals) {
  if (angles.size() < poses.size() || evals.size() < poses.size())
    contract_violation("cost_breakdown needs one angle list and one evaluation per pose");
  CostBreakdown out;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const PoseRecord& pose = poses[i];
    const std::vector<double>& a = angles[i];
    const FkPoseResidual r = fk_pose_residual(F, pose.coils, a, pose.theta_ref);
    const double pw = r.pos_sq_sum / (W.sigma_emf_pos * W.sigma_emf_pos);
    const double qw = r.rot_sq_sum / (W.sigma_emf_rot * W.sigma_emf_rot);
    const double sw = r.ref_sq_sum / (W.sigma_theta_ref * W.sigma_theta_ref);
    const double h = hyperextension_cost(a, W.sigma_hyperext, limits);
    // Terms that exist only for certain poses; they stay zero when the pose name does not select
    // them.
    double c = 0.0, o = 0.0, m = 0.0, x = 0.0, t = 0.0;
    if (pose.name == "palmFlat") {
      c = coplanar_cost(F, a, W.sigma_coplanar);
      o = orientation_cost(F, a, W.sigma_orientation);
      m = mcp_x_zero_cost(F, a, W.sigma_mcp_x_zero);
    } else if (pose.name == "tableTop") {
      t = tabletop_theta_cost(a, W.sigma_tabletop_theta);
      m = mcp_x_zero_cost(F, a, W.sigma_mcp_x_zero);
    } else if (pose.name.starts_with("pinchLoop_")) {
      // Finger number that meets the thumb. A name with the prefix but an unknown ending throws
      // instead of being scored against the wrong finger.
      std::size_t target = 0;
      if (pose.name == "pinchLoop_index") target = 1;
      else if (pose.name == "pinchLoop_middle") target = 2;
      else if (pose.name == "pinchLoop_ring") target = 3;
      else if (pose.name == "pinchLoop_pinky") target = 4;
      else contract_violation(fmt::format("unknown pinchLoop pose: {}", pose.name));
      x = pinch_contact_cost(F, a, 0, target, W.sigma_contact);
    }
    PoseCostBreakdown pb;
    pb.pose = pose.name;
    // The total must be complete before add is called, because add divides by it to get the
    // percentage.
    pb.total = pw + qw + sw + h + c + o + m + x + t;
    auto add = [&](std::string raw, const char* label, double weighted) {
      pb.terms.push_back({std::move(raw), label, weighted, pb.total > 0.0 ? weighted / pb.total * 100.0 : 0.0});
    };
    // Undoes the weighting: a raw error of 3 with sigma 2 costs 2.25, and sqrt(2.25 * 4) gives 3
    // again.
    auto sq = [](double v, double s) { return std::sqrt(v * s * s); };
    add(mm_text(std::sqrt(r.pos_sq_sum)), "FK pos (5 指 L2: √Σ‖dp‖²)", pw);
    add(deg_text(std::sqrt(r.rot_sq_sum)), "FK rot (5 指 L2: √Σ‖dr‖²)", qw);
    if (pose.theta_ref) add(deg_text(std::sqrt(r.ref_sq_sum)), "theta_ref deviation", sw);
    add(deg_text(sq(h, W.sigma_hyperext)), "hyperextension", h);
    if (c > 0.0) add(mm_text(sq(c, W.sigma_coplanar)), "coplanar (palmFlat)", c);
    if (o > 0.0) add(deg_text(sq(o, W.sigma_orientation)), "orientation (palmFlat)", o);
    if (m > 0.0) add(mm_text(sq(m, W.sigma_mcp_x_zero)), "mcp_x_zero (palmFlat / tableTop)", m);
    if (x > 0.0) add(mm_text(sq(x, W.sigma_contact)), "pinch_contact (pinchLoop_*)", x);
    if (t > 0.0) add(deg_text(sq(t, W.sigma_tabletop_theta)), "tabletop_theta (tableTop)", t);
    // Finger shares are taken from the tracking terms alone, not from the pose total, so priors
    // such as hyperextension do not dilute them.
    const double fk_total = pw + qw;
    for (const FingerEvaluation& fe : evals[i].fingers) {
      FingerCostRow row;
      row.finger = fe.finger;
      row.pos_err_mm = fe.pos_err_mm;
      row.rot_err_deg = fe.rot_err_deg;
      row.weighted_pos = fe.pos_err_mm * fe.pos_err_mm / (W.sigma_emf_pos * W.sigma_emf_pos);
      // Degrees to radians, to match the unit in which the rotation cost above is weighted.
      const double rr = fe.rot_err_deg * 0.017453292519943295;
      row.weighted_rot = rr * rr / (W.sigma_emf_rot * W.sigma_emf_rot);
      row.share = fk_total > 0.0 ? (row.weighted_pos + row.weighted_rot) / fk_total * 100.0 : 0.0;
      pb.fingers.push_back(std::move(row));
    }
    out.grand_total += pb.total;
    // pb is moved away here, so its total has to be added first.
    out.poses.push_back(std::move(pb));
  }
  auto global = [&](const char* label, double v) {
    out.globals.push_back({label, v});
    out.grand_total += v;
  };
  global("emf_rx_range", emf_rx_range_cost(F, W.sigma_rx_pos, W.sigma_rx_rot));
  global("emf_base_ratio", emf_base_ratio_cost(F, W.sigma_emf_base_ratio));
  global("emf_base_abs", emf_base_abs_cost(F, W.sigma_emf_base_abs));
  global("emf_base_lateral", emf_base_lateral_cost(F, W.sigma_emf_base_lateral));
  global("emf_base_wrist_abs", emf_base_wrist_cost(F, W.sigma_emf_base_wrist));
  global("emf_tx_rpy → 0 (整体)", F.emf_tx_rpy.squaredNorm() / (W.sigma_emf_tx_rpy * W.sigma_emf_tx_rpy));
  // An infinite, NaN, zero or negative sigma switches this term off and leaves it out of the list;
  // the pitch term below follows the same rule.
  if (std::isfinite(W.sigma_emf_tx_pos_x) && W.sigma_emf_tx_pos_x > 0.0) {
    const double d = F.emf_tx_pos.x() - I0.emf_tx_pos.x();
    global("emf_tx_pos.x → base", d * d / (W.sigma_emf_tx_pos_x * W.sigma_emf_tx_pos_x));
  }
  if (std::isfinite(W.sigma_emf_tx_pitch) && W.sigma_emf_tx_pitch > 0.0) {
    const double d = F.emf_tx_rpy.y() - I0.emf_tx_rpy.y();
    global("emf_tx_pitch → base", d * d / (W.sigma_emf_tx_pitch * W.sigma_emf_tx_pitch));
  }
  global("skeleton_ratio",
         skeleton_ratio_cost(F, I0, W.sigma_skeleton_ratio, W.enable_legacy_skeleton_meta_ratio));
  return out;
}

}  // namespace tovi_caliber
