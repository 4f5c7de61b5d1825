#pragma once
// Writes of device resources, as the device model's SET paths announce them: every tracked path
// has a revision (raised by every phase event of every write) and a count of writes in flight,
// and a broadcast (capacity 128) of the phase events. The device tracks "control_mode" from its
// construction; other paths from their first subscription.
//
//   auto guard = begin_resource_write(dev, "control_mode");   // none when the path is untracked
//   bool ok = write();  if (guard) finish_resource_write(std::move(*guard), ok);
//   auto sub = subscribe_resource_writes(dev, "control_mode");
//   auto ev = co_await sub.recv();        // ResourceWriteEvent, or Lagged(n) / Closed
//   auto [revision, in_flight] = sub.state();
//
// A guard released unfinished publishes the aborted phase. The tracker is the device's path
// activity record (subscription_hub/path_activity.hpp): a path is tracked by its first segment.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tovi_core/rt/broadcast.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/subscription_hub/path_activity.hpp"

namespace tovi_sdk::device {

/// Revision and writes in flight of one path, and its event broadcast.
using ResourceWriteTracker = subscription_hub::PathActivity;
/// path, revision (seq), timestamp_ns (time_ns), in_flight (active), phase (kind: 0 started,
/// 1 succeeded, 2 failed, 3 aborted).
using ResourceWriteEvent = subscription_hub::ActivityEvent;
using ResourceWritePhase = subscription_hub::ActivityKind;
using ResourceWriteGuard = subscription_hub::ActivitySpan;

/// Publishes the started phase and returns the guard when the device tracks the path.
std::optional<ResourceWriteGuard> begin_resource_write(const ToviDevice& dev, const std::string& path);
/// Publishes succeeded or failed and ends the guard.
void finish_resource_write(ResourceWriteGuard guard, bool succeeded);

class ResourceWriteSubscription {
 public:
  ResourceWriteSubscription(std::shared_ptr<ResourceWriteTracker> tracker,
                            tovi_core::rt::broadcast::Receiver<ResourceWriteEvent> rx)
      : tracker_(std::move(tracker)), rx_(std::move(rx)) {}
  /// `co_await recv()`: the next event, or Lagged(n) (the next receive returns the oldest still
  /// held) or Closed. An abandoned receive takes nothing.
  auto recv() noexcept { return rx_.recv(); }
  auto try_recv() { return rx_.try_recv(); }
  /// Drops what is queued: the receiver moves to the channel's tail.
  void resubscribe() { rx_ = rx_.resubscribe(); }
  /// (revision, in_flight), read together.
  std::pair<std::uint64_t, std::uint64_t> state() const { return tracker_->state(); }

 private:
  std::shared_ptr<ResourceWriteTracker> tracker_;
  tovi_core::rt::broadcast::Receiver<ResourceWriteEvent> rx_;
};

/// The path's tracker (made when absent) and a receiver of the events published from now on.
ResourceWriteSubscription subscribe_resource_writes(const ToviDevice& dev, const std::string& path);

}  // namespace tovi_sdk::device
