// Hand retargeting exports.

#include <memory>
#include <mutex>

#include "export.hpp"
#include "handle.hpp"
#include "tovi/tovi.h"
#include "tovi_retargeting/session.hpp"

// The opaque handle C callers hold around a shared RetargetSession. Its base supplies into_raw,
// object and free, which the exports below use to create, reach and release the session.
struct ToviRetargetSession : tovi_sdk_c::Handle<ToviRetargetSession, tovi_retargeting::RetargetSession> {};

namespace tovi_sdk_c {
namespace {

using tovi_retargeting::RetargetError;
using tovi_sdk::SdkError;

// Configuration problems of the built-in data are InvalidConfig, refused frames AlgorithmError.
SdkError retargeting_error_to_sdk(const RetargetError& e) {
  std::string text = "retargeting: " + e.display();
  // The kind decides the caller's status: in the SdkError table AlgorithmError gives
  // TOVI_ERR_ALGORITHM, while InvalidConfig gives TOVI_ERR_INTERNAL.
  if (e.kind() == RetargetError::Kind::InvalidKeypoints) return SdkError::algorithm_error(std::move(text));
  return SdkError::invalid_config(std::move(text));
}

// Takes a plain int because a C caller can pass any value; create checks it before the builder
// sees it.
bool is_hand_model(int v) { return v == TOVI_RETARGET_HAND_MODEL_HAND || v == TOVI_RETARGET_HAND_MODEL_HAND_2; }
bool is_handedness(int v) { return v == TOVI_HANDEDNESS_LEFT || v == TOVI_HANDEDNESS_RIGHT; }

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API ToviStatus tovi_retarget_session_create(int hand_model, int handedness,
                                                           ToviRetargetSession** out_session) {
  return c_export("tovi_retarget_session_create", [&](const Export& x) {
    // Must come first, since the next statement writes through the pointer. From then on each
    // failure leaves the caller with a NULL session.
    if (out_session == nullptr) return x.null_arg("out_session");
    *out_session = nullptr;
    if (!tovi_sdk_c::is_hand_model(hand_model)) return x.invalid_arg("unknown hand model");
    if (!tovi_sdk_c::is_handedness(handedness)) return x.invalid_arg("unknown handedness");
    auto built = tovi_retargeting::build_retarget_session(hand_model, handedness);
    if (!built) return x.fail(tovi_sdk_c::retargeting_error_to_sdk(built.error()));
    *out_session = ToviRetargetSession::into_raw(
        std::make_shared<tovi_retargeting::RetargetSession>(std::move(built).value()));
    return TOVI_OK;
  });
}

// Expects 3 * kKeypointCount floats in keypoints and room for kJointCount floats in qpos_out; bare
// pointers carry no length, so the caller must guarantee both.
extern "C" TOVI_API ToviStatus tovi_retarget_session_step(ToviRetargetSession* session, const float* keypoints,
                                                         float* qpos_out) {
  return c_export("tovi_retarget_session_step", [&](const Export& x) {
    if (session == nullptr) return x.null_arg("session");
    if (keypoints == nullptr || qpos_out == nullptr) return x.null_arg("keypoints/qpos_out");
    tovi_retargeting::Keypoints points;
    for (std::size_t k = 0; k < tovi_retargeting::kKeypointCount; ++k) {
      // Keypoints are packed as x, y, z triples: k = 2 reads floats 6, 7 and 8.
      points[k] = Eigen::Vector3d(static_cast<double>(keypoints[3 * k]), static_cast<double>(keypoints[3 * k + 1]),
                                  static_cast<double>(keypoints[3 * k + 2]));
    }
    auto& s = ToviRetargetSession::object(session);
    // The lambda limits the lock to the solve itself. Unpacking the input and writing the output
    // use only this call's data, so they stay outside it.
    tovi_retargeting::RResult<tovi_retargeting::JointAngles> out = [&] {
      std::lock_guard<std::mutex> lock(s.lock);
      return tovi_retargeting::step_retarget_session(s.retargeter, points);
    }();
    // Returning before the copy leaves qpos_out untouched when a frame is refused.
    if (!out) return x.fail(tovi_sdk_c::retargeting_error_to_sdk(out.error()));
    for (std::size_t j = 0; j < tovi_retargeting::kJointCount; ++j) qpos_out[j] = out.value()[j];
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_retarget_session_reset(ToviRetargetSession* session) {
  return c_export("tovi_retarget_session_reset", [&](const Export& x) {
    if (session == nullptr) return x.null_arg("session");
    auto& s = ToviRetargetSession::object(session);
    // The same lock as in step, so a reset waits for a running step instead of changing the
    // retargeter in the middle of it.
    std::lock_guard<std::mutex> lock(s.lock);
    tovi_retargeting::reset_retarget_session(s.retargeter);
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_retarget_session_free(ToviRetargetSession* session) {
  // Gives up the handle that create returned; the caller must not use it afterwards.
  c_export("tovi_retarget_session_free", [&](const Export&) { ToviRetargetSession::free(session); });
}
