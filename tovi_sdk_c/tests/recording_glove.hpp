#pragma once
// A simulated glove on 127.0.0.1 streaming ImuData on "imu" at 100 Hz (frame n has header seq n
// and the device time), connected through the C interface; the SDK home is a temporary
// directory. Releases its handle when it goes.
#include <stdexcept>
#include <string>

#include "c_sim_fixture.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"

namespace c_sim {

inline void imu_stream(tovi_sim::SimConfig& cfg) { tovi_sim::stream_imu_data(cfg); }

struct RecordingGlove {
  explicit RecordingGlove(tovi_sim::ManagerGloveOptions opts = {}) : sim(std::move(opts), unique("RECC"), imu_stream) {
    const auto o = quick_options();
    if (connect_addr(sim.address(), unique("recglove"), &o, &dev) != TOVI_OK)
      throw std::runtime_error("connect failed: " + last_error());
  }
  ~RecordingGlove() {
    if (dev != nullptr) {
      (void)tovi_dev_disconnect(dev);
      tovi_dev_release(dev);
    }
  }
  RecordingGlove(const RecordingGlove&) = delete;
  RecordingGlove& operator=(const RecordingGlove&) = delete;
  const std::string& serial() const { return sim.serial; }

  tovi_testing::TempHome home;
  GloveSim sim;
  ToviDevice* dev = nullptr;
};

}  // namespace c_sim
