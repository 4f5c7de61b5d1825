#include "tovi_sim/telemetry_resources.hpp"

#include <cstring>

namespace tovi_sim {

namespace {

template <class T>
void le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

std::vector<std::uint8_t> byte_string(const std::vector<std::uint8_t>& body) {
  auto out = postcard_varint(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace

void add_telemetry_resources(ManagerGloveOptions& o, const TelemetryResources& r) {
  constexpr std::uint8_t kGet = 1, kSub = 4;
  if (r.contract) o.extra.push_back({"telemetry/capability", kGet, 0x0240, false, postcard_varint(*r.contract)});
  if (r.events) o.extra.push_back({"telemetry/events", kSub, 0x0241, false, {}});
  if (r.code_counts) o.extra.push_back({"telemetry/code_counts", kGet, 0x0242, false, *r.code_counts});
}

std::vector<std::uint8_t> telemetry_events(const std::vector<SimSubRecord>& records) {
  std::vector<std::uint8_t> body;
  for (const auto& r : records) {
    le(body, r.ts_ms);
    body.push_back(r.node_id);
    body.insert(body.end(), 3, 0);  // padding
    le(body, r.active_min);
    le(body, r.event_id);
    body.push_back(r.seq);
    body.push_back(r.flags);
    for (std::size_t i = 0; i < 12; ++i) body.push_back(i < r.payload.size() ? r.payload[i] : 0);
  }
  return byte_string(body);
}

std::vector<std::uint8_t> soft_limit_payload(float iq_a, float speed_rad_s) {
  std::vector<std::uint8_t> out;
  for (float f : {iq_a, speed_rad_s}) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    le(out, bits);
  }
  return out;
}

std::vector<std::uint8_t> code_count_table(std::uint32_t active_sec, std::uint32_t count_start_sec,
                                           const std::vector<std::pair<std::uint16_t, std::uint16_t>>& counters) {
  std::vector<std::uint8_t> body;
  le(body, active_sec);
  body.push_back(static_cast<std::uint8_t>(counters.size()));
  body.insert(body.end(), 3, 0);
  le(body, count_start_sec);
  for (const auto& [code, count] : counters) {
    le(body, code);
    le(body, count);
  }
  return byte_string(body);
}

bool set_resource_value(SimDevice& dev, const SimConfig& cfg, const std::string& path, std::vector<std::uint8_t> v) {
  for (const auto& page : cfg.node_type_pages) {
    for (const auto& t : page.node_types) {
      for (const auto& res : t.resources) {
        if (res.path == path) {
          dev.set_resource(0, res.resource_id, std::move(v));
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace tovi_sim
