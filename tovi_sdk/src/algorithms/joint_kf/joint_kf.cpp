#include "tovi_sdk/algorithms/joint_kf.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

namespace tovi_sdk::algorithms::joint_kf {
namespace {

constexpr double kGravity = 9.80665;
constexpr double kStillRate = 0.05;
constexpr double kStillAccel = 0.15;
constexpr double kStillBeforeCorrection = 0.3;
constexpr double kBiasGain = 0.08;
constexpr double kCorrectionGain = 2.5;
constexpr double kAccelNoise = 60.0;
constexpr double kAlignConfidence = 0.85;
constexpr double kAlignMaxRate = 1.5;
constexpr double kAlignFraction = 0.005;

bool finite(const Vec3& v) { return v.allFinite(); }

double rotation_angle(const Mat3& r) { return std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0)); }

}  // namespace

void GyroAttitudeFilter::initialise(const Vec3& a) {
  const double norm = a.norm();
  if (!(norm > 1e-6)) return;
  const Vec3 u = a / (norm + 1e-12);
  const Vec3 v = Vec3::UnitZ();
  const double c = u.dot(v);
  if (c > 0.999999) {
    orientation.setIdentity();
  } else if (c < -0.999999) {
    Vec3 axis = Vec3::UnitX().cross(u);
    if (axis.norm() < 1e-6) axis = Vec3::UnitY().cross(u);
    axis.normalize();
    orientation = Eigen::Quaterniond(0.0, axis.x(), axis.y(), axis.z());
  } else {
    const double s = std::sqrt(2.0 * (1.0 + c));
    const Vec3 xyz = u.cross(v) / s;
    orientation = Eigen::Quaterniond(s / 2.0, xyz.x(), xyz.y(), xyz.z());
  }
}

void GyroAttitudeFilter::update(const Vec3& w, const Vec3& a, double dt) {
  Vec3 wc = w - gyro_bias;
  const double an = a.norm();
  if (an > 1e-6) {
    const Vec3 up = orientation.toRotationMatrix().transpose() * Vec3::UnitZ();
    const Vec3 e = (a / an).cross(up);
    if (wc.norm() <= kStillRate && std::abs(an - kGravity) <= kStillAccel)
      still_time += dt;
    else
      still_time = 0.0;
    const double g = still_time >= kStillBeforeCorrection ? 1.0 : 0.0;
    gyro_bias -= kBiasGain * dt * g * e;
    wc += kCorrectionGain * g * e;
  }
  const Vec3 w_eff = has_previous ? Vec3(wc + (previous_gyro - w) / 2.0) : wc;
  const double wn = w_eff.norm();
  const double theta = dt * wn;
  Eigen::Quaterniond dq;
  if (theta > 1e-12) {
    const Vec3 axis = w_eff / wn * std::sin(theta / 2.0);
    dq = Eigen::Quaterniond(std::cos(theta / 2.0), axis.x(), axis.y(), axis.z());
  } else {
    const Vec3 h = w_eff * dt / 2.0;
    dq = Eigen::Quaterniond(1.0, h.x(), h.y(), h.z());
  }
  orientation = orientation * dq;
  orientation.normalize();
  has_previous = true;
  previous_gyro = w;
}

SynergyMatrices finger_synergy_matrices(bool is_thumb) {
  SynergyMatrices s;
  if (is_thumb) {
    const double sum = 136.4;
    const double u0 = 50.7 / sum, u1 = 41.6 / sum, u2 = 44.1 / sum;
    s.a.resize(5, 3);
    s.a << 1, 0, 0, 0, 0, u0, 0, 1, 0, 0, 0, u1, 0, 0, u2;
    s.b.resize(3, 5);
    s.b << 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1;
  } else {
    const double sum = 4.6;
    const double u0 = 1.0 / sum, u1 = 2.1 / sum, u2 = 1.5 / sum;
    s.a.resize(4, 2);
    s.a << 0, u0, 1, 0, 0, u1, 0, u2;
    s.b.resize(2, 4);
    s.b << 0, 1, 0, 0, 1, 0, 1, 1;
  }
  return s;
}

Vec3 rotation_log(const Mat3& r) {
  const double c = std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0);
  const double theta = std::acos(c);
  const Vec3 v(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  if (theta < 1e-6) return v / 2.0;
  const double s = std::sqrt((1.0 - c) * (1.0 + c));  // sin(theta) for theta in [0, pi]
  if (s > 1e-6) return v * theta / (2.0 * s);
  const Mat3 m = (r + Mat3::Identity()) / 2.0;
  Eigen::Index k = 0;
  for (Eigen::Index i = 1; i < 3; ++i)
    if (m(i, i) > m(k, k)) k = i;
  Vec3 axis = m.col(k) / std::sqrt(std::max(m(k, k), 1e-12));
  if (axis.dot(v) < 0) axis = -axis;
  return axis * theta;
}

Mat3 rotation_exp(const Vec3& w) {
  const double angle = w.norm();
  if (!(angle > 1e-15)) return Mat3::Identity();
  return finger_chain::axis_angle(w / angle, angle);
}

Mat3 quat_wxyz_to_matrix(const std::array<double, 4>& q) {
  const double norm = std::max(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]), 1e-12);
  const double w = q[0] / norm, x = q[1] / norm, y = q[2] / norm, z = q[3] / norm;
  Mat3 m;
  m << 1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),  //
      2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),   //
      2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y);
  return m;
}

Mat3 mat3_row_major(const std::array<double, 9>& v) {
  Mat3 m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

Mat3 quat_xyzw_to_matrix(const std::array<double, 4>& q) { return quat_wxyz_to_matrix({q[3], q[0], q[1], q[2]}); }

JointKf::JointKf(double dt, bool is_thumb)
    : n_(is_thumb ? 3 : 2), sigma_scale_(2.0 * static_cast<double>(n_)), syn_(finger_synergy_matrices(is_thumb)),
      dt_(dt), is_thumb_(is_thumb) {
  const auto n = static_cast<Eigen::Index>(n_), m = 2 * n;
  x_ = Eigen::VectorXd::Zero(m);
  p_ = Eigen::MatrixXd::Zero(m, m);
  f_ = Eigen::MatrixXd::Identity(m, m);
  q_ = Eigen::MatrixXd::Zero(m, m);
  const double b[2][2] = {{dt * dt * dt / 3.0, dt * dt / 2.0}, {dt * dt / 2.0, dt}};
  for (Eigen::Index i = 0; i < n; ++i) {
    p_(i, i) = 0.25;
    p_(n + i, n + i) = 1.0;
    f_(i, n + i) = dt;
    for (Eigen::Index h = 0; h < 2; ++h)
      for (Eigen::Index k = 0; k < 2; ++k) q_(i + h * n, i + k * n) = kAccelNoise * b[h][k];
  }
  wm_ = Eigen::VectorXd::Constant(2 * m + 1, 1.0 / (2.0 * static_cast<double>(m)));
  wc_ = wm_;
  wm_[0] = 0.0;
  wc_[0] = 2.0;
}

JointKf JointKf::fresh() const {
  JointKf k(dt_, is_thumb_);
  k.two_axis_ = two_axis_;
  k.r_rx_imu_ = r_rx_imu_;
  k.r_dh_imu_ = r_dh_imu_;
  k.b_palm_planted_ = b_palm_planted_;
  k.chain_ = chain_;
  k.refresh_mount();
  return k;
}

void JointKf::set_r_rx_imu(const std::array<double, 9>& values) {
  r_rx_imu_ = mat3_row_major(values);
  chain_alignment.reset();
  refresh_mount();
}

void JointKf::set_r_dh_imu(const Mat3& r, bool right_hand) {
  Mat3 m1;
  m1 << 0, 0, -1, 0, -1, 0, -1, 0, 0;
  const Mat3 d = right_hand ? Mat3(Eigen::Vector3d(-1, 1, -1).asDiagonal()) : Mat3::Identity();
  r_dh_imu_ = d * m1 * r;
  chain_alignment.reset();
  refresh_mount();
}

void JointKf::set_b_palm_planted(const std::array<double, 9>& values) { b_palm_planted_ = mat3_row_major(values); }

void JointKf::set_chain(finger_chain::FingerChain chain) {
  if (!is_thumb_ && chain.dof == 4) {
    static constexpr std::array<double, 5> kZero{};
    finger_chain::TwoAxisModel m;
    m.r0 = finger_chain::distal_orientation(chain, kZero);
    // Joint axes at zero angles, in the last bone's frame.
    Mat3 r = Mat3::Identity();
    std::size_t k = 0;
    for (const auto& j : chain.joints) {
      r = r * j.origin_rotation;
      if (!j.movable) continue;
      const Vec3 axis = m.r0.transpose() * (r * j.axis);
      if (k == 0) m.b = axis.normalized();
      if (k == 1) m.a = axis.normalized();
      ++k;
    }
    two_axis_ = m;
  } else {
    two_axis_.reset();
  }
  chain_ = std::move(chain);
  chain_alignment.reset();
  refresh_mount();
}

void JointKf::refresh_mount() {
  mount_.reset();
  if (!chain_) return;
  if (r_dh_imu_) {
    if (r_rx_imu_) mount_ = *r_dh_imu_;
  } else if (r_rx_imu_) {
    mount_ = chain_->distal_to_coil_rotation * *r_rx_imu_;
  }
}

Mat3 JointKf::finger_in_palm() const {
  const Mat3 rf = finger_.orientation.toRotationMatrix();
  if (world_alignment_ready_ && palm_ready_) return palm_.orientation.toRotationMatrix().transpose() * g_ * rf;
  return rf;
}

void JointKf::on_palm_imu(const Vec3& accel, const Vec3& gyro) {
  if (!finite(accel) || !finite(gyro)) return;
  if (!palm_ready_) {
    palm_.initialise(accel);
    palm_ready_ = true;
  }
  palm_gyro_ = gyro;
  palm_.update(gyro, accel, dt_);
}

void JointKf::on_finger_imu(const Vec3& accel, const Vec3& gyro) {
  if (!finite(accel) || !finite(gyro)) return;
  ++update_count_;
  if (!finger_ready_) {
    finger_.initialise(accel);
    finger_ready_ = true;
  }
  finger_gyro_norm_ = gyro.norm();
  finger_.update(gyro, accel, dt_);
  const Mat3 r_fp = finger_in_palm();

  if (blend_active) {
    const double angle = rotation_angle(r_fp * blend_reference.transpose());
    if (angle >= blend_step) {
      blend_accumulated += angle;
      blend_reference = r_fp;
      blend_progress = std::min(blend_accumulated / blend_span, 1.0);
      if (blend_progress >= 1.0) blend_active = false;
    }
  }

  if (!mount_ || !enabled || (!emf_gate_open && !chain_alignment)) return;
  if (n_ == 2) {
    filter_step<2>(r_fp, gyro);
  } else {
    filter_step<3>(r_fp, gyro);
  }
}

namespace {

// Rotation about a unit axis by the angle whose cosine and sine are given (axis_angle's formula).
Mat3 axis_rotation(const Vec3& a, double c, double s) {
  const double t = 1.0 - c;
  Mat3 r;
  r << c + a.x() * a.x() * t, a.x() * a.y() * t - a.z() * s, a.x() * a.z() * t + a.y() * s,  //
      a.y() * a.x() * t + a.z() * s, c + a.y() * a.y() * t, a.y() * a.z() * t - a.x() * s,  //
      a.z() * a.x() * t - a.y() * s, a.z() * a.y() * t + a.x() * s, c + a.z() * a.z() * t;
  return r;
}

// The two-coordinate model (R = R0 Rot(a, z0) Rot(b, z1), w = Rot(b, z1)^T a z_dot0 + b z_dot1) at
// the sigma points x, x + o_i and x - o_i of a finger (4 state entries): the sines and cosines of
// the angles come from those of x and of the offsets by the angle-sum rules (10 evaluations
// instead of 18), and C^T R0 is formed once.
void two_axis_points(const finger_chain::TwoAxisModel& m, const Mat3& ct, const Eigen::Matrix<double, 4, 9>& xs,
                     const Eigen::Matrix<double, 4, 4>& offsets, Eigen::Matrix<double, 6, 9>& zs) {
  const Mat3 ct_r0 = ct * m.r0;
  const double sa = std::sin(xs(0, 0)), ca = std::cos(xs(0, 0));
  const double sb = std::sin(xs(1, 0)), cb = std::cos(xs(1, 0));
  auto point = [&](int i, double c_a, double s_a, double c_b, double s_b) {
    const Mat3 rb = axis_rotation(m.b, c_b, s_b);
    const Mat3 r = ct_r0 * axis_rotation(m.a, c_a, s_a) * rb;
    zs.col(i) << rotation_log(r), rb.transpose() * m.a * xs(2, i) + m.b * xs(3, i);
  };
  point(0, ca, sa, cb, sb);
  for (int i = 0; i < 4; ++i) {
    const double so_a = std::sin(offsets(0, i)), co_a = std::cos(offsets(0, i));
    const double so_b = std::sin(offsets(1, i)), co_b = std::cos(offsets(1, i));
    point(1 + i, ca * co_a - sa * so_a, sa * co_a + ca * so_a, cb * co_b - sb * so_b, sb * co_b + cb * so_b);
    point(5 + i, ca * co_a + sa * so_a, sa * co_a - ca * so_a, cb * co_b + sb * so_b, sb * co_b - cb * so_b);
  }
}

}  // namespace

// Prediction and the sigma-point update with the state's size known when compiled (N joints'
// coordinates and rates: 2 N entries, 4 N + 1 sigma points), in matrices on the stack.
template <int N>
void JointKf::filter_step(const Mat3& r_fp, const Vec3& gyro) {
  constexpr int M = 2 * N, Points = 2 * M + 1;
  using MatM = Eigen::Matrix<double, M, M>;
  using VecM = Eigen::Matrix<double, M, 1>;

  const MatM f = f_;
  const VecM x0 = f * VecM(x_);
  MatM p0;
  {
    const MatM p = f * MatM(p_) * f.transpose() + MatM(q_);
    p0 = (p + p.transpose()) / 2.0;
  }
  x_ = x0;
  p_ = p0;
  if (emf_gate_open || !chain_ || !chain_alignment) return;

  const Mat3 c = *chain_alignment * r_fp * mount_->transpose();
  const Vec3 w_rel = (world_alignment_ready_ && palm_ready_) ? Vec3(gyro - r_fp.transpose() * palm_gyro_) : gyro;
  Eigen::Matrix<double, 6, 1> y;
  y << 0, 0, 0, *mount_ * w_rel;

  const MatM s0 = (p0 + p0.transpose()) / 2.0 + 1e-9 * MatM::Identity();
  Eigen::SelfAdjointEigenSolver<MatM> eig(MatM(sigma_scale_ * s0));
  if (eig.info() != Eigen::Success) return;
  MatM offsets;
  for (int i = 0; i < M; ++i)
    offsets.col(i) = eig.eigenvectors().col(i) * std::sqrt(std::max(eig.eigenvalues()[i], 1e-12));
  Eigen::Matrix<double, M, Points> xs;
  xs.col(0) = x0;
  for (int i = 0; i < M; ++i) {
    xs.col(1 + i) = x0 + offsets.col(i);
    xs.col(1 + M + i) = x0 - offsets.col(i);
  }

  Eigen::Matrix<double, 6, Points> zs;
  const Mat3 ct = c.transpose();
  if constexpr (N == 2) {
    if (two_axis_) {
      two_axis_points(*two_axis_, ct, xs, offsets, zs);
      update_from_points<N>(x0, p0, xs, zs, y);
      return;
    }
  }
  // Through the chain (a thumb never has the two-coordinate model).
  for (int i = 0; i < Points; ++i) {
    using Joints = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 5, 1>;  // on the stack
    const Joints q = syn_.a * xs.col(i).template head<N>();
    const Joints qd = syn_.a * xs.col(i).template tail<N>();
    const auto o = finger_chain::finger_orientation_and_rate(*chain_, {q.data(), static_cast<std::size_t>(q.size())},
                                                             {qd.data(), static_cast<std::size_t>(qd.size())});
    zs.col(i) << rotation_log(ct * o.r), o.w;
  }
  update_from_points<N>(x0, p0, xs, zs, y);
}

// Steps 11 to 13 of the update: the predicted measurement's mean and covariance, the cross
// covariance and the gain, from the sigma points xs and their measurements zs.
template <int N>
void JointKf::update_from_points(const Eigen::Matrix<double, 2 * N, 1>& x0, const Eigen::Matrix<double, 2 * N, 2 * N>& p0,
                                 const Eigen::Matrix<double, 2 * N, 4 * N + 1>& xs,
                                 const Eigen::Matrix<double, 6, 4 * N + 1>& zs, const Eigen::Matrix<double, 6, 1>& y) {
  constexpr int M = 2 * N, Points = 2 * M + 1;
  using MatM = Eigen::Matrix<double, M, M>;
  using VecM = Eigen::Matrix<double, M, 1>;
  using Mat6 = Eigen::Matrix<double, 6, 6>;
  using Vec6 = Eigen::Matrix<double, 6, 1>;
  const Eigen::Matrix<double, Points, 1> wm = wm_.template head<Points>();
  const Eigen::Matrix<double, Points, 1> wc = wc_.template head<Points>();
  const Vec6 z_mean = zs * wm;
  // The deviations from the means, the second factor weighted: S and P_xz are then one product each.
  const Eigen::Matrix<double, 6, Points> dz = zs.colwise() - z_mean;
  const Eigen::Matrix<double, M, Points> dx = xs.colwise() - x0;
  const Eigen::Matrix<double, Points, 6> dz_w = wc.asDiagonal() * dz.transpose();
  Mat6 s = dz.lazyProduct(dz_w);
  const Eigen::Matrix<double, M, 6> pxz = dx.lazyProduct(dz_w);
  s.diagonal() += (Vec6() << 4e-6, 4e-6, 4e-6, 1e-4, 1e-4, 1e-4).finished();
  if (!s.allFinite()) return;
  // K = P_xz S^-1. S is a sum of outer products with positive weights plus a positive diagonal,
  // so it is positive definite, and K comes from its Cholesky factor L by two triangular solves
  // (L Y = P_xz^T, L^T K^T = Y); only when the factor fails (S not positive definite in floating
  // point) is S inverted in general form, and a singular one skips the update.
  Eigen::Matrix<double, M, 6> k;
  const Eigen::LLT<Mat6> llt(s);
  if (llt.info() == Eigen::Success) {
    const Mat6& l = llt.matrixLLT();  // lower triangle: L
    const Vec6 inv_diag = l.diagonal().cwiseInverse();
    Eigen::Matrix<double, 6, M> kt = pxz.transpose();
    for (int r = 0; r < 6; ++r) {
      for (int j = 0; j < r; ++j) kt.row(r) -= l(r, j) * kt.row(j);
      kt.row(r) *= inv_diag[r];
    }
    for (int r = 5; r >= 0; --r) {
      for (int j = r + 1; j < 6; ++j) kt.row(r) -= l(j, r) * kt.row(j);
      kt.row(r) *= inv_diag[r];
    }
    k = kt.transpose();
  } else {
    const Eigen::FullPivLU<Mat6> lu(s);
    if (!lu.isInvertible()) return;
    k = pxz * lu.inverse();
  }
  const VecM x = x0 + k * (y - z_mean);
  const Eigen::Matrix<double, M, 6> ks = k.lazyProduct(s);
  const MatM p = p0 - ks.lazyProduct(k.transpose());
  x_ = x;
  p_ = (p + p.transpose()) / 2.0;
  ++measurement_count_;
}

void JointKf::align_with_emf(const std::array<double, 4>& q, double confidence) {
  const bool q_finite = std::all_of(q.begin(), q.end(), [](double v) { return std::isfinite(v); });
  if (q_finite && std::isfinite(confidence)) emf_observation_ = EmfObservation{quat_xyzw_to_matrix(q), confidence};
  if (!b_palm_planted_ || !r_rx_imu_ || !(confidence >= kAlignConfidence) || !finger_ready_ || !palm_ready_ ||
      !q_finite || !(finger_gyro_norm_ <= kAlignMaxRate) || !(palm_gyro_.norm() <= kAlignMaxRate))
    return;
  const Mat3 rf = finger_.orientation.toRotationMatrix();
  const Mat3 t = palm_.orientation.toRotationMatrix() * b_palm_planted_->transpose() * quat_xyzw_to_matrix(q) * *r_rx_imu_;
  const Mat3 g_new = t * rf.transpose();
  if (world_alignment_ready_) {
    g_ = rotation_exp(kAlignFraction * rotation_log(g_new * g_.transpose())) * g_;
    return;
  }
  const Mat3 before = finger_in_palm();
  g_ = g_new;
  world_alignment_ready_ = true;
  const Mat3 after = finger_in_palm();
  if (chain_alignment) chain_alignment = *chain_alignment * before * after.transpose();
  blend_reference = after * before.transpose() * blend_reference;
}

bool JointKf::apply_coordinate_measurement(const Eigen::VectorXd& z, double noise) {
  const auto n = static_cast<Eigen::Index>(n_);
  if (z.size() != n || !z.allFinite()) return false;
  const Eigen::MatrixXd s = p_.topLeftCorner(n, n) + noise * Eigen::MatrixXd::Identity(n, n);
  Eigen::FullPivLU<Eigen::MatrixXd> lu(s);
  if (!lu.isInvertible()) return false;
  const Eigen::MatrixXd k = p_.leftCols(n) * lu.inverse();
  x_ = x_ + k * (z - x_.head(n));
  p_ = p_ - k * p_.topRows(n);
  p_ = (p_ + p_.transpose()) / 2.0;
  return true;
}

std::array<double, 5> JointKf::joint_estimate(std::size_t offset) const {
  const auto n = static_cast<Eigen::Index>(n_);
  const Eigen::VectorXd q = syn_.a * x_.segment(static_cast<Eigen::Index>(offset), n);
  std::array<double, 5> out{};
  for (Eigen::Index i = 0; i < q.size() && i < 5; ++i) out[static_cast<std::size_t>(i)] = q[i];
  return out;
}

}  // namespace tovi_sdk::algorithms::joint_kf
