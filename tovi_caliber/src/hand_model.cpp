/*
 * Poses the finger chains loaded from a URDF and answers questions about them. update_chain walks
 * a finger's joints and caches the coil pose, joint positions and joint axes in the chain.
 * coil_pose, coil_pose_matrix, tip_position and coil_jacobian only read that cache, so
 * set_finger_angles must run first and again after each change of angles. landmark_poses is the
 * exception: it does its own walk and leaves the cache alone.
 */
#include "tovi_caliber/hand_model.hpp"

#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovi_caliber {

const std::array<std::string_view, 5> kCoilJointNames{"thumb_rx_coil_fixed", "index_rx_coil_fixed",
                                                      "middle_rx_coil_fixed", "ring_rx_coil_fixed",
                                                      "pinky_rx_coil_fixed"};
const std::array<std::string_view, 5> kTipJointNames{"thumb_tip_fixed", "index_finger_tip_fixed",
                                                     "middle_finger_tip_fixed", "ring_finger_tip_fixed",
                                                     "pinky_tip_fixed"};
const std::array<std::array<std::string_view, 4>, 5> kLandmarkJointNames{{
    {"thumb_metacarpal_fixed", "thumb_mcp", "thumb_ip", "thumb_tip_fixed"},
    {"index_finger_mcp_abd", "index_finger_pip", "index_finger_dip", "index_finger_tip_fixed"},
    {"middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip", "middle_finger_tip_fixed"},
    {"ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip", "ring_finger_tip_fixed"},
    {"pinky_mcp_abd", "pinky_pip", "pinky_dip", "pinky_tip_fixed"},
}};

// Precomputes what step needs for each move. The identity and zero tests are exact, so they skip
// work only where it would change nothing. principal_axis is set only for a positive unit axis;
// (0, 0, -1) matches none.
ChainJoint::ChainJoint(JointKind k, const Vec3& a, const RigidTransform& o) : kind(k), axis(a), origin(o) {
  origin_rotation = o.rotation_matrix();
  origin_translation = o.translation_vec();
  origin_rotates = origin_rotation != Mat3::Identity();
  origin_translates = origin_translation != Vec3::Zero();
  for (int i = 0; i < 3; ++i) {
    if (axis == Vec3::Unit(i)) principal_axis = i;
  }
}

namespace {

const FingerChain& chain_of(const HandChainModel& m, std::size_t f) {
  if (f >= m.fingers.size()) contract_violation(fmt::format("finger index {} out of range 0..4", f));
  return m.fingers[f];
}

// Pose as rotation matrix and translation; the walk composes T = T * origin * motion.
struct Frame {
  Mat3 r = Mat3::Identity();
  Vec3 t = Vec3::Zero();
};

// Too few angles throw, while extra ones are accepted and ignored.
void check_angles(const FingerChain& c, std::span<const double> angles) {
  if (angles.size() < c.dof) {
    contract_violation(fmt::format("finger chain needs {} angles, got {}", c.dof, angles.size()));
  }
}

// R * (rotation by q about coordinate axis a): the column of axis a stays, the other two mix.
void rotate_principal(Mat3& r, int a, double q) {
  const double c = std::cos(q), s = std::sin(q);
  // The other two axes in cyclic order, which fixes the signs below: for a = 1 they are 2 and 0.
  const int i = (a + 1) % 3, k = (a + 2) % 3;
  // Both columns are copied first, because the first assignment would otherwise spoil the input of
  // the second.
  const Vec3 ci = r.col(i), ck = r.col(k);
  r.col(i) = ci * c + ck * s;
  r.col(k) = ck * c - ci * s;
}

// Applies one joint (origin, then motion) to T.
void step(Frame& t, const ChainJoint& j, double q) {
  // The translation is given in the parent frame, so it must be applied before the origin's
  // rotation.
  if (j.origin_translates) t.t = t.r * j.origin_translation + t.t;
  if (j.origin_rotates) t.r = t.r * j.origin_rotation;
  if (j.kind == JointKind::Revolute) {
    if (j.principal_axis >= 0) {
      rotate_principal(t.r, j.principal_axis, q);
    } else {
      t.r = t.r * Eigen::AngleAxisd(q, j.axis).toRotationMatrix();
    }
  } else if (j.kind == JointKind::Prismatic) {
    t.t = t.r * (j.axis * q) + t.t;
  }
}

}  // namespace

void update_chain(FingerChain& c, std::span<const double> angles) {
  check_angles(c, angles);
  if (c.joint_positions.size() != c.joints.size()) c.joint_positions.assign(c.joints.size(), Vec3::Zero());
  // The leading fixed joints never depend on the angles, so their product is computed once and
  // reused. Code that alters those joints afterwards has to clear prefix_ready, or the old prefix
  // stays in use.
  if (!c.prefix_ready) {
    Frame p;
    std::size_t n = 0;
    for (; n < c.joints.size() && c.joints[n].kind == JointKind::Fixed; ++n) {
      step(p, c.joints[n], 0.0);
      c.joint_positions[n] = p.t;
    }
    c.prefix_len = n;
    c.prefix_rotation = p.r;
    c.prefix_position = p.t;
    c.prefix_ready = true;
  }
  Frame t{c.prefix_rotation, c.prefix_position};
  std::size_t j = 0;
  for (std::size_t i = c.prefix_len; i < c.joints.size(); ++i) {
    const ChainJoint& cj = c.joints[i];
    const double q = cj.kind == JointKind::Fixed ? 0.0 : angles[j];
    step(t, cj, q);
    // Joint data is kept for the first five moving joints only, the number of columns in the
    // Jacobian; later ones still move the chain.
    if (cj.kind != JointKind::Fixed && j < 5) {
      if (cj.kind == JointKind::Revolute) {
        // Taking position and axis after the motion is fine, since a rotation about its own axis
        // changes neither.
        c.dof_positions[j] = t.t;
        c.dof_is_prismatic[j] = false;
      } else {
        c.dof_is_prismatic[j] = true;
      }
      c.dof_axes[j] = t.r * cj.axis;
    }
    // Fixed joints consume no angle, so j counts moving joints while i counts all of them.
    if (cj.kind != JointKind::Fixed) ++j;
    c.joint_positions[i] = t.t;
  }
  c.end_rotation = t.r;
  c.end_position = t.t;
}

std::size_t finger_dof(const HandChainModel& model, std::size_t f) { return chain_of(model, f).dof; }

void set_finger_angles(HandChainModel& model, std::size_t f, std::span<const double> angles) {
  (void)chain_of(model, f);
  update_chain(model.fingers[f], angles);
}

RigidTransform coil_pose(const HandChainModel& model, std::size_t f) {
  const FingerChain& c = chain_of(model, f);
  return RigidTransform::from_matrix(c.end_rotation, c.end_position);
}

// Column by column: entries 0 to 2 are the first rotation column, so r(0, 1) lands at index 3, and
// the translation fills 9 to 11.
std::array<double, 12> coil_pose_matrix(const HandChainModel& model, std::size_t f) {
  const FingerChain& c = chain_of(model, f);
  const Mat3& r = c.end_rotation;
  std::array<double, 12> out{};
  for (int col = 0; col < 3; ++col)
    for (int row = 0; row < 3; ++row) out[static_cast<std::size_t>(col * 3 + row)] = r(row, col);
  out[9] = c.end_position.x();
  out[10] = c.end_position.y();
  out[11] = c.end_position.z();
  return out;
}

// The at() call throws if the chain has not been posed yet, because joint_positions is then still
// empty.
Vec3 tip_position(const HandChainModel& model, std::size_t f) {
  const FingerChain& c = chain_of(model, f);
  return c.joint_positions.at(c.tip_index);
}

std::array<RigidTransform, 4> landmark_poses(const HandChainModel& model, std::size_t f,
                                             std::span<const double> angles) {
  const FingerChain& c = chain_of(model, f);
  check_angles(c, angles);
  std::array<RigidTransform, 4> out{};
  Frame t;
  std::size_t j = 0;
  for (std::size_t i = 0; i < c.joints.size(); ++i) {
    const ChainJoint& cj = c.joints[i];
    step(t, cj, cj.kind == JointKind::Fixed ? 0.0 : angles[j]);
    if (cj.kind != JointKind::Fixed) ++j;
    // The loop runs through all four slots, so one joint may serve several landmarks. A slot whose
    // index matches no joint keeps its default pose.
    for (std::size_t k = 0; k < 4; ++k) {
      if (c.landmarks[k] == i) out[k] = RigidTransform::from_matrix(t.r, t.t);
    }
  }
  // The walk ends in the chain's root frame; this moves the landmarks into the transmitter frame.
  for (auto& p : out) p = model.wrist_to_tx * p;
  return out;
}

// Rows 0 to 2 are the linear and rows 3 to 5 the angular velocity of the coil per unit of joint
// motion. Columns beyond the finger's joints stay zero, as do the angular rows of a prismatic
// joint.
Jacobian65 coil_jacobian(const HandChainModel& model, std::size_t f) {
  const FingerChain& c = chain_of(model, f);
  Jacobian65 jac = Jacobian65::Zero();
  const Vec3 p_end = c.end_position;
  const std::size_t n = std::min<std::size_t>(c.dof, 5);
  for (std::size_t k = 0; k < n; ++k) {
    const Vec3& a = c.dof_axes[k];
    const auto col = static_cast<Eigen::Index>(k);
    if (c.dof_is_prismatic[k]) {
      jac.block<3, 1>(0, col) = a;
    } else {
      jac.block<3, 1>(0, col) = a.cross(p_end - c.dof_positions[k]);
      jac.block<3, 1>(3, col) = a;
    }
  }
  return jac;
}

}  // namespace tovi_caliber
