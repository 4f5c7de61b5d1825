#pragma once
// Training bags from a known truth: joints move along slow sines, every taxel reads a smooth
// function of the joint state plus Laplace noise of a known scale; chosen taxels are dead
// (NaN throughout) or constant.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tovi_tactile_calibrator/bag.hpp"

namespace tovi_tactile_calibrator::testing {

struct SyntheticBagShape {
  std::uint32_t frames = 200;
  std::uint64_t seed = 1;
  double noise_scale = 0.2;  // Laplace scale b of every live taxel
  double amplitude = 1.0;    // of the smooth part
  double offset = 1.5;       // reading of a taxel at rest
  double dt = 0.01;          // seconds between frames
  std::vector<std::size_t> dead;      // NaN in every frame
  std::vector<std::size_t> constant;  // 0.5 in every frame
  std::vector<std::size_t> still_joints;  // joints that never move
};

/// The noise-free reading of taxel k at joint positions q.
inline double synthetic_mean(std::size_t k, const double* q, double amplitude, double offset) {
  const std::size_t j = k % QPOS_DIM;
  const double phase = 0.1 * static_cast<double>(k % 7);
  return offset + amplitude * std::sin(2.0 * q[j] + phase);
}

inline CalibrationBag synthetic_bag(const SyntheticBagShape& shape) {
  CalibrationBag b;
  b.pose = "claw_curl";
  b.hand_side = "left";
  b.recorded_at = "2026-01-31T08:05:09Z";
  b.frames = shape.frames;
  std::mt19937_64 gen(shape.seed);
  auto uniform = [&] { return (static_cast<double>(gen() >> 11) + 0.5) * 0x1p-53; };  // (0, 1)
  std::vector<double> freq(QPOS_DIM), phase(QPOS_DIM);
  for (std::size_t j = 0; j < QPOS_DIM; ++j) {
    freq[j] = 0.5 + 2.0 * uniform();
    phase[j] = 6.28 * uniform();
  }
  auto is_in = [](const std::vector<std::size_t>& v, std::size_t x) {
    for (auto y : v) {
      if (y == x) return true;
    }
    return false;
  };
  for (std::uint32_t f = 0; f < shape.frames; ++f) {
    const double t = shape.dt * f;
    b.t.push_back(t);
    const std::size_t base = b.qpos.size();
    for (std::size_t j = 0; j < QPOS_DIM; ++j) {
      b.qpos.push_back(is_in(shape.still_joints, j) ? 0.25 : 0.8 * std::sin(freq[j] * t + phase[j]));
    }
    for (std::size_t k = 0; k < TAXEL_COUNT; ++k) {
      if (is_in(shape.dead, k)) {
        b.pressure.push_back(std::numeric_limits<float>::quiet_NaN());
      } else if (is_in(shape.constant, k)) {
        b.pressure.push_back(0.5f);
      } else {
        const double u = uniform() - 0.5;
        const double noise = -shape.noise_scale * (u < 0 ? -1.0 : 1.0) * std::log(1.0 - 2.0 * std::fabs(u));
        b.pressure.push_back(static_cast<float>(synthetic_mean(k, b.qpos.data() + base, shape.amplitude, shape.offset) + noise));
      }
    }
  }
  return b;
}

}  // namespace tovi_tactile_calibrator::testing
