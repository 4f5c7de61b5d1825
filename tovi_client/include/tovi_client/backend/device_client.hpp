#pragma once
// DeviceClient: the one handle through which the SDK talks to a connected device, whatever serves
// it: a link session (UDP or USB serial) or an in-SDK driver plugged in through the DeviceBackend
// operation table. The client holds one backend object and asks it; it never looks at which kind
// it holds. Handles are cheap shared references; two handles are the same client exactly
// when they share the record (same_client).
//
//   auto v = client.get_raw("glove/info/serial");          // bytes or ClientError
//   auto s = client.subscribe_raw("glove/imu").value();    // RawStream
//   auto sample = s.recv_for(std::chrono::seconds(1));      // RawSample or ClientError
//
// Every path-based operation first looks the path up in the client's capability (one leading
// "/" ignored); an unknown path is PathNotFound with the caller's text, before any exchange.
// The operations are synchronous and may be called from any thread (not from a task of a
// current-thread runtime).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tovi_client/capability/capability.hpp"
#include "tovi_client/device/session.hpp"
#include "tovi_client/error.hpp"
#include "tovi_client/records/device.hpp"
#include "tovi_client/records/raw_sample.hpp"
#include "tovi_client/stream/manager.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/sync.hpp"

namespace tovi_client::backend {

using Bytes = std::vector<std::uint8_t>;
using StreamControl = tovi_core::rt::mpsc::Sender<std::uint16_t>;

// What a driver's subscribe returns: the sample broadcast and the stream's id.
struct BackendSubscription {
  tovi_core::rt::broadcast::Receiver<RawSample> receiver;
  std::uint16_t stream_id = 0;
};

// The operation table of an in-SDK device driver, in the order the client calls it. A driver
// addresses its resources by path; the client forwards each call unchanged.
class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  virtual ClientResult<Bytes> get(const std::string& path) = 0;
  virtual ClientResult<void> set(const std::string& path, std::span<const std::uint8_t> value) = 0;
  virtual ClientResult<BackendSubscription> subscribe(const std::string& path) = 0;
  virtual ClientResult<void> publish(const std::string& path, std::span<const std::uint8_t> value) = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() const = 0;
  virtual const capability::DeviceCapability& capability() const = 0;
  virtual std::optional<StreamControl> stream_sender() const = 0;
  virtual ClientResult<std::shared_ptr<DeviceBackend>> clone_for_publish() = 0;
  virtual std::shared_ptr<void> arc_self() const = 0;
};

enum class BackendKind : std::uint8_t { Link = 0, Zenoh = 1, CppNative = 2 };

// A shared exclusive asynchronous lock (upgrade, tactile calibration).
using DeviceLock = tovi_core::rt::Mutex<std::monostate>;

struct RequestStats {
  std::uint64_t requests = 0;
  std::uint64_t request_retries = 0;
  std::uint64_t request_timeouts = 0;
};

class DeviceClient;
class RawStream;
class ClientBackend;  // what serves a client: the link session, an in-SDK driver (library-internal)

// A publisher on a device resource (in-SDK drivers; the link refuses raw publishers).
class RawPublisher {
 public:
  using PublishFn = std::function<ClientResult<void>(const std::string& path, std::span<const std::uint8_t> payload)>;
  ClientResult<void> publish(std::span<const std::uint8_t> payload);
  const std::string& path() const noexcept { return path_; }

 private:
  friend class DeviceClient;
  RawPublisher(std::string path, PublishFn f) : path_(std::move(path)), publish_(std::move(f)) {}
  std::string path_;
  PublishFn publish_;
};

// Read access to a client's capability, held until destroyed.
class CapabilityRead {
 public:
  CapabilityRead(std::shared_lock<tovi_core::platform::SharedMutex> lk, const capability::DeviceCapability& c)
      : lk_(std::move(lk)), cap_(&c) {}
  const capability::DeviceCapability& operator*() const noexcept { return *cap_; }
  const capability::DeviceCapability* operator->() const noexcept { return cap_; }

 private:
  std::shared_lock<tovi_core::platform::SharedMutex> lk_;
  const capability::DeviceCapability* cap_;
};

class DeviceClient {
 public:
  // A client around an in-SDK driver: the driver's capability is copied, nothing is negotiated.
  static DeviceClient with_backend(std::string alias, std::string serial_number, DiscoveredDevice discovery,
                                   std::shared_ptr<DeviceBackend> driver);
  // A link client around an open session, with an empty capability (the connect negotiates it).
  static DeviceClient with_link_session(std::string alias, std::string serial_number, DiscoveredDevice discovery,
                                        std::unique_ptr<device::DeviceSession> session);

  std::optional<capability::ResourceRecord> resolve_resource(const std::string& path) const;
  std::vector<capability::ResourceRecord> resource_list() const;
  CapabilityRead capability() const;
  // Replaces the capability (capability negotiation).
  void store_capability(capability::DeviceCapability cap) const;

  ClientResult<Bytes> get_raw(const std::string& path) const;
  ClientResult<void> set_raw(const std::string& path, std::span<const std::uint8_t> value) const;
  ClientResult<RawStream> subscribe_raw(const std::string& path) const;
  ClientResult<RawPublisher> publish_raw(const std::string& path) const;
  ClientResult<std::uint16_t> set_stream_rate(const std::string& stream_path, std::uint16_t hz) const;
  ClientResult<std::optional<std::vector<capability::RateCapability>>> rate_capabilities() const;
  ClientResult<std::optional<std::vector<capability::RateCapability>>> refresh_rate_capabilities() const;
  ClientResult<capability::HardwareInfo> read_hardware_info() const;
  void prefetch_rate_capabilities() const;
  void prefetch_hardware_info() const;
  ClientResult<device::TimeSyncResult> sync_time() const;

  bool is_connected() const;
  BackendKind backend_kind() const noexcept;
  bool is_zenoh() const noexcept { return backend_kind() == BackendKind::Zenoh; }
  bool is_cpp_native() const noexcept { return backend_kind() == BackendKind::CppNative; }
  bool same_client(const DeviceClient& other) const noexcept { return r_ == other.r_; }
  tovi_core::rt::Handle runtime_handle() const;
  std::optional<RequestStats> request_stats() const;
  std::uint64_t session_timeout_ms() const;
  std::uint16_t heartbeat_interval_ms() const;
  std::uint32_t session_timeout_count() const;
  const std::string& client_alias() const noexcept;
  const std::string& client_serial_number() const noexcept;
  const DiscoveredDevice& discovery_record() const noexcept;
  const std::optional<DeviceInfo>& device_info() const noexcept;
  std::shared_ptr<DeviceLock> upgrade_lock() const;
  std::shared_ptr<DeviceLock> calibration_lock() const;
  std::uint8_t direct_router() const noexcept;
  std::shared_ptr<void> backend_arc_self() const;

  // Link: a copy of the session's request handle (none once detached, and for other backends).
  // Taken under the session read lock, which is released before any I/O.
  std::optional<device::SessionHandle> session_handle() const;
  // Takes the backend out of service: a link client stops its session's heartbeat and automatic
  // time sync and reports not connected afterwards; returns the handle that ends the session.
  // None when already detached or not a link client.
  std::optional<device::SessionHandle> detach() const;
  // Ends a removed client: Link with a session handle sends DISCONNECT on it; a driver's
  // disconnect result is not examined.
  static ClientResult<void> disconnect(const DeviceClient& client, std::optional<device::SessionHandle> session);
  static ClientResult<void> disconnect(const DeviceClient& client, std::nullptr_t) {
    return disconnect(client, std::optional<device::SessionHandle>{});
  }

  struct Record;

 private:
  friend struct ClientAccess;  // the library's backends (src/backend/client_backend.hpp)
  explicit DeviceClient(std::shared_ptr<Record> r) noexcept : r_(std::move(r)) {}
  std::shared_ptr<Record> r_;
};

// A raw subscription: receives RawSamples; dropping it releases the device stream.
class RawStream {
 public:
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) = delete;
  ~RawStream();

  // The next sample; Disconnected when the device stream closed, Lagged(n) (with a warning)
  // when this receiver fell n samples behind; the stream stays usable after a lag.
  ClientResult<RawSample> recv();
  // As recv, but NoData when nothing arrives within the timeout.
  ClientResult<RawSample> recv_for(std::chrono::milliseconds timeout);
  // A sample already there, or NoData.
  ClientResult<RawSample> try_recv();
  // As recv, for a task: co_await stream.recv_async(). Dropping the task frame loses nothing.
  tovi_core::rt::Task<ClientResult<RawSample>> recv_async();
  const std::string& path() const noexcept { return path_; }
  std::uint16_t stream_id() const noexcept { return handle_.stream_id(); }
  const DeviceClient& client() const noexcept { return client_; }

 private:
  friend class DeviceClient;
  RawStream(DeviceClient client, std::string path, stream::StreamHandle handle);
  DeviceClient client_;
  std::string path_;
  stream::StreamHandle handle_;
};

// The process-wide runtime of in-SDK drivers, built on first use.
tovi_core::rt::Handle cpp_native_runtime();

}  // namespace tovi_client::backend
