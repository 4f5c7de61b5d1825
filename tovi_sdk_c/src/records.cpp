/*
 * Copies message values into C records and back, and releases the element arrays that some records
 * hold. Larger records are built from the smaller converters: IMU samples reuse the header
 * conversion, while skeleton joints and fingertips reuse the pose conversion. Towards C, text is
 * cut to fit a fixed char array; from C, it is read up to the first NUL and decoded leniently as
 * UTF-8. The conversions that build message text are left without noexcept, while the ones that
 * only copy numbers or fill C arrays are noexcept.
 */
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
  // The search stops at the end of the array, so an id that fills it without a NUL is taken whole
  // and nothing beyond it is read. An array starting with "imu" and a NUL gives n = 3.
  const auto n = static_cast<std::size_t>(
      std::find(id, id + sizeof header.frame_id, '\0') - id);
  return msg::FrameHeader{header.seq, header.timestamp_us, tovi_core::text::from_utf8_lossy(std::string_view(id, n))};
}

ToviPose pose_to_c(const msg::Pose& pose) noexcept {
  // The braces fill fields by position, so this depends on the C structs declaring x, y, z and
  // then x, y, z, w.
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
  // Every byte, padding included, starts at zero before the fields are filled in.
  std::memset(&out, 0, sizeof out);
  out.code = code.code;
  copy_str_to_char_array(out.full_code, code.full_code);
  copy_str_to_char_array(out.name, code.name);
  out.active = code.active ? 1 : 0;
  copy_str_to_char_array(out.display_level, code.display_level);
  out.reserved = 0;
  return out;
}

ToviFingertipPose fingertip_pose_to_c(const msg::FingertipPose& p) noexcept {
  return ToviFingertipPose{pose_to_c(p.pose), p.confidence};
}

ToviFingerJointAngles finger_joint_angles_to_c(const msg::FingerJointAngles& f) noexcept {
  ToviFingerJointAngles out;
  // The C record has a fixed five angles per finger, copied in the message's order.
  for (std::size_t i = 0; i < 5; ++i) out.angles[i] = f.angles[i];
  out.confidence = f.confidence;
  return out;
}

ToviImuData imu_data_to_c(const msg::ImuData& m) noexcept {
  ToviImuData r;
  r.header = convert_frame_header(m.header);
  r.orientation = ToviQuatd{m.orientation.x, m.orientation.y, m.orientation.z, m.orientation.w};
  // The byte count comes from the C array, so the message's array must have the same element type
  // and at least as many elements. The same holds for the other two covariances.
  std::memcpy(r.orientation_covariance, m.orientation_covariance.data(), sizeof r.orientation_covariance);
  r.angular_velocity = ToviVec3d{m.angular_velocity.x, m.angular_velocity.y, m.angular_velocity.z};
  std::memcpy(r.angular_velocity_covariance, m.angular_velocity_covariance.data(), sizeof r.angular_velocity_covariance);
  r.linear_acceleration = ToviVec3d{m.linear_acceleration.x, m.linear_acceleration.y, m.linear_acceleration.z};
  std::memcpy(r.linear_acceleration_covariance, m.linear_acceleration_covariance.data(),
              sizeof r.linear_acceleration_covariance);
  return r;
}

// Leaves frame_id alone, so no text is decoded and the call can stay noexcept; imu_data_from_c
// adds the id on top.
msg::ImuData imu_values_from_c(const ToviImuData& r) noexcept {
  msg::ImuData m;
  m.header.seq = r.header.seq;
  m.header.timestamp_us = r.header.timestamp_us;
  m.orientation.x = r.orientation.x;
  m.orientation.y = r.orientation.y;
  m.orientation.z = r.orientation.z;
  m.orientation.w = r.orientation.w;
  std::memcpy(m.orientation_covariance.data(), r.orientation_covariance, sizeof r.orientation_covariance);
  m.angular_velocity.x = r.angular_velocity.x;
  m.angular_velocity.y = r.angular_velocity.y;
  m.angular_velocity.z = r.angular_velocity.z;
  std::memcpy(m.angular_velocity_covariance.data(), r.angular_velocity_covariance, sizeof r.angular_velocity_covariance);
  m.linear_acceleration.x = r.linear_acceleration.x;
  m.linear_acceleration.y = r.linear_acceleration.y;
  m.linear_acceleration.z = r.linear_acceleration.z;
  std::memcpy(m.linear_acceleration_covariance.data(), r.linear_acceleration_covariance,
              sizeof r.linear_acceleration_covariance);
  return m;
}

msg::ImuData imu_data_from_c(const ToviImuData& r) {
  msg::ImuData m = imu_values_from_c(r);
  // Going through frame_header_from_c keeps one decoding rule for ids; the seq and timestamp it
  // also returns are dropped, being set already.
  m.header.frame_id = frame_header_from_c(r.header).frame_id;
  return m;
}

void frame_id_through_message(char (&dst)[sizeof(ToviFrameHeader::frame_id)],
                              const char (&src)[sizeof(ToviFrameHeader::frame_id)]) {
  constexpr std::size_t size = sizeof(ToviFrameHeader::frame_id);
  const auto n = static_cast<std::size_t>(std::find(src, src + size, '\0') - src);
  // Whole ASCII ids fit with their NUL, and ASCII is its own lossy decoding.
  const bool ascii = n < size && std::all_of(src, src + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    // memmove, because dst and src may be the same array when a header is rewritten in place.
    std::memmove(dst, src, n);
    // Since n < size here, at least one zero is written, which ends the text; "imu" is followed by
    // size - 3 zeros.
    std::memset(dst + n, 0, size - n);
    return;
  }
  // Reached by ids with a byte of 0x80 or above, or with no NUL. Decoding can lengthen the text,
  // as one bad byte becomes the three bytes of U+FFFD, so an id that fitted before may be cut
  // here.
  copy_str_to_char_array(dst, tovi_core::text::from_utf8_lossy(std::string_view(src, n)));
}

msg::EmfPose emf_pose_from_c(const ToviEmfPose& p) noexcept {
  msg::EmfPose m;
  // The reverse of pose_to_c: named x, y, z in C become elements 0, 1, 2 of the message's
  // position.
  m.pose.position = {p.pose.position.x, p.pose.position.y, p.pose.position.z};
  m.pose.orientation.x = p.pose.orientation.x;
  m.pose.orientation.y = p.pose.orientation.y;
  m.pose.orientation.z = p.pose.orientation.z;
  m.pose.orientation.w = p.pose.orientation.w;
  m.confidence = p.confidence;
  return m;
}

void free_hand_skeleton_joints(ToviHandSkeleton* record) noexcept {
  // Only the array is released; the record itself stays the caller's. With the pointer and count
  // cleared, a second call finds nothing to release.
  if (record != nullptr) release_c_array(record->joints, record->joints_count);
}

void free_fingertip_poses_array(ToviFingertipPoses* record) noexcept {
  if (record != nullptr) release_c_array(record->poses, record->poses_count);
}

void free_hand_joint_angles_fingers(ToviHandJointAngles* record) noexcept {
  if (record != nullptr) release_c_array(record->fingers, record->fingers_count);
}

}  // namespace tovi_sdk_c
