#pragma once
// The calibrate_imu_mount procedure: one step per asked finger (rest, flexion, rest, abduction,
// rest), the palm step (rest, turns adding up to 400 degrees, rest) and an optional thumb_pinch
// step; each step's recording goes to its solver on the blocking pool, and only when every step
// has succeeded are the imu_mount.* parameters, their meta record and the user's file written.
//
//   bind_calibrate_imu_mount_executor();       // once: execute(req "calibrate_imu_mount") runs it
//   auto out = co_await run_calibrate_imu_mount(execute_context_from(std::move(req)));
//
// Every failure is ExecuteError {"calibrate_imu_mount", 0x43xx or 0x4103, message}. The final
// phase is all or nothing: when a parameter write, the meta record or the save fails, every key
// this run set gets its previous value back (or is removed again). The step collectors read one
// bounded channel that the stream forwarders feed; a collector that falls that far behind fails
// the run with a clear message instead of growing without bound.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/hand_joint_angles.hpp"
#include "tovi_core/version.hpp"
#include "tovi_sdk/algorithms/finger_chain.hpp"
#include "tovi_sdk/algorithms/kf_calib.hpp"
#include "tovi_sdk/algorithms/thumb_pinch.hpp"
#include "tovi_sdk/device/rest_detector.hpp"
#include "tovi_sdk/execute/executor.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::execute::imu_mount {

namespace kc = algorithms::kf_calib;
using Clock = std::chrono::steady_clock;
using tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using tovi_core::schemas::generated::hand_joint_angles::HandJointAngles;

inline constexpr std::string_view kImuMountTarget = "tovi_sdk::execute::executors::calibrate_imu_mount";
inline constexpr std::array<std::string_view, 5> kFingers = {"thumb", "index", "middle", "ring", "pinky"};

SdkError imu_mount_error(std::uint32_t code, std::string message);

// ---- parameters ----------------------------------------------------------------------------

/// Schema ids 10, 9, 8, 3 and 7 as an f64; anything else (or undecodable) is absent.
std::optional<double> numeric_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name);
/// Comma-separated, trimmed, empty pieces skipped, duplicates kept once in first-seen order.
tovi_core::Result<std::vector<std::size_t>, std::string> parse_finger_list(std::string_view text);
tovi_core::Result<std::chrono::nanoseconds, std::string> check_step_timeout(double seconds);

struct RunSettings {
  std::vector<std::size_t> fingers;
  bool palm = true;
  bool thumb_pinch = false;
  double rho = 0.4;
  double grav_up_sign = 1.0;
  bool grav_given = false;
  std::chrono::nanoseconds step_timeout = std::chrono::seconds(120);
  bool is_right = false;
};
/// Checks 1-9 of the parameters in order; `hand_side` reads the glove's text when they get there.
SdkResult<RunSettings> parse_run_settings(const std::unordered_map<std::string, TypedValue>& params,
                                          const std::function<SdkResult<std::string>()>& hand_side);

using Step = kc::ImuMountStep;
std::string step_name(const Step& step);
std::vector<Step> step_plan(const RunSettings& s);

// ---- step results, quality and the final phase ------------------------------------------

struct PinchStepResult {
  kc::PinchCalibrationResult solve;
};
using StepResult = std::variant<kc::FingerSolution, kc::PalmPlantedResult, PinchStepResult>;
using Results = std::map<std::string, StepResult>;  // step name -> result, ascending names

tovi_core::codec::json::Value quality_object(const StepResult& r);
/// The keys a result writes, in order, with their 3x3 values row by row.
std::vector<std::pair<std::string, kc::Mat3>> result_keys(const std::string& name, const StepResult& r);
/// Adds the previous record's quality members whose step names are not in `quality`; a text
/// that is not a JSON object with an object "quality" adds nothing.
void merge_previous_quality(tovi_core::codec::json::Value& quality, const std::optional<std::string>& previous_meta);

struct FinalPhase {
  std::string created;  // "%Y-%m-%dT%H:%M:%SZ"
  std::string sdk_version = tovi_core::kVersionText;
};
/// Steps 3-6 of the final phase on the store; on any failure the keys it set are put back.
/// Returns the summary object's text.
SdkResult<std::string> write_results(params::SdkParamStore& store, const RunSettings& settings,
                                     const std::string& user_id, const Results& results, const FinalPhase& phase);

// ---- collection ----------------------------------------------------------------------------

struct PalmDownReference {
  kc::Mat3 base_rotation = kc::Mat3::Identity();
  kc::Vec3 down = kc::Vec3::UnitZ();
  kc::Mat3 rx_rotation = kc::Mat3::Identity();
};
std::optional<PalmDownReference> palm_down_reference(params::SdkParamStore& store, bool is_right,
                                                     std::string_view finger);
/// From the newest frame back, the first pose of the finger at confidence >= 0.85; none without.
std::optional<double> palm_down_angle(const PalmDownReference& ref, std::size_t finger,
                                      const std::vector<kc::ImuCalibSample>& rest_imu,
                                      const std::deque<EmfPoseArray>& rest_frames);

struct StepState {
  std::uint32_t index = 0, total = 0;
  Step step;
  std::string name;
  std::chrono::nanoseconds timeout{};
  std::uint32_t attempt = 1;
};

/// The IMU-step collector's decisions, fed sample by sample (no I/O): the rest gate, the
/// palm-down check, the progress records and the completion test. `now` is the wall clock of
/// the procedure (progress pacing); sample times are the device's.
class ImuStepCollector {
 public:
  ImuStepCollector(const StepState& state, double rest_target, std::optional<PalmDownReference> reference,
                   bool send_feedback);
  /// The first "waiting_rest" record.
  void begin(std::vector<ExecuteFeedback>& out);
  /// True when the step's motion is complete.
  bool on_imu(const kc::ImuCalibSample& s, Clock::time_point now, std::vector<ExecuteFeedback>& out);
  void on_emf(const EmfPoseArray& frame);
  kc::ImuMountStepData take();
  bool recording() const { return recording_; }
  std::size_t resets() const { return resets_; }

 private:
  void reset();
  void append_emf(const EmfPoseArray& frame);
  ExecuteFeedback record(std::string_view state) const;

  StepState state_;
  double rest_target_;
  std::optional<PalmDownReference> reference_;
  bool feedback_;
  device::RestDetector still_;
  bool rest_run_ = false;
  double rest_start_ = 0.0;
  std::optional<double> previous_;
  kc::ImuMountStepData data_;
  std::deque<EmfPoseArray> rest_buffer_;
  bool recording_ = false;
  double recording_start_ = 0.0;
  Clock::time_point last_progress_;
  std::size_t resets_ = 0;
};

/// One element of the thumb_pinch recording.
struct PinchRecord {
  enum class Kind : std::uint8_t { ThumbImu, PalmImu, Frame };
  Kind kind = Kind::Frame;
  double t = 0.0;
  std::uint64_t seq = 0;
  kc::Vec3 accel = kc::Vec3::Zero(), gyro = kc::Vec3::Zero();
  double thumb_confidence = 0.0;
  algorithms::finger_chain::HandAngles angles{};
  std::array<double, 4> thumb_orientation{0, 0, 0, 1};
};

/// The pinch detector of the calibration: the nearest fingertip's closing timed for 0.3 s.
class CalibPinchDetector {
 public:
  static tovi_core::Result<CalibPinchDetector, std::string> create(std::string_view urdf);
  /// The counted finger (0 index .. 3 pinky) when a pinch is counted now.
  std::optional<std::size_t> update(double t, double thumb_confidence, const algorithms::finger_chain::HandAngles& a);
  /// Timing is dropped when the hand moves (|w| >= 0.3).
  void note_motion(const kc::Vec3& w);
  std::array<std::uint32_t, 4> counts() const;

 private:
  algorithms::finger_chain::HandChains chains_;
  algorithms::finger_chain::PinchDetector state_;
};

class PinchCollector {
 public:
  PinchCollector(const StepState& state, CalibPinchDetector detector, std::string urdf, bool send_feedback);
  void begin(std::vector<ExecuteFeedback>& out);
  /// Each returns true when collection is complete; a failed detector rebuild is an error.
  SdkResult<bool> on_thumb(const kc::ImuCalibSample& s, Clock::time_point now, std::vector<ExecuteFeedback>& out);
  void on_palm(const kc::ImuCalibSample& s);
  void on_emf(const EmfPoseArray& frame);
  void on_joint_angles(const HandJointAngles& frame);
  std::vector<PinchRecord> take();
  std::size_t pending_emf() const { return emf_pending_.size(); }
  std::size_t pending_angles() const { return angle_pending_.size(); }

 private:
  struct EmfPending {
    double confidence;
    std::array<double, 4> orientation;
  };
  void matched(std::uint64_t stamp, const EmfPending& emf, const algorithms::finger_chain::HandAngles& angles);
  void trim();
  void reset();

  StepState state_;
  CalibPinchDetector detector_;
  std::string urdf_;
  bool feedback_;
  device::RestDetector still_;
  bool rest_run_ = false;
  double rest_start_ = 0.0;
  std::optional<double> previous_;
  std::vector<PinchRecord> records_;
  std::map<std::uint64_t, EmfPending> emf_pending_;
  std::map<std::uint64_t, algorithms::finger_chain::HandAngles> angle_pending_;
  std::uint32_t frames_ = 0, clean_ = 0;
  bool pinches_done_ = false;
  double pinches_done_t_ = 0.0;
  bool collecting_ = false;
  double collection_start_ = 0.0;
  std::uint64_t seq_ = 0;
  Clock::time_point last_progress_;
};

/// The solver input of a pinch recording.
kc::PinchCalibrationInput pinch_input(const std::vector<PinchRecord>& records, const kc::Mat3& r_rx_imu,
                                      const kc::Mat3& r_dh_imu, const std::optional<kc::Mat3>& b_palm_planted,
                                      std::string urdf, bool is_right);

// ---- the executor ----------------------------------------------------------------------------

struct ImuMountSettings {
  /// Items the forwarders may queue ahead of a collector before the step fails.
  std::size_t channel_capacity = 8192;
  /// The shortest thumb_pinch collection time-out.
  std::chrono::nanoseconds min_pinch_timeout = std::chrono::seconds(45);
};

tovi_core::rt::Task<SdkResult<ExecuteOutput>> run_calibrate_imu_mount(ExecuteContext ctx, ImuMountSettings settings = {});

/// Binds run_calibrate_imu_mount as the "calibrate_imu_mount" procedure; returns the previous factory.
device::ExecutorFactory bind_calibrate_imu_mount_executor(ImuMountSettings settings = {});

}  // namespace tovi_sdk::execute::imu_mount
