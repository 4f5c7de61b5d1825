#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

using namespace tovi_caliber;

namespace {

HandModel builtin_model() {
  auto r = parse_skeleton(builtin_skeleton_json());
  EXPECT_TRUE(r.ok());
  return r.value();
}

constexpr std::size_t kAngleCol = 61;

// Applies a change h to parameter column `col` (layout: 0-2 emf_tx_pos, 3-5 emf_tx_rpy, then 11 per finger
// from b = 6 + 11 f: meta x, meta z, 3 bones, 3 coil offset, 3 coil rpy; angles from kAngleCol).
void perturb(HandModel& m, std::vector<double>& q, std::size_t f, std::size_t col, double h) {
  if (col < 3) {
    m.emf_tx_pos[col] += h;
    return;
  }
  if (col < 6) {
    m.emf_tx_rpy[col - 3] += h;
    return;
  }
  if (col >= kAngleCol) {
    q[col - kAngleCol] += h;
    return;
  }
  const std::size_t b = 6 + 11 * f;
  FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
  const std::size_t i = col - b;
  if (i == 0) fm.meta_pos.x() += h;
  else if (i == 1) fm.meta_pos.z() += h;
  else if (i < 5) fm.bones[i - 2] += h;
  else if (i < 8) fm.emf_rx_pos[i - 5] += h;
  else fm.emf_rx_rpy[i - 8] += h;
}

Vec3 rotation_vector(const Mat3& r) {
  const Eigen::AngleAxisd aa(r);
  return aa.axis() * aa.angle();
}

TEST(FingerFk, FrameJacobianMatchesCentralDifferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> ang(-0.8, 0.8);
  for (int trial = 0; trial < 3; ++trial) {
    HandModel base = builtin_model();
    base.emf_tx_rpy = Vec3(ang(rng), ang(rng), ang(rng));
    base.thumb.emf_rx_rpy = Vec3(ang(rng), ang(rng), ang(rng));
    for (auto& fm : base.fingers) fm.emf_rx_rpy = Vec3(ang(rng), ang(rng), ang(rng));
    for (std::size_t f = 0; f < 5; ++f) {
      const std::size_t n = f == 0 ? 5 : 4;
      std::vector<double> q(n);
      for (auto& v : q) v = ang(rng);
      for (bool wrist : {false, true}) {
        const FingerFk fk = finger_fk(base, f, q, wrist);
        const std::size_t b = 6 + 11 * f;
        for (std::size_t a = 0; a < 6; ++a) {
          const FrameJacobian jac = fk_frame_jacobian(base, fk, f, a, b, kAngleCol, wrist);
          std::map<std::size_t, Vec3> dpos, drot;
          for (const auto& [col, v] : jac.position_terms) dpos.try_emplace(col, Vec3::Zero()).first->second += v;
          for (const auto& [col, v] : jac.rotation_terms) drot.try_emplace(col, Vec3::Zero()).first->second += v;
          std::vector<std::size_t> cols{0, 1, 2, 3, 4, 5};
          for (std::size_t i = 0; i < 11; ++i) cols.push_back(b + i);
          for (std::size_t k = 0; k < n; ++k) cols.push_back(kAngleCol + k);
          for (std::size_t col : cols) {
            const double h = 1e-6;
            HandModel mp = base, mm = base;
            std::vector<double> qp = q, qm = q;
            perturb(mp, qp, f, col, h);
            perturb(mm, qm, f, col, -h);
            const FkFrame fp = finger_fk(mp, f, qp, wrist).frames[a];
            const FkFrame fmn = finger_fk(mm, f, qm, wrist).frames[a];
            const Vec3 num_p = (fp.position - fmn.position) / (2 * h);
            const Vec3 num_w = rotation_vector(fp.rotation * fmn.rotation.transpose()) / (2 * h);
            const Vec3 an_p = dpos.count(col) ? dpos[col] : Vec3::Zero();
            const Vec3 an_w = drot.count(col) ? drot[col] : Vec3::Zero();
            const double scale = std::max(1.0, num_p.norm());
            EXPECT_LT((num_p - an_p).norm(), 1e-5 * scale)
                << "finger " << f << " frame " << a << " col " << col << " wrist " << wrist;
            EXPECT_LT((num_w - an_w).norm(), 1e-6) << "finger " << f << " frame " << a << " col " << col;
          }
        }
      }
    }
  }
}

TEST(FingerFk, ZeroAnglesInWristFrame) {
  const HandModel m = builtin_model();
  const std::vector<double> q(4, 0.0);
  const FingerFk fk = finger_fk(m, 2, q, true);
  const FingerModel& fm = m.fingers[1];
  EXPECT_TRUE(fk.frames[0].position.isApprox(fm.meta_pos));
  EXPECT_TRUE(fk.frames[1].position.isApprox(fm.meta_pos));
  EXPECT_TRUE(fk.frames[2].position.isApprox(fm.meta_pos + Vec3(0, 0, -fm.bones[0])));
  EXPECT_TRUE(fk.frames[4].position.isApprox(fm.meta_pos + Vec3(0, 0, -fm.bones.sum())));

  const std::vector<double> qt(5, 0.0);
  const FingerFk th = finger_fk(m, 0, qt, true);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(th.frames[i].rotation.isApprox(Mat3::Identity()));
  EXPECT_TRUE(th.frames[5].position.isApprox(m.thumb.meta_pos + Vec3(0, 0, -m.thumb.bones.sum()) + m.thumb.emf_rx_pos));
  EXPECT_TRUE(th.frames[5].rotation.isApprox(rpy_to_matrix(m.thumb.emf_rx_rpy)));
}

TEST(FingerFk, FramesInWristAgreeWithWristFlag) {
  HandModel m = builtin_model();
  m.emf_tx_rpy = Vec3(0.3, -0.2, 0.9);
  const std::vector<double> q{0.1, 0.2, -0.3, 0.4, 0.5};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto a = finger_frames_in_wrist(m, f, q);
    const auto b = finger_fk(m, f, q, true);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_LT((a[i].position - b.frames[i].position).norm(), 1e-9);
      EXPECT_LT((a[i].rotation - b.frames[i].rotation).norm(), 1e-12);
    }
  }
}

TEST(FingerFk, TermCounts) {
  const HandModel m = builtin_model();
  const std::vector<double> q(5, 0.1);
  const FingerFk w = finger_fk(m, 1, q, true);
  const FrameJacobian j0 = fk_frame_jacobian(m, w, 1, 0, 17, 66, true);
  ASSERT_EQ(j0.position_terms.size(), 2u);
  EXPECT_EQ(j0.position_terms[0].first, 17u);
  EXPECT_EQ(j0.position_terms[0].second, Vec3(1, 0, 0));
  EXPECT_EQ(j0.position_terms[1].first, 18u);
  EXPECT_EQ(j0.position_terms[1].second, Vec3(0, 0, 1));
  EXPECT_TRUE(j0.rotation_terms.empty());

  const FingerFk t = finger_fk_tx(m, 0, q);
  const FrameJacobian j5 = fk_frame_jacobian(m, t, 0, 5, 6, 61, false);
  EXPECT_EQ(j5.position_terms.size(), 19u);
  EXPECT_EQ(j5.rotation_terms.size(), 11u);
}

TEST(FingerFk, AngleSlicesAndContracts) {
  const std::vector<double> pose(21, 0.0);
  EXPECT_EQ(finger_angles(4, pose).size(), 4u);
  EXPECT_EQ(finger_angle_offset(3), 13u);
  const std::vector<double> short_pose(20, 0.0);
  EXPECT_THROW((void)finger_angles(4, short_pose), ContractError);
  EXPECT_THROW((void)finger_angle_offset(5), ContractError);
  const HandModel m = builtin_model();
  const std::vector<double> four(4, 0.0);
  try {
    (void)finger_fk_tx(m, 0, four);
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_STREQ(e.what(), "thumb FK requires 5 DOF");
  }
  const std::vector<double> three(3, 0.0);
  EXPECT_THROW((void)finger_fk_tx(m, 1, three), ContractError);
}

TEST(FingerFk, RpyRateAxesAreTheDerivativeOfR) {
  const double r = 0.3, p = -0.7, y = 1.1, h = 1e-6;
  const auto e = rpy_rate_axes(r, p, y);
  const Vec3 base(r, p, y);
  for (int i = 0; i < 3; ++i) {
    Vec3 a = base, b = base;
    a[i] += h;
    b[i] -= h;
    const Vec3 w = rotation_vector(rpy_to_matrix(a) * rpy_to_matrix(b).transpose()) / (2 * h);
    EXPECT_LT((w - e[i]).norm(), 1e-8);
  }
}

}  // namespace
