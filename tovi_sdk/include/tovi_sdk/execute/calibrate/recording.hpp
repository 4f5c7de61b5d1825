#pragma once
// The calibration recording: one run directory per calibrate run under
// <home>/.tovi/calibration/recordings holding manifest.json, full.mcap and one MCAP file per
// collected pose in steps/. A dedicated thread ("tovi-calibration-prepare") prepares the files,
// hands the recording over and then writes everything; the procedure and its collector only make
// non-blocking offers to two bounded queues.
//
//   auto started = co_await start_calibration_recording(request, cancel, settings);
//   if (auto* rec = std::get_if<std::shared_ptr<CalibrationRecording>>(&started)) {
//     (*rec)->spawn_transform_forwarders();
//     (*rec)->record_emf_frame(frame);                         // every frame the collector reads
//     (*rec)->queue_calibration_step(0, "pinch_index", frames, attempts, discarded);
//     co_await (*rec)->finish(CalibrationRunStatus::Success, urdf_sha256);
//     for (auto& w : (*rec)->warnings().snapshot()) log(w);
//   }
//
// Nothing here fails the calibration: every problem becomes a warning of the recording. Step
// files are never overwritten (renamed into place without replacing), manifests are replaced
// atomically. Dropping the handle without finish() closes the queues: the writer completes
// full.mcap as far as it can and the manifest stays at "recording".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/schemas/generated/emf_pose_array.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/records/calibration_manifest.hpp"
#include "tovi_sdk/subscription/subscription.hpp"

namespace tovi_sdk::execute::calibrate::recording {

using EmfPoseArray = tovi_core::schemas::generated::emf_pose_array::EmfPoseArray;
using FrameTransforms = tovi_core::schemas::generated::frame_transforms::FrameTransforms;
using FrameTransform = tovi_core::schemas::generated::frame_transform::FrameTransform;
using records::calibration::CalibrationManifest;
using records::calibration::CalibrationRunSource;
using records::calibration::CalibrationRunStatus;
using records::calibration::StepManifest;
using device::CalibrationRecordingError;

inline constexpr std::size_t kFrameQueueCapacity = 4096;
inline constexpr std::size_t kControlQueueCapacity = 64;
inline constexpr std::uint64_t kChunkSize = 4194304;

/// ASCII letters, digits, '-', '.', '_' kept, other bytes '_'; dots then underscores trimmed at
/// both ends; empty or ".." becomes "pose".
std::string sanitize_pose_name(std::string_view name);
/// "steps/{:03}-{}.mcap" with the sanitised name.
std::string step_file_name(std::uint64_t index, std::string_view pose_name);
/// Nanoseconds since the Unix epoch (0 before it, saturating).
std::uint64_t now_unix_ns();
/// RFC 3339 UTC with three fractional digits and "Z".
std::string format_time_ns(std::uint64_t ns);

/// The warnings of one recording; `degraded` means full.mcap is incomplete.
class RecordingWarnings {
 public:
  void push(const std::string& text);     // unless an equal text is listed
  void degrade(const std::string& text);  // raises degraded, then pushes
  /// Raises degraded and pushes only the first time the flag is exchanged.
  void warn_once(std::atomic<bool>& flag, const std::string& text);
  std::vector<std::string> snapshot() const;
  bool degraded() const { return degraded_.load(std::memory_order_relaxed); }

  std::atomic<bool> frame_queue_full_warned{false};
  std::atomic<bool> writer_unavailable_warned{false};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
  std::atomic<bool> degraded_{false};
};

struct SharedManifest {
  std::mutex mu;
  CalibrationManifest manifest;
};

/// (header seq, header timestamp_us) -> receive time in ns.
struct FrameReceiveIndex {
  std::mutex mu;
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::uint64_t> times;
};

struct TransformSample {
  std::string json;
  std::vector<FrameTransform> transforms;
  std::uint64_t time_ns = 0;
};

struct TransformBuffers {
  std::mutex mu;
  std::vector<TransformSample> tf, tf_static;
  std::map<std::pair<std::string, std::string>, std::pair<FrameTransform, std::uint64_t>> baseline;
};

struct EmfFrameMessage {
  EmfPoseArray frame;
  std::uint64_t time_ns = 0;
};
struct TransformMessage {
  TransformSample sample;
  int channel = 0;  // 0 "/tf", 1 "/tf_static"
};
using FrameQueueMessage = std::variant<EmfFrameMessage, TransformMessage>;

struct StepRecord {
  std::string pose_name;
  std::string file;
  std::vector<EmfPoseArray> frames;
  std::vector<TransformSample> tf, tf_static;
  std::uint64_t index = 0;
  std::uint64_t discarded = 0;
  std::uint32_t attempts = 0;
};

using FinalizeReply = tovi_core::Result<std::uint64_t, CalibrationRecordingError>;
struct FinalizeCommand {
  CalibrationRunStatus status = CalibrationRunStatus::Success;
  std::optional<std::string> urdf_sha256;
  tovi_core::rt::mpsc::UnboundedSender<FinalizeReply> reply;
};
using RecorderCommand = std::variant<StepRecord, FinalizeCommand>;

/// The device type as the manifest writes it: 0 "unknown", 1 "tovi_glove", 2 "tovi_hand_2", 3 "tovi_hand".
std::string_view calibration_device_type_name(std::uint8_t type);

struct CalibrationRecordingRequest {
  std::string sdk_user_id;
  std::string device_sn;
  std::string topic_namespace;
  std::string hand_side;
  std::optional<device::ToviDevice> target_device;
  std::optional<std::filesystem::path> recordings_root;
  CalibrationRunSource source = CalibrationRunSource::ToviSdk;
  std::uint8_t device_type = 0;  // a code above 3 is written as 0
};

struct RecordingSettings {
  std::chrono::milliseconds handoff_timeout{5000};
  std::chrono::milliseconds finalize_timeout{5000};
  /// Tests only: the recorder's thread ends as soon as it has handed over a prepared recording,
  /// before the acknowledgement (it is marked ended before the handover, so the start sees it).
  bool worker_ends_at_handoff = false;
};

using TransformSubscription = subscription::Subscription<FrameTransforms>;

class CalibrationRecording {
 public:
  CalibrationRecording(tovi_core::rt::mpsc::Sender<FrameQueueMessage> frames,
                       tovi_core::rt::mpsc::Sender<RecorderCommand> control, std::shared_ptr<FrameReceiveIndex> index,
                       std::shared_ptr<SharedManifest> manifest, std::shared_ptr<RecordingWarnings> warnings,
                       std::optional<TransformSubscription> tf, std::optional<TransformSubscription> tf_static,
                       tovi_core::rt::CancellationToken forwarders, RecordingSettings settings);
  ~CalibrationRecording();  // stops the forwarders (never waits)
  CalibrationRecording(const CalibrationRecording&) = delete;
  CalibrationRecording& operator=(const CalibrationRecording&) = delete;

  /// One forwarder per transform subscription the handoff carried, on the current runtime.
  void spawn_transform_forwarders();
  /// Never blocks, never fails.
  void record_emf_frame(const EmfPoseArray& frame);
  void queue_calibration_step(std::uint64_t index, std::string_view pose_name, const std::vector<EmfPoseArray>& frames,
                              std::uint32_t attempts, std::uint64_t discarded);
  /// Stops the forwarders and runs the finish protocol; its problems become warnings.
  tovi_core::rt::Task<void> finish(CalibrationRunStatus status, std::optional<std::string> urdf_sha256);

  RecordingWarnings& warnings() { return *warnings_; }
  std::shared_ptr<SharedManifest> manifest() const { return manifest_; }
  std::uint64_t forwarded(int channel) const { return counters_[channel]->load(); }

 private:
  tovi_core::rt::mpsc::Sender<FrameQueueMessage> frames_;
  tovi_core::rt::mpsc::Sender<RecorderCommand> control_;
  std::shared_ptr<FrameReceiveIndex> index_;
  std::shared_ptr<SharedManifest> manifest_;
  std::shared_ptr<RecordingWarnings> warnings_;
  std::shared_ptr<TransformBuffers> buffers_ = std::make_shared<TransformBuffers>();
  std::shared_ptr<std::atomic<std::uint64_t>> counters_[2] = {std::make_shared<std::atomic<std::uint64_t>>(0),
                                                              std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::optional<TransformSubscription> subs_[2];
  tovi_core::rt::CancellationToken forwarders_token_;
  std::vector<tovi_core::rt::JoinHandle<void>> forwarders_;
  RecordingSettings settings_;
};

/// Cancelled while waiting for the handoff (nothing is left on disk).
struct RecordingCancelled {};
using RecordingStart = std::variant<std::shared_ptr<CalibrationRecording>, CalibrationRecordingError, RecordingCancelled>;

/// Starts the prepare thread and waits for its handoff (cancellation first, then the handoff,
/// then the time-out); sends the acknowledgement after any handoff received.
tovi_core::rt::Task<RecordingStart> start_calibration_recording(CalibrationRecordingRequest request,
                                                                tovi_core::rt::CancellationToken cancel,
                                                                RecordingSettings settings = {});

}  // namespace tovi_sdk::execute::calibrate::recording
