#pragma once
// The glove's raw tactile stream, scripted: frame n carries seq n, the device time it was due
// (SampleClock, as the EMF frames and IMU samples) and a value per taxel from the script (744
// taxels, or any other count to play a legacy or corrupt glove).
//
//   tovi_sim::GloveTactileScript tac;  tac.taxels = 768;
//   tovi_sim::apply_glove_tactile(cfg, tac);     // adds "tactile" when the profile lacks it

#include <cstdint>
#include <functional>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct GloveTactileScript {
  double rate_hz = 100;
  std::size_t taxels = 744;
  // The reading of taxel k in frame n (default: a slow wave per taxel around 1.5).
  std::function<float(std::size_t k, std::uint64_t n)> value;
};

float glove_tactile_value(const GloveTactileScript& script, std::size_t k, std::uint64_t n);
// The postcard TactileFrame of frame n at device time t (apply_glove_tactile makes the stream's
// frames the same way, with the taxels' share of the default wave taken once).
std::vector<std::uint8_t> glove_tactile_frame(const GloveTactileScript& script, std::uint64_t n, std::uint64_t t_us);
// Adds the "tactile" stream (SUB, TactileFrame) to the root node when missing and streams it.
void apply_glove_tactile(SimConfig& cfg, const GloveTactileScript& script);

}  // namespace tovi_sim
