/*
 * Runs hand solving and IMU fusion on samples handed in by the caller, without a live device
 * stream. The factories load the hand model and build the solver first, so a pipeline that exists
 * can solve. The joint angle, skeleton and fingertip calls go through one cached solve, so asking
 * for all three on the same input solves once. One mutex guards the cache and the filters, and
 * results are returned as copies.
 */
#include "tovi_sdk/devices/tovi_glove/offline_pipeline.hpp"

#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_messages.hpp"

namespace tovi_sdk::devices::tovi_glove {

namespace ik = algorithms::hand_ik_solver;
using tovi_core::make_err;

SdkResult<std::shared_ptr<ToviGloveOfflinePipeline>> ToviGloveOfflinePipeline::create(
    const std::string& serial, HandSide side, const std::optional<std::string>& urdf_path) {
  auto store = params::SdkParamStore::load(serial, params::kDeviceKindGlove);
  if (!store) return make_err(std::move(store).error());
  // The store is needed only during construction: the pipeline copies out the serial, model origin
  // and path and keeps no pointer to the store itself.
  return create_with_store(**store, side, urdf_path);
}

SdkResult<std::shared_ptr<ToviGloveOfflinePipeline>> ToviGloveOfflinePipeline::create_with_store(
    params::SdkParamStore& store, HandSide side, const std::optional<std::string>& urdf_path) {
  auto urdf = hand_model::default_hand_urdf(store, side, urdf_path);
  if (!urdf) return make_err(std::move(urdf).error());
  auto solver = ik::build_hand_ik_solver(*urdf->urdf, side);
  if (!solver) return make_err(std::move(solver).error());
  std::shared_ptr<ToviGloveOfflinePipeline> p(new ToviGloveOfflinePipeline());
  p->serial_ = store.device_sn();
  p->side_ = side;
  p->origin_ = urdf->origin;
  if (urdf->path) p->path_ = urdf->path->string();
  // solve_locked dereferences solver_ without a check, which holds because a failed build has
  // already returned above.
  p->solver_ = std::move(solver).value();
  // One filter for each IMU part, indexed by the numeric value of ImuPart. Separate filters keep
  // the samples of one part from affecting the orientation of another.
  p->filters_.assign(6, algorithms::imu_fusion::ImuComplementaryFilter(0.98));
  return p;
}

// The caller must hold mu_ and keep holding it while using the result, because the pointer leads
// into cache_ and the next solve overwrites what it points to.
SdkResult<const ik::HandIkResult*> ToviGloveOfflinePipeline::solve_locked(const EmfPoseArray& input) {
  std::vector<std::uint8_t> key;
  try {
    key = tovi_core::codec::to_postcard(input);
  } catch (const std::exception& e) {
    return make_err(SdkError::internal(fmt::format("offline_pipeline: serialize input failed: {}", e.what())));
  }
  // The key is the whole serialized input, header included if the schema encodes it, compared byte
  // for byte. Two inputs share a solve only when their encodings are identical.
  if (cache_.key && *cache_.key == key && cache_.result) return &*cache_.result;
  auto r = ik::solve_hand_ik(*solver_, input);
  // Counted before the error check, so failed solves are included and cache hits are not. After a
  // failure the old key and result stay in place and still serve the earlier input.
  ++cache_.solves;
  if (!r) return make_err(std::move(r).error());
  cache_.key = std::move(key);
  cache_.result = std::move(r).value();
  // Both messages are derived from the previous result. Leaving them set would return the old pose
  // for the new input.
  cache_.skeleton.reset();
  cache_.tip_poses.reset();
  return &*cache_.result;
}

SdkResult<HandJointAngles> ToviGloveOfflinePipeline::compute_hand_joint_angles(const EmfPoseArray& input) {
  std::lock_guard lk(mu_);
  auto r = solve_locked(input);
  if (!r) return make_err(std::move(r).error());
  HandJointAngles out;
  out.header = (*r)->header;
  out.fingers.assign((*r)->fingers.begin(), (*r)->fingers.end());
  return out;
}

SdkResult<HandSkeleton> ToviGloveOfflinePipeline::compute_hand_skeleton(const EmfPoseArray& input) {
  std::lock_guard lk(mu_);
  auto r = solve_locked(input);
  if (!r) return make_err(std::move(r).error());
  if (!cache_.skeleton) {
    const auto& res = **r;
    cache_.skeleton =
        handlers::skeleton_message(res.frames, res.confidences, res.header.seq, res.header.timestamp_us, wrist());
  }
  return *cache_.skeleton;
}

SdkResult<FingertipPoses> ToviGloveOfflinePipeline::compute_tip_poses(const EmfPoseArray& input) {
  std::lock_guard lk(mu_);
  auto r = solve_locked(input);
  if (!r) return make_err(std::move(r).error());
  if (!cache_.tip_poses) {
    const auto& res = **r;
    // The counter advances only when a message is built, so asking twice with the same input
    // returns the same sequence number.
    cache_.tip_poses = handlers::tip_poses_message(res.tip_poses, res.confidences, ++cache_.tip_pose_counter,
                                                   input.header.timestamp_us, wrist());
  }
  return *cache_.tip_poses;
}

SdkResult<algorithms::imu_fusion::ImuData> ToviGloveOfflinePipeline::compute_imu_data(
    ImuPart part, const algorithms::imu_fusion::ImuData& raw) {
  // This call takes mu_ itself, so the lock must not already be held here.
  auto q = compute_imu_orientation(part, raw);
  if (!q) return make_err(std::move(q).error());
  algorithms::imu_fusion::ImuData out = raw;
  out.orientation = {(*q)[0], (*q)[1], (*q)[2], (*q)[3]};
  // Only the first covariance element is replaced; the others keep the values of the raw sample.
  out.orientation_covariance[0] = 0.0;
  return out;
}

SdkResult<algorithms::imu_fusion::Quat> ToviGloveOfflinePipeline::compute_imu_orientation(
    ImuPart part, const algorithms::imu_fusion::ImuData& raw) {
  std::lock_guard lk(mu_);
  const auto i = static_cast<std::size_t>(part);
  if (i >= filters_.size()) return make_err(SdkError::internal(fmt::format("offline imu part {} out of range", i)));
  // Each call advances the filter of that part, so samples should arrive in time order and
  // repeating one is not a pure query.
  return filters_[i].update(raw);
}

std::uint8_t ToviGloveOfflinePipeline::handedness() const {
  std::lock_guard lk(mu_);
  return static_cast<std::uint8_t>(side_);
}
std::uint8_t ToviGloveOfflinePipeline::urdf_source() const {
  std::lock_guard lk(mu_);
  return static_cast<std::uint8_t>(origin_);
}
std::string ToviGloveOfflinePipeline::serial() const {
  std::lock_guard lk(mu_);
  return serial_;
}
std::optional<std::string> ToviGloveOfflinePipeline::urdf_path() const {
  std::lock_guard lk(mu_);
  return path_;
}
std::uint64_t ToviGloveOfflinePipeline::solves() const {
  std::lock_guard lk(mu_);
  return cache_.solves;
}

}  // namespace tovi_sdk::devices::tovi_glove
