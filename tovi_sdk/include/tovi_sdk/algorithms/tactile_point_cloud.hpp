#pragma once
// The taxels of the glove placed on the skinned hand mesh: the built-in taxel map and the
// point cloud of one skeleton frame.
//
//   TaxelCloud cloud(HandSide::Right);
//   cloud.update(joint_positions, zones);        // 526 points (x, y, z, pressure), wrist frame
//   auto msg = cloud.message(header, "r_wrist");
//
// Both sides share the map. A zone array shorter than a taxel's index gives that taxel
// pressure 0. Nothing here allocates except the message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tovi_core/schemas/generated/frame_header.hpp"
#include "tovi_core/schemas/generated/point_cloud.hpp"
#include "tovi_core/schemas/generated/tactile_zones.hpp"
#include "tovi_sdk/algorithms/mesh_skinning.hpp"

namespace tovi_sdk::algorithms::tactile_point_cloud {

using mesh_skinning::HandSide;
using mesh_skinning::Vec3f;
using tovi_core::schemas::generated::point_cloud::PointCloud;
using tovi_core::schemas::generated::tactile_zones::TactileZones;

inline constexpr std::size_t TAXEL_POINT_COUNT = 526;
inline constexpr std::uint32_t POINT_STRIDE = 16;
inline constexpr std::array<std::size_t, 6> ZONE_TAXEL_COUNTS{288, 41, 43, 58, 52, 44};

struct TaxelEntry {
  std::uint16_t vertex;      // index into the mesh's positions
  std::uint16_t zone_index;  // index into the zone's array of a TactileZones sample
  std::uint8_t zone;         // 0 palm, 1 thumb, 2 index, 3 middle, 4 ring, 5 pinky
};
using TaxelMap = std::array<TaxelEntry, TAXEL_POINT_COUNT>;

/// The built-in map, in point order, grouped by zone.
const TaxelMap& taxel_map();

/// The zone array `zone` (0 palm .. 5 pinky) of a sample; empty for any other id.
std::span<const float> zone_values(const TactileZones& z, std::uint8_t zone);

class TaxelCloud {
 public:
  explicit TaxelCloud(HandSide side);

  /// Poses the mesh after the 21 joint positions and samples every taxel from `zones`.
  void update(std::span<const Vec3f, mesh_skinning::SKELETON_JOINT_COUNT> joints, const TactileZones& zones);

  /// The cloud of the last update: header as given, both frame ids `frame`.
  PointCloud message(const tovi_core::schemas::generated::frame_header::FrameHeader& header,
                     const std::string& frame) const;

 private:
  mesh_skinning::MeshSkinner skinner_;
  const TaxelMap* map_;
  std::array<Vec3f, TAXEL_POINT_COUNT> points_{};
  std::array<float, TAXEL_POINT_COUNT> pressures_{};
};

}  // namespace tovi_sdk::algorithms::tactile_point_cloud
