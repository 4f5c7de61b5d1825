// An in-SDK driver behind a client: each call goes to the driver's DeviceBackend table by path;
// what a driver table has no slot for is refused with the texts below.
#include "client_backend.hpp"

namespace tovi_client::backend {

using tovi_core::make_err;

namespace {

class DriverBackend final : public ClientBackend {
 public:
  explicit DriverBackend(std::shared_ptr<DeviceBackend> d) : driver_(std::move(d)) {}

  BackendKind kind() const noexcept override { return BackendKind::CppNative; }

  ClientResult<Bytes> get(const capability::ResourceRecord&, const std::string& path) override {
    return driver_->get(path);
  }
  ClientResult<void> set(const capability::ResourceRecord&, const std::string& path,
                         std::span<const std::uint8_t> value) override {
    return driver_->set(path, value);
  }
  ClientResult<Bytes> set_with_reply(const capability::ResourceRecord&, const std::string&,
                                     std::span<const std::uint8_t>) override {
    return make_err(ClientError::unsupported("SET reply over CppNative backend"));
  }
  ClientResult<stream::StreamHandle> subscribe(const capability::ResourceRecord&, const std::string& path) override {
    auto sub = driver_->subscribe(path);
    if (!sub) return make_err(std::move(sub).error());
    auto ctl = driver_->stream_sender();
    if (!ctl) return make_err(ClientError(ClientError::Kind::Disconnected));
    return stream::StreamHandle(sub->stream_id, std::move(sub->receiver), std::move(*ctl));
  }
  ClientResult<RawPublisher::PublishFn> raw_publisher(const std::string&) override {
    auto b = driver_->clone_for_publish();
    if (!b) return make_err(std::move(b).error());
    return RawPublisher::PublishFn(
        [d = std::move(b).value()](const std::string& path, std::span<const std::uint8_t> payload) {
          return d->publish(path, payload);
        });
  }
  ClientResult<PublisherCore> open_publisher(const capability::ResourceRecord&) override {
    return make_err(ClientError::protocol("Typed publish not supported on CppNative backend, use publish_raw() instead"));
  }
  ClientResult<std::uint16_t> set_stream_rate(const DeviceClient&, const std::string&, std::uint16_t) override {
    return make_err(ClientError::unsupported("set_stream_rate is not supported on CppNative backend"));
  }
  ClientResult<device::TimeSyncResult> sync_time() override {
    return make_err(ClientError::unsupported("sync_time is not supported on CppNative backend"));
  }
  // The driver's capability was copied when the client was built.
  ClientResult<void> negotiate(const DeviceClient&) override { return {}; }

  bool is_connected() const override { return driver_->is_connected(); }
  tovi_core::rt::Handle runtime_handle() const override { return cpp_native_runtime(); }
  tovi_core::rt::Handle task_runtime() const override { return cpp_native_runtime(); }
  std::optional<RequestStats> request_stats() const override { return std::nullopt; }
  std::uint64_t session_timeout_ms() const override { return 0; }
  std::uint16_t heartbeat_interval_ms() const override { return 0; }
  std::uint32_t session_timeout_count() const override { return 0; }
  std::shared_ptr<void> arc_self() const override { return driver_->arc_self(); }

  std::optional<device::SessionHandle> session_handle() const override { return std::nullopt; }
  std::optional<device::SessionHandle> detach() override { return std::nullopt; }
  // The driver's own disconnect result is not examined.
  ClientResult<void> end(std::optional<device::SessionHandle>) override {
    driver_->disconnect();
    return {};
  }

 private:
  std::shared_ptr<DeviceBackend> driver_;
};

}  // namespace

std::unique_ptr<ClientBackend> make_driver_backend(std::shared_ptr<DeviceBackend> driver) {
  return std::make_unique<DriverBackend>(std::move(driver));
}

}  // namespace tovi_client::backend
