#pragma once
// The blocking steps of the tactile calibration: recording one pose into a training bag, the
// check of a run's bags and the training from them. Call them on a blocking-pool thread: the
// recorder blocks on a runtime of its own ("tovi-tactile-collect", two workers).
//
//   auto out = collect_tactile_bag(dev, user, 1, 30.0f, "claw_curl", fs::path("run_1.partial"),
//                                  progress, [&] { return token.is_cancelled(); });
//   auto report = check_tactile_bags(user, serial, "run_1.partial");   // errors and warnings
//   auto trained = train_tactile_from_bags(user, serial, "run_1.partial", 60, on_epoch, cancel);
//
// A recording pairs each 744-value tactile frame with the newest joint-angle sample within
// 50 ms and writes the bag only at the end; a failed or cancelled recording writes nothing.
// Pairing stops when one more frame would make the bag larger than the bag reader accepts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/train.hpp"

namespace tovi_sdk::execute::tactile {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kPairingToleranceUs = 50'000;
inline constexpr std::uint32_t kMinPairedFrames = 50;
inline constexpr std::uint64_t kDatasetMinimum = 100;
/// Bytes one paired frame adds to a bag: its time, 20 joint values and 744 pressures.
inline constexpr std::uint64_t kBagBytesPerFrame = 8 + 8 * 20 + 4 * 744;

struct TactileCollectEvent {
  enum class Kind : std::uint8_t { Message, Collecting };
  Kind kind = Kind::Message;
  std::string message;  // "ready", "saving"
  float elapsed_s = 0.0f;
  std::uint64_t paired = 0, drop_no_pose = 0, drop_stale = 0;
};
using TactileProgress = std::function<void(const TactileCollectEvent&)>;
using CancelCheck = std::function<bool()>;

struct TactileCollectOutcome {
  fs::path bag_path;
  std::uint64_t tactile_frames = 0, pose_samples = 0, drop_no_pose = 0, drop_stale = 0, drop_dim = 0;
  std::uint32_t paired_frames = 0;
  float dropped_fraction = 0.0f;
  float pressure_range = 0.0f;
  bool no_signal = false;
  bool joints_moved = false;
  bool size_limited = false;  // pairing stopped at the bag size limit
};

/// What a recording may differ in from the product's defaults (tests shorten it).
struct TactileCollectLimits {
  std::uint64_t bag_bytes = tovi_tactile_calibrator::BAG_SIZE_LIMIT;
  /// Largest distance between a tactile frame's stamp and that of the joint angles it pairs with.
  std::uint64_t pairing_tolerance_us = kPairingToleranceUs;
};

/// The most frames a bag of this pose and hand side may hold within `bag_bytes`.
std::uint64_t max_bag_frames(std::string_view pose, std::string_view hand_side, std::uint64_t bag_bytes);

/// Appends to a recording buffer whose size never needs to pass `cap` elements: it grows by
/// doubling, but never reserves beyond `cap`, so the buffers of a recording stay within the bag
/// size limit. Values beyond `cap` are not appended (false).
template <class T>
bool append_capped(std::vector<T>& v, std::span<const T> values, std::size_t cap) {
  if (v.size() + values.size() > cap) return false;
  if (v.size() + values.size() > v.capacity()) {
    v.reserve(std::min(cap, std::max(v.capacity() * 2, v.size() + values.size())));
  }
  v.insert(v.end(), values.begin(), values.end());
  return true;
}

/// "step{n}_{pose}.bag" with every character of the pose that is not an ASCII letter or digit
/// replaced by '_'.
std::string bag_file_name(std::uint64_t step, std::string_view pose);
/// user_tactile_calibration_dir joined with the run (an absolute run replaces it).
SdkResult<fs::path> tactile_run_dir(std::string_view user_id, std::string_view serial,
                                    const std::optional<fs::path>& run);

SdkResult<TactileCollectOutcome> collect_tactile_bag(const device::ToviDevice& dev, std::string_view user_id,
                                                     std::uint64_t step, float seconds, std::string_view pose,
                                                     const std::optional<fs::path>& run, const TactileProgress& progress,
                                                     const CancelCheck& cancelled, const TactileCollectLimits& limits = {});

/// Whether any of the 20 joints ranges over more than 1e-4 across `frames` frames.
bool joints_moved(std::span<const double> qpos, std::uint64_t frames);

struct TactileBagEntry {
  std::string file_name;
  bool readable = false;
  std::uint32_t paired_frames = 0;
  bool timestamps_monotonic = false;
  bool pressure_range_near_zero = false;
  bool joints_moved = false;
};
struct TactileDatasetReport {
  std::vector<TactileBagEntry> bags;
  std::vector<std::string> warnings, errors;
  std::uint64_t readable_bags = 0, total_paired = 0;
  bool all_timestamps_monotonic = false, every_readable_bag_flat = false, some_bag_static_joints = false;
};
/// Problems of the bags go into the report; only an unusable run directory name is an error.
SdkResult<TactileDatasetReport> check_tactile_bags(std::string_view user_id, std::string_view serial,
                                                   const fs::path& run);

struct TactileTrainOutcome {
  tovi_tactile_calibrator::TrainOutcome summary;
  fs::path model_dir;  // <run dir>/trained_model
};
SdkResult<TactileTrainOutcome> train_tactile_from_bags(std::string_view user_id, std::string_view serial,
                                                       const fs::path& run, std::uint32_t epochs,
                                                       const tovi_tactile_calibrator::TrainSink& progress,
                                                       const CancelCheck& cancelled);

}  // namespace tovi_sdk::execute::tactile
