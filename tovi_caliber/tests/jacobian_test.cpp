// Every analytic Jacobian of the library against central finite differences at random angles:
// the skeleton frame Jacobian (all parameters, both start frames), the URDF chain's coil Jacobian
// and the skeleton chain wrapper's root Jacobian.
#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/finger_fk.hpp"
#include "tovi_caliber/hand_model.hpp"
#include "tovi_caliber/skeleton_chains.hpp"

#include <tovi_testing/temp_home.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <random>

using namespace tovi_caliber;

namespace {

// First column after the five finger blocks: 6 + 11 * 5 = 61. The finger under test has its angles
// start here whichever finger it is, since one finger is checked at a time.
constexpr std::size_t kAngleCol = 61;

HandModel skeleton() { return parse_skeleton(builtin_skeleton_json()).value(); }

HandChainModel urdf_model() {
  // The directory object must live until build_hand_model has read the file, which is why it is a
  // local of this function and not of a helper.
  tovi_testing::TempDir dir;
  const auto p = dir.path() / "hand.urdf";
  const std::string_view t = builtin_hand_urdf();
  std::ofstream(p, std::ios::binary).write(t.data(), static_cast<std::streamsize>(t.size()));
  return build_hand_model(p).value();
}

// Parameter column layout: 0-2 emf_tx_pos, 3-5 emf_tx_rpy, 11 per finger from b = 6 + 11 f
// (meta x, meta z, 3 bones, 3 coil offset, 3 coil rpy), joint angles from kAngleCol.
void perturb(HandModel& m, std::vector<double>& q, std::size_t f, std::size_t col, double h) {
  if (col < 3) {
    m.emf_tx_pos[static_cast<Eigen::Index>(col)] += h;
  } else if (col < 6) {
    m.emf_tx_rpy[static_cast<Eigen::Index>(col - 3)] += h;
  } else if (col >= kAngleCol) {
    q[col - kAngleCol] += h;
  } else {
    FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    // Position within the finger's block. For f = 1 and col = 24, i = 24 - 17 = 7, which shifts
    // emf_rx_pos[2].
    const std::size_t i = col - (6 + 11 * f);
    if (i == 0) {
      fm.meta_pos.x() += h;
    } else if (i == 1) {
      // Meta y is not a parameter, so z comes directly after x and the bones start at i = 2.
      fm.meta_pos.z() += h;
    } else if (i < 5) {
      fm.bones[static_cast<Eigen::Index>(i - 2)] += h;
    } else if (i < 8) {
      fm.emf_rx_pos[static_cast<Eigen::Index>(i - 5)] += h;
    } else {
      fm.emf_rx_rpy[static_cast<Eigen::Index>(i - 8)] += h;
    }
  }
}

// Axis times angle. For no rotation the angle is 0, so the product is zero whatever axis is
// returned.
Vec3 rotation_vector(const Mat3& r) {
  const Eigen::AngleAxisd aa(r);
  return aa.axis() * aa.angle();
}

struct Pose {
  Vec3 p;
  Mat3 r;
};

// One Jacobian under test: for a parameter column, the analytic (linear, angular) column and the
// pose as a function of that parameter shifted by h.
struct Column {
  Vec3 lin, ang;
  // Called after cases() has returned, so the closures must own copies of what they use.
  std::function<Pose(double)> pose_at;
};

struct Case {
  std::string name;
  std::vector<Column> columns;
  // Bound on the linear error: absolute up to a derivative of length 1, relative beyond that.
  double lin_tol;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-0.8, 0.8);

  // Skeleton frame Jacobians: every finger, frame and start frame, every parameter column.
  HandModel base = skeleton();
  // Random coil and emf_tx angles keep the rotations away from the identity, where a wrong order
  // or a missing factor could go unnoticed.
  base.emf_tx_rpy = Vec3(u(rng), u(rng), u(rng));
  base.thumb.emf_rx_rpy = Vec3(u(rng), u(rng), u(rng));
  for (auto& fm : base.fingers) fm.emf_rx_rpy = Vec3(u(rng), u(rng), u(rng));
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    std::vector<double> q(n);
    for (auto& v : q) v = u(rng);
    for (bool wrist : {false, true}) {
      const FingerFk fk = finger_fk(base, f, q, wrist);
      const std::size_t b = 6 + 11 * f;
      for (std::size_t a = 0; a < 6; ++a) {
        const FrameJacobian jac = fk_frame_jacobian(base, fk, f, a, b, kAngleCol, wrist);
        std::map<std::size_t, Vec3> lin, ang;
        // Term lists may name a column more than once, and such entries add up. try_emplace
        // creates a zero on the first visit and leaves a running sum alone afterwards.
        for (const auto& [c, v] : jac.position_terms) lin.try_emplace(c, Vec3::Zero()).first->second += v;
        for (const auto& [c, v] : jac.rotation_terms) ang.try_emplace(c, Vec3::Zero()).first->second += v;
        // The columns checked are the six shared ones, this finger's eleven and its angles; other
        // fingers' blocks are left out, since perturb handles one finger's block.
        std::vector<std::size_t> cols{0, 1, 2, 3, 4, 5};
        for (std::size_t i = 0; i < 11; ++i) cols.push_back(b + i);
        for (std::size_t k = 0; k < n; ++k) cols.push_back(kAngleCol + k);
        Case c{"frame f" + std::to_string(f) + " a" + std::to_string(a) + (wrist ? " wrist" : " tx"), {}, 1e-5};
        for (std::size_t col : cols) {
          // A column without terms counts as zero, so a parameter the Jacobian leaves out must
          // really not move the frame.
          c.columns.push_back({lin.count(col) ? lin[col] : Vec3::Zero(), ang.count(col) ? ang[col] : Vec3::Zero(),
                               [=](double h) {
                                 // Fresh copies for each call, so that the shifts by +h and -h
                                 // both start from the same unperturbed state.
                                 HandModel m = base;
                                 std::vector<double> qq = q;
                                 perturb(m, qq, f, col, h);
                                 const FkFrame fr = finger_fk(m, f, qq, wrist).frames[a];
                                 return Pose{fr.position, fr.rotation};
                               }});
        }
        out.push_back(std::move(c));
      }
    }
  }

  // URDF chain coil Jacobian and skeleton wrapper root Jacobian: joint columns.
  const HandChainModel chain = urdf_model();
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    std::vector<double> q(n);
    for (auto& v : q) v = u(rng);
    HandChainModel m = chain;
    set_finger_angles(m, f, q);
    const Jacobian65 jc = coil_jacobian(m, f);
    SkeletonChains sc(base);
    sc.set_angles(f, q);
    const Jacobian65 js = sc.root_jacobian(f);
    Case cc{"coil f" + std::to_string(f), {}, 1e-8};
    Case cs{"root f" + std::to_string(f), {}, 1e-5};
    // Runs over all five columns for four-angle fingers too. There shifted() leaves q alone at k =
    // 4, the difference is zero, and the padding column must be zero as well.
    for (std::size_t k = 0; k < 5; ++k) {
      const auto col = static_cast<Eigen::Index>(k);
      // Captures q and k by value, because it is copied into closures that outlive this loop pass.
      const auto shifted = [q, k](double h) {
        std::vector<double> qq = q;
        if (k < qq.size()) qq[k] += h;
        return qq;
      };
      cc.columns.push_back({jc.block<3, 1>(0, col), jc.block<3, 1>(3, col), [=](double h) {
                              HandChainModel mm = chain;
                              set_finger_angles(mm, f, shifted(h));
                              const RigidTransform t = coil_pose(mm, f);
                              return Pose{t.translation_vec(), t.rotation_matrix()};
                            }});
      cs.columns.push_back({js.block<3, 1>(0, col), js.block<3, 1>(3, col), [=](double h) {
                              SkeletonChains s(base);
                              s.set_angles(f, shifted(h));
                              const auto e = s.end_pose(f);
                              Mat3 r;
                              // end_pose is column-major, so e[3] goes to r(0, 1); the position
                              // sits at 9 to 11.
                              for (int c = 0; c < 3; ++c)
                                for (int rr = 0; rr < 3; ++rr) r(rr, c) = e[static_cast<std::size_t>(c * 3 + rr)];
                              return Pose{Vec3(e[9], e[10], e[11]), r};
                            }});
    }
    out.push_back(std::move(cc));
    out.push_back(std::move(cs));
  }
  return out;
}

TEST(Jacobians, MatchCentralDifferences) {
  // A balance for central differences: the truncation error shrinks with h squared, while rounding
  // grows as 1 / h, here about 2.2e-16 / 2e-6 = 1.1e-10 for values near 1.
  const double h = 1e-6;
  std::size_t checked = 0;
  for (const Case& c : cases()) {
    for (std::size_t i = 0; i < c.columns.size(); ++i) {
      const Column& col = c.columns[i];
      const Pose a = col.pose_at(h), b = col.pose_at(-h);
      const Vec3 lin = (a.p - b.p) / (2 * h);
      // The product a.r * b.r^T is the turn from b to a in the axes of the start frame, which the
      // angular columns use too. With the transpose first it would be in the moving frame's axes
      // and would not match.
      const Vec3 ang = rotation_vector(a.r * b.r.transpose()) / (2 * h);
      // For a derivative of length 50 and lin_tol 1e-5, the allowed error is 5e-4.
      EXPECT_LT((lin - col.lin).norm(), c.lin_tol * std::max(1.0, lin.norm())) << c.name << " column " << i;
      EXPECT_LT((ang - col.ang).norm(), 1e-6) << c.name << " column " << i;
      ++checked;
    }
  }
  // Guards against loops that silently check nothing. The skeleton part gives 12 * (22 + 4 * 21) =
  // 1272 columns and the chains 10 * 5 = 50, so 1322 in all.
  EXPECT_GT(checked, 1000u);
}

}  // namespace
