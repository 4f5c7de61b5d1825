#pragma once
// Message values to their C records and back, and the release of the element arrays that the
// library allocates inside records.
//
//   ToviFrameHeader h = convert_frame_header(msg.header);     // frame_id cut at a character
//   FrameHeader back = frame_header_from_c(h);               // bad bytes become U+FFFD
//   free_hand_skeleton_joints(&rec);                         // joints NULL, count 0 afterwards

#include <cstdint>

#include "tovi/tovi.h"
#include "tovi_core/schemas/all.hpp"

namespace tovi_sdk_c {

namespace msg = tovi_core::schemas::generated;

ToviFrameHeader convert_frame_header(const msg::FrameHeader& header) noexcept;
msg::FrameHeader frame_header_from_c(const ToviFrameHeader& header);
ToviPose pose_to_c(const msg::Pose& pose) noexcept;
ToviSkeletonJoint skeleton_joint_to_c(const msg::SkeletonJoint& joint) noexcept;
ToviDiagnosticsCode diagnostics_code_to_c(const msg::DiagnosticsCode& code) noexcept;
ToviFingertipPose fingertip_pose_to_c(const msg::FingertipPose& pose) noexcept;
ToviFingerJointAngles finger_joint_angles_to_c(const msg::FingerJointAngles& finger) noexcept;
ToviImuData imu_data_to_c(const msg::ImuData& sample) noexcept;
msg::ImuData imu_data_from_c(const ToviImuData& sample);
// The sample's values with an empty frame id, for work that never reads it.
msg::ImuData imu_values_from_c(const ToviImuData& sample) noexcept;
// The frame id a C header has after frame_header_from_c and convert_frame_header, written
// straight from its bytes when they are ASCII (the text is made only for other bytes).
void frame_id_through_message(char (&dst)[sizeof(ToviFrameHeader::frame_id)],
                              const char (&src)[sizeof(ToviFrameHeader::frame_id)]);
msg::EmfPose emf_pose_from_c(const ToviEmfPose& pose) noexcept;

// Each releases the record's element array when it holds one, then sets its pointer to NULL
// and its count to 0; a NULL record does nothing.
void free_hand_skeleton_joints(ToviHandSkeleton* record) noexcept;
void free_fingertip_poses_array(ToviFingertipPoses* record) noexcept;
void free_hand_joint_angles_fingers(ToviHandJointAngles* record) noexcept;

// The body of tovi_buffer_free: a NULL pointer or a length of 0 does nothing.
void free_byte_buffer(std::uint8_t* data, std::size_t len) noexcept;

}  // namespace tovi_sdk_c
