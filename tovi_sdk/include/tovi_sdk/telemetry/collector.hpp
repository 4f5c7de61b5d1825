#pragma once
// The collector: gathers events sent by tracking threads and writes them as one queue file
// per 2 s tick or per 50 events. The channel is bounded: a send never blocks; when the channel
// is full the event is dropped and counted.
//
//   auto ch = std::make_shared<EventChannel>(4096);
//   std::thread t([&] { collect_telemetry_events(*ch, queue); });
//   ch->try_send(event);  ...  ch->close();  t.join();   // the last buffer is flushed

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "tovi_sdk/telemetry/queue.hpp"

namespace tovi_sdk::telemetry {

class EventChannel {
 public:
  explicit EventChannel(std::size_t capacity) : capacity_(capacity) {}
  /// False when the channel is full (the event is counted as dropped) or closed.
  bool try_send(QueuedTelemetryEvent e);
  /// Ends the collector once the queued events are taken.
  void close();
  std::uint64_t dropped() const;

  enum class Recv { Event, Timeout, Closed };
  Recv recv_until(std::chrono::steady_clock::time_point deadline, QueuedTelemetryEvent& out);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedTelemetryEvent> items_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

/// Runs until the channel is closed; flushes what is buffered then.
void collect_telemetry_events(EventChannel& ch, const TelemetryQueue& queue,
                              std::chrono::milliseconds tick = COLLECTOR_TICK);

}  // namespace tovi_sdk::telemetry
