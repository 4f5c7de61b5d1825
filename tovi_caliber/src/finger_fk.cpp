/*
 * Computes the frames along each finger from the HandModel and the joint angles, together with the
 * derivatives a solver needs. finger_fk walks from the finger base to the receiver coil and
 * records six frames plus the axis and position of each joint. fk_frame_jacobian reads those
 * records, so it must get an fk built from the same model, finger and wrist_frame setting. The
 * walk and the joint tables in the Jacobian describe the same order of joints and have to change
 * together.
 */
#include "tovi_caliber/finger_fk.hpp"

#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tovi_caliber {

// The thumb takes 5 angles and the other fingers 4 each, which makes 21 per pose.
std::size_t finger_angle_offset(std::size_t f) {
  static constexpr std::size_t kOffsets[5] = {0, 5, 9, 13, 17};
  if (f > 4) contract_violation(fmt::format("finger index {} out of range 0..4", f));
  return kOffsets[f];
}

// Finger 2, for example, gets offset 9 and length 4, so entries 9 to 12. The result is a view into
// pose_angles and lives no longer than that data.
std::span<const double> finger_angles(std::size_t f, std::span<const double> pose_angles) {
  const std::size_t off = finger_angle_offset(f);
  const std::size_t n = f == 0 ? 5 : 4;
  if (off + n > pose_angles.size()) {
    contract_violation(fmt::format("range end index {} out of range for slice of length {}", off + n,
                                   pose_angles.size()));
  }
  return pose_angles.subspan(off, n);
}

Mat4 hand_frame_in_tx(const HandModel& m) { return make_h(m.emf_tx_rpy, m.emf_tx_pos); }

// Inverse of a rigid transform: the transposed rotation, and the translation turned by it and
// negated.
Mat4 tx_in_hand_frame(const HandModel& m) {
  const Mat4 h = hand_frame_in_tx(m);
  const Mat3 r = h.block<3, 3>(0, 0);
  const Vec3 t = h.block<3, 1>(0, 3);
  const Mat3 rt = r.transpose();
  return make_h(matrix_to_rpy(rt), Vec3(-(rt * t)));
}

Mat4 fk_start_transform(const HandModel& m, bool wrist_frame) {
  return wrist_frame ? Mat4(Mat4::Identity()) : hand_frame_in_tx(m);
}

namespace {

// Running state of the walk: rotation and position of the current point on the finger.
struct Pose {
  Mat3 r;
  Vec3 t;
  void push(FingerFk& fk, std::size_t i) const { fk.frames[i] = {t, r}; }
  // Called before the joint's own rotation is applied, so the axis is expressed with the rotations
  // of the earlier joints only.
  void joint(FingerFk& fk, std::size_t j, const Vec3& local_axis) const {
    fk.dof_axes[j] = r * local_axis;
    fk.dof_positions[j] = t;
  }
  void along_z(double d) { t += r.col(2) * d; }
};

}  // namespace

// Frame 0 is the finger base, 1 the base joints, 2 to 4 the ends of the three bones and 5 the
// coil. With wrist_frame set the walk starts from identity, otherwise from the hand frame in the
// transmitter.
FingerFk finger_fk(const HandModel& m, std::size_t f, std::span<const double> q, bool wrist_frame) {
  if (f > 4) contract_violation(fmt::format("finger index {} out of range 0..4", f));
  if (f == 0 && q.size() < 5) contract_violation("thumb FK requires 5 DOF");
  if (f != 0 && q.size() < 4) contract_violation("four-finger FK requires 4 DOF");
  const FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
  const Mat4 start = fk_start_transform(m, wrist_frame);
  Pose p{start.block<3, 3>(0, 0), Vec3(start.block<3, 3>(0, 0) * fm.meta_pos + start.block<3, 1>(0, 3))};
  const Vec3 ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
  FingerFk fk;
  p.push(fk, 0);
  if (f == 0) {
    fk.dof = 5;
    p.joint(fk, 0, ez);
    p.r = p.r * rot_z(q[0]);
    p.joint(fk, 1, ex);
    p.r = p.r * rot_x(q[1]);
    p.joint(fk, 2, ey);
    // Recorded before the y rotation, so frame 1 of the thumb carries two joint rotations;
    // kThumb[1] in fk_frame_jacobian counts on that.
    p.push(fk, 1);
    p.r = p.r * rot_y(q[2]);
    // Bones run along the negative local z axis, so a straight finger points to -z.
    p.along_z(-fm.bones[0]);
    p.push(fk, 2);
    p.joint(fk, 3, ex);
    p.r = p.r * rot_x(q[3]);
    p.along_z(-fm.bones[1]);
    p.push(fk, 3);
    p.joint(fk, 4, ex);
    p.r = p.r * rot_x(q[4]);
  } else {
    fk.dof = 4;
    p.joint(fk, 0, ex);
    p.r = p.r * rot_x(q[0]);
    p.joint(fk, 1, ey);
    p.r = p.r * rot_y(q[1]);
    p.push(fk, 1);
    p.along_z(-fm.bones[0]);
    p.push(fk, 2);
    p.joint(fk, 2, ex);
    p.r = p.r * rot_x(q[2]);
    p.along_z(-fm.bones[1]);
    p.push(fk, 3);
    p.joint(fk, 3, ex);
    p.r = p.r * rot_x(q[3]);
  }
  p.along_z(-fm.bones[2]);
  p.push(fk, 4);
  // The offset is given in the tip frame, so it must be applied before p.r takes on the coil's own
  // rotation.
  p.t = p.r * fm.emf_rx_pos + p.t;
  p.r = p.r * rpy_to_matrix(fm.emf_rx_rpy);
  p.push(fk, 5);
  return fk;
}

FingerFk finger_fk_tx(const HandModel& m, std::size_t f, std::span<const double> angles) {
  return finger_fk(m, f, angles, false);
}

// Runs the walk in the transmitter frame and then maps every frame back through the inverse hand
// transform.
std::array<FkFrame, 6> finger_frames_in_wrist(const HandModel& m, std::size_t f, std::span<const double> angles) {
  const FingerFk fk = finger_fk_tx(m, f, angles);
  const Mat4 inv = tx_in_hand_frame(m);
  const Mat3 ri = inv.block<3, 3>(0, 0);
  const Vec3 ti = inv.block<3, 1>(0, 3);
  std::array<FkFrame, 6> out;
  for (std::size_t i = 0; i < 6; ++i) {
    out[i].position = ri * fk.frames[i].position + ti;
    out[i].rotation = ri * fk.frames[i].rotation;
  }
  return out;
}

// World axes about which the rotation turns when roll, pitch or yaw changes, for R = Rz(yaw) *
// Ry(pitch) * Rx(roll). Roll acts first and so moves none of the axes, which is why it is unused.
std::array<Vec3, 3> rpy_rate_axes(double /*roll*/, double pitch, double yaw) {
  const double cp = std::cos(pitch), sp = std::sin(pitch), cy = std::cos(yaw), sy = std::sin(yaw);
  return {Vec3(cy * cp, sy * cp, -sp), Vec3(-sy, cy, 0.0), Vec3(0.0, 0.0, 1.0)};
}

// Derivatives of frame a as (column, vector) pairs. Columns 0 to 5 hold the transmitter position
// and rpy, b starts the finger's model parameters and c its angles. From b the order is metacarpal
// x and z, three bones, coil position, coil rpy.
FrameJacobian fk_frame_jacobian(const HandModel& m, const FingerFk& fk, std::size_t f, std::size_t a, std::size_t b,
                                std::size_t c, bool wrist_frame) {
  if (f > 4) contract_violation(fmt::format("finger index {} out of range 0..4", f));
  if (a > 5) contract_violation(fmt::format("frame index {} out of range 0..5", a));
  FrameJacobian jac;
  jac.position_terms.reserve(20);
  jac.rotation_terms.reserve(12);
  const Vec3 p = fk.frames[a].position;
  Mat3 rb = Mat3::Identity();
  if (!wrist_frame) {
    jac.position_terms.emplace_back(0, Vec3(1, 0, 0));
    jac.position_terms.emplace_back(1, Vec3(0, 1, 0));
    jac.position_terms.emplace_back(2, Vec3(0, 0, 1));
    const auto e = rpy_rate_axes(m.emf_tx_rpy[0], m.emf_tx_rpy[1], m.emf_tx_rpy[2]);
    // Turning the hand swings the point about the transmitter offset, so the lever arm starts
    // there.
    const Vec3 d = p - m.emf_tx_pos;
    for (std::size_t i = 0; i < 3; ++i) jac.position_terms.emplace_back(3 + i, e[i].cross(d));
    for (std::size_t i = 0; i < 3; ++i) jac.rotation_terms.emplace_back(3 + i, e[i]);
    rb = hand_frame_in_tx(m).block<3, 3>(0, 0);
  }
  jac.position_terms.emplace_back(b, rb.col(0));
  // Column 2 of the rotation follows column 0 because the metacarpal y has no parameter.
  jac.position_terms.emplace_back(b + 1, rb.col(2));
  // Number of bones laid down before frame a: none for 0 and 1, then one more per frame up to
  // three.
  const std::size_t bones = a < 2 ? 0 : (a == 2 ? 1 : (a == 3 ? 2 : 3));
  for (std::size_t u = 0; u < bones; ++u) {
    // Bone u ends at frame u + 2, and growing it shifts all later points along the negative z axis
    // of that frame.
    jac.position_terms.emplace_back(b + 2 + u, Vec3(-(fk.frames[u + 2].rotation.col(2))));
  }
  std::size_t joints = 0;
  if (f == 0) {
    // Entry a is the number of joints whose rotation is already in frame a; later joints cannot
    // move it.
    static constexpr std::size_t kThumb[6] = {0, 2, 3, 4, 5, 5};
    joints = kThumb[a];
  } else {
    static constexpr std::size_t kLong[6] = {0, 2, 2, 3, 4, 4};
    joints = kLong[a];
  }
  for (std::size_t k = 0; k < joints; ++k) {
    const Vec3& axis = fk.dof_axes[k];
    jac.position_terms.emplace_back(c + k, axis.cross(p - fk.dof_positions[k]));
    jac.rotation_terms.emplace_back(c + k, axis);
  }
  // Only the coil frame depends on the receiver offset and rotation, both given in the tip frame,
  // hence r4.
  if (a == 5) {
    const Mat3& r4 = fk.frames[4].rotation;
    const FingerModel& fm = f == 0 ? m.thumb : m.fingers[f - 1];
    for (std::size_t i = 0; i < 3; ++i) jac.position_terms.emplace_back(b + 5 + i, r4.col(i));
    const auto e = rpy_rate_axes(fm.emf_rx_rpy[0], fm.emf_rx_rpy[1], fm.emf_rx_rpy[2]);
    for (std::size_t i = 0; i < 3; ++i) jac.rotation_terms.emplace_back(b + 8 + i, Vec3(r4 * e[i]));
  }
  jac.position = p;
  jac.rotation = fk.frames[a].rotation;
  return jac;
}

}  // namespace tovi_caliber
