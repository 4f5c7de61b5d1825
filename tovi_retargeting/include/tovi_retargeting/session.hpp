#pragma once
// A retargeting session: built-in configuration and robot description of one
// hand model and side, the optimizer with its warm start, and the output filter.

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "tovi_retargeting/config.hpp"
#include "tovi_retargeting/error.hpp"
#include "tovi_retargeting/keypoints.hpp"
#include "tovi_retargeting/topo.hpp"

namespace tovi_retargeting {

inline constexpr std::size_t kJointCount = 20;
using JointAngles = std::array<float, kJointCount>;

struct OutputLowPass {
  bool has_previous = false;
  JointAngles previous{};
  float alpha = 0.2f;
};

struct Retargeter {
  topo::TopoOptimizer optimizer;
  OutputLowPass output_filter;
  PinchAttractor pinch;
  std::array<double, 3> rotation_deg{0, 0, 0};
  std::array<double, 3> wrist_offset_m{0, 0, 0};
  std::array<double, 3> thumb_offset_m{0, 0, 0};
  std::uint8_t handedness = 0;
  bool offsets_active = false;
};

// One session: its lock serialises steps and resets.
struct RetargetSession {
  explicit RetargetSession(Retargeter r) : retargeter(std::move(r)) {}
  std::mutex lock;
  Retargeter retargeter;
};

// Hand model 0 or 1, handedness 0 (left) or 1 (right); other codes are refused.
RResult<Retargeter> build_retarget_session(std::int32_t hand_model, std::int32_t handedness);
RResult<Retargeter> build_retargeter(const RetargetSetup& setup, std::string_view urdf_text, std::uint8_t handedness);
// Call with the session lock held. The frame as given is checked first (NaN or infinite values,
// all zeros), then prepared and solved. On error nothing of the retargeter changes.
RResult<JointAngles> step_retarget_session(Retargeter& r, const Keypoints& keypoints);
void reset_retarget_session(Retargeter& r);
// The filter step alone (in place on the filter state).
JointAngles lowpass_output(OutputLowPass& filter, const JointAngles& x);

}  // namespace tovi_retargeting
