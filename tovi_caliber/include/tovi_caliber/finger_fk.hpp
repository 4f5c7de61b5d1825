// Forward kinematics of the skeleton hand model, with analytic frame Jacobians.
#pragma once

#include "tovi_caliber/math.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace tovi_caliber {

struct FkFrame {
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};

/// Frames 0 metacarpal point, 1 after the base joints, 2..3 the next joints, 4 fingertip, 5 receiver coil.
struct FingerFk {
  std::array<FkFrame, 6> frames;
  std::size_t dof = 0;                 // 5 thumb, 4 long finger
  std::array<Vec3, 5> dof_axes{};      // unit axis of each joint, start frame
  std::array<Vec3, 5> dof_positions{};  // a point on each joint axis, start frame
};

struct FrameJacobian {
  std::vector<std::pair<std::size_t, Vec3>> position_terms;
  std::vector<std::pair<std::size_t, Vec3>> rotation_terms;
  Vec3 position = Vec3::Zero();
  Mat3 rotation = Mat3::Identity();
};

/// 0, 5, 9, 13, 17 for fingers 0..4.
std::size_t finger_angle_offset(std::size_t f);
/// The finger's slice (5 or 4 angles) of a 21-angle pose vector.
std::span<const double> finger_angles(std::size_t f, std::span<const double> pose_angles);

Mat4 hand_frame_in_tx(const HandModel& m);
Mat4 tx_in_hand_frame(const HandModel& m);
Mat4 fk_start_transform(const HandModel& m, bool wrist_frame);

FingerFk finger_fk(const HandModel& m, std::size_t f, std::span<const double> angles, bool wrist_frame);
FingerFk finger_fk_tx(const HandModel& m, std::size_t f, std::span<const double> angles);
std::array<FkFrame, 6> finger_frames_in_wrist(const HandModel& m, std::size_t f, std::span<const double> angles);

/// Jacobian of frame a of `fk` w.r.t. the calibration parameters: skeleton columns from b, angles from c.
FrameJacobian fk_frame_jacobian(const HandModel& m, const FingerFk& fk, std::size_t f, std::size_t a, std::size_t b,
                                std::size_t c, bool wrist_frame);

/// Start-frame axes about which R(r, p, y) turns when roll, pitch or yaw grows.
std::array<Vec3, 3> rpy_rate_axes(double roll, double pitch, double yaw);

}  // namespace tovi_caliber
