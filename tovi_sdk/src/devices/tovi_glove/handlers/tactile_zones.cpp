// tactile_zones_cache (layout check and the per-serial zones history) and tactile_point_cloud
// (the taxels on the skinned hand mesh, paired with the zones sample of the skeleton's time).
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_zones.hpp"

#include <cmath>
#include <deque>
#include <map>
#include <shared_mutex>

#include <fmt/ranges.h>

#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {

using tovi_core::log::LogLevel;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
namespace tpc = algorithms::tactile_point_cloud;

constexpr std::string_view kZonesTarget = "tovi_sdk::devices::tovi_glove::handlers::tactile_zones_cache";
constexpr std::string_view kCloudTarget = "tovi_sdk::devices::tovi_glove::handlers::tactile_point_cloud";
constexpr std::uint16_t kZonesSchema = 0x0102;

// The mutex guards the map and its queues, not the samples: those are shared and constant, so a
// reader may keep one after it has left its queue.
struct History {
  tovi_core::platform::SharedMutex mu;
  std::map<std::string, std::deque<tactile_zones_history::Entry>, std::less<>> queues;
};
History& history() {
  static auto* h = new History;  // outlives every task
  return *h;
}

ZoneLengths lengths_of(const TactileZones& z) {
  return {z.palm.size(), z.thumb.size(), z.index.size(), z.middle.size(), z.ring.size(), z.pinky.size()};
}

}  // namespace

namespace tactile_zones_history {

// Keeps samples in order of arrival, newest at the back, and drops the oldest beyond the capacity.
// The first sample of a serial creates its queue.
void append(const std::string& serial, Entry sample) {
  auto& h = history();
  std::unique_lock lk(h.mu);
  auto& q = h.queues[serial];
  q.push_back(std::move(sample));
  while (q.size() > ZONE_HISTORY_CAPACITY) q.pop_front();
}

void remove(const std::string& serial) {
  auto& h = history();
  std::unique_lock lk(h.mu);
  h.queues.erase(serial);
}

// Returns a copy made under the lock, so the caller can walk it while new samples are appended.
std::vector<Entry> entries(const std::string& serial) {
  auto& h = history();
  std::shared_lock lk(h.mu);
  auto it = h.queues.find(serial);
  if (it == h.queues.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Pairs a skeleton with the latest zones sample not newer than it. With zones at 100, 200 and 300,
// a skeleton at 250 gets 200 and one at 50 gets nullptr.
Entry pick(const std::string& serial, std::uint64_t skeleton_ts) {
  auto& h = history();
  std::shared_lock lk(h.mu);
  auto it = h.queues.find(serial);
  if (it == h.queues.end() || it->second.empty()) return nullptr;
  // A skeleton without a time cannot be matched, so it takes the last arrival, whatever its stamp.
  if (skeleton_ts == 0) return it->second.back();
  // Walks from the newest arrival and stops at the first match. Samples with timestamp 0 are
  // skipped, as they would otherwise fit every skeleton.
  for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
    const std::uint64_t z = (*e)->header.timestamp_us;
    if (z >= 1 && z <= skeleton_ts) return *e;
  }
  return nullptr;
}

}  // namespace tactile_zones_history

// Passes a zones message on only if all six zone lengths are as expected, and stores it for
// PointCloudStep on the way. A message that cannot be decoded leaves both the history and the
// recorded verdict unchanged.
std::optional<sh::RawSample> ZonesCacheStep::operator()(const sh::RawSample& sample) {
  auto zones = decode_sample<TactileZones>(sample, kZonesTarget, "tactile_zones_cache: failed to deserialize TactileZones: {}");
  if (!zones) return std::nullopt;
  const ZoneLengths lengths = lengths_of(*zones);
  // Compares zone by zone, so a message with the right total but a shifted split is rejected as
  // well. A match records verdict 0, which lets a later mismatch be logged again.
  if (lengths == EXPECTED_ZONE_LENGTHS) {
    (void)record_tactile_length_verdict(serial_, 0);
    // One immutable object serves both the history and the encoding below, so the lengthy arrays
    // are not copied.
    auto entry = std::make_shared<const TactileZones>(std::move(*zones));
    tactile_zones_history::append(serial_, entry);
    return encode_sample(*entry, kZonesTarget, "tactile_zones_cache: failed to serialize: {}");
  }
  if (lengths == LEGACY_ZONE_LENGTHS) {
    // The verdict decides only about the log line; the message is rejected whether or not it was
    // logged.
    if (record_tactile_length_verdict(serial_, 1)) {
      TOVI_LOG_ERROR(kZonesTarget,
                     "tactile_len_mismatch: legacy 768 TactileZones [{}], expected [{}] (24x31). sn={} "
                     "topic=tactile_zones schema_id={:#06x} \u2014 rejecting (not cached/derived)",
                     fmt::join(lengths, ", "), fmt::join(EXPECTED_ZONE_LENGTHS, ", "), serial_, kZonesSchema);
    }
  } else if (record_tactile_length_verdict(serial_, 2)) {
    TOVI_LOG_ERROR(kZonesTarget,
                   "tactile_len_mismatch: corrupt/unsupported TactileZones [{}], expected [{}] (24x31). sn={} "
                   "topic=tactile_zones \u2014 rejecting",
                   fmt::join(lengths, ", "), fmt::join(EXPECTED_ZONE_LENGTHS, ", "), serial_);
  }
  // Reached by both kinds of mismatch. Clearing the history keeps the point cloud from pairing new
  // skeletons with zones from before the layout went wrong.
  tactile_zones_history::remove(serial_);
  return std::nullopt;
}

PointCloudStep::PointCloudStep(std::string serial, HandSide side)
    : serial_(std::move(serial)), side_(side), wrist_(side == HandSide::Right ? "r_wrist" : "l_wrist") {}

std::optional<sh::RawSample> PointCloudStep::operator()(const sh::RawSample& sample) {
  auto skeleton =
      decode_sample<HandSkeleton>(sample, kCloudTarget, "tactile_point_cloud: failed to deserialize HandSkeleton: {}");
  if (!skeleton) return std::nullopt;
  const std::uint64_t s = skeleton->header.timestamp_us;
  // The result shares ownership, so the sample stays valid through this call even if the cache
  // step clears the history meanwhile.
  const auto zones = tactile_zones_history::pick(serial_, s);
  if (!zones) {
    TOVI_LOG_DEBUG(kCloudTarget, "tactile_point_cloud: waiting for tactile_zones cache (skeleton_ts={})", s);
    return std::nullopt;
  }
  constexpr std::size_t kJoints = algorithms::mesh_skinning::SKELETON_JOINT_COUNT;
  // Checked before the loop below indexes the joints; joints beyond kJoints are ignored.
  if (skeleton->joints.size() < kJoints) {
    TOVI_LOG_WARN(kCloudTarget, "tactile_point_cloud: skeleton joint count {} < {}", skeleton->joints.size(), kJoints);
    return std::nullopt;
  }
  std::array<tpc::Vec3f, kJoints> joints;
  for (std::size_t i = 0; i < kJoints; ++i) {
    joints[i] = skeleton->joints[i].pose.position;
    for (float c : joints[i]) {
      // One NaN or infinity drops the whole sample, before it can reach the cloud, which is kept
      // between calls.
      if (!std::isfinite(c)) {
        TOVI_LOG_WARN(kCloudTarget, "tactile_point_cloud: skeleton joint {} has a non-finite position, skipping", i);
        return std::nullopt;
      }
    }
  }
  const std::uint64_t z = zones->header.timestamp_us;
  // The output carries the skeleton's time, or the zones' time if the skeleton has none. s = 5000
  // and z = 4200 give o = 5000 and lag = 800; s = 0 gives o = 4200 and lag = 0.
  const std::uint64_t o = s != 0 ? s : z;
  const std::uint64_t lag = s >= z && s != 0 && z != 0 ? s - z : 0;
  TOVI_LOG_TRACE(kCloudTarget,
                 "tactile_point_cloud timing: skeleton_ts={} zones_ts={} output_ts={} zones_lag_us={} frame_id={}", s,
                 z, o, lag, wrist_);
  // Built on the first sample that passes all checks and then reused, so a handler that never gets
  // usable input never builds it.
  if (!cloud_) cloud_ = std::make_unique<tpc::TaxelCloud>(side_);
  cloud_->update(joints, *zones);
  tovi_core::schemas::generated::frame_header::FrameHeader header;
  header.seq = skeleton->header.seq;
  header.timestamp_us = o;
  return encode_sample(cloud_->message(header, wrist_), kCloudTarget,
                       "tactile_point_cloud: failed to serialize PointCloud: {}");
}

StartResult spawn_tactile_zones_cache_handler(sh::SampleReceiver input, Store store, sh::DepParams,
                                              const tovi_core::rt::Handle& runtime) {
  // Static, so the texts stay valid for the detached task after this function has returned.
  static constexpr FrameTexts kTexts{kZonesTarget, "tactile_zones_cache handler lagged {} messages",
                                     "tactile_zones_cache", "tactile_zones_cache handler: source closed"};
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  const std::string serial = store->device_sn();
  runtime.spawn(run_frame(std::move(input), std::move(tx), serial, kTexts, ZonesCacheStep(serial))).detach();
  return std::move(rx);
}

StartResult spawn_tactile_point_cloud_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                              const tovi_core::rt::Handle& runtime) {
  static constexpr FrameTexts kTexts{kCloudTarget, "tactile_point_cloud handler lagged {} messages",
                                     "tactile_point_cloud", "tactile_point_cloud handler: source closed"};
  // Read once at the start and fixed for the life of the task. A missing or unknown value means
  // Left, and so the frame l_wrist.
  const HandSide side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  const std::string serial = store->device_sn();
  runtime.spawn(run_frame(std::move(input), std::move(tx), serial, kTexts, PointCloudStep(serial, side))).detach();
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
