#pragma once
// Resource profiles of the simulated device for the subscription hub's tests: the paths of the
// glove, second-generation hand and example device on the root node, rate control resources,
// and FrameHeader payloads with chosen sequence numbers.
//
//   tovi_sim::SimConfig cfg;  tovi_sim::apply_hub_profile(cfg, tovi_sim::HubProfile::Hand2);
//   tovi_sim::grant_rate(cfg, 250);                  // "rate/request" answers 250 Hz
//   sim.emit_stream(id, tovi_sim::frame_header_payload(7), 0);

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

enum class HubProfile : std::uint8_t { Glove = 1, Hand2 = 2, Example = 0xFE };

// Device type, node types and values for the profile's resources; streams off (rate 0) so tests
// send what they choose with emit_stream. `native` lists "rate/capabilities" (path, Hz).
void apply_hub_profile(SimConfig& cfg, HubProfile profile,
                       std::vector<std::pair<std::string, std::uint16_t>> native = {});
// The paths of the profile's resources, and those whose access allows SUB.
std::vector<std::string> hub_profile_paths(HubProfile profile);
std::vector<std::string> hub_profile_topics(HubProfile profile);
// "rate/request" replies with this applied rate.
void grant_rate(SimConfig& cfg, std::uint16_t hz);
// A postcard FrameHeader (seq, timestamp_us, frame_id) followed by `extra` bytes.
std::vector<std::uint8_t> frame_header_payload(std::uint32_t seq, std::uint64_t timestamp_us = 0,
                                               const std::string& frame_id = "", std::size_t extra = 0);

}  // namespace tovi_sim
