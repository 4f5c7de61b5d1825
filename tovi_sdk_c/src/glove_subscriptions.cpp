// The glove's typed subscriptions: one fixed topic each, delivered as its decoded C record.

#include <string_view>

#include "export.hpp"
#include "subscriptions.hpp"
#include "tovi/tovi.h"

namespace tovi_sdk_c {
namespace {

// Exports one C entry point per fixed topic, each a macro-generated wrapper around the single
// template below. A wrapper fixes the callback type and the decoder as template arguments and
// passes its own name and the topic as literals. glove_subscribe then checks the pointers inside
// c_export and hands everything to subscribe_typed, which receives out_sub for the result. Because
// Decode is a template argument with a full signature, a decoder that doesn't take the record's
// callback type fails to compile instead of failing at run time. The functions share no state.
template <class Callback, void (*Decode)(uint8_t, const uint8_t*, size_t, Callback, void*)>
ToviStatus glove_subscribe(std::string_view name, std::string_view path, ToviDevice* device, Callback callback,
                           void* user_data, ToviSubscription** out_sub) {
  return c_export(name, [&](const Export& x) {
    // The order of these checks decides what is reported when several pointers are null: a call
    // with all three null names out_sub, not device. They precede subscribe_typed, so a refused
    // call starts no subscription and leaves *out_sub as it was.
    if (out_sub == nullptr) return x.null_arg("out_sub");
    // user_data has no such check: it is only passed along, so a callback that needs no context
    // can be registered with null.
    if (callback == nullptr) return x.null_arg("callback");
    if (device == nullptr) return x.null_arg("device");
    // The paths below are literals, so data() is NUL-terminated.
    return subscribe_typed<Callback, Decode>(name, device, path.data(), callback, user_data, out_sub);
  });
}

}  // namespace
}  // namespace tovi_sdk_c

// record##Callback pastes the callback type from the record name, so a new record needs a type of
// exactly that name in scope. #export_name makes the reported name from the function name, which
// keeps the two in step. The topic must stay a string literal, because glove_subscribe passes
// path.data() on as a C string and a view without a terminator would be read past its end. The
// expansion ends with the function's closing brace, so invocations take no semicolon.
#define TOVI_GLOVE_SUBSCRIBE(export_name, topic, record, decoder)                                            \
  extern "C" TOVI_API ToviStatus export_name(ToviDevice* device, record##Callback callback, void* user_data,  \
                                             ToviSubscription** out_sub) {                                   \
    return tovi_sdk_c::glove_subscribe<record##Callback, &decoder>(#export_name, topic, device, callback,     \
                                                                   user_data, out_sub);                      \
  }

// This line becomes tovi_glove_subscribe_emf_poses, taking a ToviEmfPoseArrayCallback and
// subscribing to "emf_poses". Entries with the same record and decoder, such as "imu_data/index"
// and "imu_raw/index", use the same instantiation of glove_subscribe and differ only in the name
// and topic passed at run time.
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_emf_poses, "emf_poses", ToviEmfPoseArray, __tovi_decode_emf_pose_array)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_hand_joint_angles, "hand_joint_angles", ToviHandJointAngles,
                     __tovi_decode_hand_joint_angles)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_hand_skeleton, "hand_skeleton", ToviHandSkeleton, __tovi_decode_hand_skeleton)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_data_index, "imu_data/index", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_data_middle, "imu_data/middle", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_data_palm, "imu_data/palm", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_data_pinky, "imu_data/pinky", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_data_ring, "imu_data/ring", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_data_thumb, "imu_data/thumb", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_index, "imu_raw/index", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_middle, "imu_raw/middle", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_palm, "imu_raw/palm", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_pinky, "imu_raw/pinky", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_ring, "imu_raw/ring", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_imu_thumb, "imu_raw/thumb", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_tactile, "tactile", ToviTactileFrame, __tovi_decode_tactile_frame)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_tactile_binary, "tactile_binary", ToviTactileBinary,
                     __tovi_decode_tactile_binary)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_tactile_point_cloud, "tactile_point_cloud", ToviPointCloud,
                     __tovi_decode_point_cloud)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_tactile_residual, "tactile_residual", ToviTactileResidual,
                     __tovi_decode_tactile_residual)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_tactile_zones, "tactile_zones", ToviTactileZones, __tovi_decode_tactile_zones)
TOVI_GLOVE_SUBSCRIBE(tovi_glove_subscribe_tip_poses, "tip_poses", ToviFingertipPoses, __tovi_decode_fingertip_poses)

// The hands' typed subscriptions: the same body over their fixed topics.
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_diagnostics, "diagnostics", ToviDiagnosticsFrame, __tovi_decode_diagnostics_frame)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_fingertip_index_data, "fingertip/index/data", ToviFingertipSensorData, __tovi_decode_fingertip_sensor_data)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_fingertip_middle_data, "fingertip/middle/data", ToviFingertipSensorData, __tovi_decode_fingertip_sensor_data)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_fingertip_pinky_data, "fingertip/pinky/data", ToviFingertipSensorData, __tovi_decode_fingertip_sensor_data)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_fingertip_ring_data, "fingertip/ring/data", ToviFingertipSensorData, __tovi_decode_fingertip_sensor_data)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_fingertip_thumb_data, "fingertip/thumb/data", ToviFingertipSensorData, __tovi_decode_fingertip_sensor_data)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_imu, "imu", ToviImuData, __tovi_decode_imu_data)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_joint_diagnostics, "joint_diagnostics", ToviJointDiagnosticsFrame, __tovi_decode_joint_diagnostics_frame)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_2_subscribe_joint_states, "joint_states", ToviJointStateFrame, __tovi_decode_joint_state_frame)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_subscribe_joint_states, "joint/states", ToviHandJointStates, __tovi_decode_hand_joint_states)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_subscribe_tactile_pressure_frame, "tactile/pressure_frame", ToviTactileGloveFrame, __tovi_decode_tactile_glove_frame)
TOVI_GLOVE_SUBSCRIBE(tovi_hand_subscribe_tactile_status, "tactile/status", ToviTactileGloveStatus, __tovi_decode_tactile_glove_status)
