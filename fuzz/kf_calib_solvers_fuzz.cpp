// The IMU-mount and pinch calibration solvers on arbitrary arrays: the first byte picks the
// solver and a few shape switches, the rest are raw 64-bit floats (NaN, infinities and
// subnormals included) read as sample fields, or small integers scaled into plausible ranges.
// No crash, no hang (inputs are bounded to a few thousand samples), and every failure has a text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tovi_sdk/algorithms/kf_calib.hpp"
#include "tovi_sdk/algorithms/thumb_pinch.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"

namespace {

namespace kc = tovi_sdk::algorithms::kf_calib;

// A cursor over the unread input, where next() advances p and shrinks n together. When too little
// is left it returns 0.0 and moves nothing, so a sample begun near the end is filled out with
// zeros, and loops must test empty() to stop.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool raw;  // raw bit patterns, or bytes scaled into a small range
  double next() {
    if (raw) {
      if (n < 8) return 0.0;
      double v;
      std::memcpy(&v, p, 8);
      p += 8;
      n -= 8;
      return v;
    }
    if (n < 1) return 0.0;
    // Byte 0 gives -4.0, 128 gives 0.0 and 255 gives 3.96875.
    const double v = (static_cast<double>(*p) - 128.0) / 32.0;
    ++p;
    --n;
    return v;
  }
  bool empty() const { return raw ? n < 8 : n < 1; }
};

std::vector<kc::ImuCalibSample> imu_from(Reader& r, std::size_t max, bool clock) {
  std::vector<kc::ImuCalibSample> out;
  double t = 0.0;
  while (!r.empty() && out.size() < max) {
    kc::ImuCalibSample s;
    // With the clock, time rises steadily and uses no input. Without it a step may be negative or
    // NaN, and once t is NaN it stays NaN.
    t += clock ? 0.00125 : r.next();
    s.t = t;
    s.gyro = {r.next(), r.next(), r.next()};
    s.accel = {r.next(), r.next(), r.next() + 9.8};
    out.push_back(s);
  }
  return out;
}

std::vector<kc::EmfCalibSample> emf_from(Reader& r, std::size_t max, bool clock) {
  std::vector<kc::EmfCalibSample> out;
  double t = 0.0;
  while (!r.empty() && out.size() < max) {
    kc::EmfCalibSample s;
    t += clock ? 0.0075 : r.next();
    s.t = t;
    // The offset turns zero reads into {0, 0, 0, 1} instead of an all-zero quaternion; nothing
    // here normalises the result.
    s.orientation = {r.next(), r.next(), r.next(), r.next() + 1.0};
    s.confidence = r.next() + 1.0;
    out.push_back(s);
  }
  return out;
}

void check(const kc::KfCalibError& e) {
  if (e.to_string().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t sel = data[0];
  Reader r{data + 1, size - 1, (sel & 0x10) != 0};
  const bool clock = (sel & 0x20) != 0;  // regular sample times, so more of the solvers run
  const double sign = (sel & 0x40) ? -1.0 : 1.0;
  // The low three bits choose the case, so 4 to 7 all reach the default. The higher bits are
  // reused: 0x21 means case 1 with scaled bytes and the clock on.
  switch (sel & 7) {
    case 0: {
      const auto imu = imu_from(r, 4000, clock);
      (void)kc::motion_progress(imu);
      if (auto id = kc::identify_imu_mount_axes(imu, sign, 0.4); !id) check(id.error());
      break;
    }
    case 1: {
      const auto emf = emf_from(r, 1000, clock);
      const auto imu = imu_from(r, 4000, clock);
      if (auto rx = kc::direct_r_rx_imu(emf, imu); !rx) check(rx.error());
      break;
    }
    case 2: {
      // Bit 4 also selects raw floats, so scaled input gives one or two fingers and raw input
      // three or four.
      std::vector<std::vector<kc::EmfCalibSample>> fingers(1 + ((sel >> 3) & 3));
      const auto frames = emf_from(r, 600, clock);
      for (std::size_t j = 0; j < fingers.size(); ++j) {
        fingers[j] = frames;
        // Fingers share sample times but differ slightly in orientation: finger 0 is unchanged,
        // finger 2 has component 2 raised by 0.02.
        for (auto& f : fingers[j]) f.orientation[j % 3] += 0.01 * static_cast<double>(j);
      }
      // Makes the last list one sample shorter than the others; pop_back on an empty vector would
      // be undefined.
      if ((sel & 0x80) && !fingers.back().empty()) fingers.back().pop_back();
      const auto palm = imu_from(r, 3000, clock);
      if (auto p = kc::solve_palm_planted(fingers, palm); !p) check(p.error());
      break;
    }
    case 3: {
      kc::ImuMountStepData d;
      d.imu = imu_from(r, 3000, clock);
      // Slots 0 and 3 follow bit 3, 1 and 4 follow bit 4, and 2 follows bit 5; unselected slots
      // keep their default.
      for (std::size_t i = 0; i < 5; ++i)
        if (sel & (1u << (i % 3 + 3))) d.emf[i] = emf_from(r, 400, clock);
      const auto step = (sel & 0x80) ? kc::ImuMountStep::palm() : kc::ImuMountStep::finger_step(sel % 5);
      if (auto s = kc::solve_imu_mount_step(step, d, sign, 0.4); !s) check(s.error());
      break;
    }
    default: {
      kc::PinchCalibrationInput in;
      in.hand_urdf = std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(
          (sel & 0x40) ? tovi_sdk::devices::tovi_glove::HandSide::Right : tovi_sdk::devices::tovi_glove::HandSide::Left));
      in.right_hand = (sel & 0x40) != 0;
      double t = 0.0;
      // The limit is tested before a pass that may add eight events, so the list can reach 1507.
      while (!r.empty() && in.events.size() < 1500) {
        const double kind = r.next();
        // In scaled mode bytes 0 to 95 give a thumb event, 96 to 127 a palm event and the rest a
        // pose. A raw NaN fails both comparisons and also becomes a pose.
        if (kind < -1.0) {
          in.events.push_back(kc::PinchEvent::thumb_imu({r.next(), r.next(), r.next()}, {r.next(), r.next(), r.next()}));
        } else if (kind < 0.0) {
          in.events.push_back(kc::PinchEvent::palm_imu({r.next(), r.next(), r.next()}, {r.next(), r.next(), r.next()}));
        } else {
          kc::PinchEvent e;
          t += clock ? 0.04 : r.next();
          e.t = t;
          e.thumb_confidence = 0.9 + r.next() / 16.0;
          for (auto& row : e.angles)
            for (auto& a : row) a = r.next() / 4.0;
          e.thumb_orientation = {r.next(), r.next(), r.next(), r.next() + 1.0};
          // Repeat a frame to reach the solver's minimum count with few bytes.
          for (int k = 0; k < 8; ++k) {
            // With the clock, the first pose's copies run from 0.04 to 0.096, and t carries 0.104
            // on, so the next pose starts at 0.144.
            in.events.push_back(e);
            e.t += clock ? 0.008 : 0.0;
            t = e.t;
          }
        }
      }
      if (auto p = kc::solve_thumb_pinch(in); !p && p.error().empty()) std::abort();
      break;
    }
  }
  return 0;
}
