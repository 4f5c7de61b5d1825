#pragma once
// What a running recording publishes: the status and metrics (each on a watch channel holding
// the latest value) and the alerts (a broadcast of 64).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/watch.hpp"

namespace tovi_recording {

struct RecordingStatus {
  bool paused = false;
  // The writer's message count: one more with every message written, whether or not its chunk
  // has reached the file yet; after a failed output, what the file holds.
  std::uint64_t frames_written = 0;
  double elapsed_s = 0.0;
  std::uint64_t frames_dropped = 0;  // frames that will never be in the file (stats.hpp: lost frames)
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

// The first failure of a running recording (its file can take no more), told at once to every
// listener: the C layer's watches end with it.
class RecordingFault {
 public:
  using Listener = std::function<void(const std::string&)>;
  // The first text wins; each listener is called with it once, outside the lock.
  void raise(const std::string& text) {
    std::vector<Listener> told;
    {
      std::lock_guard lk(mu_);
      if (text_) return;
      text_ = text;
      told.swap(listeners_);
    }
    for (auto& f : told) f(text);
  }
  // Called at once when the failure was already raised.
  void listen(Listener f) {
    std::optional<std::string> now;
    {
      std::lock_guard lk(mu_);
      if (!text_) {
        listeners_.push_back(std::move(f));
        return;
      }
      now = text_;
    }
    f(*now);
  }
  std::optional<std::string> text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::vector<Listener> listeners_;
};

inline constexpr std::size_t kAlertCapacity = 64;
using StatusReceiver = tovi_core::rt::watch::Receiver<RecordingStatus>;
using MetricsReceiver = tovi_core::rt::watch::Receiver<RecordingMetrics>;
using AlertSender = tovi_core::rt::broadcast::Sender<RecordingAlert>;
using AlertReceiver = tovi_core::rt::broadcast::Receiver<RecordingAlert>;

}  // namespace tovi_recording

