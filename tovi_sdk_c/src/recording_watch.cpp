// Recording watches: one "tovi-recording-monitor" thread per watch, calling the host back with
// the recording's status, metrics or alerts until the watch is closed or the recording stops.

#include <fmt/format.h>

#include <future>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "callback.hpp"
#include "export.hpp"
#include "markers.hpp"
#include "recording.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk_c {
namespace {

namespace rec = tovi_recording;
using rec::handle::MonitorEvent;
using rec::handle::RecordingWatch;
using rec::handle::WatchSource;
using Callback = CallbackRecord<void(std::uint8_t, const void*, std::uint64_t, const char*, void*)>;

enum class WatchKind : std::uint8_t { Status = 0, Metrics = 1, Alerts = 2 };

// A text as the host sees it: whole, each NUL byte a space.
std::string host_text(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

ToviRecordingStatus c_status(const rec::RecordingStatus& s) {
  return ToviRecordingStatus{s.paused ? 1 : 0, s.frames_written, s.elapsed_s, s.frames_dropped};
}

struct Watcher {
  WatchKind kind;
  Callback callback;
  const void* recording;  // the marker's value, never dereferenced

  void call(std::uint8_t event, const void* record, std::uint64_t lagged, const char* message) const {
    run_in_recording_context(recording, [&] { callback(event, record, lagged, message); });
  }

  void data(const rec::RecordingStatus& s) const {
    const ToviRecordingStatus r = c_status(s);
    call(TOVI_RECORDING_EVENT_DATA, kind == WatchKind::Status ? &r : nullptr, 0, nullptr);
  }

  void data(const rec::RecordingMetrics& m) const {
    std::vector<std::string> names;
    std::vector<ToviRecordingChannelMetrics> channels;
    names.reserve(m.channels.size());
    channels.reserve(m.channels.size());
    for (const auto& c : m.channels) names.push_back(host_text(c.topic));
    for (std::size_t i = 0; i < m.channels.size(); ++i) {
      const auto& c = m.channels[i];
      ToviRecordingChannelMetrics e{};
      e.name = names[i].c_str();
      e.channel_id = c.channel_id;
      e.rate_hz = c.rate_hz;
      e.frame_drop_rate = c.frame_drop_rate;
      e.has_age = c.age_ms ? 1 : 0;
      e.age_ms = c.age_ms.value_or(0);
      e.frame_jitter_us = c.frame_jitter_us;
      e.active = c.timed_out ? 0 : 1;
      e.has_last_outage = c.last_outage_ms ? 1 : 0;
      e.last_outage_ms = c.last_outage_ms.value_or(0);
      channels.push_back(e);
    }
    ToviRecordingMetrics r{};
    r.frame_drop_rate = m.frame_drop_rate;
    r.frame_jitter_us = m.frame_jitter_us;
    r.sync_offset_ms = m.sync_offset_ms;
    r.sync_coverage_ratio = m.sync_complete_ratio;
    r.timestamp_ns = m.timestamp_ns;
    r.channels = channels.empty() ? nullptr : channels.data();
    r.channel_count = channels.size();
    call(TOVI_RECORDING_EVENT_DATA, kind == WatchKind::Metrics ? &r : nullptr, 0, nullptr);
  }

  void data(const rec::RecordingAlert& a) const {
    const std::string metric = host_text(a.metric);
    const std::string message = host_text(a.message);
    const ToviRecordingAlert r{metric.c_str(), a.value, a.threshold, message.c_str()};
    call(TOVI_RECORDING_EVENT_DATA, kind == WatchKind::Alerts ? &r : nullptr, 0, nullptr);
  }

  // Delivers one event; false when it was the last.
  bool deliver(const MonitorEvent& e) const {
    switch (e.kind) {
      case MonitorEvent::Kind::Status: data(e.status); return true;
      case MonitorEvent::Kind::Metrics: data(e.metrics); return true;
      case MonitorEvent::Kind::Alert: data(e.alert); return true;
      case MonitorEvent::Kind::Lagged: call(TOVI_RECORDING_EVENT_LAGGED, nullptr, e.lagged, nullptr); return true;
      case MonitorEvent::Kind::Stopped: call(TOVI_RECORDING_EVENT_STOPPED, nullptr, 0, nullptr); return false;
      case MonitorEvent::Kind::Failed: {
        const std::string text = host_text(e.text);
        call(TOVI_RECORDING_EVENT_ERROR, nullptr, 0, text.c_str());
        return false;
      }
      case MonitorEvent::Kind::Closed: return false;
    }
    return false;
  }
};

void recording_monitor_main(std::shared_ptr<RecordingWatch> watch, WatchSource source, Watcher watcher,
                            std::future<void> start) {
  struct Latch {
    RecordingWatch& w;
    ~Latch() { w.mark_finished(); }
  } latch{*watch};
  try {
    tovi_core::platform::set_current_thread_name("tovi-recording-monitor");
    auto end = watch->end_signal();
    try {
      start.get();
    } catch (const std::future_error&) {
      return;  // the open failed after the thread started
    }
    // The current value at once, marked seen.
    if (auto* s = std::get_if<rec::StatusReceiver>(&source)) {
      watcher.data(s->borrow_and_update());
    } else if (auto* m = std::get_if<rec::MetricsReceiver>(&source)) {
      watcher.data(m->borrow_and_update());
    }
    bool source_open = true;
    const auto runtime = tovi_sdk::manager::sdk_runtime_handle();
    for (;;) {
      const MonitorEvent e = runtime.block_on(rec::handle::next_monitor_event(source, end, source_open));
      if (!watcher.deliver(e)) break;
    }
  } catch (const std::exception& e) {
    TOVI_LOG_ERROR(kRecordingTarget, "recording monitor ended by an internal failure: {}", e.what());
  } catch (...) {
    TOVI_LOG_ERROR(kRecordingTarget, "recording monitor ended by an internal failure");
  }
}

ToviStatus open_recording_watch(ToviRecordingHandle* handle, WatchKind kind, ToviRecordingCallback callback,
                                void* user_data, ToviRecordingSubscription** out_subscription) {
  const auto refuse = [](std::string_view text) { return report_error(TOVI_ERR_INVALID_ARG, std::string(text)); };
  if (out_subscription == nullptr) return refuse("NULL recording subscription output");
  *out_subscription = nullptr;
  if (callback == nullptr) return refuse("NULL recording callback");
  if (handle == nullptr) return refuse("NULL recording handle");
  auto& r = ToviRecordingHandle::object(handle);
  std::lock_guard lk(r.control.watches_mu);
  if (r.control.state.load() != 0) return refuse("recording is not active");
  WatchSource source = [&]() -> WatchSource {
    switch (kind) {
      case WatchKind::Status: return r.status_rx;
      case WatchKind::Metrics: return r.metrics_rx;
      case WatchKind::Alerts: break;
    }
    return r.alert_tx.subscribe();
  }();
  auto watch = std::make_shared<RecordingWatch>();
  auto monitor = std::make_shared<RecordingMonitor>();
  monitor->watch = watch;
  std::promise<void> start;
  auto started = start.get_future();
  try {
    monitor->thread.emplace(recording_monitor_main, watch, std::move(source), Watcher{kind, Callback(callback, user_data), &r},
                            std::move(started));
  } catch (const std::system_error& e) {
    return report_error(TOVI_ERR_INTERNAL, fmt::format("failed to spawn recording monitor: {}", e.what()));
  }
  monitor->thread_id = monitor->thread->get_id();
  // Until the start signal the thread calls nothing; a failure from here drops the promise,
  // which ends the thread, and the monitor's owner joins it.
  r.control.watches.push_back(watch);
  rec::handle::follow_recording_fault(r.control, watch);
  r.monitors.push_back(monitor);
  *out_subscription = ToviRecordingSubscription::into_raw(monitor);
  start.set_value();
  return TOVI_OK;
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;
using tovi_sdk_c::WatchKind;

extern "C" TOVI_API ToviStatus tovi_recording_handle_watch_status(ToviRecordingHandle* handle,
                                                                 ToviRecordingCallback callback, void* user_data,
                                                                 ToviRecordingSubscription** out_subscription) {
  return c_export("tovi_recording_handle_watch_status", [&](const Export&) {
    return tovi_sdk_c::open_recording_watch(handle, WatchKind::Status, callback, user_data, out_subscription);
  });
}

extern "C" TOVI_API ToviStatus tovi_recording_handle_watch_metrics(ToviRecordingHandle* handle,
                                                                  ToviRecordingCallback callback, void* user_data,
                                                                  ToviRecordingSubscription** out_subscription) {
  return c_export("tovi_recording_handle_watch_metrics", [&](const Export&) {
    return tovi_sdk_c::open_recording_watch(handle, WatchKind::Metrics, callback, user_data, out_subscription);
  });
}

extern "C" TOVI_API ToviStatus tovi_recording_handle_watch_alerts(ToviRecordingHandle* handle,
                                                                 ToviRecordingCallback callback, void* user_data,
                                                                 ToviRecordingSubscription** out_subscription) {
  return c_export("tovi_recording_handle_watch_alerts", [&](const Export&) {
    return tovi_sdk_c::open_recording_watch(handle, WatchKind::Alerts, callback, user_data, out_subscription);
  });
}

extern "C" TOVI_API ToviStatus tovi_recording_subscription_close(ToviRecordingSubscription* subscription) {
  return c_export("tovi_recording_subscription_close", [&](const Export&) {
    using namespace tovi_sdk_c;
    if (subscription == nullptr) return TOVI_OK;
    auto& m = ToviRecordingSubscription::object(subscription);
    if (in_recording_callback() || std::this_thread::get_id() == m.thread_id) {
      return report_error(TOVI_ERR_INVALID_ARG, "cannot close a monitor from a recording callback");
    }
    tovi_recording::handle::post_monitor_event(*m.watch, tovi_recording::handle::WatchEndSignal::closed());
    close_monitor(m);
    ToviRecordingSubscription::free(subscription);
    return TOVI_OK;
  });
}
