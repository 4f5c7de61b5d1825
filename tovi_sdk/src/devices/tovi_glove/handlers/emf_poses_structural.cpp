// emf_poses_structural: emf_poses with each finger's position moved to the structural origin
// of the glove's spatial calibration.
#include <cmath>

#include <Eigen/Core>

#include "tovi_sdk/algorithms/emf_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/emf_poses.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/structural.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {
constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::emf_poses_structural";
constexpr FrameTexts kTexts{kTarget, "emf_poses_structural handler lagged {} messages", std::nullopt,
                            "emf_poses_structural handler: source closed"};
}  // namespace

// Computes the shift from the reported position to the structural origin, in the same axes as the
// output of emf_poses. The receiver offset turns with the finger while the transmitter offset
// stays fixed, so the result has to be recomputed for each pose. For a left hand at identity
// orientation k is the identity, and d = tx - rx = (0.001, 0.002, 0.003) gives (0.001, 0.003,
// -0.002).
std::array<float, 3> structural_offset(const EmfSpatialRuntime& r, const std::array<float, 4>& q_in, HandSide side) {
  Eigen::Matrix3f rot = Eigen::Matrix3f::Identity();
  const float n = std::sqrt(q_in[0] * q_in[0] + q_in[1] * q_in[1] + q_in[2] * q_in[2] + q_in[3] * q_in[3]);
  // A near-zero or NaN norm fails this test and leaves the rotation at identity.
  if (n > 1e-8f) {
    const float x = q_in[0] / n, y = q_in[1] / n, z = q_in[2] / n, w = q_in[3] / n;
    rot << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
        1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y);
  }
  Eigen::Matrix3f a, c;
  // Eigen fills matrices row by row here: a maps (x, y, z) to (-x, z, y), the position mapping of
  // emf_change_of_axes, and c is a with the signs of its last two rows reversed.
  a << -1, 0, 0, 0, 0, 1, 0, 1, 0;
  c << -1, 0, 0, 0, 0, -1, 0, -1, 0;
  const Eigen::Matrix3f b = Eigen::Vector3f(-1, -1, 1).asDiagonal();
  // The same half turn about z as emf_mirror_right, needed because right-hand poses arrive already
  // mirrored.
  const Eigen::Matrix3f s =
      side == HandSide::Right ? Eigen::Matrix3f(Eigen::Vector3f(-1, -1, 1).asDiagonal()) : Eigen::Matrix3f::Identity();
  const Eigen::Matrix3f k = c * rot.transpose() * s * c;
  const Eigen::Vector3f rx(r.rx_center_offset_m[0], r.rx_center_offset_m[1], r.rx_center_offset_m[2]);
  const Eigen::Vector3f tx(r.tx_center_offset_m[0], r.tx_center_offset_m[1], r.tx_center_offset_m[2]);
  const Eigen::Vector3f d = tx - k * rx;
  const Eigen::Vector3f out = s * a * b * d;
  return {out.x(), out.y(), out.z()};
}

// Indexes the calibration records by receiver id. Ids beyond the array are ignored, and a filled
// slot is not overwritten, so of two channels with id 2 the first wins.
StructuralRecords structural_records(const EmfSpatialCalibrationData& spatial) {
  StructuralRecords rec;
  for (const auto& ch : spatial.channels) {
    if (ch.rx_id < rec.size() && !rec[ch.rx_id]) rec[ch.rx_id] = ch.runtime;
  }
  return rec;
}

// Moves positions in place; orientation and confidence are untouched. A finger without a record,
// or with an invalid pose, passes through unshifted.
void apply_structural(EmfPoseArray& poses, const StructuralRecords& rec, HandSide side) {
  for (std::size_t i = 0; i < std::min<std::size_t>(5, poses.poses.size()); ++i) {
    auto& p = poses.poses[i];
    if (!rec[i] || !emf_pose_is_valid(p)) continue;
    const auto& o = p.pose.orientation;
    const auto off = structural_offset(*rec[i], {o.x, o.y, o.z, o.w}, side);
    for (int k = 0; k < 3; ++k) p.pose.position[k] += off[k];
  }
}

StartResult spawn_emf_poses_structural_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                               const tovi_core::rt::Handle& runtime) {
  // Unlike emf_poses, this topic has nothing to add without spatial calibration, so its absence is
  // a start error.
  auto spatial = algorithms::emf_solver::parse_spatial_calib(dep(deps, "emf_spatial_calib_data"));
  if (!spatial) {
    return tovi_core::make_err(SdkError::dependency_not_met(
        "emf_poses_structural", fmt::format("emf_spatial_calib_data ({})", spatial.error().name())));
  }
  const HandSide side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  StructuralRecords rec = structural_records(*spatial);
  const auto fingers = std::count_if(rec.begin(), rec.end(), [](const auto& r) { return r.has_value(); });
  TOVI_LOG_INFO(kTarget, "emf_poses_structural: structural-origin poses on {}/{} fingers (model_id={})", fingers, 5,
                spatial->model_id);
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kStreamCapacity);
  // Captures the records by value because the step outlives this function inside the detached
  // task. A sample that fails to decode yields nullopt.
  auto step = [rec, side](const sh::RawSample& s) -> std::optional<sh::RawSample> {
    auto in = decode_sample<EmfPoseArray>(s, kTarget, "emf_poses_structural: failed to deserialize EmfPoseArray: {}");
    if (!in) return std::nullopt;
    apply_structural(*in, rec, side);
    return encode_sample(*in, kTarget, "emf_poses_structural: failed to serialize: {}");
  };
  runtime.spawn(run_frame(std::move(input), std::move(tx), store->device_sn(), kTexts, std::move(step))).detach();
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
