#include "tovi_client/backend/device_client.hpp"

#include <array>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_client::backend {

namespace rt = tovi_core::rt;
using tovi_core::make_err;

namespace {
constexpr const char* kManagerTarget = "tovi_client::manager";
constexpr const char* kStreamTarget = "tovi_client::stream";

ClientError disconnected() { return ClientError(ClientError::Kind::Disconnected); }
ClientError deser() { return protocol_error(ProtocolError::deserialize()); }
}  // namespace

struct DeviceClient::Record {
  BackendKind kind = BackendKind::Link;
  mutable std::shared_mutex session_mu;
  SessionPtr session;                       // Link
  std::shared_ptr<DeviceBackend> driver;    // CppNative
  std::string alias;
  std::string serial_number;
  DiscoveredDevice discovery;
  std::optional<DeviceInfo> device_info;
  std::shared_ptr<DeviceLock> upgrade_lock = std::make_shared<DeviceLock>();
  std::shared_ptr<DeviceLock> calibration_lock = std::make_shared<DeviceLock>();
  mutable std::shared_mutex cap_mu;
  capability::DeviceCapability cap;
  std::atomic<std::uint16_t> request_counter{1};
  std::uint8_t direct_router = 0;
  // Link figures kept after a detach so they stay readable.
  std::uint16_t heartbeat_interval_ms = 0;
  std::uint32_t timeout_count = 0;
  std::optional<rt::Handle> runtime;
};

// ---- construction ------------------------------------------------------------------------------

DeviceClient DeviceClient::with_backend(std::string alias, std::string serial_number, DiscoveredDevice discovery,
                                        std::shared_ptr<DeviceBackend> driver) {
  auto r = std::make_shared<Record>();
  r->kind = BackendKind::CppNative;
  r->cap = driver->capability();
  r->driver = std::move(driver);
  r->alias = std::move(alias);
  r->serial_number = std::move(serial_number);
  r->discovery = std::move(discovery);
  return DeviceClient(std::move(r));
}

DeviceClient DeviceClient::with_link_session(std::string alias, std::string serial_number, DiscoveredDevice discovery,
                                             std::unique_ptr<device::DeviceSession> session) {
  auto r = std::make_shared<Record>();
  r->kind = BackendKind::Link;
  r->device_info = session->device_info();
  r->heartbeat_interval_ms = session->options().heartbeat_interval_ms;
  r->timeout_count = session->failure_threshold();
  r->runtime = session->runtime_handle();
  r->session = std::move(session);
  r->alias = std::move(alias);
  r->serial_number = std::move(serial_number);
  r->discovery = std::move(discovery);
  return DeviceClient(std::move(r));
}

// ---- capability ----------------------------------------------------------------------------------

std::optional<capability::ResourceRecord> DeviceClient::resolve_resource(const std::string& path) const {
  std::shared_lock lk(r_->cap_mu);
  std::string_view p = path;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (const auto& rec : r_->cap.resource_list) {
    if (rec.path == p) return rec;
  }
  return std::nullopt;
}

std::vector<capability::ResourceRecord> DeviceClient::resource_list() const {
  std::shared_lock lk(r_->cap_mu);
  return r_->cap.resource_list;
}

CapabilityRead DeviceClient::capability() const { return CapabilityRead(std::shared_lock(r_->cap_mu), r_->cap); }

void DeviceClient::store_capability(capability::DeviceCapability cap) const {
  std::unique_lock lk(r_->cap_mu);
  r_->cap = std::move(cap);
}

std::optional<device::SessionHandle> DeviceClient::session_handle() const {
  std::shared_lock lk(r_->session_mu);
  if (!r_->session) return std::nullopt;
  return r_->session->session_handle();
}
std::shared_mutex& DeviceClient::session_mutex() const noexcept { return r_->session_mu; }
const SessionPtr& DeviceClient::session_ref() const noexcept { return r_->session; }

std::optional<device::SessionHandle> DeviceClient::detach() const {
  SessionPtr session;
  std::optional<device::SessionHandle> handle;
  {
    std::unique_lock lk(r_->session_mu);
    if (!r_->session) return std::nullopt;
    handle = r_->session->detach();
    session = std::move(r_->session);
  }
  return handle;  // the session itself goes here; its runtime lives on in the handle
}

// ---- raw operations ----------------------------------------------------------------------------

ClientResult<Bytes> DeviceClient::get_raw(const std::string& path) const {
  auto rec = resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  switch (r_->kind) {
    case BackendKind::CppNative: return r_->driver->get(path);
    case BackendKind::Link: {
      auto s = session_handle();
      if (!s) return make_err(disconnected());
      return s->get(rec->resource_id, rec->node_id);
    }
    case BackendKind::Zenoh: break;
  }
  return make_err(ClientError::unsupported("Zenoh backend"));
}

ClientResult<void> DeviceClient::set_raw(const std::string& path, std::span<const std::uint8_t> value) const {
  auto rec = resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  switch (r_->kind) {
    case BackendKind::CppNative: return r_->driver->set(path, value);
    case BackendKind::Link: {
      auto s = session_handle();
      if (!s) return make_err(disconnected());
      return s->set(rec->resource_id, rec->node_id, value);
    }
    case BackendKind::Zenoh: break;
  }
  return make_err(ClientError::unsupported("Zenoh backend"));
}

ClientResult<RawStream> DeviceClient::subscribe_raw(const std::string& path) const {
  auto rec = resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  switch (r_->kind) {
    case BackendKind::CppNative: {
      auto sub = r_->driver->subscribe(path);
      if (!sub) return make_err(std::move(sub).error());
      auto ctl = r_->driver->stream_sender();
      if (!ctl) return make_err(disconnected());
      return RawStream(*this, path, stream::StreamHandle(sub->stream_id, std::move(sub->receiver), std::move(*ctl)));
    }
    case BackendKind::Link: {
      auto s = session_handle();
      if (!s) return make_err(disconnected());
      auto h = s->subscribe(rec->resource_id, rec->node_id, rec->path);
      if (!h) return make_err(std::move(h).error());
      if (!s->stream_sender()) return make_err(disconnected());  // the handle's drop queues the release
      return RawStream(*this, path, std::move(h).value());
    }
    case BackendKind::Zenoh: break;
  }
  return make_err(ClientError::unsupported("Zenoh backend"));
}

ClientResult<RawPublisher> DeviceClient::publish_raw(const std::string& path) const {
  if (r_->kind == BackendKind::CppNative) {
    auto b = r_->driver->clone_for_publish();
    if (!b) return make_err(std::move(b).error());
    return RawPublisher(path, std::move(b).value());
  }
  if (r_->kind == BackendKind::Link) return make_err(ClientError::protocol("publish_raw only supported on Zenoh backend"));
  return make_err(ClientError::unsupported("Zenoh backend"));
}

ClientResult<void> RawPublisher::publish(std::span<const std::uint8_t> payload) {
  return backend_->publish(path_, payload);
}

// ---- stream rate -------------------------------------------------------------------------------

ClientResult<std::uint16_t> DeviceClient::set_stream_rate(const std::string& stream_path, std::uint16_t hz) const {
  if (r_->kind == BackendKind::CppNative) {
    return make_err(ClientError::unsupported("set_stream_rate is not supported on CppNative backend"));
  }
  std::array<std::uint8_t, 64> buf{};
  message::PostcardWriter w(buf);
  w.str(stream_path);
  w.varint(hz);
  if (!w.ok()) return make_err(protocol_error(ProtocolError::serialize()));
  if (r_->kind != BackendKind::Link) return make_err(ClientError::unsupported("Zenoh backend"));

  auto rec = resolve_resource("rate/request");
  if (!rec) return make_err(ClientError::unsupported("device firmware does not implement rate control"));
  auto s = session_handle();
  if (!s) return make_err(disconnected());
  auto sid = s->established_session_id();
  if (!sid) return make_err(std::move(sid).error());
  auto f = message::build_set_request(*sid, rec->node_id, rec->resource_id, w.written());
  if (!f) return make_err(protocol_error(f.error()));
  auto reply = message::send_request(s->client(), *f, tovi_core::link::msg::SET_RESP, s->runtime_handle());
  if (!reply) return make_err(std::move(reply).error());
  auto head = tovi_core::link::decode_reply_header_checked(reply->payload);
  if (!head) return make_err(deser());
  switch (head->status_code) {
    case 0: {
      auto body = message::decode_set_resp(reply->payload);
      if (!body) return make_err(deser());
      message::PostcardReader rd(body->value);
      const std::uint16_t applied = rd.u16();
      if (!rd.ok()) return make_err(deser());
      return applied;
    }
    case 3: return make_err(ClientError::unsupported("the device cannot change the rate of this stream"));
    case 9: return make_err(ClientError(ClientError::Kind::StreamNotFound));
    default: return make_err(protocol_error(ProtocolError::server_error(head->status_code)));
  }
}

namespace {
ClientResult<std::vector<capability::RateCapability>> decode_rate_caps(std::span<const std::uint8_t> bytes) {
  message::PostcardReader rd(bytes);
  const std::size_t n = rd.count();
  std::vector<capability::RateCapability> out;
  for (std::size_t i = 0; rd.ok() && i < n; ++i) {
    capability::RateCapability c;
    c.path = rd.str();
    c.native_hz = rd.u16();
    out.push_back(std::move(c));
  }
  if (!rd.ok()) return make_err(deser());
  return out;
}
}  // namespace

ClientResult<std::optional<std::vector<capability::RateCapability>>> DeviceClient::rate_capabilities() const {
  {
    std::shared_lock lk(r_->cap_mu);
    if (r_->cap.rate_capabilities) return std::optional(*r_->cap.rate_capabilities);
  }
  return refresh_rate_capabilities();
}

ClientResult<std::optional<std::vector<capability::RateCapability>>> DeviceClient::refresh_rate_capabilities() const {
  if (!resolve_resource("rate/capabilities")) return std::optional<std::vector<capability::RateCapability>>{};
  auto bytes = get_raw("rate/capabilities");
  if (!bytes) return make_err(std::move(bytes).error());
  auto list = decode_rate_caps(*bytes);
  if (!list) return make_err(std::move(list).error());
  {
    std::unique_lock lk(r_->cap_mu);
    r_->cap.rate_capabilities = *list;
  }
  return std::optional(std::move(list).value());
}

ClientResult<capability::HardwareInfo> DeviceClient::read_hardware_info() const {
  {
    std::shared_lock lk(r_->cap_mu);
    if (r_->cap.hardware.hw_version_state != 2) return r_->cap.hardware;
  }
  capability::HardwareInfo hw;
  hw.hw_version_state = 0;
  if (resolve_resource("hw_version")) {
    auto v = get_raw("hw_version");
    if (!v) return make_err(std::move(v).error());
    if (v->size() < 3) return make_err(deser());
    hw.hw_version = {(*v)[0], (*v)[1], (*v)[2]};
    hw.hw_version_state = 1;
  }
  if (resolve_resource("handedness")) {
    auto v = get_raw("handedness");
    if (!v) return make_err(std::move(v).error());
    if (v->empty()) return make_err(deser());
    hw.handedness = (*v)[0];
    hw.handedness_state = 1;
  }
  std::unique_lock lk(r_->cap_mu);
  r_->cap.hardware = hw;
  return hw;
}

void DeviceClient::prefetch_rate_capabilities() const {
  auto r = rate_capabilities();
  if (!r) {
    TOVI_LOG_DEBUG(kManagerTarget, "rate capabilities unavailable at connect, will retry on first use: {}",
                   r.error().to_string());
  }
}

void DeviceClient::prefetch_hardware_info() const {
  auto r = read_hardware_info();
  if (!r) {
    TOVI_LOG_DEBUG(kManagerTarget, "hardware capability unavailable at connect, will retry on first use: {}",
                   r.error().to_string());
  }
}

ClientResult<device::TimeSyncResult> DeviceClient::sync_time() const {
  if (r_->kind == BackendKind::CppNative) {
    return make_err(ClientError::unsupported("sync_time is not supported on CppNative backend"));
  }
  if (r_->kind != BackendKind::Link) return make_err(ClientError::unsupported("Zenoh backend"));
  auto s = session_handle();
  if (!s || s->status().session_id == 0) return make_err(disconnected());
  return s->sync_time();
}

// ---- state -------------------------------------------------------------------------------------

bool DeviceClient::is_connected() const {
  switch (r_->kind) {
    case BackendKind::CppNative: return r_->driver->is_connected();
    case BackendKind::Link: {
      std::shared_lock lk(r_->session_mu);
      return r_->session && r_->session->is_connected();
    }
    case BackendKind::Zenoh: break;
  }
  return false;
}

BackendKind DeviceClient::backend_kind() const noexcept { return r_->kind; }

tovi_core::rt::Handle DeviceClient::runtime_handle() const {
  if (r_->kind == BackendKind::Link && r_->runtime) return *r_->runtime;
  return cpp_native_runtime();
}

std::optional<RequestStats> DeviceClient::request_stats() const {
  if (r_->kind != BackendKind::Link) return std::nullopt;
  auto s = session_handle();
  if (!s) return RequestStats{};
  const auto& c = s->client().counters();
  return RequestStats{c.requests.load(), c.request_retries.load(), c.request_timeouts.load()};
}

std::uint64_t DeviceClient::session_timeout_ms() const {
  switch (r_->kind) {
    case BackendKind::Link: return std::uint64_t{r_->heartbeat_interval_ms} * r_->timeout_count;
    case BackendKind::Zenoh: return 3000;
    case BackendKind::CppNative: return 0;
  }
  return 0;
}
std::uint16_t DeviceClient::heartbeat_interval_ms() const {
  return r_->kind == BackendKind::Link ? r_->heartbeat_interval_ms : 0;
}
std::uint32_t DeviceClient::session_timeout_count() const { return r_->kind == BackendKind::Link ? r_->timeout_count : 0; }
const std::string& DeviceClient::client_alias() const noexcept { return r_->alias; }
const std::string& DeviceClient::client_serial_number() const noexcept { return r_->serial_number; }
const DiscoveredDevice& DeviceClient::discovery_record() const noexcept { return r_->discovery; }
const std::optional<DeviceInfo>& DeviceClient::device_info() const noexcept { return r_->device_info; }
std::shared_ptr<DeviceLock> DeviceClient::upgrade_lock() const { return r_->upgrade_lock; }
std::shared_ptr<DeviceLock> DeviceClient::calibration_lock() const { return r_->calibration_lock; }
std::uint8_t DeviceClient::direct_router() const noexcept { return r_->direct_router; }
std::shared_ptr<void> DeviceClient::backend_arc_self() const {
  return r_->kind == BackendKind::CppNative ? r_->driver->arc_self() : nullptr;
}
std::uint16_t DeviceClient::next_request_id() const noexcept { return r_->request_counter.fetch_add(1); }

ClientResult<void> DeviceClient::disconnect(const DeviceClient& client, std::optional<device::SessionHandle> session) {
  switch (client.r_->kind) {
    case BackendKind::CppNative: client.r_->driver->disconnect(); return {};
    case BackendKind::Link:
      if (session) return session->disconnect();
      return {};
    case BackendKind::Zenoh: return {};
  }
  return {};
}

tovi_core::rt::Handle cpp_native_runtime() {
  static rt::Runtime* runtime = new rt::Runtime(rt::Runtime::multi_thread("tovi-native"));  // lives for the process
  return runtime->handle();
}

// ---- RawStream -----------------------------------------------------------------------------------

RawStream::RawStream(DeviceClient client, std::string path, stream::StreamHandle handle)
    : client_(std::move(client)), path_(std::move(path)), handle_(std::move(handle)) {}

RawStream::~RawStream() = default;

namespace {
template <class E>
ClientError recv_error(const E& e) {
  if (e.is_lagged()) {
    TOVI_LOG_WARN(kStreamTarget, "Stream receiver lagged by {} messages", e.lagged);
    return ClientError::lagged(e.lagged);
  }
  return ClientError(ClientError::Kind::Disconnected);
}
}  // namespace

ClientResult<RawSample> RawStream::recv() {
  auto r = handle_.receiver().blocking_recv();
  if (!r) return make_err(recv_error(r.error()));
  return std::move(r).value();
}

tovi_core::rt::Task<ClientResult<RawSample>> RawStream::recv_async() {
  auto r = co_await handle_.receiver().recv();
  if (!r) co_return make_err(recv_error(r.error()));
  co_return std::move(r).value();
}

ClientResult<RawSample> RawStream::try_recv() {
  auto r = handle_.receiver().try_recv();
  if (r) return std::move(r).value();
  if (r.error().is_empty()) return make_err(ClientError(ClientError::Kind::NoData));
  return make_err(recv_error(r.error()));
}

ClientResult<RawSample> RawStream::recv_for(std::chrono::milliseconds timeout) {
  auto now = try_recv();
  if (now || now.error().kind() != ClientError::Kind::NoData) return now;
  using R = tovi_core::Result<RawSample, rt::broadcast::RecvError>;
  auto r = rt::block_on([](rt::broadcast::Receiver<RawSample>* rx, std::chrono::milliseconds t) -> rt::Task<R> {
    auto v = co_await rt::select(rt::sleep(t), rx->recv());
    if (v.index() == 0) co_return make_err(rt::broadcast::RecvError{rt::broadcast::RecvError::Kind::Stopped, 0});
    co_return std::move(std::get<1>(v));
  }(&handle_.receiver(), timeout));
  if (r) return std::move(r).value();
  if (r.error().is_stopped()) return make_err(ClientError(ClientError::Kind::NoData));
  return make_err(recv_error(r.error()));
}

}  // namespace tovi_client::backend
