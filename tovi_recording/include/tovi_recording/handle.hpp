#pragma once
// RecordingHandle: the owner's hold on a running recording.
//
//   auto r = co_await send_pause_resume(handle, true);          // Pause; false: Resume
//   auto summary = co_await stop_recording(std::move(handle));  // cancel the recorders, Stop, summary
//
// finalize_recording (run as a task of its own by a stop, or by the destruction of a handle
// that was never stopped) cancels the recorders and waits for each in order, then sends Stop,
// waits for the encoder and reads its reply; the "data.recording_stop" event goes out only when
// all of it succeeded. A handle destroyed unstopped cancels at once, starts that task on its
// runtime and never waits. Log target "tovi_recording::handle".

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/status.hpp"

namespace tovi_recording::handle {

inline constexpr std::string_view kTarget = "tovi_recording::handle";

using ControlSender = tovi_core::rt::mpsc::Sender<encoder::RecordingControl>;
using ChannelTask = tovi_core::rt::JoinHandle<tovi_core::Result<void, RecordingError>>;

struct RecordingTasks {
  std::vector<ChannelTask> channel_tasks;  // recorders in channel order, then the companion trackers
  ControlSender control_tx;
  tovi_core::rt::CancellationToken cancel;
  tovi_core::rt::JoinHandle<void> encoder_task;
};

class RecordingHandle {
 public:
  // On a task runtime (it keeps the current one for the stop and the drop cleanup).
  RecordingHandle(ControlSender control_tx, StatusReceiver status_rx, MetricsReceiver metrics_rx,
                  AlertSender alert_tx, tovi_core::rt::CancellationToken cancel,
                  std::vector<ChannelTask> channel_tasks, tovi_core::rt::JoinHandle<void> encoder_task);
  RecordingHandle(RecordingHandle&& o) noexcept
      : runtime_(o.runtime_), tasks_(std::exchange(o.tasks_, std::nullopt)), control_tx_(std::move(o.control_tx_)),
        status_rx_(std::move(o.status_rx_)), metrics_rx_(std::move(o.metrics_rx_)),
        alert_tx_(std::move(o.alert_tx_)), fault_(std::move(o.fault_)) {}
  RecordingHandle& operator=(RecordingHandle&&) = delete;
  ~RecordingHandle();

  bool running() const { return tasks_.has_value(); }
  // New receivers of the status and metrics watches, and a sender of the alert broadcast from
  // which watches subscribe.
  StatusReceiver status_watch() const { return status_rx_; }
  MetricsReceiver metrics_watch() const { return metrics_rx_; }
  AlertSender alert_sender() const { return alert_tx_; }
  // The first write failure of the recording, raised by the encoder when it happens.
  const std::shared_ptr<RecordingFault>& fault() const { return fault_; }
  void set_fault(std::shared_ptr<RecordingFault> f) { fault_ = std::move(f); }

 private:
  friend tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> send_pause_resume(RecordingHandle&, bool);
  friend tovi_core::rt::Task<tovi_core::Result<RecordingSummary, RecordingError>> stop_recording(RecordingHandle);

  tovi_core::rt::Handle runtime_;
  std::optional<RecordingTasks> tasks_;
  ControlSender control_tx_;
  StatusReceiver status_rx_;
  MetricsReceiver metrics_rx_;
  AlertSender alert_tx_;
  std::shared_ptr<RecordingFault> fault_ = std::make_shared<RecordingFault>();
};

tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> send_pause_resume(RecordingHandle& h, bool paused);
tovi_core::rt::Task<tovi_core::Result<RecordingSummary, RecordingError>> stop_recording(RecordingHandle h);
tovi_core::rt::Task<tovi_core::Result<RecordingSummary, RecordingError>> finalize_recording(RecordingTasks tasks);

}  // namespace tovi_recording::handle
