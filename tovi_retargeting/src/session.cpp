/*
 * Joins configuration, hand model, solver and output filter into one session per hand.
 * build_retarget_session looks up the builtin inputs and passes them to build_retargeter, which
 * can also be given a setup and URDF text directly. step_retarget_session then runs each frame
 * through check, preparation, solve and smoothing. Two pieces of state carry over between frames,
 * the solver's previous solution and the filter's previous output, so frames must arrive in order
 * and a new sequence needs a reset.
 */
#include "tovi_retargeting/session.hpp"

#include <fmt/format.h>

#include "tovi_retargeting/builtin.hpp"

namespace tovi_retargeting {
namespace {

// The 63 values point by point.
std::array<double, 3 * kKeypointCount> flatten(const Keypoints& points) {
  std::array<double, 3 * kKeypointCount> v{};
  for (std::size_t i = 0; i < kKeypointCount; ++i) {
    for (int c = 0; c < 3; ++c) v[3 * i + static_cast<std::size_t>(c)] = points[i][c];
  }
  return v;
}

}  // namespace

RResult<Retargeter> build_retargeter(const RetargetSetup& setup, std::string_view urdf_text, std::uint8_t handedness) {
  auto model = build_hand_model(urdf_text, handedness == 0 ? "left" : "right");
  if (!model) return fail(std::move(model).error());
  // The output is a fixed array of kJointCount angles, so a model of another size is refused
  // before the optimizer takes ownership of it.
  if (model.value().actuated_count() != kJointCount) {
    return fail(RetargetError::config(
        fmt::format("I/O contract expects {} joints, URDF has {}", kJointCount, model.value().actuated_count())));
  }
  auto opt = topo::build_topo_optimizer(std::move(model).value(), setup);
  if (!opt) return fail(std::move(opt).error());
  Retargeter r;
  r.optimizer = std::move(opt).value();
  r.rotation_deg = setup.rotation_deg;
  r.wrist_offset_m = setup.wrist_offset_m;
  r.thumb_offset_m = setup.thumb_offset_m;
  r.pinch = setup.pinch;
  r.output_filter.alpha = static_cast<float>(setup.lp_alpha);
  r.output_filter.has_previous = false;
  r.handedness = handedness;
  // Computed once so that later frames can skip the offset step when both offsets are zero.
  r.offsets_active = offsets_nonzero(setup.wrist_offset_m, setup.thumb_offset_m);
  return r;
}

RResult<Retargeter> build_retarget_session(std::int32_t hand_model, std::int32_t handedness) {
  // Both codes are checked before the cast to eight bits, where 256 would otherwise wrap to 0 and
  // pass as left.
  if ((hand_model != 0 && hand_model != 1) || (handedness != 0 && handedness != 1)) {
    return fail(RetargetError::config(fmt::format("unknown hand model {} / handedness {}", hand_model, handedness)));
  }
  const std::string_view side = handedness == 0 ? "left" : "right";
  const auto hand = static_cast<std::uint8_t>(handedness);
  auto setup = parse_retarget_config(builtin_retarget_config(hand_model), hand);
  if (!setup) return fail(std::move(setup).error());
  // The configured path is a template; once the side is filled in, it serves as the key for the
  // builtin URDF lookup.
  auto name = expand_link_template(setup.value().urdf_path, side, std::nullopt);
  if (!name) return fail(std::move(name).error());
  auto text = builtin_urdf(name.value());
  if (!text) return fail(RetargetError::config(fmt::format("builtin urdf '{}' not found", name.value())));
  return build_retargeter(setup.value(), *text, hand);
}

// The first frame passes through unchanged and seeds the filter. After that the output moves by
// the fraction alpha towards the input: from 0.2 with input 1.0 and alpha 0.25 it becomes 0.4.
JointAngles lowpass_output(OutputLowPass& f, const JointAngles& x) {
  if (!f.has_previous) {
    f.previous = x;
    f.has_previous = true;
    return x;
  }
  for (std::size_t j = 0; j < kJointCount; ++j) f.previous[j] = (x[j] - f.previous[j]) * f.alpha + f.previous[j];
  return f.previous;
}

RResult<JointAngles> step_retarget_session(Retargeter& r, const Keypoints& keypoints) {
  // The frame as given is checked before preparation can turn a degenerate one (all zeros)
  // into NaN; the solve checks the prepared points again.
  if (auto checked = topo::check_source_keypoints(flatten(keypoints).data()); !checked) {
    return fail(std::move(checked).error());
  }
  KeypointSettings s;
  s.is_right = r.handedness == 1;
  s.rotation_deg = r.rotation_deg;
  s.wrist_offset_m = r.wrist_offset_m;
  s.thumb_offset_m = r.thumb_offset_m;
  s.offsets_active = r.offsets_active;
  s.pinch = r.pinch;
  // The flattened temporary lives until this full expression ends, so the pointer stays valid for
  // the whole solve.
  auto solved = topo::topo_retarget_solve(r.optimizer, flatten(prepare_keypoints(s, keypoints)).data());
  // A failed frame returns before the filter is touched, so the next good frame blends with the
  // last good output.
  if (!solved) return fail(std::move(solved).error());
  JointAngles x{};
  for (std::size_t j = 0; j < kJointCount && j < solved.value().size(); ++j) x[j] = solved.value()[j];
  return lowpass_output(r.output_filter, x);
}

// Both memories are cleared together; keeping either would let the old sequence leak into the
// first new frame, through the start point or the smoothing. The configuration stays.
void reset_retarget_session(Retargeter& r) {
  r.output_filter.has_previous = false;
  topo::clear_previous_solution(r.optimizer);
}

}  // namespace tovi_retargeting
