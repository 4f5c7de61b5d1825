/*
 * Turns a flat parameter vector into weighted least-squares residuals for the hand calibration,
 * with an optional sparse Jacobian. The vector holds the hand parameters first and then one block
 * of joint angles per pose. Forward kinematics runs for each pose, its rows are appended, and the
 * priors on coil offsets, transmitter placement and bone proportions follow once at the end. A row
 * is built by adding its derivative terms and then calling finish with its value, so terms must
 * always come before the finish that closes them.
 */
#include "tovi_caliber/residuals.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/params.hpp"
#include "tovi_caliber/qp_ik.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tovi_caliber {

// Residuals are multiplied by 1/σ, so squaring them gives the 1/σ² weighting. A sigma that is
// zero, negative, infinite or NaN yields weight 0 and so switches the term off; 0.5 yields 2.
double sigma_weight(double sigma) { return (sigma > 0.0 && std::isfinite(sigma)) ? 1.0 / sigma : 0.0; }

// Behaves differently from sigma_weight at zero: the small constant caps the weight at 1e6 instead
// of disabling the term, so σ = 0 means the strongest pull here. For ordinary values it is close
// to 1/σ, about 100 for 0.01.
double skeleton_ratio_weight(double sigma) { return 1.0 / std::sqrt(sigma * sigma + 1e-12); }

SigmaTable sigma_table(const CalibrationWeights& w) {
  SigmaTable t;
  t.enable_legacy_skeleton_meta_ratio = w.enable_legacy_skeleton_meta_ratio;
  // The order here is the order in the printed table, and the unit string matters too, because the
  // report adds degrees to rows marked "rad".
  t.rows = {
      {"sigma_emf_pos", "mm", "EMF 线圈位置（per-pose × 5 指）", w.sigma_emf_pos},
      {"sigma_emf_rot", "rad", "EMF 线圈旋转（per-pose × 5 指）", w.sigma_emf_rot},
      {"sigma_coplanar", "mm", "palmFlat：tip y 离 XZ 平面", w.sigma_coplanar},
      {"sigma_orientation", "rad", "palmFlat：tip Z 轴指向 +Z", w.sigma_orientation},
      {"sigma_contact", "mm", "pinchLoop_*：拇指 tip 到目标指 tip 距离", w.sigma_contact},
      {"sigma_theta_ref", "rad", "palmFlat：theta_ref（ref=zeros）", w.sigma_theta_ref},
      {"sigma_tabletop_theta", "rad", "tableTop：四指 [+90°,0,0,0] 紧拉", w.sigma_tabletop_theta},
      {"sigma_skeleton_ratio", "ratio", "默认 20 维 skeleton 比例正则；legacy meta ratio 开启后 30 维（全局）",
       w.sigma_skeleton_ratio},
      {"sigma_hyperext", "rad", "屈伸关节反弓容忍（每 pose）", w.sigma_hyperext},
      {"sigma_rx_pos", "mm", "四指 emf_rx_pos 正则（全局）", w.sigma_rx_pos},
      {"sigma_rx_rot", "rad", "四指 emf_rx_rpy 正则（全局）", w.sigma_rx_rot},
      {"sigma_emf_base_ratio", "mm", "EMF base→MCP/wrist XZ 比率（全局）", w.sigma_emf_base_ratio},
      {"sigma_emf_base_abs", "mm", "EMF base→MCP/wrist 绝对距离（全局）", w.sigma_emf_base_abs},
      {"sigma_emf_base_lateral", "mm", "base.x vs 四指 MCP x 中心（全局）", w.sigma_emf_base_lateral},
      {"sigma_emf_base_wrist", "mm", "base→wrist XZ 绝对距离（全局）", w.sigma_emf_base_wrist},
      {"sigma_emf_tx_rpy", "rad", "emf_tx_rpy 整体拉向 0（全局）", w.sigma_emf_tx_rpy},
      {"sigma_emf_tx_pos_x", "mm", "emf_tx_pos.x 紧拉到 base（全局）", w.sigma_emf_tx_pos_x},
      {"sigma_emf_tx_pitch", "rad", "emf_tx_rpy.pitch 紧拉到 base（全局）", w.sigma_emf_tx_pitch},
      {"sigma_mcp_x_zero", "mm", "palmFlat / tableTop：四指 PIP.x 对齐 meta.x", w.sigma_mcp_x_zero},
  };
  return t;
}

ResidualSystem::ResidualSystem(bool with_jac) : with_jacobian(with_jac) {
  residuals.reserve(512);
  if (with_jac) {
    // Row bookkeeping exists only when a Jacobian was requested; row() must not be called
    // otherwise.
    row_ends.reserve(512);
    entries.reserve(512 * 8);
  }
}

// row_ends holds exclusive end offsets into the shared entries array, and a row starts where the
// previous one ended. With ends 3, 3, 7, row 1 is empty and row 2 covers entries 3 to 6.
std::span<const JacobianEntry> ResidualSystem::row(std::size_t i) const {
  const std::size_t begin = i == 0 ? 0 : row_ends[i - 1];
  return std::span<const JacobianEntry>(entries).subspan(begin, row_ends[i] - begin);
}

void ResidualSystem::finish(double value) {
  residuals.push_back(value);
  // Recorded even if no term was added, so residuals and Jacobian rows keep the same index.
  if (with_jacobian) row_ends.push_back(entries.size());
}

// Maps a small rotation applied on the left of a matrix to the change in its rotation vector phi.
// k is the cross-product matrix of phi.
Mat3 so3_left_jacobian_inverse(const Vec3& phi) {
  const double theta = phi.norm();
  Mat3 k;
  k << 0, -phi.z(), phi.y(), phi.z(), 0, -phi.x(), -phi.y(), phi.x(), 0;
  // The two fractions both grow like 1/θ² and nearly cancel, and at θ = 0 they are undefined, so
  // tiny angles use the limit 1/12.
  const double d = theta < 1e-6 ? 1.0 / 12.0
                                : 1.0 / (theta * theta) - (1.0 + std::cos(theta)) / (2.0 * theta * std::sin(theta));
  return Mat3::Identity() - 0.5 * k + d * (k * k);
}

// Sum of squared limit violations over the flexion joints of one pose; joints inside their range
// add nothing. A margin of -0.1 with sigma 0.05 adds 4. Sigma is used as a plain divisor here,
// without the zero handling of sigma_weight, so it must be positive.
double hyperextension_cost(std::span<const double> a, double sigma, const JointLimits& limits) {
  if (a.size() < ANGLES_PER_POSE) contract_violation("expected flat 21-DOF theta slice");
  double sum = 0.0;
  for (std::size_t f = 0; f < 5; ++f) {
    const auto& joints = f == 0 ? kThumbFlexionJoints : kFingerFlexionJoints;
    for (const std::size_t k : joints) {
      const double m = hyperextension_margin(limits, f, k, a[finger_angle_offset(f) + k]);
      if (m < 0.0) sum += (m / sigma) * (m / sigma);
    }
  }
  return sum;
}

namespace {

constexpr std::array<double, 3> kEmfRxPrior{0.0, -5.0, 15.0};
// Reference distances in millimetres: the first four belong to model.fingers in order, the last
// one to the wrist.
constexpr std::array<double, 5> kEmfBaseReference{44.0, 43.0, 50.0, 50.0, 50.0};
constexpr std::array<double, 4> kTableTopTarget{1.5707963267948966, 0.0, 0.0, 0.0};

// Returns the finger index with the thumb counted as 0, matching the fk array. The caller has
// matched just the prefix, so an unknown suffix ends up in the contract violation.
std::size_t pinch_target(const std::string& name) {
  if (name == "pinchLoop_index") return 1;
  if (name == "pinchLoop_middle") return 2;
  if (name == "pinchLoop_ring") return 3;
  if (name == "pinchLoop_pinky") return 4;
  contract_violation(fmt::format("unknown pinchLoop pose: {}", name));
}

// Both variants are needed: measured coils are compared in the transmitter frame, whereas
// pose-shape terms such as coplanarity are stated in the hand frame.
struct FingerFrames {
  FingerFk tx;     // transmitter frame
  FingerFk wrist;  // hand frame
};

// Adds derivatives for one coordinate without closing the row, so two calls with opposite scales
// build the row of a difference.
void axis_terms(ResidualSystem& rs, const FrameJacobian& j, int axis, double scale) {
  for (const auto& [idx, v] : j.position_terms) rs.term(idx, v[axis] * scale);
}

// A distance with its derivatives. Eight slots fit the largest case, six transmitter parameters
// plus two knuckle coordinates; add does not check the bound.
struct DistRow {
  double dist = 0.0;
  std::array<std::pair<std::uint64_t, double>, 8> terms{};
  std::size_t n = 0;
  void add(std::uint64_t i, double v) { terms[n++] = {i, v}; }
};

void emf_base_block(ResidualSystem& rs, const HandModel& model, const CalibrationWeights& w) {
  const double w_ratio = sigma_weight(w.sigma_emf_base_ratio);
  const double w_abs = sigma_weight(w.sigma_emf_base_abs);
  const double w_lat = sigma_weight(w.sigma_emf_base_lateral);
  const double w_wrist = sigma_weight(w.sigma_emf_base_wrist);
  if (w_ratio == 0.0 && w_abs == 0.0 && w_lat == 0.0 && w_wrist == 0.0) return;
  const Vec3& rpy = model.emf_tx_rpy;
  const Mat3 r = rpy_to_matrix(rpy);
  const Mat3 rt = r.transpose();
  const Vec3 t = model.emf_tx_pos;
  // The transmitter origin carried back into the hand frame by the inverse of the transform (r,
  // t).
  const Vec3 b = -rt * t;
  const auto axes = rpy_rate_axes(rpy.x(), rpy.y(), rpy.z());
  std::array<Vec3, 6> db;  // d b / d x_q for q = 0..5
  for (int q = 0; q < 3; ++q) db[q] = -rt.col(q);
  // Rotating r about an axis changes its transpose by the opposite cross product, and the two
  // minus signs cancel to leave rt * (axis × t).
  for (int q = 0; q < 3; ++q) db[3 + q] = rt * axes[q].cross(t);
  std::array<DistRow, 5> d;
  // At distance 0 the direction is undefined, so the derivative is taken as 0 rather than NaN.
  auto safe_div = [](double a, double n) { return n > 0.0 ? a / n : 0.0; };
  for (std::size_t k = 0; k < 4; ++k) {
    const Vec3& m = model.fingers[k].meta_pos;
    const double dx = b.x() - m.x(), dz = b.z() - m.z();
    d[k].dist = std::sqrt(dx * dx + dz * dz);
    for (std::uint64_t q = 0; q < 6; ++q) d[k].add(q, safe_div(db[q].x() * dx + db[q].z() * dz, d[k].dist));
    // Finger f owns the 11 columns from 6 + 11f: knuckle x and z, three bones, three coil offsets,
    // three coil angles. Since f = k + 1 here, the block starts at 17 + 11k. Knuckle y has no
    // column, which fits a distance measured in the XZ plane.
    d[k].add(17 + 11 * k, safe_div(-dx, d[k].dist));
    d[k].add(18 + 11 * k, safe_div(-dz, d[k].dist));
  }
  d[4].dist = std::sqrt(b.x() * b.x() + b.z() * b.z());
  for (std::uint64_t q = 0; q < 6; ++q) d[4].add(q, safe_div(db[q].x() * b.x() + db[q].z() * b.z(), d[4].dist));
  auto put = [&](const DistRow& row, double scale) {
    if (!rs.with_jacobian) return;
    for (std::size_t i = 0; i < row.n; ++i) rs.term(row.terms[i].first, row.terms[i].second * scale);
  };
  if (w_ratio > 0.0) {
    double tt = 0.0, ss = 0.0;
    for (std::size_t k = 0; k < 5; ++k) {
      tt += kEmfBaseReference[k] * kEmfBaseReference[k];
      ss += d[k].dist * kEmfBaseReference[k];
    }
    // Least-squares scale that best fits the references to the distances. Only deviations from
    // that common scale are penalised: if all five distances are 1.1 times their reference, s is
    // 1.1 and all rows are 0.
    const double s = ss / tt;
    for (std::size_t k = 0; k < 5; ++k) {
      put(d[k], w_ratio);
      // s depends on all five distances, with derivative reference[j] / tt, so each row touches
      // all of them. The transmitter columns are therefore passed to term several times within one
      // row, and their contributions have to add up.
      for (std::size_t j = 0; j < 5; ++j) put(d[j], -kEmfBaseReference[k] * w_ratio * kEmfBaseReference[j] / tt);
      rs.finish((d[k].dist - kEmfBaseReference[k] * s) * w_ratio);
    }
  }
  if (w_abs > 0.0) {
    for (std::size_t k = 0; k < 5; ++k) {
      put(d[k], w_abs);
      rs.finish((d[k].dist - kEmfBaseReference[k]) * w_abs);
    }
  }
  if (w_wrist > 0.0) {
    put(d[4], w_wrist);
    // Same wrist reference as the last entry of kEmfBaseReference; the two must be changed
    // together. With both weights on, the wrist distance gets a row here and another in the block
    // above.
    rs.finish((d[4].dist - 50.0) * w_wrist);
  }
  if (w_lat > 0.0) {
    double mx = 0.0;
    for (std::size_t k = 0; k < 4; ++k) mx += model.fingers[k].meta_pos.x();
    if (rs.with_jacobian) {
      for (std::uint64_t q = 0; q < 6; ++q) rs.term(q, db[q].x() * w_lat);
      // Knuckle x columns of the four long fingers, 17 + 11k; each contributes a quarter to the
      // mean.
      for (const std::uint64_t idx : {17u, 28u, 39u, 50u}) rs.term(idx, -0.25 * w_lat);
    }
    rs.finish((b.x() - 0.25 * mx) * w_lat);
  }
}

void skeleton_ratio_block(ResidualSystem& rs, const HandModel& model, const HandModel& tmpl,
                          const CalibrationWeights& weights) {
  const double w = skeleton_ratio_weight(weights.sigma_skeleton_ratio);
  const bool jac = rs.with_jacobian;
  auto finger = [](const HandModel& m, std::size_t f) -> const FingerModel& {
    return f == 0 ? m.thumb : m.fingers[f - 1];
  };
  std::array<double, 5> len{}, len0{};
  double sum = 0.0, sum0 = 0.0;
  for (std::size_t f = 0; f < 5; ++f) {
    const FingerModel& fm = finger(model, f);
    const FingerModel& f0 = finger(tmpl, f);
    len[f] = fm.bones.sum();
    len0[f] = f0.bones.sum();
    sum += len[f];
    sum0 += len0[f];
    // First bone column of finger f: 8 for the thumb, 19 for the index.
    const std::uint64_t g = 8 + 11 * f;
    const double lf = len[f], l0 = len0[f];
    // Written as a negated comparison so that NaN lengths are skipped as well. A skipped finger
    // adds no ratio rows, but its length has already gone into the totals.
    if (!(lf >= 1e-12 && l0 >= 1e-12)) continue;
    for (int j = 0; j < 3; ++j) {
      if (jac)
        for (int m = 0; m < 3; ++m) rs.term(g + m, ((m == j ? 1.0 / lf : 0.0) - fm.bones[j] / (lf * lf)) * w);
      rs.finish((fm.bones[j] / lf - f0.bones[j] / l0) * w);
    }
    if (weights.enable_legacy_skeleton_meta_ratio) {
      const std::array<std::pair<double, double>, 2> meta{{{fm.meta_pos.x(), f0.meta_pos.x()},
                                                            {fm.meta_pos.z(), f0.meta_pos.z()}}};
      for (std::size_t c = 0; c < 2; ++c) {
        const double u = meta[c].first, u0 = meta[c].second;
        if (jac) {
          rs.term(6 + 11 * f + c, w / lf);
          for (int m = 0; m < 3; ++m) rs.term(g + m, -u * w / (lf * lf));
        }
        rs.finish((u / lf - u0 / l0) * w);
      }
    }
  }
  // Each finger's share of the summed lengths, compared with the template. With three bone ratios
  // per finger this makes 20 rows, or 30 when the legacy knuckle ratios are on.
  if (sum > 1e-12 && sum0 > 1e-12) {
    for (std::size_t f = 0; f < 5; ++f) {
      if (jac)
        for (std::uint64_t h = 0; h < 5; ++h)
          for (std::uint64_t m = 0; m < 3; ++m)
            rs.term(8 + 11 * h + m, ((h == f ? 1.0 / sum : 0.0) - len[f] / (sum * sum)) * w);
      rs.finish((len[f] / sum - len0[f] / sum0) * w);
    }
  }
}

}  // namespace

ResidualSystem evaluate_residuals(std::span<const double> x, const CalibrationProblem& problem, bool with_jacobian) {
  const std::size_t n_poses = problem.poses.size();
  // 61 hand parameters plus 21 angles per pose, so two poses need at least 103 entries. Extra
  // entries are tolerated.
  if (x.size() < NUM_PARAMS + ANGLES_PER_POSE * n_poses)
    contract_violation(fmt::format("parameter vector of {} entries is too short for {} poses", x.size(), n_poses));
  const HandModel model = hand_model_from_vec(problem.tmpl, x.first(NUM_PARAMS));
  const CalibrationWeights& W = problem.weights;
  const double w_pos = sigma_weight(W.sigma_emf_pos);
  const double w_rot = sigma_weight(W.sigma_emf_rot);
  const double w_coplanar = sigma_weight(W.sigma_coplanar);
  const double w_orient = sigma_weight(W.sigma_orientation);
  const double w_contact = sigma_weight(W.sigma_contact);
  const double w_ref = sigma_weight(W.sigma_theta_ref);
  const double w_table = sigma_weight(W.sigma_tabletop_theta);
  const double w_hyper = sigma_weight(W.sigma_hyperext);
  const double w_rx_pos = sigma_weight(W.sigma_rx_pos);
  const double w_rx_rot = sigma_weight(W.sigma_rx_rot);
  const double w_tx_rpy = sigma_weight(W.sigma_emf_tx_rpy);
  const double w_tx_x = sigma_weight(W.sigma_emf_tx_pos_x);
  const double w_tx_pitch = sigma_weight(W.sigma_emf_tx_pitch);
  const double w_mcp = sigma_weight(W.sigma_mcp_x_zero);
  const bool jac = with_jacobian;

  ResidualSystem rs(with_jacobian);
  // Overwritten for each pose; the jacobian lambda reads it by reference, so it must be filled
  // before the lambda is called.
  std::array<FingerFrames, 5> fk;
  for (std::size_t i = 0; i < n_poses; ++i) {
    const PoseRecord& pose = problem.poses[i];
    const std::size_t bi = pose_block_start(i);
    const std::span<const double> a = x.subspan(bi, ANGLES_PER_POSE);
    for (std::size_t f = 0; f < 5; ++f) {
      const auto af = finger_angles(f, a);
      fk[f].tx = finger_fk(model, f, af, false);
      fk[f].wrist = finger_fk(model, f, af, true);
    }
    auto frame_jac = [&](std::size_t f, std::size_t frame, bool wrist) {
      return fk_frame_jacobian(model, wrist ? fk[f].wrist : fk[f].tx, f, frame, 6 + 11 * f,
                               bi + finger_angle_offset(f), wrist);
    };
    // FK position and rotation of the five coils.
    for (std::size_t f = 0; f < 5; ++f) {
      const FkFrame& coil = fk[f].tx.frames[5];
      const CoilPose& m = pose.coils[f];
      FrameJacobian fj;
      if (jac) fj = frame_jac(f, 5, false);
      const Vec3 dp = coil.position - m.position;
      for (int j = 0; j < 3; ++j) {
        if (jac) axis_terms(rs, fj, j, w_pos);
        rs.finish(dp[j] * w_pos);
      }
      // The error is formed by multiplying the measured inverse on the right, which leaves model
      // perturbations on the left. That is why the left Jacobian inverse is the matching one
      // below.
      const Vec3 phi = rotation_log(coil.rotation * m.rotation.transpose());
      Mat3 jinv;
      if (jac) jinv = so3_left_jacobian_inverse(phi);
      for (int j = 0; j < 3; ++j) {
        if (jac)
          for (const auto& [idx, om] : fj.rotation_terms) rs.term(idx, jinv.row(j).dot(om) * w_rot);
        rs.finish(phi[j] * w_rot);
      }
    }
    // Depends on the record carrying a reference, not on the pose name.
    if (pose.theta_ref) {
      const auto& ref = *pose.theta_ref;
      if (ref.size() < ANGLES_PER_POSE) contract_violation("expected flat 21-DOF theta_ref slice");
      for (std::size_t k = 0; k < ANGLES_PER_POSE; ++k) {
        if (jac) rs.term(bi + k, w_ref);
        rs.finish((a[k] - ref[k]) * w_ref);
      }
    }
    for (std::size_t f = 0; f < 5; ++f) {
      const auto& joints = f == 0 ? kThumbFlexionJoints : kFingerFlexionJoints;
      for (const std::size_t j : joints) {
        const std::size_t idx = bi + finger_angle_offset(f) + j;
        const double lower = joint_lower(problem.limits, f, j);
        // One-sided penalty: a row exists only while the joint is below its limit. The number of
        // rows can therefore change between evaluations, and indices must not be carried over from
        // one call to the next.
        if (x[idx] < lower) {
          if (jac) rs.term(idx, w_hyper);
          rs.finish((x[idx] - lower) * w_hyper);
        }
      }
    }
    bool mcp_block = false;
    // Names are matched exactly; a pose with another name gets no shape terms beyond the common
    // ones above.
    if (pose.name == "palmFlat") {
      for (std::size_t f = 0; f < 5; ++f) {
        const FkFrame& tip = fk[f].wrist.frames[4];
        FrameJacobian fj;
        if (jac) fj = frame_jac(f, 4, true);
        if (jac) axis_terms(rs, fj, 1, w_coplanar);
        rs.finish(tip.position.y() * w_coplanar);
        const Vec3 z = tip.rotation.col(2);
        // Rounding can push the cosine slightly past 1, where acos would return NaN.
        const double c = std::clamp(z.z(), -1.0, 1.0);
        const double s = std::sqrt(std::max(1.0 - c * c, 0.0));
        // The derivative of acos divides by the sine, which vanishes when the tip axis lies along
        // ±Z. The row is then closed without terms, but its residual is still recorded.
        if (jac && s > 1e-12)
          for (const auto& [idx, om] : fj.rotation_terms)
            rs.term(idx, -w_orient * (om.x() * z.y() - om.y() * z.x()) / s);
        rs.finish(std::acos(c) * w_orient);
      }
      mcp_block = true;
    } else if (pose.name == "tableTop") {
      // Starts at 1 because the thumb has no table-top target.
      for (std::size_t f = 1; f < 5; ++f) {
        for (std::size_t k = 0; k < 4; ++k) {
          const std::size_t idx = bi + finger_angle_offset(f) + k;
          if (jac) rs.term(idx, w_table);
          rs.finish((x[idx] - kTableTopTarget[k]) * w_table);
        }
      }
      mcp_block = true;
    } else if (pose.name.starts_with("pinchLoop_")) {
      const std::size_t t = pinch_target(pose.name);
      const Vec3 d = fk[0].wrist.frames[4].position - fk[t].wrist.frames[4].position;
      FrameJacobian ja, jb;
      if (jac) {
        ja = frame_jac(0, 4, true);
        jb = frame_jac(t, 4, true);
      }
      for (int j = 0; j < 3; ++j) {
        if (jac) {
          axis_terms(rs, ja, j, w_contact);
          axis_terms(rs, jb, j, -w_contact);
        }
        rs.finish(d[j] * w_contact);
      }
    }
    // Skipped entirely at weight 0, whereas terms such as the coil rows are still emitted with
    // zero values.
    if (mcp_block && w_mcp != 0.0) {
      for (std::size_t f = 1; f < 5; ++f) {
        const double v = fk[f].wrist.frames[2].position.x() - fk[f].wrist.frames[0].position.x();
        if (jac) {
          axis_terms(rs, frame_jac(f, 2, true), 0, w_mcp);
          axis_terms(rs, frame_jac(f, 0, true), 0, -w_mcp);
        }
        rs.finish(v * w_mcp);
      }
    }
  }
  // Coil offset priors of the long fingers.
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint64_t g = 17 + 11 * k;
    const FingerModel& fm = model.fingers[k];
    for (int j = 0; j < 3; ++j) {
      // Offsets 5 and 8 within the finger block are the coil position and coil angles. Positions
      // are pulled to a fixed prior, angles to 0, and the rows alternate between the two.
      if (jac) rs.term(g + 5 + j, w_rx_pos);
      rs.finish((fm.emf_rx_pos[j] - kEmfRxPrior[j]) * w_rx_pos);
      if (jac) rs.term(g + 8 + j, w_rx_rot);
      rs.finish(fm.emf_rx_rpy[j] * w_rx_rot);
    }
  }
  emf_base_block(rs, model, W);
  for (std::uint64_t j = 3; j < 6; ++j) {
    if (jac) rs.term(j, w_tx_rpy);
    rs.finish(x[j] * w_tx_rpy);
  }
  // Pulls towards the template value, not towards zero. Pitch in column 4 gets both kinds: the
  // zero pull from the loop above and the template pull below.
  if (w_tx_x > 0.0) {
    if (jac) rs.term(0, w_tx_x);
    rs.finish((x[0] - problem.tmpl.emf_tx_pos.x()) * w_tx_x);
  }
  if (w_tx_pitch > 0.0) {
    if (jac) rs.term(4, w_tx_pitch);
    rs.finish((x[4] - problem.tmpl.emf_tx_rpy.y()) * w_tx_pitch);
  }
  skeleton_ratio_block(rs, model, problem.tmpl, W);
  return rs;
}

}  // namespace tovi_caliber
