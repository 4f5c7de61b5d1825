#pragma once
// The device-side telemetry resources of a simulated glove or hand: "telemetry/capability"
// (postcard u32 contract version), the event stream "telemetry/events" (postcard byte strings
// of 32-byte records) and the counter table "telemetry/code_counts" (a postcard byte string).
//
//   tovi_sim::ManagerGloveOptions o;  o.device_type = 2;
//   tovi_sim::add_telemetry_resources(o, {.code_counts = tovi_sim::code_count_table(600, 60, {{0x2001, 3}})});
//   ... SimDevice dev(cfg) ...
//   feed.send("telemetry/events", tovi_sim::telemetry_events({{.event_id = 0xFF01}}));
//   tovi_sim::set_resource_value(dev, cfg, "telemetry/code_counts", tovi_sim::code_count_table(...));

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct TelemetryResources {
  std::optional<std::uint32_t> contract = 1;             // none: no "telemetry/capability"
  bool events = true;                                    // "telemetry/events"
  std::optional<std::vector<std::uint8_t>> code_counts;  // the GET answer of "telemetry/code_counts"
};
void add_telemetry_resources(ManagerGloveOptions& o, const TelemetryResources& r);

struct SimSubRecord {
  std::uint64_t ts_ms = 0;
  std::uint8_t node_id = 1;
  std::uint32_t active_min = 0;
  std::uint16_t event_id = 0;
  std::uint8_t seq = 0;
  std::uint8_t flags = 0;  // bit 0 continuation, bit 2 synthesized, bit 3 important
  std::vector<std::uint8_t> payload;  // up to 12 bytes, zero-filled
};
// One sample of "telemetry/events".
std::vector<std::uint8_t> telemetry_events(const std::vector<SimSubRecord>& records);
// The 12-byte payload of a soft-limit hit (two postcard f32).
std::vector<std::uint8_t> soft_limit_payload(float iq_a, float speed_rad_s);
// A "telemetry/code_counts" answer: (code, count) counters.
std::vector<std::uint8_t> code_count_table(std::uint32_t active_sec, std::uint32_t count_start_sec,
                                           const std::vector<std::pair<std::uint16_t, std::uint16_t>>& counters);
// Replaces the GET answer of a resource by path; false when the device has no such resource.
bool set_resource_value(SimDevice& dev, const SimConfig& cfg, const std::string& path, std::vector<std::uint8_t> v);

}  // namespace tovi_sim
