/*
 * Hands telemetry events from their senders to a collecting loop that stores them in batches.
 * try_send puts events into a bounded channel without waiting for space, and recv_until gives the
 * loop an event, a timeout or the closed state. A full batch, a timeout and closing each lead to a
 * flush.
 */
#include "tovi_sdk/telemetry/collector.hpp"

namespace tovi_sdk::telemetry {

bool EventChannel::try_send(QueuedTelemetryEvent e) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

void EventChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::uint64_t EventChannel::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

EventChannel::Recv EventChannel::recv_until(std::chrono::steady_clock::time_point deadline, QueuedTelemetryEvent& out) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return !items_.empty() || closed_; })) return Recv::Timeout;
  // Closed is reported once the queue is empty, so events accepted before close() are still
  // received.
  if (items_.empty()) return Recv::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Recv::Event;
}

void collect_telemetry_events(EventChannel& ch, const TelemetryQueue& queue, std::chrono::milliseconds tick) {
  std::vector<QueuedTelemetryEvent> buffer;
  buffer.reserve(COLLECTOR_BATCH);
  auto next_tick = std::chrono::steady_clock::now() + tick;
  for (;;) {
    QueuedTelemetryEvent e;
    switch (ch.recv_until(next_tick, e)) {
      case EventChannel::Recv::Event:
        buffer.push_back(std::move(e));
        if (buffer.size() >= COLLECTOR_BATCH) flush_telemetry_events(queue, buffer);
        break;
      case EventChannel::Recv::Timeout:
        flush_telemetry_events(queue, buffer);
        next_tick += tick;
        // After a long stall the missed ticks are skipped instead of being fired one after
        // another.
        if (next_tick < std::chrono::steady_clock::now()) next_tick = std::chrono::steady_clock::now() + tick;
        break;
      case EventChannel::Recv::Closed:
        flush_telemetry_events(queue, buffer);
        return;
    }
  }
}

}  // namespace tovi_sdk::telemetry
