#pragma once
// What a running recording publishes: the status and metrics (each on a watch channel holding
// the latest value) and the alerts (a broadcast of 64).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/watch.hpp"

namespace tovi_recording {

struct RecordingStatus {
  bool paused = false;
  std::uint64_t frames_written = 0;
  double elapsed_s = 0.0;
  friend bool operator==(const RecordingStatus&, const RecordingStatus&) = default;
};

struct ChannelMetrics {
  std::optional<std::uint64_t> age_ms;
  std::optional<std::uint64_t> last_outage_ms;
  std::string topic;
  double rate_hz = 0.0;
  double frame_drop_rate = 0.0;
  double frame_jitter_us = 0.0;
  std::uint16_t channel_id = 0;
  bool timed_out = false;
  friend bool operator==(const ChannelMetrics&, const ChannelMetrics&) = default;
};

struct RecordingMetrics {
  std::vector<ChannelMetrics> channels;
  double frame_drop_rate = 0.0;
  double frame_jitter_us = 0.0;
  double sync_offset_ms = 0.0;
  double sync_complete_ratio = 1.0;
  std::uint64_t timestamp_ns = 0;
  friend bool operator==(const RecordingMetrics&, const RecordingMetrics&) = default;
};

struct RecordingAlert {
  std::string metric;
  std::string message;
  double value = 0.0;
  double threshold = 0.0;
  friend bool operator==(const RecordingAlert&, const RecordingAlert&) = default;
};

inline constexpr std::size_t kAlertCapacity = 64;
using StatusReceiver = tovi_core::rt::watch::Receiver<RecordingStatus>;
using MetricsReceiver = tovi_core::rt::watch::Receiver<RecordingMetrics>;
using AlertSender = tovi_core::rt::broadcast::Sender<RecordingAlert>;
using AlertReceiver = tovi_core::rt::broadcast::Receiver<RecordingAlert>;

}  // namespace tovi_recording

