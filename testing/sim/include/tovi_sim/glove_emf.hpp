#pragma once
// The glove's EMF tracker, synthesized: a scripted joint trajectory on a hand URDF gives each
// receiver coil's pose (forward kinematics), and the dipole model, run backwards with the
// calibration's gains and phases and the transmitter feedback, gives each raw frame. Tests
// know the truth of every frame from its seq.
//
//   tovi_sim::GloveEmfScript emf;  emf.urdf = right_hand_urdf_text;  emf.right = true;
//   tovi_sim::apply_glove_emf(cfg, emf);      // emf_calib_data, emf_spatial_calib_data, emf_raw_data
//   auto truth = tovi_sim::glove_emf_truth(emf, seq);   // angles, coil poses in the TX frame
//
// Knobs: per-finger confidence (the singular values turned from 2:1:1 to give it), NaN
// amplitudes on a finger, short frames, no transmitter feedback, a spatial calibration
// (model 1) in place of the gain path, joint angles chosen frame by frame (a held pose). A
// recorded stream file replays instead of the script with glove_replay.hpp.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct GloveEmfTruth {
  std::array<double, 21> angles{};                   // IK order, radians
  std::array<std::array<double, 3>, 5> coil_pos{};   // metres, hand transmitter frame
  std::array<std::array<double, 4>, 5> coil_rot{};   // x, y, z, w
  std::array<std::array<double, 3>, 5> tip_pos{};    // fingertip (tip joint) in the wrist frame
  std::array<std::array<double, 9>, 5> bone_rot{};   // distal link, hand transmitter frame, row-major
};

struct GloveEmfScript {
  std::string urdf;        // the hand model the trajectory moves (empty: no EMF streams)
  bool right = true;
  double rate_hz = 130;
  double period_s = 4.0;   // of the scripted motion
  // Confidence of finger f in frame n (default 1: an ideal dipole).
  std::function<double(int finger, std::uint64_t n)> confidence;
  // Finger f's amplitudes of frame n are NaN.
  std::function<bool(int finger, std::uint64_t n)> nan_channel;
  std::size_t truncate_to = 0;   // frames cut to this many values (0: whole)
  bool no_tx_feedback = false;   // the last six values left out
  bool spatial = false;          // publish a model-1 spatial calibration and use its path
  bool provide_spatial_resource = true;  // the emf_spatial_calib_data resource exists
  // The joint angles of frame n (IK order, radians) in place of the scripted motion; none: the
  // motion. Called on the simulator's thread.
  std::function<std::optional<std::array<double, 21>>(std::uint64_t n)> angles;
  // Frames show the motion at their device stamp (stamp x 1e-6 s) instead of at n / rate_hz, so
  // that other streams on the device clock (the IMUs of GloveScript::imu_follows) agree with them.
  bool clock_from_stamp = false;
  // The 21 joint angles (IK order, radians) at script time t, in place of the built-in motion.
  std::function<std::array<double, 21>(double t)> angles_at;
};

// A hand model ready for forward kinematics: parsed once per URDF text and kept for the life of
// the process. The calls below that take the text look it up each time; a stream that evaluates
// the script many times a second resolves it once and passes it.
struct GloveKinematics;
const GloveKinematics& glove_kinematics(const std::string& urdf);

GloveEmfTruth glove_emf_truth(const GloveEmfScript& script, std::uint64_t n);
// The truth at script time t seconds; glove_emf_truth(script, n) is this at n / rate_hz (the
// per-frame `angles` knob applies only there).
GloveEmfTruth glove_emf_truth_at(const GloveEmfScript& script, double t);
// Only GloveEmfTruth::bone_rot of one finger at script time t (cheap enough per IMU sample).
std::array<double, 9> glove_bone_rotation_at(const GloveEmfScript& script, int finger, double t);
std::array<double, 9> glove_bone_rotation_at(const GloveEmfScript& script, const GloveKinematics& k, int finger, double t);
// The postcard resources the script publishes.
std::vector<std::uint8_t> glove_emf_calibration_bytes(const GloveEmfScript& script);
std::vector<std::uint8_t> glove_emf_spatial_bytes(const GloveEmfScript& script);
// The postcard EmfRawData of frame n at device time t.
std::vector<std::uint8_t> glove_emf_frame(const GloveEmfScript& script, std::uint64_t n, std::uint64_t t_us);
std::vector<std::uint8_t> glove_emf_frame(const GloveEmfScript& script, const GloveKinematics& k, std::uint64_t n,
                                          std::uint64_t t_us);

// Adds emf_spatial_calib_data to the root node when asked, fills the calibration resources and
// streams emf_raw_data at the script's rate. Apply after apply_glove_script.
void apply_glove_emf(SimConfig& cfg, const GloveEmfScript& script);

}  // namespace tovi_sim
