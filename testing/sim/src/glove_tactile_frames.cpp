#include "tovi_sim/glove_tactile_frames.hpp"

#include <cmath>
#include <memory>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_sim/glove_streams.hpp"

namespace tovi_sim {

namespace {

// The default reading 1.5 + 0.5 sin(0.7 t + 0.05 k) at t = n / rate, by the sum of the two angles:
// the taxel's angle is the same in every frame, so its sine and cosine are taken once per stream and
// a frame costs one sine and one cosine on the simulated glove's one thread.
struct TaxelAngles {
  std::vector<double> sin_k, cos_k;
  explicit TaxelAngles(std::size_t taxels) : sin_k(taxels), cos_k(taxels) {
    for (std::size_t k = 0; k < taxels; ++k) {
      sin_k[k] = std::sin(taxel_angle(k));
      cos_k[k] = std::cos(taxel_angle(k));
    }
  }
  static double taxel_angle(std::size_t k) { return 0.05 * static_cast<double>(k); }
  static double frame_angle(const GloveTactileScript& script, std::uint64_t n) {
    return 0.7 * (static_cast<double>(n) / script.rate_hz);
  }
};

float wave(double sin_n, double cos_n, double sin_k, double cos_k) {
  return static_cast<float>(1.5 + 0.5 * (sin_n * cos_k + cos_n * sin_k));
}

// Frame n; `angles` holds the script's taxels when the script has no value function of its own.
std::vector<std::uint8_t> tactile_frame(const GloveTactileScript& script, const TaxelAngles* angles, std::uint64_t n,
                                        std::uint64_t t_us) {
  tovi_core::schemas::generated::tactile_frame::TactileFrame f;
  f.header.seq = static_cast<std::uint32_t>(n);
  f.header.timestamp_us = t_us;
  f.header.frame_id = "tactile";
  f.data.resize(script.taxels);
  if (script.value) {
    for (std::size_t k = 0; k < script.taxels; ++k) f.data[k] = script.value(k, n);
  } else {
    const double a = TaxelAngles::frame_angle(script, n);
    const double s = std::sin(a), c = std::cos(a);
    for (std::size_t k = 0; k < script.taxels; ++k) f.data[k] = wave(s, c, angles->sin_k[k], angles->cos_k[k]);
  }
  return tovi_core::codec::to_postcard(f);
}

}  // namespace

float glove_tactile_value(const GloveTactileScript& script, std::size_t k, std::uint64_t n) {
  if (script.value) return script.value(k, n);
  const double a = TaxelAngles::frame_angle(script, n), b = TaxelAngles::taxel_angle(k);
  return wave(std::sin(a), std::cos(a), std::sin(b), std::cos(b));
}

std::vector<std::uint8_t> glove_tactile_frame(const GloveTactileScript& script, std::uint64_t n, std::uint64_t t_us) {
  if (script.value) return tactile_frame(script, nullptr, n, t_us);
  const TaxelAngles angles(script.taxels);
  return tactile_frame(script, &angles, n, t_us);
}

void apply_glove_tactile(SimConfig& cfg, const GloveTactileScript& script) {
  auto found = root_resource_id(cfg, "tactile");
  const std::uint16_t id = found ? *found : add_root_resource(cfg, "tactile", 0x04, 0x0100);
  cfg.stream_rates[{0, id}] = script.rate_hz;
  auto previous = cfg.stream_payload;
  std::shared_ptr<const TaxelAngles> angles;
  if (!script.value) angles = std::make_shared<const TaxelAngles>(script.taxels);
  // Stamped at the instant each frame was due, as the EMF frames and IMU samples are: a starved
  // simulator sends a late burst of every stream at once, and frames stamped as they go out would
  // then run ahead of the EMF frames taken beside them by as much as the burst is late.
  auto clock = std::make_shared<SampleClock>(script.rate_hz);
  cfg.stream_payload = [script, angles, previous, id, clock](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                                             std::uint64_t sent_us) -> std::vector<std::uint8_t> {
    if (node != 0 || resource != id) return previous ? previous(node, resource, n, sent_us) : std::vector<std::uint8_t>{};
    return tactile_frame(script, angles.get(), n, clock->stamp(n, sent_us));
  };
}

}  // namespace tovi_sim
