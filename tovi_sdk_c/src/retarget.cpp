// Hand retargeting exports.

#include <array>
#include <memory>
#include <mutex>

#include "guard.hpp"
#include "status.hpp"
#include "tovi/tovi.h"
#include "tovi_retargeting/session.hpp"

// The handle cell: one shared reference to the session.
struct ToviRetargetSession {
  std::shared_ptr<tovi_retargeting::RetargetSession> session;
};

namespace tovi_sdk_c {
namespace {

using tovi_retargeting::RetargetError;

// A retargeting error as the SDK reports it: configuration problems of the
// built-in data are InvalidConfig (ErrInternal), refused frames AlgorithmError.
ToviStatus report_retarget_error(const RetargetError& e) {
  const std::string inner = "retargeting: " + e.display();
  if (e.kind() == RetargetError::Kind::InvalidKeypoints) {
    return report_error(TOVI_ERR_ALGORITHM, "Algorithm error: " + inner);
  }
  return report_error(TOVI_ERR_INTERNAL, "Invalid configuration: " + inner);
}

}  // namespace
}  // namespace tovi_sdk_c

using namespace tovi_sdk_c;

extern "C" TOVI_API ToviStatus tovi_retarget_session_create(int hand_model, int handedness,
                                                           ToviRetargetSession** out_session) {
  return guarded("tovi_retarget_session_create", [&]() -> ToviStatus {
    if (out_session == nullptr) {
      set_last_error("tovi_retarget_session_create: NULL out_session");
      return TOVI_ERR_INVALID_ARG;
    }
    *out_session = nullptr;
    if (hand_model != 0 && hand_model != 1) {
      set_last_error("tovi_retarget_session_create: unknown hand model");
      return TOVI_ERR_INVALID_ARG;
    }
    if (handedness != 0 && handedness != 1) {
      set_last_error("tovi_retarget_session_create: unknown handedness");
      return TOVI_ERR_INVALID_ARG;
    }
    auto built = tovi_retargeting::build_retarget_session(hand_model, handedness);
    if (!built) return report_retarget_error(built.error());
    auto cell = std::make_unique<ToviRetargetSession>();
    cell->session = std::make_shared<tovi_retargeting::RetargetSession>(std::move(built).value());
    *out_session = cell.release();
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_retarget_session_step(ToviRetargetSession* session, const float* keypoints,
                                                         float* qpos_out) {
  return guarded("tovi_retarget_session_step", [&]() -> ToviStatus {
    if (session == nullptr) {
      set_last_error("tovi_retarget_session_step: NULL session");
      return TOVI_ERR_INVALID_ARG;
    }
    if (keypoints == nullptr || qpos_out == nullptr) {
      set_last_error("tovi_retarget_session_step: NULL keypoints/qpos_out");
      return TOVI_ERR_INVALID_ARG;
    }
    tovi_retargeting::Keypoints points;
    for (std::size_t k = 0; k < tovi_retargeting::kKeypointCount; ++k) {
      points[k] = Eigen::Vector3d(static_cast<double>(keypoints[3 * k]), static_cast<double>(keypoints[3 * k + 1]),
                                  static_cast<double>(keypoints[3 * k + 2]));
    }
    auto& s = *session->session;
    tovi_retargeting::RResult<tovi_retargeting::JointAngles> out = [&] {
      std::lock_guard<std::mutex> lock(s.lock);
      return tovi_retargeting::step_retarget_session(s.retargeter, points);
    }();
    if (!out) return report_retarget_error(out.error());
    for (std::size_t j = 0; j < tovi_retargeting::kJointCount; ++j) qpos_out[j] = out.value()[j];
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_retarget_session_reset(ToviRetargetSession* session) {
  return guarded("tovi_retarget_session_reset", [&]() -> ToviStatus {
    if (session == nullptr) {
      set_last_error("tovi_retarget_session_reset: NULL session");
      return TOVI_ERR_INVALID_ARG;
    }
    auto& s = *session->session;
    std::lock_guard<std::mutex> lock(s.lock);
    tovi_retargeting::reset_retarget_session(s.retargeter);
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_retarget_session_free(ToviRetargetSession* session) {
  guarded_void("tovi_retarget_session_free", [&] { delete session; });
}
