#include "tovi_sim/glove.hpp"

#include <string>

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

}  // namespace tovi_sim
