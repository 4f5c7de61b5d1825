#include "tovi_recording/watch.hpp"

#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_recording/handle.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_recording::handle {

namespace rt = tovi_core::rt;
using tovi_core::make_err;

RecordingWatch::RecordingWatch()
    : end_tx_(rt::watch::channel<WatchEndSignal>(WatchEndSignal{}).first), end_rx_(end_tx_.subscribe()) {}

void RecordingWatch::mark_finished() {
  {
    std::lock_guard lk(finished_mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void RecordingWatch::set_callback(std::shared_ptr<void> registration) {
  std::lock_guard lk(callback_mu_);
  callback_ = std::move(registration);
}

std::shared_ptr<void> RecordingWatch::callback() const {
  std::lock_guard lk(callback_mu_);
  return callback_;
}

bool post_monitor_event(RecordingWatch& w, WatchEndSignal signal) {
  if (signal.kind == WatchEndSignal::Kind::Open) return false;
  return w.end_tx_.send_if_modified([&](WatchEndSignal& v) {
    if (v.kind != WatchEndSignal::Kind::Open) return false;
    v = std::move(signal);
    return true;
  });
}

void close_recording_monitor(RecordingWatch& w) {
  std::shared_ptr<void> registration;
  {
    std::lock_guard lk(w.callback_mu_);
    registration = std::move(w.callback_);
  }
  registration.reset();
  std::unique_lock lk(w.finished_mu_);
  w.finished_cv_.wait(lk, [&] { return w.finished_; });
}

namespace {

rt::Task<tovi_core::Result<void, rt::watch::RecvError>> end_changed(rt::watch::Receiver<WatchEndSignal>& end) {
  co_return co_await end.changed();
}

MonitorEvent end_event(const WatchEndSignal& s) {
  MonitorEvent e;
  switch (s.kind) {
    case WatchEndSignal::Kind::Stopped: e.kind = MonitorEvent::Kind::Stopped; break;
    case WatchEndSignal::Kind::Failed:
      e.kind = MonitorEvent::Kind::Failed;
      e.text = s.text;
      break;
    default: e.kind = MonitorEvent::Kind::Closed; break;
  }
  return e;
}

// One wait on the source: the event, or none when the source has closed.
rt::Task<std::optional<MonitorEvent>> source_event(WatchSource& source) {
  MonitorEvent e;
  if (auto* st = std::get_if<StatusReceiver>(&source)) {
    if (!(co_await st->changed())) co_return std::nullopt;
    e.kind = MonitorEvent::Kind::Status;
    e.status = st->borrow();
  } else if (auto* m = std::get_if<MetricsReceiver>(&source)) {
    if (!(co_await m->changed())) co_return std::nullopt;
    e.kind = MonitorEvent::Kind::Metrics;
    e.metrics = m->borrow();
  } else {
    auto& a = std::get<AlertReceiver>(source);
    auto r = co_await a.recv();
    if (!r) {
      if (!r.error().is_lagged()) co_return std::nullopt;
      e.kind = MonitorEvent::Kind::Lagged;
      e.lagged = r.error().lagged;
    } else {
      e.kind = MonitorEvent::Kind::Alert;
      e.alert = std::move(r).value();
    }
  }
  co_return e;
}

// The end event of `v`; for a failure, a status watch first gets the status it has not shown yet:
// the one the recording published at the failure, with what its file holds and what was lost.
// The end signal stays posted and the source is looked at no more, so the next call returns the
// failure.
MonitorEvent ending(const WatchEndSignal& v, WatchSource& source, bool& source_open) {
  if (v.kind == WatchEndSignal::Kind::Failed && source_open) {
    if (auto* st = std::get_if<StatusReceiver>(&source)) {
      if (auto unseen = st->has_changed(); unseen && *unseen) {
        source_open = false;
        MonitorEvent e;
        e.kind = MonitorEvent::Kind::Status;
        e.status = st->borrow_and_update();
        return e;
      }
    }
  }
  return end_event(v);
}

}  // namespace

rt::Task<MonitorEvent> next_monitor_event(WatchSource& source, rt::watch::Receiver<WatchEndSignal>& end,
                                          bool& source_open) {
  for (;;) {
    // The end signal comes first whenever it is ready.
    auto seen = end.has_changed();
    if (!seen) co_return end_event(WatchEndSignal::closed());
    if (*seen) {
      const WatchEndSignal v = end.borrow_and_update();
      if (v.kind == WatchEndSignal::Kind::Open) continue;
      co_return ending(v, source, source_open);
    }
    // Posted before this receiver was made (a failure raised before the watch's thread began).
    if (const WatchEndSignal v = end.borrow(); v.kind != WatchEndSignal::Kind::Open)
      co_return ending(v, source, source_open);
    // A completed wait on the end signal has marked the change seen: its value is read here.
    if (!source_open) {
      if (!(co_await end.changed())) co_return end_event(WatchEndSignal::closed());
      const WatchEndSignal v = end.borrow();
      if (v.kind == WatchEndSignal::Kind::Open) continue;
      co_return ending(v, source, source_open);
    }
    auto ev = co_await rt::select(end_changed(end), source_event(source));
    if (ev.index() == 0) {
      if (!std::get<0>(ev)) co_return end_event(WatchEndSignal::closed());
      const WatchEndSignal v = end.borrow();
      if (v.kind == WatchEndSignal::Kind::Open) continue;
      co_return ending(v, source, source_open);
    }
    auto got = std::get<1>(std::move(ev));
    if (!got) {
      source_open = false;
      continue;
    }
    co_return std::move(*got);
  }
}

void follow_recording_fault(RecordingControlRecord& rec, const std::shared_ptr<RecordingWatch>& w) {
  std::shared_ptr<RecordingFault> fault;
  {
    std::lock_guard lk(rec.handle_mu);
    if (rec.handle) fault = rec.handle->fault();
  }
  if (!fault) return;
  fault->listen([weak = std::weak_ptr<RecordingWatch>(w)](const std::string& text) {
    if (auto watch = weak.lock()) post_monitor_event(*watch, WatchEndSignal::failed(text));
  });
}

tovi_core::Result<RecordingSummary, RecordingCallError> stop_recording_handle(RecordingControlRecord& rec) {
  std::uint8_t running = 0;
  if (!rec.state.compare_exchange_strong(running, 1))
    return make_err(RecordingCallError{"recording is stopping or already stopped", std::nullopt});
  std::optional<RecordingHandle> h;
  {
    std::lock_guard lk(rec.handle_mu);
    if (rec.handle) h.emplace(std::move(*rec.handle));
    rec.handle.reset();
  }
  tovi_core::Result<RecordingSummary, RecordingError> result = make_err(RecordingError::not_recording());
  if (h) {
    (void)tovi_sdk::manager::SdkManager::global();
    result = tovi_sdk::manager::sdk_runtime_handle().block_on(stop_recording(std::move(*h)));
  }
  std::vector<std::shared_ptr<RecordingWatch>> watches;
  {
    std::lock_guard lk(rec.watches_mu);
    watches = rec.watches;
  }
  const WatchEndSignal signal =
      result ? WatchEndSignal::stopped() : WatchEndSignal::failed(result.error().to_string());
  for (const auto& w : watches) post_monitor_event(*w, signal);
  for (auto& w : watches) {
    close_recording_monitor(*w);
    w.reset();
  }
  rec.state.store(2);
  if (!result) return make_err(RecordingCallError{result.error().to_string(), result.error()});
  return std::move(result).value();
}

tovi_core::Result<void, RecordingCallError> set_recording_paused(RecordingControlRecord& rec, bool paused) {
  if (rec.state.load() != 0) return make_err(RecordingCallError{"recording is stopping or stopped", std::nullopt});
  std::lock_guard lk(rec.handle_mu);
  if (!rec.handle) return make_err(RecordingCallError{"recording already stopped", std::nullopt});
  auto r = tovi_sdk::manager::sdk_runtime_handle().block_on(send_pause_resume(*rec.handle, paused));
  if (!r) return make_err(RecordingCallError{r.error().to_string(), r.error()});
  return {};
}

}  // namespace tovi_recording::handle
