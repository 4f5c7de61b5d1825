#pragma once
// The link-protocol session with one device: DISCOVER and HELLO (with the version check), time
// synchronisation (at connect, periodically, on demand), the heartbeat that declares the device
// lost after `session_timeout_count` consecutive failures, the blocking resource operations and
// DISCONNECT.
//
//   auto s = DeviceSession::create_protocol_connection(DiscoveredDevice::udp("127.0.0.1:7400", {}), {});
//   auto v = s.value()->get(resource_id, node_id);           // value bytes or ClientError
//   auto sub = s.value()->subscribe(resource_id, node_id, "imu/palm");
//   s.value()->disconnect();
//
// Blocking calls may come from any thread: outside a runtime they run on the session's runtime,
// on a multi-thread worker in place, and inside a current-thread runtime they fail with
// CurrentThreadRuntimeNotSupported.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/message/actor.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_client/records/device.hpp"
#include "tovi_client/stream/manager.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::device {

struct ConnectOptions {
  std::optional<std::chrono::nanoseconds> auto_time_sync_interval = std::chrono::seconds(30);
  std::uint64_t request_timeout_ms = 3500;
  std::uint32_t max_retries = 3;
  std::uint16_t heartbeat_interval_ms = 1000;
  std::uint8_t session_timeout_count = 3;
};

// Judges the automatic time-sync interval: zero and < 100 ms refused, > 1 h accepted with a warning.
ClientResult<ConnectOptions> validate_connect_options(ConnectOptions options,
                                                      std::optional<std::chrono::nanoseconds> interval);

enum class SessionState : std::uint8_t { Disconnected = 0, Discovered = 1, Established = 2, Closing = 3 };

struct SessionStatus {
  std::uint32_t session_id = 0;
  std::uint16_t heartbeat_interval_ms = 1000;
  SessionState state = SessionState::Disconnected;
};

struct TimeSyncResult {
  std::int64_t offset_us = 0;
  std::int64_t rtt_us = 0;
  std::uint64_t t4_us = 0;
};

// drift = (T2 + T3 - T1 - T4) / -2 in wrapping 64-bit arithmetic; cumulative = last + drift (saturating).
std::int64_t time_sync_drift(std::uint64_t t1, std::uint64_t t2, std::uint64_t t3, std::uint64_t t4) noexcept;
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

using DisconnectHook = std::function<void(DisconnectReason)>;

class SessionHandle;

class DeviceSession {
 public:
  static ClientResult<std::unique_ptr<DeviceSession>> create_protocol_connection(
      const DiscoveredDevice& device, std::optional<ConnectOptions> options = std::nullopt);
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  bool is_connected() const;
  std::optional<std::uint32_t> current_session_id() const;
  ClientResult<std::uint32_t> established_session_id() const;
  SessionStatus status() const;
  const std::optional<DeviceInfo>& device_info() const noexcept { return info_; }
  const ConnectOptions& options() const noexcept { return options_; }
  const message::MessageClient& client() const noexcept;
  std::uint32_t failure_threshold() const noexcept;
  std::int64_t time_offset_us() const noexcept;
  // The runtime that serves this session's tasks and blocking requests.
  const tovi_core::rt::Handle& runtime_handle() const noexcept { return rt_; }

  ClientResult<std::vector<std::uint8_t>> get(std::uint16_t resource_id, std::uint16_t node_id);
  ClientResult<void> set(std::uint16_t resource_id, std::uint16_t node_id, std::span<const std::uint8_t> value);
  ClientResult<std::vector<std::uint8_t>> set_with_reply(std::uint16_t resource_id, std::uint16_t node_id,
                                                         std::span<const std::uint8_t> value);
  ClientResult<std::uint16_t> publish(std::uint16_t resource_id, std::uint16_t node_id, const std::string& path);
  ClientResult<stream::StreamHandle> subscribe(std::uint16_t resource_id, std::uint16_t node_id, const std::string& path);
  ClientResult<void> publish_data(std::uint16_t stream_id, std::span<const std::uint8_t> data);
  std::optional<tovi_core::rt::mpsc::Sender<std::uint16_t>> stream_sender() const;
  std::shared_ptr<stream::StreamManager> stream_manager() const;

  // Capability pages: every page of NODE_TYPES_REQ / NODE_LIST_REQ, in order. The page count is
  // the first reply's total_count; a reply for another page or a changed count fails the fetch.
  ClientResult<std::vector<message::NodeTypeRespBody>> fetch_node_type_pages();
  ClientResult<std::vector<message::NodeListRespBody>> fetch_node_list_pages();

  ClientResult<TimeSyncResult> sync_time();
  void set_disconnect_hook(DisconnectHook hook);
  // Cancels every stream, sends DISCONNECT when established, shuts the actor down.
  ClientResult<void> disconnect();

  // A copy of what one request needs (connection, runtime, stream manager, status, time-sync
  // lock, offset), usable without holding on to the session.
  SessionHandle session_handle() const;
  // Stops the heartbeat and automatic time-sync tasks, resets the offset to 0 and returns a
  // handle through which requests (and the final DISCONNECT) still go.
  SessionHandle detach();

  struct Shared;

 private:
  DeviceSession() = default;
  ClientResult<void> setup(const DiscoveredDevice& device);
  ClientResult<void> open_session();
  void start_heartbeat();
  void stop_tasks();
  template <class Page>
  ClientResult<std::vector<Page>> fetch_pages(std::uint8_t msg_type);

  std::shared_ptr<tovi_core::rt::Runtime> own_runtime_;  // shared with handles; never waits on drop
  tovi_core::rt::Handle rt_;
  std::shared_ptr<Shared> shared_;
  std::optional<DeviceInfo> info_;
  std::uint8_t handedness_ = 2;
  ConnectOptions options_;
  tovi_core::rt::JoinHandle<void> heartbeat_;
  tovi_core::rt::JoinHandle<void> auto_sync_;
  std::uint16_t next_page_request_id_ = 1;
};

// The request side of a session, cheap to copy. Requests behave as on the session; a handle
// keeps the session's own runtime (if it made one) alive. It never runs the heartbeat.
class SessionHandle {
 public:
  bool is_connected() const;
  std::optional<std::uint32_t> current_session_id() const;
  ClientResult<std::uint32_t> established_session_id() const;
  SessionStatus status() const;
  const message::MessageClient& client() const noexcept;
  std::int64_t time_offset_us() const noexcept;
  const tovi_core::rt::Handle& runtime_handle() const noexcept { return rt_; }

  ClientResult<std::vector<std::uint8_t>> get(std::uint16_t resource_id, std::uint16_t node_id) const;
  ClientResult<void> set(std::uint16_t resource_id, std::uint16_t node_id, std::span<const std::uint8_t> value) const;
  ClientResult<std::vector<std::uint8_t>> set_with_reply(std::uint16_t resource_id, std::uint16_t node_id,
                                                         std::span<const std::uint8_t> value) const;
  ClientResult<std::uint16_t> publish(std::uint16_t resource_id, std::uint16_t node_id, const std::string& path) const;
  ClientResult<stream::StreamHandle> subscribe(std::uint16_t resource_id, std::uint16_t node_id,
                                               const std::string& path) const;
  ClientResult<void> publish_data(std::uint16_t stream_id, std::span<const std::uint8_t> data) const;
  std::optional<tovi_core::rt::mpsc::Sender<std::uint16_t>> stream_sender() const;
  std::shared_ptr<stream::StreamManager> stream_manager() const;
  ClientResult<TimeSyncResult> sync_time() const;
  // As DeviceSession::disconnect: cancels streams, sends DISCONNECT when established, shuts the
  // connection down. The hook is not called.
  ClientResult<void> disconnect() const;

 private:
  friend class DeviceSession;
  // Sends a SET and checks the reply's status: the reply, for set_with_reply to decode.
  ClientResult<message::Reply> send_set(std::uint16_t resource_id, std::uint16_t node_id,
                                        std::span<const std::uint8_t> value) const;
  ClientResult<void> cancel_streams() const;
  ClientResult<void> close_after_cancel() const;
  SessionHandle(std::shared_ptr<DeviceSession::Shared> s, tovi_core::rt::Handle rt,
                std::shared_ptr<tovi_core::rt::Runtime> own)
      : shared_(std::move(s)), rt_(std::move(rt)), own_runtime_(std::move(own)) {}
  std::shared_ptr<DeviceSession::Shared> shared_;
  tovi_core::rt::Handle rt_;
  std::shared_ptr<tovi_core::rt::Runtime> own_runtime_;
};

}  // namespace tovi_client::device
