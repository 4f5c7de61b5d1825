// The typed decoders: one postcard payload in, one C record to the host's callback, and every
// array made for that record released when the callback returns.

#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "export.hpp"
#include "records.hpp"
#include "status.hpp"
#include "strings.hpp"
#include "tovi/tovi.h"
#include "tovi_core/codec/postcard.hpp"

namespace tovi_sdk_c {
namespace {

template <class Rec>
using TypedCallback = void (*)(std::uint8_t event, const Rec* msg, void* user_data);

// The blocks allocated for one record, released together after the callback.
class RecordArrays {
 public:
  RecordArrays() = default;
  RecordArrays(const RecordArrays&) = delete;
  RecordArrays& operator=(const RecordArrays&) = delete;
  ~RecordArrays() {
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) std::free(*it);
  }

  // A C array of the source's length, each element converted by `one`; NULL and 0 when empty.
  template <class C, class M, class F>
  void convert(const std::vector<M>& src, C*& out, std::size_t& count, F&& one) {
    out = nullptr;
    count = 0;
    if (src.empty()) return;
    blocks_.reserve(blocks_.size() + 1);
    C* a = alloc_c_array<C>(src.size());
    blocks_.push_back(a);
    for (std::size_t i = 0; i < src.size(); ++i) a[i] = one(src[i]);
    out = a;
    count = src.size();
  }

 private:
  std::vector<void*> blocks_;
};

// Numbers and bytes are lent from the decoded message itself.
template <class T>
void lend(std::vector<T>& src, T*& out, std::size_t& count) noexcept {
  out = src.empty() ? nullptr : src.data();
  count = src.size();
}

constexpr std::uint8_t kEmpty[1] = {0};

template <class Msg, class Rec, class Build>
void decode_and_deliver(std::string_view name, std::uint8_t event, const std::uint8_t* data, std::size_t len,
                        TypedCallback<Rec> callback, void* user_data, Build&& build) noexcept {
  bool called = false;
  try {
    if (callback == nullptr) {
      set_last_error_owned(fmt::format("{}: NULL callback", name));
      return;
    }
    if (event != TOVI_SUB_EVENT_DATA) {
      called = true;
      callback(event, nullptr, user_data);
      return;
    }
    if (data == nullptr && len != 0) {
      set_last_error_owned(fmt::format("{}: NULL bytes with non-zero len", name));
      called = true;
      callback(TOVI_SUB_EVENT_ERROR, nullptr, user_data);
      return;
    }
    auto decoded = tovi_core::codec::from_postcard<Msg>(std::span<const std::uint8_t>(data ? data : kEmpty, len));
    if (!decoded) {
      set_last_error_owned(
          fmt::format("{}: postcard error: {}", name, tovi_core::codec::to_string(decoded.error())));
      called = true;
      callback(TOVI_SUB_EVENT_ERROR, nullptr, user_data);
      return;
    }
    Msg& m = decoded.value();
    RecordArrays arrays;
    Rec rec;  // every field is set below; padding is not written
    build(m, rec, arrays);
    called = true;
    callback(TOVI_SUB_EVENT_DATA, &rec, user_data);
  } catch (...) {
    report_internal_failure(name);
    // A failure while building the record is one unreadable message; one raised by the host's
    // own callback is not answered with a second call.
    if (!called && callback != nullptr) callback(TOVI_SUB_EVENT_ERROR, nullptr, user_data);
  }
}

ToviPointField point_field_to_c(const msg::PointField& f) noexcept {
  ToviPointField out;
  std::memset(&out, 0, sizeof out);
  copy_str_to_char_array(out.name, f.name);
  out.offset = f.offset;
  out.type = f.type;
  return out;
}

ToviEmfPose emf_pose_to_c(const msg::EmfPose& p) noexcept { return ToviEmfPose{pose_to_c(p.pose), p.confidence}; }

ToviFrameTransform frame_transform_to_c(const msg::FrameTransform& t) noexcept {
  ToviFrameTransform out;
  std::memset(&out, 0, sizeof out);
  out.timestamp_us = t.timestamp_us;
  copy_str_to_char_array(out.parent_frame_id, t.parent_frame_id);
  copy_str_to_char_array(out.child_frame_id, t.child_frame_id);
  out.translation = ToviVec3f{t.translation[0], t.translation[1], t.translation[2]};
  out.rotation = ToviQuatf{t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
  return out;
}

ToviDiagnosticsValue diagnostics_value_to_c(const msg::DiagnosticsValue& v) noexcept {
  ToviDiagnosticsValue out;
  std::memset(&out, 0, sizeof out);
  copy_str_to_char_array(out.name, v.name);
  copy_str_to_char_array(out.unit, v.unit);
  copy_str_to_char_array(out.statistic, v.statistic);
  out.valid = v.valid ? 1 : 0;
  out.value = v.value;
  out.reserved = 0;
  return out;
}

ToviDiagnosticsEntry diagnostics_entry_to_c(const msg::DiagnosticsEntry& e, RecordArrays& arrays) {
  ToviDiagnosticsEntry out;
  std::memset(&out, 0, sizeof out);
  out.id = e.id;
  copy_str_to_char_array(out.name, e.name);
  copy_str_to_char_array(out.kind, e.kind);
  copy_str_to_char_array(out.state, e.state);
  copy_str_to_char_array(out.level, e.level);
  copy_str_to_char_array(out.message, e.message);
  copy_str_to_char_array(out.action, e.action);
  arrays.convert(e.codes, out.codes, out.codes_count, diagnostics_code_to_c);
  arrays.convert(e.values, out.values, out.values_count, diagnostics_value_to_c);
  out.sample_valid = e.sample_valid ? 1 : 0;
  out.sample_timestamp_us = e.sample_timestamp_us;
  out.reserved = 0;
  return out;
}

ToviJointDiagnosticsEntry joint_diagnostics_entry_to_c(const msg::JointDiagnosticsEntry& e) noexcept {
  ToviJointDiagnosticsEntry out;
  std::memset(&out, 0, sizeof out);
  out.nid = e.nid;
  out.status_word = e.status_word;
  out.current = e.current;
  out.vbus_v_fb = e.vbus_v_fb;
  out.mcu_temp_c_fb = e.mcu_temp_c_fb;
  out.error_code_current = e.error_code_current;
  out.comm_response_rate_pct = e.comm_response_rate_pct;
  out.comm_timeout_total = e.comm_timeout_total;
  return out;
}

ToviHand2CommSummary comm_summary_to_c(const msg::Hand2CommSummary& c) noexcept {
  ToviHand2CommSummary out;
  std::memset(&out, 0, sizeof out);
  out.age_ms = c.age_ms;
  out.tactile_online_mask = c.tactile_online_mask;
  out.e2e_received = c.e2e_received;
  out.e2e_lost = c.e2e_lost;
  out.e2e_reordered = c.e2e_reordered;
  out.e2e_duplicates = c.e2e_duplicates;
  out.e2e_window_loss_x100 = c.e2e_window_loss_x100;
  out.rpc_total = c.rpc_total;
  out.rpc_retries = c.rpc_retries;
  out.rpc_timeouts = c.rpc_timeouts;
  out.comm_get_failures = c.comm_get_failures;
  for (std::size_t i = 0; i < 5; ++i) {
    out.tactile_response_rate_pct[i] = c.tactile_response_rate_pct[i];
    out.tactile_timeout_total[i] = c.tactile_timeout_total[i];
  }
  out.sdk_dropped = c.sdk_dropped;
  return out;
}

// The records that are a header and one array of numbers.
template <class Msg>
auto header_and_numbers() {
  return [](Msg& m, ToviTactileFrame& r, RecordArrays&) {
    r.header = convert_frame_header(m.header);
    lend(m.data, r.data, r.data_count);
  };
}

}  // namespace
}  // namespace tovi_sdk_c

using namespace tovi_sdk_c;  // NOLINT: the export bodies below read as the records they build

extern "C" TOVI_API void __tovi_decode_imu_data(uint8_t event, const uint8_t* data, size_t len,
                                                ToviImuDataCallback callback, void* user_data) {
  decode_and_deliver<msg::ImuData, ToviImuData>(
      "__tovi_decode_imu_data", event, data, len, callback, user_data,
      [](msg::ImuData& m, ToviImuData& r, RecordArrays&) { r = imu_data_to_c(m); });
}

extern "C" TOVI_API void __tovi_decode_point_cloud(uint8_t event, const uint8_t* data, size_t len,
                                                   ToviPointCloudCallback callback, void* user_data) {
  decode_and_deliver<msg::PointCloud, ToviPointCloud>(
      "__tovi_decode_point_cloud", event, data, len, callback, user_data,
      [](msg::PointCloud& m, ToviPointCloud& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        copy_str_to_char_array(r.frame_id, m.frame_id);
        r.point_stride = m.point_stride;
        a.convert(m.fields, r.fields, r.fields_count, point_field_to_c);
        lend(m.data, r.data, r.data_len);
      });
}

extern "C" TOVI_API void __tovi_decode_hand_skeleton(uint8_t event, const uint8_t* data, size_t len,
                                                     ToviHandSkeletonCallback callback, void* user_data) {
  decode_and_deliver<msg::HandSkeleton, ToviHandSkeleton>(
      "__tovi_decode_hand_skeleton", event, data, len, callback, user_data,
      [](msg::HandSkeleton& m, ToviHandSkeleton& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        a.convert(m.joints, r.joints, r.joints_count, skeleton_joint_to_c);
      });
}

extern "C" TOVI_API void __tovi_decode_tactile_frame(uint8_t event, const uint8_t* data, size_t len,
                                                     ToviTactileFrameCallback callback, void* user_data) {
  decode_and_deliver<msg::TactileFrame, ToviTactileFrame>("__tovi_decode_tactile_frame", event, data, len, callback,
                                                          user_data, header_and_numbers<msg::TactileFrame>());
}

extern "C" TOVI_API void __tovi_decode_tactile_zones(uint8_t event, const uint8_t* data, size_t len,
                                                     ToviTactileZonesCallback callback, void* user_data) {
  decode_and_deliver<msg::TactileZones, ToviTactileZones>(
      "__tovi_decode_tactile_zones", event, data, len, callback, user_data,
      [](msg::TactileZones& m, ToviTactileZones& r, RecordArrays&) {
        r.header = convert_frame_header(m.header);
        lend(m.palm, r.palm, r.palm_count);
        lend(m.thumb, r.thumb, r.thumb_count);
        lend(m.index, r.index, r.index_count);
        lend(m.middle, r.middle, r.middle_count);
        lend(m.ring, r.ring, r.ring_count);
        lend(m.pinky, r.pinky, r.pinky_count);
      });
}

extern "C" TOVI_API void __tovi_decode_emf_pose_array(uint8_t event, const uint8_t* data, size_t len,
                                                      ToviEmfPoseArrayCallback callback, void* user_data) {
  decode_and_deliver<msg::EmfPoseArray, ToviEmfPoseArray>(
      "__tovi_decode_emf_pose_array", event, data, len, callback, user_data,
      [](msg::EmfPoseArray& m, ToviEmfPoseArray& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        a.convert(m.poses, r.poses, r.poses_count, emf_pose_to_c);
      });
}

extern "C" TOVI_API void __tovi_decode_tactile_binary(uint8_t event, const uint8_t* data, size_t len,
                                                      ToviTactileBinaryCallback callback, void* user_data) {
  decode_and_deliver<msg::TactileBinary, ToviTactileBinary>("__tovi_decode_tactile_binary", event, data, len, callback,
                                                            user_data, header_and_numbers<msg::TactileBinary>());
}

extern "C" TOVI_API void __tovi_decode_fingertip_poses(uint8_t event, const uint8_t* data, size_t len,
                                                       ToviFingertipPosesCallback callback, void* user_data) {
  decode_and_deliver<msg::FingertipPoses, ToviFingertipPoses>(
      "__tovi_decode_fingertip_poses", event, data, len, callback, user_data,
      [](msg::FingertipPoses& m, ToviFingertipPoses& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        a.convert(m.poses, r.poses, r.poses_count, fingertip_pose_to_c);
      });
}

extern "C" TOVI_API void __tovi_decode_frame_transforms(uint8_t event, const uint8_t* data, size_t len,
                                                        ToviFrameTransformsCallback callback, void* user_data) {
  decode_and_deliver<msg::FrameTransforms, ToviFrameTransforms>(
      "__tovi_decode_frame_transforms", event, data, len, callback, user_data,
      [](msg::FrameTransforms& m, ToviFrameTransforms& r, RecordArrays& a) {
        a.convert(m.transforms, r.transforms, r.transforms_count, frame_transform_to_c);
      });
}

extern "C" TOVI_API void __tovi_decode_tactile_residual(uint8_t event, const uint8_t* data, size_t len,
                                                        ToviTactileResidualCallback callback, void* user_data) {
  decode_and_deliver<msg::TactileResidual, ToviTactileResidual>("__tovi_decode_tactile_residual", event, data, len,
                                                                callback, user_data,
                                                                header_and_numbers<msg::TactileResidual>());
}

extern "C" TOVI_API void __tovi_decode_diagnostics_frame(uint8_t event, const uint8_t* data, size_t len,
                                                         ToviDiagnosticsFrameCallback callback, void* user_data) {
  decode_and_deliver<msg::DiagnosticsFrame, ToviDiagnosticsFrame>(
      "__tovi_decode_diagnostics_frame", event, data, len, callback, user_data,
      [](msg::DiagnosticsFrame& m, ToviDiagnosticsFrame& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        copy_str_to_char_array(r.serial_number, m.serial_number);
        copy_str_to_char_array(r.level, m.level);
        a.convert(m.components, r.components, r.components_count,
                  [&a](const msg::DiagnosticsEntry& e) { return diagnostics_entry_to_c(e, a); });
        a.convert(m.before_power_off, r.before_power_off, r.before_power_off_count, diagnostics_code_to_c);
      });
}

extern "C" TOVI_API void __tovi_decode_hand_joint_angles(uint8_t event, const uint8_t* data, size_t len,
                                                         ToviHandJointAnglesCallback callback, void* user_data) {
  decode_and_deliver<msg::HandJointAngles, ToviHandJointAngles>(
      "__tovi_decode_hand_joint_angles", event, data, len, callback, user_data,
      [](msg::HandJointAngles& m, ToviHandJointAngles& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        a.convert(m.fingers, r.fingers, r.fingers_count, finger_joint_angles_to_c);
      });
}

extern "C" TOVI_API void __tovi_decode_hand_joint_states(uint8_t event, const uint8_t* data, size_t len,
                                                         ToviHandJointStatesCallback callback, void* user_data) {
  decode_and_deliver<msg::HandJointStates, ToviHandJointStates>(
      "__tovi_decode_hand_joint_states", event, data, len, callback, user_data,
      [](msg::HandJointStates& m, ToviHandJointStates& r, RecordArrays&) {
        r.header = convert_frame_header(m.header);
        lend(m.position, r.position, r.position_count);
        lend(m.velocity, r.velocity, r.velocity_count);
        lend(m.effort, r.effort, r.effort_count);
      });
}

extern "C" TOVI_API void __tovi_decode_joint_state_frame(uint8_t event, const uint8_t* data, size_t len,
                                                         ToviJointStateFrameCallback callback, void* user_data) {
  decode_and_deliver<msg::JointStateFrame, ToviJointStateFrame>(
      "__tovi_decode_joint_state_frame", event, data, len, callback, user_data,
      [](msg::JointStateFrame& m, ToviJointStateFrame& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        r.num_joints = m.num_joints;
        a.convert(m.joints, r.joints, r.joints_count, [](const msg::JointStateEntry& j) {
          ToviJointStateEntry out;
          std::memset(&out, 0, sizeof out);
          out.nid = j.nid;
          out.position = j.position;
          out.velocity = j.velocity;
          out.effort = j.effort;
          return out;
        });
      });
}

extern "C" TOVI_API void __tovi_decode_tactile_glove_frame(uint8_t event, const uint8_t* data, size_t len,
                                                           ToviTactileGloveFrameCallback callback, void* user_data) {
  decode_and_deliver<msg::TactileGloveFrame, ToviTactileGloveFrame>(
      "__tovi_decode_tactile_glove_frame", event, data, len, callback, user_data,
      [](msg::TactileGloveFrame& m, ToviTactileGloveFrame& r, RecordArrays&) {
        r.handedness = m.handedness;
        r.sequence = m.sequence;
        r.timestamp_ms = m.timestamp_ms;
        lend(m.pressure, r.pressure, r.pressure_count);
      });
}

extern "C" TOVI_API void __tovi_decode_tactile_glove_status(uint8_t event, const uint8_t* data, size_t len,
                                                            ToviTactileGloveStatusCallback callback, void* user_data) {
  decode_and_deliver<msg::TactileGloveStatus, ToviTactileGloveStatus>(
      "__tovi_decode_tactile_glove_status", event, data, len, callback, user_data,
      [](msg::TactileGloveStatus& m, ToviTactileGloveStatus& r, RecordArrays&) {
        r.state = m.state;
        r.last_frame_age_ms = m.last_frame_age_ms;
      });
}

extern "C" TOVI_API void __tovi_decode_fingertip_sensor_data(uint8_t event, const uint8_t* data, size_t len,
                                                             ToviFingertipSensorDataCallback callback,
                                                             void* user_data) {
  decode_and_deliver<msg::FingertipSensorData, ToviFingertipSensorData>(
      "__tovi_decode_fingertip_sensor_data", event, data, len, callback, user_data,
      [](msg::FingertipSensorData& m, ToviFingertipSensorData& r, RecordArrays&) {
        r.header = convert_frame_header(m.header);
        r.info_digest = m.info_digest;
        lend(m.data, r.data, r.data_len);
      });
}

extern "C" TOVI_API void __tovi_decode_joint_diagnostics_frame(uint8_t event, const uint8_t* data, size_t len,
                                                               ToviJointDiagnosticsFrameCallback callback,
                                                               void* user_data) {
  decode_and_deliver<msg::JointDiagnosticsFrame, ToviJointDiagnosticsFrame>(
      "__tovi_decode_joint_diagnostics_frame", event, data, len, callback, user_data,
      [](msg::JointDiagnosticsFrame& m, ToviJointDiagnosticsFrame& r, RecordArrays& a) {
        r.header = convert_frame_header(m.header);
        r.num_joints = m.num_joints;
        a.convert(m.joints, r.joints, r.joints_count, joint_diagnostics_entry_to_c);
        r.comm = comm_summary_to_c(m.comm);
      });
}

extern "C" TOVI_API ToviStatus __tovi_decode_hw_version(const uint8_t* bytes, size_t len, ToviHwVersion* out) {
  return c_export("__tovi_decode_hw_version", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    if (bytes == nullptr && len != 0) return x.invalid_arg("NULL bytes with non-zero len");
    auto v = tovi_core::codec::from_postcard<msg::HwVersion>(
        std::span<const std::uint8_t>(bytes != nullptr ? bytes : tovi_sdk_c::kEmpty, len));
    if (!v) {
      return report_error(TOVI_ERR_PROTOCOL, fmt::format("__tovi_decode_hw_version: postcard error: {}",
                                                         tovi_core::codec::to_string(v.error())));
    }
    *out = ToviHwVersion{v.value().major, v.value().minor, v.value().patch};
    return TOVI_OK;
  });
}
