// The tactile point cloud per skeleton frame (decode, zones pick, skinning of the whole mesh,
// taxel sampling, encode) beside a bare Eigen blend-skinning loop over the same vertices, and
// the zones cache per sample beside a bare postcard decode + encode of TactileZones.
#include <benchmark/benchmark.h>
#include "alternating.hpp"

#include <Eigen/Core>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/hand_skeleton.hpp"
#include "tovi_sdk/algorithms/mesh_skinning.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_zones.hpp"

namespace {

namespace gh = tovi_sdk::devices::tovi_glove::handlers;
namespace ms = tovi_sdk::algorithms::mesh_skinning;
using tovi_core::schemas::generated::hand_skeleton::HandSkeleton;
using tovi_sdk::devices::tovi_glove::HandSide;

gh::TactileZones zones(std::uint64_t ts) {
  gh::TactileZones z;
  z.header.timestamp_us = ts;
  std::vector<float>* lists[6] = {&z.palm, &z.thumb, &z.index, &z.middle, &z.ring, &z.pinky};
  for (std::size_t k = 0; k < 6; ++k) lists[k]->assign(gh::EXPECTED_ZONE_LENGTHS[k], 0.25f * static_cast<float>(k));
  return z;
}

// The bind skeleton with the index finger flexed, so that every bone turns a little.
std::vector<std::uint8_t> skeleton_bytes(std::uint64_t ts) {
  const auto& m = ms::hand_mesh(HandSide::Right);
  HandSkeleton s;
  s.header.timestamp_us = ts;
  s.header.frame_id = "r_wrist";
  for (std::size_t i = 0; i < 21; ++i) {
    auto name = ms::SKELETON_JOINT_BONES[i];
    if (name.empty()) name = "thumb-metacarpal";
    const auto b = static_cast<std::size_t>(std::find(m.bone_names.begin(), m.bone_names.end(), name) - m.bone_names.begin());
    tovi_core::schemas::generated::skeleton_joint::SkeletonJoint j;
    j.name = "joint";
    j.pose.position = ms::MeshSkinner::from_mesh(HandSide::Right, m.bind_translations[b]);
    if (i >= 6 && i <= 8) j.pose.position[1] -= 0.01f * static_cast<float>(i - 5);
    s.joints.push_back(j);
  }
  return tovi_core::codec::to_postcard(s);
}

void BM_TactilePointCloudSkeleton(benchmark::State& st) {
  const std::string serial = "bench-cloud";
  for (std::uint64_t ts = 1; ts <= 64; ++ts) gh::tactile_zones_history::append(serial, std::make_shared<const gh::TactileZones>(zones(ts * 1000)));
  gh::PointCloudStep step(serial, HandSide::Right);
  const auto in = std::make_shared<const std::vector<std::uint8_t>>(skeleton_bytes(40'500));
  for (auto _ : st) benchmark::DoNotOptimize(step(in));
}
BENCHMARK(BM_TactilePointCloudSkeleton);

void BM_EigenSkinningPeer(benchmark::State& st) {
  const auto& m = ms::hand_mesh(HandSide::Right);
  std::vector<Eigen::Matrix4f> bones(ms::MESH_BONE_COUNT, Eigen::Matrix4f::Identity());
  for (std::size_t b = 0; b < bones.size(); ++b) bones[b](0, 3) = 0.001f * static_cast<float>(b);
  std::vector<Eigen::Vector3f> out(m.positions.size());
  for (auto _ : st) {
    for (std::size_t v = 0; v < m.positions.size(); ++v) {
      const Eigen::Vector4f p(m.positions[v][0], m.positions[v][1], m.positions[v][2], 1.0f);
      Eigen::Vector4f acc = Eigen::Vector4f::Zero();
      for (std::size_t k = 0; k < 4; ++k)
        if (m.weights[v][k] != 0.0f) acc += m.weights[v][k] * (bones[m.joints[v][k]] * p);
      out[v] = acc.head<3>();
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EigenSkinningPeer);

// The point cloud step and the bare skinning loop in turns (tovi_bench::alternate), µs per frame.
void BM_TactilePointCloudAlternating(benchmark::State& st) {
  const std::string serial = "bench-cloud-alt";
  for (std::uint64_t ts = 1; ts <= 64; ++ts) gh::tactile_zones_history::append(serial, std::make_shared<const gh::TactileZones>(zones(ts * 1000)));
  gh::PointCloudStep step(serial, HandSide::Right);
  const auto in = std::make_shared<const std::vector<std::uint8_t>>(skeleton_bytes(40'500));
  const auto& m = ms::hand_mesh(HandSide::Right);
  std::vector<Eigen::Matrix4f> bones(ms::MESH_BONE_COUNT, Eigen::Matrix4f::Identity());
  for (std::size_t b = 0; b < bones.size(); ++b) bones[b](0, 3) = 0.001f * static_cast<float>(b);
  std::vector<Eigen::Vector3f> out(m.positions.size());
  constexpr std::size_t kFrames = 2000;
  tovi_bench::alternate(
      st, [&] { return tovi_bench::us_per_call([&] { benchmark::DoNotOptimize(step(in)); }, kFrames); },
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              for (std::size_t v = 0; v < m.positions.size(); ++v) {
                const Eigen::Vector4f p(m.positions[v][0], m.positions[v][1], m.positions[v][2], 1.0f);
                Eigen::Vector4f acc = Eigen::Vector4f::Zero();
                for (std::size_t k = 0; k < 4; ++k)
                  if (m.weights[v][k] != 0.0f) acc += m.weights[v][k] * (bones[m.joints[v][k]] * p);
                out[v] = acc.head<3>();
              }
              benchmark::DoNotOptimize(out.data());
            },
            kFrames);
      });
}
BENCHMARK(BM_TactilePointCloudAlternating)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

void BM_TactileZonesCacheSample(benchmark::State& st) {
  gh::ZonesCacheStep step("bench-zones");
  const auto in = std::make_shared<const std::vector<std::uint8_t>>(tovi_core::codec::to_postcard(zones(1000)));
  for (auto _ : st) benchmark::DoNotOptimize(step(in));
}
BENCHMARK(BM_TactileZonesCacheSample);

void BM_ZonesPostcardPeer(benchmark::State& st) {
  const auto in = tovi_core::codec::to_postcard(zones(1000));
  for (auto _ : st) {
    auto z = tovi_core::codec::from_postcard<gh::TactileZones>(in);
    benchmark::DoNotOptimize(tovi_core::codec::to_postcard(*z));
  }
}
BENCHMARK(BM_ZonesPostcardPeer);

}  // namespace
