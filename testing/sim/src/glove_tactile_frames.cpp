#include "tovi_sim/glove_tactile_frames.hpp"

#include <cmath>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_sim/glove_streams.hpp"

namespace tovi_sim {

float glove_tactile_value(const GloveTactileScript& script, std::size_t k, std::uint64_t n) {
  if (script.value) return script.value(k, n);
  const double t = static_cast<double>(n) / script.rate_hz;
  return static_cast<float>(1.5 + 0.5 * std::sin(0.7 * t + 0.05 * static_cast<double>(k)));
}

std::vector<std::uint8_t> glove_tactile_frame(const GloveTactileScript& script, std::uint64_t n, std::uint64_t t_us) {
  tovi_core::schemas::generated::tactile_frame::TactileFrame f;
  f.header.seq = static_cast<std::uint32_t>(n);
  f.header.timestamp_us = t_us;
  f.header.frame_id = "tactile";
  f.data.reserve(script.taxels);
  for (std::size_t k = 0; k < script.taxels; ++k) f.data.push_back(glove_tactile_value(script, k, n));
  return tovi_core::codec::to_postcard(f);
}

void apply_glove_tactile(SimConfig& cfg, const GloveTactileScript& script) {
  auto found = root_resource_id(cfg, "tactile");
  const std::uint16_t id = found ? *found : add_root_resource(cfg, "tactile", 0x04, 0x0100);
  cfg.stream_rates[{0, id}] = script.rate_hz;
  auto previous = cfg.stream_payload;
  cfg.stream_payload = [script, previous, id](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                              std::uint64_t device_us) -> std::vector<std::uint8_t> {
    if (node != 0 || resource != id) return previous ? previous(node, resource, n, device_us) : std::vector<std::uint8_t>{};
    return glove_tactile_frame(script, n, device_us);
  };
}

}  // namespace tovi_sim
