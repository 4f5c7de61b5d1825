#include "tovi_sim/glove.hpp"

#include <cmath>
#include <string>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"

namespace tovi_sim {
namespace {
std::vector<std::uint8_t> postcard_text(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::size_t n = s.size();
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
}  // namespace

void apply_glove_profile(SimConfig& cfg) {
  using tovi_client::message::NodeListRespBody;
  using tovi_client::message::NodeTypeRespBody;
  using tovi_client::message::WireNodeInfo;
  using tovi_client::message::WireNodeTypeInfo;
  using tovi_client::message::WireResourceInfo;
  constexpr std::uint8_t kGet = 1, kSet = 2, kSub = 4, kPub = 8;
  cfg.device_type = 1;
  WireNodeTypeInfo root{0, {{kGloveHwVersion, "hw_version", kGet, 0x0011, 2, false},
                            {kGloveHandedness, "handedness", kGet, 0x0001, 2, false}}};
  WireNodeTypeInfo glove{1, {{kGloveSerial, "info/serial", kGet, 0x000c, 2, false},
                             {kGloveGain, "settings/gain", kGet | kSet, 0x0002, 2, false},
                             {kGloveName, "settings/name", kGet | kSet, 0x000c, 2, false},
                             {kGloveImu, "imu", kSub, 0, 1, false},
                             {kGloveFlex, "flex", kSub, 0, 1, false},
                             {kGloveHaptics, "haptics", kPub, 0x000c, 1, false}}};
  cfg.node_type_pages = {NodeTypeRespBody{0, 2, 0, {root}}, NodeTypeRespBody{0, 2, 1, {glove}}};
  cfg.node_list_pages = {NodeListRespBody{0, 1, 0, {WireNodeInfo{kGloveRootNode, 0, ""}, WireNodeInfo{kGloveNode, 1, "glove"}}}};
  cfg.resources[{kGloveRootNode, kGloveHwVersion}] = {1, 4, 0};
  cfg.resources[{kGloveRootNode, kGloveHandedness}] = {cfg.hand.value_or(2) == 2 ? std::uint8_t{1} : std::uint8_t{0}};
  cfg.resources[{kGloveNode, kGloveSerial}] = postcard_text(cfg.serial);
  cfg.resources[{kGloveNode, kGloveGain}] = {0x90, 0x03};  // 400
  cfg.resources[{kGloveNode, kGloveName}] = postcard_text("sim glove");
}

void add_glove_imu_samples(SimConfig& cfg) {
  using tovi_core::schemas::generated::imu_data::ImuData;
  for (auto& page : cfg.node_type_pages) {
    for (auto& type : page.node_types) {
      for (auto& r : type.resources) {
        if (type.type_id == 1 && r.resource_id == kGloveImu) r.schema_id = ImuData::kSchemaId;
      }
    }
  }
  const double rate = cfg.stream_rate_hz > 0 ? cfg.stream_rate_hz : 100;
  cfg.stream_payload = [rate](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                              std::uint64_t device_us) -> std::vector<std::uint8_t> {
    if (node != kGloveNode || resource != kGloveImu) return {};
    ImuData s;
    s.header.seq = static_cast<std::uint32_t>(n);
    s.header.timestamp_us = device_us;
    s.header.frame_id = "palm";
    const double half = 0.5 * kGloveImuTurnRadPerS * static_cast<double>(n) / rate;
    s.orientation = {0, 0, std::sin(half), std::cos(half)};
    s.angular_velocity = {0, 0, kGloveImuTurnRadPerS};
    s.linear_acceleration = {0, 0, 9.80665};
    return tovi_core::codec::to_postcard(s);
  };
}

void add_glove_identity(SimConfig& cfg) {
  using tovi_core::schemas::generated::imu_data::ImuData;
  constexpr std::uint8_t kGet = 1, kSub = 4;
  for (auto& page : cfg.node_type_pages) {
    for (auto& type : page.node_types) {
      if (type.type_id != 0) continue;
      type.resources.push_back({kGloveSerialNumber, "serial_number", kGet, 0x000c, 2, false});
      type.resources.push_back({kGloveFirmwareVersion, "firmware_version", kGet, 0x000c, 2, false});
      type.resources.push_back({kGlovePalmImu, "imu_raw/palm", kSub, ImuData::kSchemaId, 1, false});
    }
  }
  cfg.resources[{kGloveRootNode, kGloveSerialNumber}] = postcard_text(cfg.serial);
  cfg.resources[{kGloveRootNode, kGloveFirmwareVersion}] = postcard_text(
      std::to_string(cfg.firmware[0]) + "." + std::to_string(cfg.firmware[1]) + "." + std::to_string(cfg.firmware[2]));
  auto samples = cfg.stream_payload;
  cfg.stream_payload = [samples](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                 std::uint64_t device_us) -> std::vector<std::uint8_t> {
    if (!samples) return {};
    if (node == kGloveRootNode && resource == kGlovePalmImu) return samples(kGloveNode, kGloveImu, n, device_us);
    return samples(node, resource, n, device_us);
  };
}

}  // namespace tovi_sim
