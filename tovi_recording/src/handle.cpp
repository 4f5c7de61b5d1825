/*
 * Controls a running recording from outside its tasks. Pause and resume travel to the encoder as
 * control messages, each carrying a oneshot sender for the answer. Stopping moves the task set out
 * of tasks_ and hands it to finalize_recording, which ends the channel tasks first and the encoder
 * last. Whoever empties tasks_ owns that shutdown, so the destructor does nothing after
 * stop_recording.
 */
#include "tovi_recording/handle.hpp"

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/num.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_recording::handle {

namespace rt = tovi_core::rt;
using encoder::RecordingControl;
using tovi_core::make_err;
using tovi_core::Result;

// control_tx is copied into tasks_ and then moved into control_tx_, so tasks_ has to be
// initialized first; members follow their declaration order.
RecordingHandle::RecordingHandle(ControlSender control_tx, StatusReceiver status_rx, MetricsReceiver metrics_rx,
                                 AlertSender alert_tx, rt::CancellationToken cancel,
                                 std::vector<ChannelTask> channel_tasks, rt::JoinHandle<void> encoder_task)
    : runtime_(rt::Handle::current()),
      tasks_(RecordingTasks{std::move(channel_tasks), control_tx, std::move(cancel), std::move(encoder_task)}),
      control_tx_(std::move(control_tx)), status_rx_(std::move(status_rx)), metrics_rx_(std::move(metrics_rx)),
      alert_tx_(std::move(alert_tx)) {}

RecordingHandle::~RecordingHandle() {
  if (!tasks_) return;
  RecordingTasks tasks = std::move(*tasks_);
  tasks_.reset();
  tasks.cancel.cancel();
  // A destructor cannot await, so the cleanup runs on the captured runtime and its error is only
  // logged. The tasks go in as a parameter, which the coroutine frame keeps; a capture would die
  // with the lambda.
  runtime_.spawn([](RecordingTasks t) -> rt::Task<void> {
    auto r = co_await finalize_recording(std::move(t));
    if (!r) TOVI_LOG_ERROR(kTarget, "Recording drop cleanup failed: {}", r.error().to_string());
  }(std::move(tasks)));
}

rt::Task<Result<void, RecordingError>> send_pause_resume(RecordingHandle& h, bool paused) {
  // No structured bindings in coroutines: GCC 12 does not keep them in the frame reliably.
  auto ch = rt::oneshot::channel<Result<void, RecordingError>>();
  auto rx = std::move(ch.second);
  RecordingControl msg{paused ? RecordingControl::Kind::Pause : RecordingControl::Kind::Resume, std::move(ch.first),
                       std::nullopt};
  auto sent = co_await h.control_tx_.send(std::move(msg));
  if (!sent.ok()) co_return make_err(RecordingError::not_recording());
  // Fails when the reply sender is dropped unanswered.
  auto reply = co_await rx.recv();
  if (!reply.ok()) co_return make_err(RecordingError::not_recording());
  co_return std::move(reply).value();
}

rt::Task<Result<RecordingSummary, RecordingError>> stop_recording(RecordingHandle h) {
  if (!h.tasks_) co_return make_err(RecordingError::not_recording());
  RecordingTasks tasks = std::move(*h.tasks_);
  // A moved-from optional still holds a value; without the reset, h's destructor would finalize
  // again.
  h.tasks_.reset();
  auto task = h.runtime_.spawn(finalize_recording(std::move(tasks)));
  auto joined = co_await task;
  if (!joined.ok()) co_return make_err(RecordingError::encoder_task_panicked(joined.error().to_string()));
  co_return std::move(joined).value();
}

rt::Task<Result<RecordingSummary, RecordingError>> finalize_recording(RecordingTasks t) {
  t.cancel.cancel();
  std::optional<RecordingError> candidate;
  for (std::size_t i = 0; i < t.channel_tasks.size(); ++i) {
    auto r = co_await t.channel_tasks[i];
    if (!r.ok()) {
      const std::string text = r.error().to_string();
      TOVI_LOG_WARN(kTarget, "Channel recorder task terminated with panic task_index={} error={}", i, text);
      // The first failure is kept, later ones are only logged: if tasks 1 and 3 fail, the caller
      // gets the error of task 1.
      if (!candidate) candidate = RecordingError::channel_recorder(fmt::format("channel task {} panicked: {}", i, text));
    } else if (!r.value().ok()) {
      TOVI_LOG_ERROR(kTarget, "Channel recorder task reported a permanent failure task_index={} error={}", i,
                     r.value().error().to_string());
      if (!candidate) candidate = r.value().error();
    }
  }
  auto ch = rt::oneshot::channel<Result<RecordingSummary, RecordingError>>();
  rt::oneshot::Receiver<Result<RecordingSummary, RecordingError>> rx = std::move(ch.second);
  RecordingControl stop_msg{RecordingControl::Kind::Stop, std::nullopt, std::move(ch.first)};
  // A refused Stop is remembered rather than returned at once, so the encoder is still joined and
  // its panic takes precedence.
  bool accepted = false;
  {
    auto sent = co_await t.control_tx.send(std::move(stop_msg));
    accepted = sent.ok();
  }
  auto enc = co_await t.encoder_task;
  if (!enc.ok()) co_return make_err(RecordingError::encoder_task_panicked(enc.error().to_string()));
  if (!accepted) co_return make_err(RecordingError::not_recording());
  auto reply = co_await rx.recv();
  if (!reply.ok()) co_return make_err(RecordingError::not_recording());
  auto result = std::move(reply).value();
  if (!result) co_return make_err(std::move(result).error());
  // A channel failure fails the recording even though the encoder returned a summary.
  if (candidate) co_return make_err(std::move(*candidate));
  // Seconds to milliseconds: 1.5 becomes 1500.
  const auto duration_ms = tovi_core::num::saturating_cast<std::uint64_t>(result->duration_s * 1000.0);
  tovi_sdk::telemetry::track_recording_stop(duration_ms);
  co_return std::move(result).value();
}

}  // namespace tovi_recording::handle
