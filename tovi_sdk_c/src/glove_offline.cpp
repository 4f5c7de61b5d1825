// The offline glove pipeline: the glove's hand solver and IMU filters on data the host supplies.

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "export.hpp"
#include "handle.hpp"
#include "records.hpp"
#include "strings.hpp"
#include "tovi/tovi.h"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_glove/offline_pipeline.hpp"

namespace glove = tovi_sdk::devices::tovi_glove;

// The handle the host holds. into_raw gives it out, share lends a running call a reference of its
// own, and free gives up the host's, so the pipeline lasts until the last of them is gone.
struct ToviGloveOfflinePipeline : tovi_sdk_c::Handle<ToviGloveOfflinePipeline, glove::ToviGloveOfflinePipeline> {};

namespace tovi_sdk_c {
namespace {

// An exact count, not a minimum: an input of 4 or of 6 poses is refused.
constexpr std::size_t kEmfPoseCount = 5;

// The checks every pose computation shares, in their order, then the input as a message.
CResult<msg::EmfPoseArray> checked_emf_input(const Export& x, ToviGloveOfflinePipeline* pipeline, const void* out,
                                             const ToviEmfPoseArray* input) {
  using tovi_core::make_err;
  // The order matters in one place: input has to be known non-NULL before input->poses is read.
  // out is only compared with NULL, which is why a plain const void* serves all three record
  // types.
  if (pipeline == nullptr) return make_err(x.null_arg("pipeline"));
  if (out == nullptr) return make_err(x.null_arg("out"));
  if (input == nullptr) return make_err(x.null_arg("input"));
  if (input->poses == nullptr) return make_err(x.null_arg("input->poses"));
  // This check has to come before the loop below, which reads kEmfPoseCount elements whatever the
  // host's count says.
  if (input->poses_count != kEmfPoseCount) {
    return make_err(x.invalid_arg(fmt::format("input->poses_len must be {}, got {}", kEmfPoseCount, input->poses_count)));
  }
  msg::EmfPoseArray m;
  m.header = frame_header_from_c(input->header);
  m.poses.reserve(kEmfPoseCount);
  for (std::size_t i = 0; i < kEmfPoseCount; ++i) m.poses.push_back(emf_pose_from_c(input->poses[i]));
  return m;
}

// A newly allocated C array of the elements, in order; NULL for none.
template <class C, class M, class F>
void fill_array(const std::vector<M>& src, C*& out, std::size_t& count, F&& one) {
  // The array passes to the host with the record it is stored in. Pointer and count are set
  // together at the end, so they describe the same array; an empty src gives a count of 0.
  C* a = alloc_c_array<C>(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) a[i] = one(src[i]);
  out = a;
  count = src.size();
}

// The common path of the three pose exports: check and convert the input, run compute on the
// pipeline, then let fill turn the result's list into the record's C array. The exports differ
// only in their name, the pipeline method and the element converter.
template <class Rec, class Compute, class Fill>
ToviStatus offline_pose_export(std::string_view name, ToviGloveOfflinePipeline* pipeline, const ToviEmfPoseArray* input,
                               Rec* out, Compute&& compute, Fill&& fill) {
  return c_export(name, [&](const Export& x) {
    // This has to precede share, which needs a non-NULL handle. The error is a ToviStatus whose
    // text is already stored, so it is returned without going through fail.
    auto m = checked_emf_input(x, pipeline, out, input);
    if (!m) return m.error();
    auto p = ToviGloveOfflinePipeline::share(pipeline);  // held until the call is done
    auto result = compute(*p, *m);
    if (!result) return x.fail(result.error());
    // The record is built aside and copied to out last, so a failed call leaves the host's record
    // as it was. It starts without initial values: whatever the header line does not set, fill has
    // to. The final copy does not release arrays that out already held, so a host frees a record
    // before using it again.
    Rec rec;
    rec.header = convert_frame_header(result->header);
    fill(*result, rec);
    *out = rec;
    return TOVI_OK;
  });
}

ToviStatus offline_imu_export(std::string_view name, ToviGloveOfflinePipeline* pipeline, glove::ImuPart part,
                              const ToviImuData* in, ToviImuData* out) {
  return c_export(name, [&](const Export& x) {
    if (pipeline == nullptr) return x.null_arg("pipeline");
    if (in == nullptr) return x.null_arg("in");
    if (out == nullptr) return x.null_arg("out");
    // The output is the input with the fused orientation (and a zero first orientation
    // covariance), its frame id as a message would carry it. The filters never read the
    // frame id, so no text is made for it. The input may be the output.
    // The call holds its own reference: a free of the handle on another thread meanwhile (the
    // call may wait for the lock behind a long solve) leaves the pipeline to this call.
    auto p = ToviGloveOfflinePipeline::share(pipeline);
    // Sized from the C struct's own array, so the memcpy below covers the whole field. The text is
    // prepared in a local because out may be the same record as in.
    char frame_id[sizeof in->header.frame_id];
    frame_id_through_message(frame_id, in->header.frame_id);
    auto q = p->compute_imu_orientation(part, imu_values_from_c(*in));
    // Nothing has been written to out up to here, so a failure leaves it unchanged even when it is
    // also the input.
    if (!q) return x.fail(q.error());
    // Carries over the fields that are not computed here. It has to come before the three writes
    // below, which it would otherwise overwrite with the input's values.
    if (out != in) *out = *in;
    std::memcpy(out->header.frame_id, frame_id, sizeof frame_id);
    out->orientation = ToviQuatd{(*q)[0], (*q)[1], (*q)[2], (*q)[3]};
    // Only the first entry is cleared; the other covariance entries stay as the input had them.
    out->orientation_covariance[0] = 0.0;
    return TOVI_OK;
  });
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API ToviStatus tovi_glove_offline_create(const char* serial_number, int32_t hand_side,
                                                        const char* urdf_path, ToviGloveOfflinePipeline** out_pipeline) {
  return c_export("tovi_glove_offline_create", [&](const Export& x) {
    // Once this check has passed, the handle is set to NULL before anything else can fail, so a
    // host that ignores the status does not find an old pointer there.
    if (out_pipeline == nullptr) return x.null_arg("out_pipeline");
    *out_pipeline = nullptr;
    // Other values have to be refused here, because the mapping to HandSide further down would
    // turn anything that is not RIGHT into Left.
    if (hand_side != TOVI_HANDEDNESS_LEFT && hand_side != TOVI_HANDEDNESS_RIGHT) {
      return x.invalid_arg(fmt::format("unknown hand_side {}", hand_side));
    }
    auto serial = tovi_sdk_c::c_str_arg(serial_number);
    if (!serial) return serial.error();
    // A NULL urdf_path is allowed and reaches create as an empty optional; a path that is given
    // but unusable is an error and does not count as absent.
    std::optional<std::string> path;
    if (urdf_path != nullptr) {
      auto p = tovi_sdk_c::c_str_arg(urdf_path);
      if (!p) return p.error();
      path = std::string(*p);
    }
    const auto side = hand_side == TOVI_HANDEDNESS_RIGHT ? glove::HandSide::Right : glove::HandSide::Left;
    auto created = glove::ToviGloveOfflinePipeline::create(std::string(*serial), side, path);
    // On success into_raw hands the pipeline to the host, which gives it back with
    // tovi_glove_offline_free.
    if (!created) return x.fail(created.error());
    *out_pipeline = ToviGloveOfflinePipeline::into_raw(std::move(created).value());
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_glove_offline_free(ToviGloveOfflinePipeline* pipeline) {
  // Gives up the host's reference only. A computation still running on another thread holds its
  // own from share, and the pipeline then goes when that call returns.
  c_export("tovi_glove_offline_free", [&](const Export&) { ToviGloveOfflinePipeline::free(pipeline); });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_handedness(ToviGloveOfflinePipeline* pipeline, int32_t* out) {
  return c_export("tovi_glove_offline_handedness", [&](const Export& x) {
    if (pipeline == nullptr) return x.null_arg("pipeline");
    // The reference from share is a temporary that lives to the end of the statement, so the
    // pipeline cannot go away while handedness() runs.
    if (out == nullptr) return x.null_arg("out");
    *out = ToviGloveOfflinePipeline::share(pipeline)->handedness();
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_urdf_source(ToviGloveOfflinePipeline* pipeline, int32_t* out) {
  return c_export("tovi_glove_offline_urdf_source", [&](const Export& x) {
    if (pipeline == nullptr) return x.null_arg("pipeline");
    if (out == nullptr) return x.null_arg("out");
    *out = ToviGloveOfflinePipeline::share(pipeline)->urdf_source();
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_serial_number(ToviGloveOfflinePipeline* pipeline, char* buf,
                                                               size_t len, size_t* out_needed) {
  return c_export("tovi_glove_offline_serial_number", [&](const Export& x) {
    if (pipeline == nullptr) return x.null_arg("pipeline");
    const auto serial = ToviGloveOfflinePipeline::share(pipeline)->serial();
    return tovi_sdk_c::copy_str_to_buffer(buf, len, serial, out_needed, x.name());
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_urdf_source_path(ToviGloveOfflinePipeline* pipeline, char* buf,
                                                                  size_t len, size_t* out_needed) {
  return c_export("tovi_glove_offline_urdf_source_path", [&](const Export& x) {
    if (pipeline == nullptr) return x.null_arg("pipeline");
    const auto path = ToviGloveOfflinePipeline::share(pipeline)->urdf_path();
    // No path is a success and reads as an empty string: the needed size is 1, for the terminator
    // alone. Both outputs are optional here, and with len 0 nothing is written to buf.
    if (!path) {
      if (out_needed != nullptr) *out_needed = 1;
      if (buf != nullptr && len != 0) buf[0] = '\0';
      return TOVI_OK;
    }
    // The conversion replaces bytes that are not valid UTF-8, so the text can differ from the path
    // on disk. The size is worked out on the converted text.
    return tovi_sdk_c::copy_str_to_buffer(buf, len, tovi_core::text::from_utf8_lossy(*path), out_needed, x.name());
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_compute_hand_joint_angles(ToviGloveOfflinePipeline* pipeline,
                                                                           const ToviEmfPoseArray* input,
                                                                           ToviHandJointAngles* out) {
  return tovi_sdk_c::offline_pose_export(
      "tovi_glove_offline_compute_hand_joint_angles", pipeline, input, out,
      [](glove::ToviGloveOfflinePipeline& p, const auto& in) { return p.compute_hand_joint_angles(in); },
      [](const auto& m, ToviHandJointAngles& r) {
        // The fingers array allocated here is the host's to release, through
        // tovi_hand_joint_angles_free.
        tovi_sdk_c::fill_array(m.fingers, r.fingers, r.fingers_count, tovi_sdk_c::finger_joint_angles_to_c);
      });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_compute_hand_skeleton(ToviGloveOfflinePipeline* pipeline,
                                                                       const ToviEmfPoseArray* input,
                                                                       ToviHandSkeleton* out) {
  return tovi_sdk_c::offline_pose_export(
      "tovi_glove_offline_compute_hand_skeleton", pipeline, input, out,
      [](glove::ToviGloveOfflinePipeline& p, const auto& in) { return p.compute_hand_skeleton(in); },
      [](const auto& m, ToviHandSkeleton& r) {
        // Released by the host through tovi_hand_skeleton_free.
        tovi_sdk_c::fill_array(m.joints, r.joints, r.joints_count, tovi_sdk_c::skeleton_joint_to_c);
      });
}

extern "C" TOVI_API ToviStatus tovi_glove_offline_compute_tip_poses(ToviGloveOfflinePipeline* pipeline,
                                                                   const ToviEmfPoseArray* input,
                                                                   ToviFingertipPoses* out) {
  return tovi_sdk_c::offline_pose_export(
      "tovi_glove_offline_compute_tip_poses", pipeline, input, out,
      [](glove::ToviGloveOfflinePipeline& p, const auto& in) { return p.compute_tip_poses(in); },
      [](const auto& m, ToviFingertipPoses& r) {
        tovi_sdk_c::fill_array(m.poses, r.poses, r.poses_count, tovi_sdk_c::fingertip_pose_to_c);
      });
}

// part_name is both pasted into the symbol and turned into text for error messages, so palm gives
// tovi_glove_offline_compute_imu_data_palm in both places.
#define TOVI_OFFLINE_IMU(part_name, part)                                                                       \
  extern "C" TOVI_API ToviStatus tovi_glove_offline_compute_imu_data_##part_name(                              \
      ToviGloveOfflinePipeline* pipeline, const ToviImuData* in, ToviImuData* out) {                           \
    return tovi_sdk_c::offline_imu_export("tovi_glove_offline_compute_imu_data_" #part_name, pipeline, part, in, \
                                          out);                                                                 \
  }
// Nothing checks that the name and the ImuPart on a line belong together; a mismatch would compile
// and run the wrong part's filter.
TOVI_OFFLINE_IMU(palm, glove::ImuPart::Palm)
TOVI_OFFLINE_IMU(thumb, glove::ImuPart::Thumb)
TOVI_OFFLINE_IMU(index, glove::ImuPart::Index)
TOVI_OFFLINE_IMU(middle, glove::ImuPart::Middle)
TOVI_OFFLINE_IMU(ring, glove::ImuPart::Ring)
TOVI_OFFLINE_IMU(pinky, glove::ImuPart::Pinky)

extern "C" TOVI_API void tovi_hand_joint_angles_free(ToviHandJointAngles* angles) {
  // Takes back what fill_array allocated for the record. Being a void export it has no status to
  // return, so an exception would show only in the last error text.
  c_export("tovi_hand_joint_angles_free", [&](const Export&) { tovi_sdk_c::free_hand_joint_angles_fingers(angles); });
}

extern "C" TOVI_API void tovi_hand_skeleton_free(ToviHandSkeleton* skeleton) {
  c_export("tovi_hand_skeleton_free", [&](const Export&) { tovi_sdk_c::free_hand_skeleton_joints(skeleton); });
}
