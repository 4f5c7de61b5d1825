#pragma once
// The objects behind the recording handles of the C interface.
//
//   ToviTopicRecorder -> TopicRecorder     the plan: compression, chunk size, channels in order
//   ToviRecordingHandle -> ActiveRecording the engine's control record (state byte, handle slot,
//                                          watch list) and the C monitors opened on it
//   ToviRecordingSubscription -> RecordingMonitor   one "tovi-recording-monitor" thread
//
//   auto r = stop_active_recording(rec);   // once: the engine's stop, every watch told and ended
//   close_monitor(m);                      // joins the thread (first caller), waits for its latch
//
// A monitor's thread holds no reference to its recording: the recording's address is only the
// value of the recording-callback marker. Every path out of the thread sets the latch.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handle.hpp"
#include "tovi/tovi.h"
#include "tovi_recording/recorder.hpp"
#include "tovi_recording/status.hpp"
#include "tovi_recording/watch.hpp"
#include "tovi_sdk/device/device.hpp"

namespace tovi_sdk_c {

inline constexpr const char* kRecordingTarget = "tovi_sdk_c::recording";

struct TopicRecorder {
  std::mutex mu;
  std::vector<tovi_recording::recorder::ChannelConfig> channels;  // registration order, only grows
  std::uint64_t chunk_size = tovi_recording::recorder::kDefaultChunkSize;
  tovi_recording::recorder::RecordingCompression compression = tovi_recording::recorder::RecordingCompression::Lz4;
};

struct RecordingMonitor {
  std::shared_ptr<tovi_recording::handle::RecordingWatch> watch;  // end signal and latch
  std::thread::id thread_id;
  std::mutex join_mu;
  std::optional<std::thread> thread;  // taken by the first close
  ~RecordingMonitor();                // never joins: a thread still running is let go
};

struct ActiveRecording {
  tovi_recording::StatusReceiver status_rx;
  tovi_recording::MetricsReceiver metrics_rx;
  tovi_recording::AlertSender alert_tx;
  // State, handle slot and watch list; `monitors` is guarded by its watches_mu as well.
  tovi_recording::handle::RecordingControlRecord control;
  std::vector<std::shared_ptr<RecordingMonitor>> monitors;

  ActiveRecording(tovi_recording::StatusReceiver s, tovi_recording::MetricsReceiver m, tovi_recording::AlertSender a)
      : status_rx(std::move(s)), metrics_rx(std::move(m)), alert_tx(std::move(a)) {}
};

// Joins the monitor's thread when this is the first close, then waits until it has ended.
void close_monitor(RecordingMonitor& m);

// The engine's stop of the record (state 0 -> 1 -> 2, every watch told and closed), then the
// monitor threads joined.
tovi_core::Result<tovi_recording::RecordingSummary, tovi_recording::handle::RecordingCallError> stop_active_recording(
    ActiveRecording& rec);

}  // namespace tovi_sdk_c

struct ToviTopicRecorder : tovi_sdk_c::Handle<ToviTopicRecorder, tovi_sdk_c::TopicRecorder> {};
struct ToviRecordingHandle : tovi_sdk_c::Handle<ToviRecordingHandle, tovi_sdk_c::ActiveRecording> {};
struct ToviRecordingSubscription : tovi_sdk_c::Handle<ToviRecordingSubscription, tovi_sdk_c::RecordingMonitor> {};
