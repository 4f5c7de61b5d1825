// tf: for every palm imu_data sample, waist -> wrist of the glove's hand, oriented by the palm.
#include <cmath>
#include <numbers>

#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/frames.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {
using tovi_core::schemas::generated::frame_transform::FrameTransform;
using tovi_core::schemas::generated::frame_transforms::FrameTransforms;
using tovi_core::schemas::generated::imu_data::ImuData;
constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::tf";
constexpr FrameTexts kTexts{kTarget, "tf handler: lagged {} messages", "tf", "tf handler: source closed"};

// Agrees with hand_side_from_dep_params on the side: only the exact text "right" gives the right
// wrist, and every fallback is left. Frame name and rotation therefore belong to the same hand.
std::string wrist_frame_for_tf(const HandSideReading& h) {
  switch (h.kind) {
    case HandSideReading::Kind::Absent:
      TOVI_LOG_WARN(kTarget, "tf handler: hand_side not available, falling back to \"l_wrist\"");
      break;
    case HandSideReading::Kind::Undecodable:
      TOVI_LOG_WARN(kTarget, "tf handler: failed to deserialize hand_side: {}, falling back to \"l_wrist\"", h.text);
      break;
    case HandSideReading::Kind::Text:
      if (h.text == "right") return "r_wrist";
      if (h.text == "left") return "l_wrist";
      TOVI_LOG_WARN(kTarget, "tf handler: unknown hand_side \"{}\", falling back to \"l_wrist\"", h.text);
      break;
  }
  return "l_wrist";
}
}  // namespace

std::optional<std::array<float, 3>> three_floats_param(const params::SdkParamStore& store, std::string_view key) {
  // Read where it is stored: the tf task does this for every sample.
  std::optional<std::array<float, 3>> found;
  (void)store.read_in_place(key, [&found](const toml::node& node) {
    const auto* arr = node.as_array();
    if (!arr) return;
    std::array<float, 3> out{};
    std::size_t n = 0;
    for (const auto& e : *arr) {
      float f;
      // Integers and floats are asked for separately, so both [0, 0, 90] and [0.0, 0.0, 90.0] are
      // accepted.
      if (auto i = e.value_exact<std::int64_t>()) {
        f = static_cast<float>(*i);
      } else if (auto d = e.value_exact<double>()) {
        f = static_cast<float>(*d);
      } else {
        // Entries that are not numbers are skipped, not refused: [1, "a", 2.5, 3] gives 1, 2.5, 3.
        continue;
      }
      // A fourth number makes the whole value invalid; returning here leaves found empty and keeps
      // out from being written past its end.
      if (n == 3) return;
      out[n++] = f;
    }
    if (n == 3) found = out;
  });
  return found;
}

Quat32 tf_rotation(const std::array<double, 4>& palm, HandSide side, const std::optional<std::array<float, 3>>& rpy_deg) {
  // The input order is x, y, z, w, which the caller has to keep when it builds the array.
  const float x = static_cast<float>(palm[0]), y = static_cast<float>(palm[1]), z = static_cast<float>(palm[2]),
              w = static_cast<float>(palm[3]);
  constexpr float kHalfPi = std::numbers::pi_v<float> / 2;
  float roll = std::atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y));
  const float s = 2 * (w * y - x * z);
  // Rounding can push s slightly past 1, where asin gives NaN; such values become a quarter turn
  // with the sign of s.
  float pitch = std::fabs(s) >= 1 ? std::copysign(kHalfPi, s) : std::asin(s);
  const float yaw = std::atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z));
  const bool right = side == HandSide::Right;
  // For the left hand roll and pitch change sign while yaw stays.
  if (!right) {
    roll = -roll;
    pitch = -pitch;
  }
  const Quat32 q_imu = quat_from_rpy(roll, pitch, yaw);
  const Quat32 q_fix = quat_from_rpy(right ? -kHalfPi : kHalfPi, 0, 0);
  // Without a configured offset the default is a yaw of 90 degrees for the right hand and -90 for
  // the left. A configured one replaces all three angles.
  const std::array<float, 3> deg = rpy_deg.value_or(std::array<float, 3>{0, 0, right ? 90.0f : -90.0f});
  const Quat32 q_off = quat_from_rpy_deg(deg[0], deg[1], deg[2]);
  // Quaternion products do not commute: the offset must stay on the left of the palm rotation and
  // the fix on its right.
  return quat_mul_wxyz(quat_mul_wxyz(q_off, q_imu), q_fix);
}

StartResult spawn_tf_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                             const tovi_core::rt::Handle& runtime) {
  const auto side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  // The parameter is decoded a second time for the frame name, so a bad value is warned about
  // twice, under two log targets.
  std::string wrist = wrist_frame_for_tf(read_hand_side(dep(deps, "hand_side")));
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kStreamCapacity);
  // store is copied into the step, not moved, because device_sn() is still read from it below.
  auto step = [store, side, wrist = std::move(wrist)](const sh::RawSample& s) -> std::optional<sh::RawSample> {
    auto in = decode_sample<ImuData>(s, kTarget, "tf handler: deserialize error: {}");
    if (!in) return std::nullopt;
    const auto& o = in->orientation;
    const bool right = side == HandSide::Right;
    FrameTransforms out;
    FrameTransform t;
    t.timestamp_us = in->header.timestamp_us;
    t.parent_frame_id = "waist";
    t.child_frame_id = wrist;
    // Both offsets are read again for each sample, so a changed parameter takes effect with the
    // next one. The default mirrors y: -0.15 for the right hand, 0.15 for the left.
    t.translation = three_floats_param(*store, "visualization.waist_to_wrist_offset.position")
                        .value_or(std::array<float, 3>{0.1f, right ? -0.15f : 0.15f, 0.05f});
    const Quat32 r = tf_rotation({o.x, o.y, o.z, o.w}, side,
                                 three_floats_param(*store, "visualization.waist_to_wrist_offset.rpy"));
    t.rotation = {r[0], r[1], r[2], r[3]};
    out.transforms.push_back(std::move(t));
    return encode_sample(out, kTarget, "tf handler: serialize error: {}");
  };
  runtime.spawn(run_frame(std::move(input), std::move(tx), store->device_sn(), kTexts, std::move(step))).detach();
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
