#pragma once
// ClientBackend: what serves one DeviceClient. The client resolves a path in its capability and
// then asks its one backend, whatever it is: the link session (link_backend.cpp), an in-SDK
// driver's DeviceBackend table (driver_backend.cpp), and in the same way the Zenoh backend
// (zenoh_backend/backend.cpp).
// Each backend answers every operation itself, refusals included, so the client never looks at
// which kind it holds.
//
//   auto client = ClientAccess::make({alias, sn, record, info}, make_link_backend(std::move(session)));
//   ClientAccess::backend(client).negotiate(client);   // link: the capability pages
//
// Path-based operations get the record the client resolved and the path as the caller wrote it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/backend/typed.hpp"

namespace tovi_client::backend {

class ClientBackend {
 public:
  virtual ~ClientBackend() = default;
  virtual BackendKind kind() const noexcept = 0;

  virtual ClientResult<Bytes> get(const capability::ResourceRecord& rec, const std::string& path) = 0;
  virtual ClientResult<void> set(const capability::ResourceRecord& rec, const std::string& path,
                                 std::span<const std::uint8_t> value) = 0;
  // The reply value after the device's acknowledgement (typed SET with reply).
  virtual ClientResult<Bytes> set_with_reply(const capability::ResourceRecord& rec, const std::string& path,
                                             std::span<const std::uint8_t> value) = 0;
  virtual ClientResult<stream::StreamHandle> subscribe(const capability::ResourceRecord& rec,
                                                       const std::string& path) = 0;
  // What RawPublisher::publish calls (no path lookup).
  virtual ClientResult<RawPublisher::PublishFn> raw_publisher(const std::string& path) = 0;
  // The core of a typed publisher on a resolved record.
  virtual ClientResult<PublisherCore> open_publisher(const capability::ResourceRecord& rec) = 0;
  // The client is passed for the capability lookups a backend makes itself.
  virtual ClientResult<std::uint16_t> set_stream_rate(const DeviceClient& client, const std::string& stream_path,
                                                      std::uint16_t hz) = 0;
  virtual ClientResult<device::TimeSyncResult> sync_time() = 0;
  // After construction, before registration: a backend that learns its capability from the
  // device stores it in the client (link: the node type and node list pages).
  virtual ClientResult<void> negotiate(const DeviceClient& client) = 0;

  virtual bool is_connected() const = 0;
  virtual tovi_core::rt::Handle runtime_handle() const = 0;
  // Where spawn_on_client starts a task.
  virtual tovi_core::rt::Handle task_runtime() const = 0;
  virtual std::optional<RequestStats> request_stats() const = 0;
  virtual std::uint64_t session_timeout_ms() const = 0;
  virtual std::uint16_t heartbeat_interval_ms() const = 0;
  virtual std::uint32_t session_timeout_count() const = 0;
  virtual std::shared_ptr<void> arc_self() const = 0;

  virtual std::optional<device::SessionHandle> session_handle() const = 0;
  virtual std::optional<device::SessionHandle> detach() = 0;
  // Ends the backend of a removed client, with what detach returned (or none).
  virtual ClientResult<void> end(std::optional<device::SessionHandle> session) = 0;
};

// What a backend's constructor knows about the client it serves.
struct ClientIdentity {
  std::string alias;
  std::string serial_number;
  DiscoveredDevice discovery;
  std::optional<DeviceInfo> device_info;
  std::uint8_t direct_router = 0;
};

struct ClientAccess {
  // A new client record around a backend, with an empty capability.
  static DeviceClient make(ClientIdentity id, std::unique_ptr<ClientBackend> backend);
  static ClientBackend& backend(const DeviceClient& c) noexcept;
  // `serving`: the runtime whose task waits for room when the cancel queue is full.
  static PublisherCore publisher(std::shared_ptr<stream::StreamManager> manager, StreamControl control,
                                 std::uint16_t stream_id, std::uint8_t encoding,
                                 tovi_core::rt::Handle serving);
  // A typed publisher's core that publishes through `publish` on `path`.
  static PublisherCore raw_publisher_core(RawPublisher::PublishFn publish, std::string path, std::uint8_t encoding);
};

std::unique_ptr<ClientBackend> make_link_backend(std::unique_ptr<device::DeviceSession> session);
std::unique_ptr<ClientBackend> make_driver_backend(std::shared_ptr<DeviceBackend> driver);

}  // namespace tovi_client::backend
