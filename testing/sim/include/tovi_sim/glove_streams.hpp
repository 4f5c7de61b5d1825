#pragma once
// The glove's raw streams and resources with scripted content, on the glove hub profile: the
// hand side resource and imu_raw/<part> samples whose truth the tests know.
//
//   tovi_sim::SimConfig cfg;  tovi_sim::apply_hub_profile(cfg, tovi_sim::HubProfile::Glove);
//   tovi_sim::GloveScript script;  script.hand_side = "right";
//   tovi_sim::apply_glove_script(cfg, script);     // imu_raw/* at 800 samples/s
//
// IMU part i (palm, thumb, index, middle, ring, pinky) turns about its z axis at
// imu_turn_rad_s · (i + 1) with gravity `gravity` in its own frame, stamped on the device
// clock at the instant it was due (SampleClock); sample n carries seq n and frame_id the part's name.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

inline constexpr std::array<const char*, 6> kGloveImuParts{"palm", "thumb", "index", "middle", "ring", "pinky"};

struct GloveScript {
  // The hand_side resource: a postcard text of this, or exactly `hand_side_bytes` when set.
  std::string hand_side = "right";
  std::optional<std::vector<std::uint8_t>> hand_side_bytes;
  double imu_rate_hz = 800;
  double imu_turn_rad_s = 0.5;
  std::array<double, 3> gravity{0, 0, 9.80665};
  // From this sample number on, every imu_raw sample carries a NaN rate (0: never).
  std::uint64_t imu_nan_from = 0;
  // When set, the IMUs ride on the hand this EMF script moves (give it clock_from_stamp), on the
  // device clock: finger IMU f on the distal bone through imu_bone_mounts[f] (bone <- IMU), the
  // palm IMU on the transmitter through palm_mount (transmitter <- IMU); the hand holds still in
  // a world whose up is `gravity` in the transmitter frame. Rates come from the motion itself.
  std::optional<GloveEmfScript> imu_follows;
  std::array<std::array<double, 9>, 5> imu_bone_mounts{{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                        {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
                                                        {1, 0, 0, 0, 1, 0, 0, 0, 1}}};
  std::array<double, 9> palm_mount{1, 0, 0, 0, 1, 0, 0, 0, 1};
};

// The device-clock stamp of each sample of one stream: the instant it was due. The simulator
// sends the samples of a stream that fell behind (up to a tenth of a second of them) in a burst,
// each at the moment it goes out; a device stamps a sample when it takes it, so the burst keeps
// its samples' spacing here and the content that follows the stamp (the scripted hand) with it.
// The instants run from the earliest sample seen on time; a stream that starts again, or that the
// simulator moved on after a longer stall, starts them afresh, and one that stays late for a
// quarter of a second (the device clock stepped forward, or the simulator cannot keep the rate)
// moves them on by the least lateness seen. Never later than `sent_us`.
class SampleClock {
 public:
  explicit SampleClock(double rate_hz) : period_us_(rate_hz > 0 ? 1e6 / rate_hz : 0) {}
  std::uint64_t stamp(std::uint64_t n, std::uint64_t sent_us);

 private:
  std::mutex mu_;
  double period_us_;
  bool have_base_ = false;
  std::uint64_t n0_ = 0, t0_ = 0;
  double least_late_us_ = 0;
  std::uint64_t window_from_ = 0;  // the sample the lateness window began at
};

// The id of a resource of the root node by path, or none.
std::optional<std::uint16_t> root_resource_id(const SimConfig& cfg, const std::string& path);
// Adds a resource to the root node (after the profile's ones) and returns its id.
std::uint16_t add_root_resource(SimConfig& cfg, const std::string& path, std::uint8_t access, std::uint16_t schema);

void apply_glove_script(SimConfig& cfg, const GloveScript& script);

// The postcard encoding of a text.
std::vector<std::uint8_t> postcard_text_bytes(const std::string& s);

}  // namespace tovi_sim
