#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/backend/typed_stream.hpp"

#include "client_backend.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_client::backend {

namespace rt = tovi_core::rt;
using tovi_core::make_err;
using capability::HardwareValueState;

namespace {
constexpr const char* kManagerTarget = "tovi_client::manager";

ClientError deser() { return protocol_error(ProtocolError::deserialize()); }
}  // namespace

struct DeviceClient::Record {
  std::unique_ptr<ClientBackend> backend;
  std::string alias;
  std::string serial_number;
  DiscoveredDevice discovery;
  std::optional<DeviceInfo> device_info;
  std::shared_ptr<DeviceLock> upgrade_lock = std::make_shared<DeviceLock>();
  std::shared_ptr<DeviceLock> calibration_lock = std::make_shared<DeviceLock>();
  mutable tovi_core::platform::SharedMutex cap_mu;
  capability::DeviceCapability cap;
  std::uint8_t direct_router = 0;
};

// ---- construction ------------------------------------------------------------------------------

DeviceClient ClientAccess::make(ClientIdentity id, std::unique_ptr<ClientBackend> backend) {
  auto r = std::make_shared<DeviceClient::Record>();
  r->backend = std::move(backend);
  r->alias = std::move(id.alias);
  r->serial_number = std::move(id.serial_number);
  r->discovery = std::move(id.discovery);
  r->device_info = std::move(id.device_info);
  r->direct_router = id.direct_router;
  return DeviceClient(std::move(r));
}

ClientBackend& ClientAccess::backend(const DeviceClient& c) noexcept { return *c.r_->backend; }

DeviceClient DeviceClient::with_backend(std::string alias, std::string serial_number, DiscoveredDevice discovery,
                                        std::shared_ptr<DeviceBackend> driver) {
  capability::DeviceCapability cap = driver->capability();
  auto c = ClientAccess::make({std::move(alias), std::move(serial_number), std::move(discovery), std::nullopt, 0},
                              make_driver_backend(std::move(driver)));
  c.r_->cap = std::move(cap);
  return c;
}

DeviceClient DeviceClient::with_link_session(std::string alias, std::string serial_number, DiscoveredDevice discovery,
                                             std::unique_ptr<device::DeviceSession> session) {
  std::optional<DeviceInfo> info = session->device_info();
  return ClientAccess::make({std::move(alias), std::move(serial_number), std::move(discovery), std::move(info), 0},
                            make_link_backend(std::move(session)));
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

std::optional<device::SessionHandle> DeviceClient::session_handle() const { return r_->backend->session_handle(); }

std::optional<device::SessionHandle> DeviceClient::detach() const { return r_->backend->detach(); }

// ---- raw operations ----------------------------------------------------------------------------

ClientResult<Bytes> DeviceClient::get_raw(const std::string& path) const {
  auto rec = resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  return r_->backend->get(*rec, path);
}

ClientResult<void> DeviceClient::set_raw(const std::string& path, std::span<const std::uint8_t> value) const {
  auto rec = resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  return r_->backend->set(*rec, path, value);
}

ClientResult<RawStream> DeviceClient::subscribe_raw(const std::string& path) const {
  auto rec = resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  auto h = r_->backend->subscribe(*rec, path);
  if (!h) return make_err(std::move(h).error());
  return RawStream(*this, path, std::move(h).value());
}

ClientResult<RawPublisher> DeviceClient::publish_raw(const std::string& path) const {
  auto f = r_->backend->raw_publisher(path);
  if (!f) return make_err(std::move(f).error());
  return RawPublisher(path, std::move(f).value());
}

ClientResult<void> RawPublisher::publish(std::span<const std::uint8_t> payload) { return publish_(path_, payload); }

// ---- stream rate -------------------------------------------------------------------------------

ClientResult<std::uint16_t> DeviceClient::set_stream_rate(const std::string& stream_path, std::uint16_t hz) const {
  return r_->backend->set_stream_rate(*this, stream_path, hz);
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
    if (r_->cap.hardware.hw_version_state != HardwareValueState::NotRead) return r_->cap.hardware;
  }
  capability::HardwareInfo hw;
  hw.hw_version_state = HardwareValueState::Absent;
  if (resolve_resource("hw_version")) {
    auto v = get_raw("hw_version");
    if (!v) return make_err(std::move(v).error());
    if (v->size() < 3) return make_err(deser());
    hw.hw_version = {(*v)[0], (*v)[1], (*v)[2]};
    hw.hw_version_state = HardwareValueState::Present;
  }
  if (resolve_resource("handedness")) {
    auto v = get_raw("handedness");
    if (!v) return make_err(std::move(v).error());
    if (v->empty()) return make_err(deser());
    hw.handedness = (*v)[0];
    hw.handedness_state = HardwareValueState::Present;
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

ClientResult<device::TimeSyncResult> DeviceClient::sync_time() const { return r_->backend->sync_time(); }

// ---- state -------------------------------------------------------------------------------------

bool DeviceClient::is_connected() const { return r_->backend->is_connected(); }
BackendKind DeviceClient::backend_kind() const noexcept { return r_->backend->kind(); }
tovi_core::rt::Handle DeviceClient::runtime_handle() const { return r_->backend->runtime_handle(); }
std::optional<RequestStats> DeviceClient::request_stats() const { return r_->backend->request_stats(); }
std::uint64_t DeviceClient::session_timeout_ms() const { return r_->backend->session_timeout_ms(); }
std::uint16_t DeviceClient::heartbeat_interval_ms() const { return r_->backend->heartbeat_interval_ms(); }
std::uint32_t DeviceClient::session_timeout_count() const { return r_->backend->session_timeout_count(); }
const std::string& DeviceClient::client_alias() const noexcept { return r_->alias; }
const std::string& DeviceClient::client_serial_number() const noexcept { return r_->serial_number; }
const DiscoveredDevice& DeviceClient::discovery_record() const noexcept { return r_->discovery; }
const std::optional<DeviceInfo>& DeviceClient::device_info() const noexcept { return r_->device_info; }
std::shared_ptr<DeviceLock> DeviceClient::upgrade_lock() const { return r_->upgrade_lock; }
std::shared_ptr<DeviceLock> DeviceClient::calibration_lock() const { return r_->calibration_lock; }
std::uint8_t DeviceClient::direct_router() const noexcept { return r_->direct_router; }
std::shared_ptr<void> DeviceClient::backend_arc_self() const { return r_->backend->arc_self(); }

ClientResult<void> DeviceClient::disconnect(const DeviceClient& client, std::optional<device::SessionHandle> session) {
  return client.r_->backend->end(std::move(session));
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
  return stream::receive_error(e.is_lagged(), e.lagged);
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
