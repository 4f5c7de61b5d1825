#pragma once
// The tactile zones history and the per-sample steps of the tactile_zones_cache and
// tactile_point_cloud tasks.
//
//   ZonesCacheStep cache(serial);            auto out = cache(sample);   // none: rejected
//   PointCloudStep cloud(serial, side);      auto pc = cloud(skeleton);  // none: skipped
//
// tactile_zones_history keeps, per serial, the newest accepted zone samples (at most 64, oldest
// first) as shared immutable values; a rejected layout removes the serial's queue. Its lock is
// held only to append and trim, to remove, or to pick one sample; nothing is copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/schemas/generated/tactile_zones.hpp"
#include "tovi_sdk/algorithms/tactile_point_cloud.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

using tovi_core::schemas::generated::tactile_zones::TactileZones;
using ZoneLengths = std::array<std::size_t, 6>;

/// Values per zone, in field order palm, thumb, index, middle, ring, pinky.
inline constexpr ZoneLengths EXPECTED_ZONE_LENGTHS{308, 50, 45, 60, 54, 55};
inline constexpr ZoneLengths LEGACY_ZONE_LENGTHS{308, 60, 54, 60, 54, 55};
inline constexpr std::size_t ZONE_HISTORY_CAPACITY = 64;

/// The process-wide tactile_zones_history.
namespace tactile_zones_history {
using Entry = std::shared_ptr<const TactileZones>;
/// Appends an accepted sample, dropping the oldest beyond 64.
void append(const std::string& serial, Entry sample);
/// Removes the serial's queue.
void remove(const std::string& serial);
/// The serial's queue, oldest first (empty when it has none).
std::vector<Entry> entries(const std::string& serial);
/// The sample for a skeleton time s: s = 0 the newest, else the newest with 1 <= time <= s.
Entry pick(const std::string& serial, std::uint64_t skeleton_ts);
}  // namespace tactile_zones_history

/// One tactile_zones sample through the layout check and the history; the accepted sample
/// re-encoded, or none.
class ZonesCacheStep {
 public:
  explicit ZonesCacheStep(std::string serial) : serial_(std::move(serial)) {}
  std::optional<sh::RawSample> operator()(const sh::RawSample& sample);

 private:
  std::string serial_;
};

/// One hand_skeleton sample to a point cloud; none when skipped (each skip logs why).
class PointCloudStep {
 public:
  PointCloudStep(std::string serial, HandSide side);
  std::optional<sh::RawSample> operator()(const sh::RawSample& sample);

 private:
  std::string serial_;
  HandSide side_;
  std::string wrist_;
  std::unique_ptr<algorithms::tactile_point_cloud::TaxelCloud> cloud_;  // built on the first frame
};

}  // namespace tovi_sdk::devices::tovi_glove::handlers
