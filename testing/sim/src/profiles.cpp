#include "tovi_sim/profiles.hpp"

namespace tovi_sim {
namespace {

constexpr std::uint8_t kGet = 1, kSet = 2, kSub = 4;

struct Res {
  const char* path;
  std::uint8_t access;
  std::uint16_t schema;
};

std::vector<Res> resources(HubProfile p) {
  switch (p) {
    case HubProfile::Glove:
      return {{"imu_raw/palm", kSub, 0x0105},   {"imu_raw/thumb", kSub, 0x0105}, {"imu_raw/index", kSub, 0x0105},
              {"imu_raw/middle", kSub, 0x0105}, {"imu_raw/ring", kSub, 0x0105},  {"imu_raw/pinky", kSub, 0x0105},
              {"emf_raw_data", kSub, 0x0104},   {"emf_calib_data", kGet, 0x010A}, {"hand_side", kGet, 0x0001},
              {"tactile", kSub, 0x0100},        {"tactile_zones", kSub, 0x0102},  {"rate/capabilities", kGet, 0x0223},
              {"rate/request", kSet, 0x0224}};
    case HubProfile::Hand2:
      return {{"realtime_stream", kSub, 0x0123}, {"imu", kSub, 0x0105},  {"carry_count", kSub, 0x0178},
              {"rate/capabilities", kGet, 0x0223}, {"rate/request", kSet, 0x0224}};
    case HubProfile::Example:
      return {{"test_sub", kSub, 0x0001}, {"test_setting", kGet | kSet, 0x0001}};
  }
  return {};
}

void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void text(std::vector<std::uint8_t>& out, const std::string& s) {
  varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

}  // namespace

void apply_hub_profile(SimConfig& cfg, HubProfile profile, std::vector<std::pair<std::string, std::uint16_t>> native) {
  using tovi_client::message::NodeListRespBody;
  using tovi_client::message::NodeTypeRespBody;
  using tovi_client::message::WireNodeInfo;
  using tovi_client::message::WireNodeTypeInfo;
  cfg.device_type = static_cast<std::uint16_t>(profile);
  cfg.stream_rate_hz = 0;
  WireNodeTypeInfo root{0, {}};
  std::uint16_t id = 0x10;
  for (const auto& r : resources(profile)) {
    root.resources.push_back({id, r.path, r.access, r.schema, r.access == kSub ? std::uint8_t{1} : std::uint8_t{2}, false});
    if (r.access & kGet) cfg.resources[{0, id}] = {0};
    if (std::string(r.path) == "rate/capabilities") {
      std::vector<std::uint8_t> v;
      varint(v, native.size());
      for (const auto& [path, hz] : native) {
        text(v, path);
        varint(v, hz);
      }
      cfg.resources[{0, id}] = std::move(v);
    }
    ++id;
  }
  cfg.node_type_pages = {NodeTypeRespBody{0, 1, 0, {root}}};
  cfg.node_list_pages = {NodeListRespBody{0, 1, 0, {WireNodeInfo{0, 0, ""}}}};
}

std::vector<std::string> hub_profile_paths(HubProfile profile) {
  std::vector<std::string> out;
  for (const auto& r : resources(profile)) out.emplace_back(r.path);
  return out;
}

std::vector<std::string> hub_profile_topics(HubProfile profile) {
  std::vector<std::string> out;
  for (const auto& r : resources(profile)) {
    if (r.access & kSub) out.emplace_back(r.path);
  }
  return out;
}

void grant_rate(SimConfig& cfg, std::uint16_t hz) {
  std::vector<std::uint8_t> v;
  varint(v, hz);
  cfg.set_reply_value = std::move(v);
}

std::vector<std::uint8_t> frame_header_payload(std::uint32_t seq, std::uint64_t timestamp_us,
                                               const std::string& frame_id, std::size_t extra) {
  std::vector<std::uint8_t> out;
  varint(out, seq);
  varint(out, timestamp_us);
  text(out, frame_id);
  out.resize(out.size() + extra, 0);
  return out;
}

}  // namespace tovi_sim
