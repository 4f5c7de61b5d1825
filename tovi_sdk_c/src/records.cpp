#include "records.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "strings.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk_c {

ToviFrameHeader convert_frame_header(const msg::FrameHeader& header) noexcept {
  ToviFrameHeader out;
  out.seq = header.seq;
  out.timestamp_us = header.timestamp_us;
  copy_str_to_char_array(out.frame_id, header.frame_id);
  return out;
}

msg::FrameHeader frame_header_from_c(const ToviFrameHeader& header) {
  const char* id = header.frame_id;
  const auto n = static_cast<std::size_t>(
      std::find(id, id + sizeof header.frame_id, '\0') - id);
  return msg::FrameHeader{header.seq, header.timestamp_us, tovi_core::text::from_utf8_lossy(std::string_view(id, n))};
}

ToviPose pose_to_c(const msg::Pose& pose) noexcept {
  return ToviPose{{pose.position[0], pose.position[1], pose.position[2]},
                  {pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w}};
}

ToviSkeletonJoint skeleton_joint_to_c(const msg::SkeletonJoint& joint) noexcept {
  ToviSkeletonJoint out;
  copy_str_to_char_array(out.name, joint.name);
  out.pose = pose_to_c(joint.pose);
  out.confidence = joint.confidence;
  return out;
}

ToviDiagnosticsCode diagnostics_code_to_c(const msg::DiagnosticsCode& code) noexcept {
  ToviDiagnosticsCode out;
  std::memset(&out, 0, sizeof out);
  out.code = code.code;
  copy_str_to_char_array(out.full_code, code.full_code);
  copy_str_to_char_array(out.name, code.name);
  out.active = code.active ? 1 : 0;
  copy_str_to_char_array(out.display_level, code.display_level);
  out.reserved = 0;
  return out;
}

void free_hand_skeleton_joints(ToviHandSkeleton* record) noexcept {
  if (record != nullptr) release_c_array(record->joints, record->joints_count);
}

void free_fingertip_poses_array(ToviFingertipPoses* record) noexcept {
  if (record != nullptr) release_c_array(record->poses, record->poses_count);
}

void free_hand_joint_angles_fingers(ToviHandJointAngles* record) noexcept {
  if (record != nullptr) release_c_array(record->fingers, record->fingers_count);
}

}  // namespace tovi_sdk_c
