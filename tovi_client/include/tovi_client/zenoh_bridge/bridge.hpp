#pragma once
// The bridge: shares a device that this process owns (link or in-SDK driver) with other local
// processes on the shared Zenoh session, as a device that serves itself over Zenoh. Others find
// it by "tovi/<sn>/@alive", read "tovi/<sn>/@capability", GET its readable resources and
// subscribe to its streams; writes are refused ("direct_only"), only the owner writes.
//
//   auto [cancel_tx, cancel_rx] = tovi_core::rt::oneshot::channel<tovi_core::Unit>();
//   auto h = co_await start_bridge(snapshot, client, session, std::move(cancel_rx));  // on bridge_runtime()
//   ...
//   co_await h->stop();           // "offline" published, nothing of the bridge left declared
//
// start_bridge runs on the bridge runtime ("tovi-bridge"); startups of all devices run one at a
// time, and one that is not running within 10 s fails. A cancel (a value sent, or the sender
// dropped) before the bridge runs gives Device "Bridge startup cancelled" and leaves nothing
// behind. A running bridge stops by itself when its device client disconnects.
// Log targets: tovi_client::zenoh::bridge, ::query, ::subscriptions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/error.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/rt/watch.hpp"

namespace tovi_client::zenoh_bridge {

// The text of the Device error a cancelled startup gives.
inline constexpr std::string_view kBridgeStartupCancelled = "Bridge startup cancelled";

// A startup that has not reported readiness by then fails and releases the startup lock.
inline constexpr std::chrono::seconds kBridgeStartupTimeout{10};

// What the owner keeps of a running bridge.
class BridgeHandle {
 public:
  BridgeHandle(std::string serial, tovi_core::rt::watch::Sender<bool> shutdown,
               tovi_core::rt::JoinHandle<void> subscriptions)
      : serial_(std::move(serial)), shutdown_(std::move(shutdown)), subscriptions_(std::move(subscriptions)) {}

  // The device's serial number as a key segment ('.' became '_').
  const std::string& serial() const noexcept { return serial_; }
  // Sets bridge_shutdown, then waits for the subscription task, which ends once everything the
  // bridge declared is gone and "offline" is published. The join error is the owner's to report.
  // Stopping a bridge that has already stopped returns at once, with the same outcome.
  tovi_core::rt::Task<tovi_core::Result<void, tovi_core::rt::JoinError>> stop();
  // The same from a plain thread (never from a worker of the bridge runtime).
  tovi_core::Result<void, tovi_core::rt::JoinError> stop_blocking();
  // Asks the bridge to stop without waiting.
  void request_stop();
  // True once the bridge has fully stopped (on its own or through stop()).
  bool is_finished() const noexcept { return subscriptions_.is_finished(); }

 private:
  std::string serial_;
  tovi_core::rt::watch::Sender<bool> shutdown_;
  tovi_core::rt::JoinHandle<void> subscriptions_;
  std::optional<tovi_core::Result<void, tovi_core::rt::JoinError>> outcome_;
};

using CancelReceiver = tovi_core::rt::oneshot::Receiver<tovi_core::Unit>;

// Starts a bridge for `client` on `session` from `capability_snapshot` (the JSON summary that
// capability_summary_json wrote; may be empty). Must run on the bridge runtime. Result: the
// handle of the running bridge, or BridgeError Zenoh (a declaration or the "online" put failed)
// or Device (page limits, "Bridge startup cancelled", "Bridge readiness: ...").
tovi_core::rt::Task<tovi_core::Result<BridgeHandle, BridgeError>> start_bridge(
    std::vector<std::uint8_t> capability_snapshot, backend::DeviceClient client, zenoh_backend::SessionPtr session,
    CancelReceiver cancel);

}  // namespace tovi_client::zenoh_bridge
