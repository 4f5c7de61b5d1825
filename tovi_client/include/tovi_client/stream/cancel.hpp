#pragma once
// StreamCancel: the one-shot hand-over of a device stream's id to its backend's stream-control
// queue, made when the stream's last handle in this process lets go (raw and typed streams, the
// link's typed publisher).
//
//   StreamCancel c(id, session_cancel_sender, session_runtime);   // a queue that is served
//   StreamCancel d(id, driver_sender);                            // a queue nobody reads
//
// Guarantees:
// - Destruction never blocks and never waits, on any thread: the id is offered to the queue at
//   once. A full queue that is served (a serving runtime was given) gets the id from a task on
//   that runtime, which waits for room; a full queue nobody reads drops it (it would only
//   pile up).
// - A closed queue is logged: "Failed to send cancel for stream {} (no async context): {}" at
//   debug on a plain thread, "Failed to send cancel for stream {}: {}" at warn on a runtime thread.
// - Moved-from objects send nothing.

#include <cstdint>
#include <optional>
#include <utility>

#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::stream {

class StreamCancel {
 public:
  StreamCancel() = default;
  StreamCancel(std::uint16_t id, tovi_core::rt::mpsc::Sender<std::uint16_t> queue,
               tovi_core::rt::Handle serving = {})
      : id_(id), queue_(std::move(queue)), serving_(std::move(serving)), armed_(true) {}
  StreamCancel(StreamCancel&& o) noexcept
      : id_(o.id_), queue_(std::move(o.queue_)), serving_(std::move(o.serving_)), armed_(std::exchange(o.armed_, false)) {}
  StreamCancel& operator=(StreamCancel&& o) noexcept {
    if (this != &o) {
      send();
      id_ = o.id_;
      queue_ = std::move(o.queue_);
      serving_ = std::move(o.serving_);
      armed_ = std::exchange(o.armed_, false);
    }
    return *this;
  }
  ~StreamCancel() { send(); }

  std::uint16_t stream_id() const noexcept { return id_; }
  bool armed() const noexcept { return armed_; }

 private:
  void send() noexcept;
  std::uint16_t id_ = 0;
  tovi_core::rt::mpsc::Sender<std::uint16_t> queue_;
  tovi_core::rt::Handle serving_;  // empty: a queue nobody reads
  bool armed_ = false;
};

}  // namespace tovi_client::stream
