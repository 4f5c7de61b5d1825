#pragma once
// The recording engine's error and result types. Every fallible operation of the engine fails
// with a RecordingError: one value of 14 variants in a fixed order (the C interface maps them to
// statuses by it), each with its display text; SDK errors travel unchanged inside Sdk.
//
//   RecordingError::unsupported_schema(0x9001).to_string()  // "unsupported schema: 0x9001"
//   RecordingError::io(IoError::from_errno(ENOENT)).to_string()
//                                                  // "IO error: No such file or directory (os error 2)"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_recording {

enum class RecordingErrorKind : std::uint8_t {
  InvalidConfig = 0,
  ChannelNotFound = 1,
  DuplicateChannel = 2,
  UnsupportedSchema = 3,
  AlreadyRecording = 4,
  NotRecording = 5,
  DiskFull = 6,
  Io = 7,
  McapWrite = 8,
  McapFinish = 9,
  Sdk = 10,
  Encode = 11,
  ChannelRecorder = 12,
  EncoderTaskPanicked = 13,
};

struct RecordingError {
  RecordingErrorKind kind = RecordingErrorKind::InvalidConfig;
  std::string text;                        // the text payloads; DiskFull: the path shown lossily
  std::uint16_t schema_id = 0;             // UnsupportedSchema
  tovi_core::platform::IoError io_error;   // Io
  std::optional<tovi_sdk::SdkError> sdk;   // Sdk

  static RecordingError invalid_config(std::string t) { return {RecordingErrorKind::InvalidConfig, std::move(t)}; }
  static RecordingError channel_not_found(std::string t) { return {RecordingErrorKind::ChannelNotFound, std::move(t)}; }
  static RecordingError duplicate_channel(std::string t) { return {RecordingErrorKind::DuplicateChannel, std::move(t)}; }
  static RecordingError unsupported_schema(std::uint16_t id);
  static RecordingError already_recording() { return {RecordingErrorKind::AlreadyRecording}; }
  static RecordingError not_recording() { return {RecordingErrorKind::NotRecording}; }
  static RecordingError disk_full(const std::filesystem::path& path);
  static RecordingError io(tovi_core::platform::IoError e);
  static RecordingError mcap_write(std::string t) { return {RecordingErrorKind::McapWrite, std::move(t)}; }
  static RecordingError mcap_finish(std::string t) { return {RecordingErrorKind::McapFinish, std::move(t)}; }
  static RecordingError sdk_error(tovi_sdk::SdkError e);
  static RecordingError encode(std::string t) { return {RecordingErrorKind::Encode, std::move(t)}; }
  static RecordingError channel_recorder(std::string t) { return {RecordingErrorKind::ChannelRecorder, std::move(t)}; }
  static RecordingError encoder_task_panicked(std::string t) {
    return {RecordingErrorKind::EncoderTaskPanicked, std::move(t)};
  }

  std::string to_string() const;
};

struct ChannelSummary {
  std::uint16_t channel_id = 0;
  std::string topic;
  std::uint64_t message_count = 0;
  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;
};

struct RecordingStats {
  std::uint64_t total_frames = 0;
  std::uint64_t total_gaps = 0;
  double mean_drop_rate = 0.0;
  double mean_sync_offset_ms = 0.0;
  double max_sync_offset_ms = 0.0;
  double sync_complete_ratio = 0.0;
  double duration_s = 0.0;
  std::uint32_t alert_count = 0;
  // Frames of the recorded channels that never reached the file (lost on the way: a lagging
  // subscription, a full frame queue, a failed write), and the mean over the recorded channels
  // (those with a frame or a loss) of (late + lost) / (frames + lost).
  std::uint64_t total_lost = 0;
  double mean_drop_rate_with_lost = 0.0;
};

struct RecordingSummary {
  std::vector<ChannelSummary> channels;
  std::uint64_t frames_written = 0;
  std::uint64_t file_size_bytes = 0;
  std::uint64_t frames_lost = 0;  // frames handed to the writer that it refused
  double duration_s = 0.0;
  RecordingStats stats;
};

}  // namespace tovi_recording

template <>
struct fmt::formatter<tovi_recording::RecordingError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovi_recording::RecordingError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
