// Taxel sampling on the skinned hand mesh and the point cloud message.
#include "tovi_sdk/algorithms/tactile_point_cloud.hpp"

#include <cstring>

#include "tovi_core/log.hpp"

namespace tovi_sdk::algorithms::tactile_point_cloud {

namespace {
constexpr std::string_view kTarget = "tovi_sdk::algorithms::tactile_point_cloud";
}

// The numbers are those stored in the taxel map. The result is a view, not a copy, and is empty
// for an unknown zone.
std::span<const float> zone_values(const TactileZones& z, std::uint8_t zone) {
  switch (zone) {
    case 0: return z.palm;
    case 1: return z.thumb;
    case 2: return z.index;
    case 3: return z.middle;
    case 4: return z.ring;
    case 5: return z.pinky;
    default: return {};
  }
}

TaxelCloud::TaxelCloud(HandSide side) : skinner_(mesh_skinning::hand_mesh(side), side), map_(&taxel_map()) {}

void TaxelCloud::update(std::span<const Vec3f, mesh_skinning::SKELETON_JOINT_COUNT> joints, const TactileZones& zones) {
  // Only the taxels' vertices are posed, not the whole mesh.
  skinner_.pose(joints);
  for (std::size_t t = 0; t < TAXEL_POINT_COUNT; ++t) {
    const TaxelEntry& e = (*map_)[t];
    if (e.vertex < mesh_skinning::MESH_VERTEX_COUNT) {
      points_[t] = skinner_.posed_vertex(e.vertex);
    } else {
      TOVI_LOG_WARN(kTarget, "taxel {}: vertex index {} out of bounds, using origin", t, e.vertex);
      points_[t] = {0, 0, 0};
    }
    const auto values = zone_values(zones, e.zone);
    // An index past the zone's values reads as no pressure: with 20 values, index 20 gives 0.
    pressures_[t] = e.zone_index < values.size() ? values[e.zone_index] : 0.0f;
  }
}

// Packs the points and pressures of the last update; it does not pose anything itself.
PointCloud TaxelCloud::message(const tovi_core::schemas::generated::frame_header::FrameHeader& header,
                               const std::string& frame) const {
  PointCloud msg;
  msg.header = header;
  msg.header.frame_id = frame;
  msg.frame_id = frame;
  msg.point_stride = POINT_STRIDE;
  // The byte offsets 0, 4, 8 and 12 must match the order of v in the loop below.
  msg.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
  // The loop writes four 4-byte floats per point, so the stride has to be 16 for the data to fill
  // the buffer exactly.
  msg.data.resize(TAXEL_POINT_COUNT * POINT_STRIDE);
  std::uint8_t* out = msg.data.data();
  for (std::size_t t = 0; t < TAXEL_POINT_COUNT; ++t) {
    const float v[4] = {points_[t][0], points_[t][1], points_[t][2], pressures_[t]};
    for (float f : v) {
      std::uint32_t bits;
      std::memcpy(&bits, &f, 4);
      // Shifting puts the low byte first on any host: 1.0f, bits 0x3F800000, is written as 00 00
      // 80 3F.
      for (int k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(bits >> (8 * k));
    }
  }
  return msg;
}

}  // namespace tovi_sdk::algorithms::tactile_point_cloud
