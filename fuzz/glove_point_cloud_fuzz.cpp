// The tactile zones cache and point cloud steps on arbitrary payloads: the input is cut into a
// zones payload and a skeleton payload, fed as they are and, to get past the decoder, as a
// well-formed zones sample (zone lengths from the bytes, any values) and a skeleton (any joint
// count, positions from the bytes, NaN and infinities included). A published cloud always has
// 526 points of 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_core/schemas/generated/point_cloud.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_zones.hpp"

namespace {

namespace gh = tovi_sdk::devices::tovi_glove::handlers;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
using tovi_core::schemas::generated::point_cloud::PointCloud;

struct Bytes {
  std::span<const std::uint8_t> b;
  std::size_t at = 0;
  std::uint8_t u8() { return at < b.size() ? b[at++] : 0; }
  float f32() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= std::uint32_t(u8()) << (8 * k);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
  }
};

tovi_sdk::subscription_hub::RawSample raw(std::vector<std::uint8_t> v) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
}

void check_cloud(const std::optional<tovi_sdk::subscription_hub::RawSample>& out) {
  if (!out) return;
  auto pc = tovi_core::codec::from_postcard<PointCloud>(**out);
  if (!pc || pc->data.size() != 526 * 16 || pc->point_stride != 16) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  const auto zones_part = bytes.subspan(0, cut);
  const auto skel_part = bytes.subspan(cut);
  const tovi_sdk::devices::tovi_glove::HandSide side =
      size > 1 && (data[1] & 1) ? tovi_sdk::devices::tovi_glove::HandSide::Right
                                : tovi_sdk::devices::tovi_glove::HandSide::Left;
  static gh::ZonesCacheStep cache("fuzz");
  static gh::PointCloudStep cloud_left("fuzz", tovi_sdk::devices::tovi_glove::HandSide::Left);
  static gh::PointCloudStep cloud_right("fuzz", tovi_sdk::devices::tovi_glove::HandSide::Right);
  auto& cloud = side == tovi_sdk::devices::tovi_glove::HandSide::Right ? cloud_right : cloud_left;

  // As they are.
  (void)cache(raw({zones_part.begin(), zones_part.end()}));
  check_cloud(cloud(raw({skel_part.begin(), skel_part.end()})));

  // Well-formed messages built from the bytes.
  Bytes z{zones_part};
  gh::TactileZones zones;
  zones.header.timestamp_us = z.u8();
  std::vector<float>* lists[6] = {&zones.palm, &zones.thumb, &zones.index, &zones.middle, &zones.ring, &zones.pinky};
  const bool expected = z.u8() & 1;
  for (std::size_t k = 0; k < 6; ++k) {
    const std::size_t n = expected ? gh::EXPECTED_ZONE_LENGTHS[k] : z.u8() * 2u;
    for (std::size_t i = 0; i < n; ++i) lists[k]->push_back(z.f32());
  }
  (void)cache(raw(tovi_core::codec::to_postcard(zones)));

  Bytes s{skel_part};
  HandSkeleton skel;
  skel.header.timestamp_us = s.u8();
  const std::size_t joints = s.u8() % 30;
  for (std::size_t j = 0; j < joints; ++j) {
    tovi_core::schemas::generated::skeleton_joint::SkeletonJoint joint;
    const bool raw_floats = s.u8() & 1;
    for (auto& c : joint.pose.position) c = raw_floats ? s.f32() : static_cast<float>(static_cast<std::int8_t>(s.u8())) / 500.0f;
    skel.joints.push_back(joint);
  }
  check_cloud(cloud(raw(tovi_core::codec::to_postcard(skel))));
  return 0;
}
