#pragma once
// Recording configuration: the channels to record, the chunk compression and size, and the
// topics the host publishes itself.
//
//   auto cfg = RecordingConfig::make(0, RecordingCompression::Zstd);   // 0: the 4 MiB default
//   cfg.add_channel({.topic = "S1/imu", .resource = "/imu", .device_sn = "S1", .schema_id = 0x0105});
//   is_recordable_schema_id(0x0105);           // true: one of the 138 recordable types
//   control_mode_topic(channel);               // "/S1/joint_state/" -> "S1/joint_state/control_mode"
//
// Log target of the start and the channel recorders: "tovi_recording::recorder".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/source.hpp"

namespace tovi_recording::recorder {

inline constexpr std::string_view kTarget = "tovi_recording::recorder";
inline constexpr std::uint64_t kDefaultChunkSize = 4194304;
inline constexpr std::uint16_t kJointStateFrameId = 0x014A;

enum class RecordingCompression : std::uint8_t { Lz4 = 0, Zstd = 1, None = 2 };
// "Lz4", "Zstd", "None" as "recording_info" names them.
std::string_view compression_name(RecordingCompression c);

enum class ChannelScope : std::uint8_t { Device = 0, Global = 1 };

struct ChannelConfig {
  std::string topic;
  std::optional<std::string> resource;
  std::optional<std::string> device_sn;
  std::uint32_t expected_rate_hz = 0;
  std::uint16_t schema_id = 0;
  ChannelScope scope = ChannelScope::Device;
};

struct RecordingConfig {
  std::vector<ChannelConfig> channels;
  std::uint64_t chunk_size = kDefaultChunkSize;
  RecordingCompression compression = RecordingCompression::Lz4;
  std::set<std::string> published_topics;

  // No channels, no published topics; a chunk size of 0 takes the default.
  static RecordingConfig make(std::uint64_t chunk_size, RecordingCompression compression);
  // Appends the channel; a topic already present (byte for byte) is "duplicate channel: {}",
  // a Device channel without device_sn "invalid config: {}".
  tovi_core::Result<void, RecordingError> add_channel(ChannelConfig channel);
};

// True exactly for the 138 recordable schema ids.
bool is_recordable_schema_id(std::uint16_t id);
// A JointStateFrame channel of a device whose topic the host does not publish.
bool needs_control_mode_channel(const ChannelConfig& channel, bool host_published);
// The topic stripped of every leading and trailing "/", then "/control_mode", leading "/" stripped.
std::string control_mode_topic(const ChannelConfig& channel);

// One message on its way to the file. What its producer lost (a full queue, a lagging source) is
// logged there and counted in the channel's ChannelLoss.
struct RecordingFrame {
  std::vector<std::uint8_t> data;
  std::uint64_t pause_epoch = 0;
  std::uint64_t receive_time_ns = 0;
  std::uint64_t publish_time_ns = 0;
  std::uint16_t channel_id = 0;
};

inline constexpr std::size_t kFrameBufferCapacity = 4096;
using FrameSender = tovi_core::rt::mpsc::Sender<RecordingFrame>;
using FrameReceiver = tovi_core::rt::mpsc::Receiver<RecordingFrame>;

// The pause state the encoder alone writes. Every recorder reads it for every message: on a
// cache line of its own, no other writes make those reads miss.
struct alignas(64) PauseState {
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> epoch{0};
};

// The messages of one channel that its recorder lost while the recording ran (not paused): the
// source's receiver fell behind (take_lost), or the frame queue had no room. Written by the
// channel's recorder, read by the encoder for the status and the summary.
struct alignas(64) ChannelLoss {
  std::atomic<std::uint64_t> frames{0};
};

// Wall-clock nanoseconds since 1970 (0 before it).
std::uint64_t now_unix_ns();

// A channel recorder: receives from the source until cancelled, ended, the queue closed or ten
// errors in a row; never waits for room in the frame queue (a full queue drops the frame with a
// WARN record of its own). What it loses outside a pause is added to `loss` (when given).
tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> run_channel_recorder(
    std::unique_ptr<RecordingSource> source, FrameSender frames, std::shared_ptr<PauseState> pause,
    tovi_core::rt::CancellationToken cancel, std::uint64_t initial_epoch, std::uint16_t channel_id,
    std::shared_ptr<ChannelLoss> loss = nullptr);

}  // namespace tovi_recording::recorder

