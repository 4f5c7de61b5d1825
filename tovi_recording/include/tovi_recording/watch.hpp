#pragma once
// The watches of a running recording (see status.hpp for what it publishes) and the control
// record behind a C recording handle.
//
//   RecordingWatch w;                                    // end signal Open
//   auto ev = block_on(next_monitor_event(source, w.end_signal(), open));   // Status, ..., Closed
//   post_monitor_event(w, WatchEndSignal::stopped());    // true: the first end signal wins
//   close_recording_monitor(w);                          // drops the callback, waits for the thread
//
//   RecordingControlRecord rec;  rec.handle.emplace(std::move(h));
//   set_recording_paused(rec, true);                     // only while running (state 0)
//   auto summary = stop_recording_handle(rec);           // once; tells every watch Stopped/Failed
//
// next_monitor_event looks at the end signal first: a change to Closed, Stopped or Failed (or
// its sender gone: Closed) is returned before anything of the source, except that a status
// source's unseen value comes before Failed (the status published at a failure holds what the
// file holds and what was lost, which a host would otherwise never see). A status or metrics source
// gives the latest value when it changed; an alert source gives the alerts in order and Lagged(n)
// for n lost. A closed source clears `source_open`; from then on only the end signal is awaited.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/rt/watch.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_recording/status.hpp"

namespace tovi_recording::handle {

// Watch kinds 0 (status), 1 (metrics) and 2 (alerts raised after the watch was opened).
using WatchSource = std::variant<StatusReceiver, MetricsReceiver, AlertReceiver>;

struct WatchEndSignal {
  enum class Kind : std::uint8_t { Open, Closed, Stopped, Failed };
  Kind kind = Kind::Open;
  std::string text;  // Failed
  static WatchEndSignal closed() { return {Kind::Closed, {}}; }
  static WatchEndSignal stopped() { return {Kind::Stopped, {}}; }
  static WatchEndSignal failed(std::string t) { return {Kind::Failed, std::move(t)}; }
  friend bool operator==(const WatchEndSignal&, const WatchEndSignal&) = default;
};

struct MonitorEvent {
  enum class Kind : std::uint8_t { Status, Metrics, Alert, Lagged, Stopped, Failed, Closed };
  Kind kind = Kind::Closed;
  RecordingStatus status;    // Status
  RecordingMetrics metrics;  // Metrics
  RecordingAlert alert;      // Alert
  std::uint64_t lagged = 0;  // Lagged
  std::string text;          // Failed
};

// The engine side of one watch subscription: its end signal, the finished flag its monitor
// thread sets on the way out, and the slot of its callback registration.
class RecordingWatch {
 public:
  RecordingWatch();
  // A receiver of the end signal, for the monitor thread.
  tovi_core::rt::watch::Receiver<WatchEndSignal> end_signal() const { return end_tx_.subscribe(); }
  WatchEndSignal current_end_signal() const { return end_rx_.borrow(); }
  // The monitor thread, when it ends (every way out): sets the flag and wakes the waiters.
  void mark_finished();
  // The registration the monitor thread calls; close_recording_monitor takes it out.
  void set_callback(std::shared_ptr<void> registration);
  std::shared_ptr<void> callback() const;

 private:
  friend bool post_monitor_event(RecordingWatch&, WatchEndSignal);
  friend void close_recording_monitor(RecordingWatch&);
  tovi_core::rt::watch::Sender<WatchEndSignal> end_tx_;
  tovi_core::rt::watch::Receiver<WatchEndSignal> end_rx_;  // keeps the channel able to store
  std::mutex finished_mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  mutable std::mutex callback_mu_;
  std::shared_ptr<void> callback_;
};

// Stores `signal` (not Open) when the watch's end signal is still Open; true when stored.
bool post_monitor_event(RecordingWatch& w, WatchEndSignal signal);
// Drops the callback registration, then waits until the monitor thread has finished.
void close_recording_monitor(RecordingWatch& w);
// The next event of a watch; `source_open` is the caller's, carried from call to call.
tovi_core::rt::Task<MonitorEvent> next_monitor_event(WatchSource& source,
                                                     tovi_core::rt::watch::Receiver<WatchEndSignal>& end,
                                                     bool& source_open);

// The engine side of a C recording handle: state 0 running, 1 stopping, 2 stopped.
struct RecordingControlRecord {
  std::atomic<std::uint8_t> state{0};
  std::mutex handle_mu;
  std::optional<RecordingHandle> handle;  // filled at start
  std::mutex watches_mu;
  std::vector<std::shared_ptr<RecordingWatch>> watches;
};

// A refusal or failure of a C-side operation: the last-error text, and the engine error when
// there was one (the C layer maps it to its status; without one the status is "invalid argument").
struct RecordingCallError {
  std::string text;
  std::optional<RecordingError> error;
};

// Ends `w` with Failed as soon as the recording's first write failure is raised (at once when it
// already was): the watch learns of a full disk when it happens, not at the stop.
void follow_recording_fault(RecordingControlRecord& rec, const std::shared_ptr<RecordingWatch>& w);

// Stops the recording once (state 0 -> 1 -> 2), blocking the calling thread on the SDK task
// runtime; posts Stopped (or Failed with the error's text) to every watch, then closes each.
tovi_core::Result<RecordingSummary, RecordingCallError> stop_recording_handle(RecordingControlRecord& rec);
// Pause or resume while running, blocking the calling thread (the handle slot stays locked).
tovi_core::Result<void, RecordingCallError> set_recording_paused(RecordingControlRecord& rec, bool paused);

}  // namespace tovi_recording::handle
