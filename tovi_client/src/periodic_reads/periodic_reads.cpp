#include "tovi_client/periodic_reads/periodic_reads.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "tovi_client/backend/typed.hpp"

namespace tovi_client::periodic_reads {

namespace {
class ClientDevice final : public PeriodicDevice {
 public:
  explicit ClientDevice(backend::DeviceClient c) : c_(std::move(c)) {}
  ClientResult<backend::Bytes> get(const std::string& path) override { return c_.get_raw(path); }
  ClientResult<backend::RawStream> subscribe_raw(const std::string& path) override { return c_.subscribe_raw(path); }
  std::string serial_number() const override { return c_.client_serial_number(); }

 private:
  backend::DeviceClient c_;
};
}  // namespace

DevicePtr client_device(backend::DeviceClient client) { return std::make_unique<ClientDevice>(std::move(client)); }

ClientResult<HandCommunicationDiagnostics> read_comm_diag(backend::DeviceClient client) {
  return backend::get_typed<HandCommunicationDiagnostics>(client, "comm_diag/hand");
}

ClientResult<backend::Bytes> read_log_format(backend::DeviceClient client) { return client.get_raw("log_format"); }

ClientResult<backend::Bytes> read_code_counts(DevicePtr device) { return device->get("telemetry/code_counts"); }

std::optional<std::uint32_t> decode_postcard_u32(std::span<const std::uint8_t> bytes) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    if (i >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[i];
    if (i == 4 && (b & 0x80) != 0) return std::nullopt;
    if (i == 4 && b > 0x0F) return std::nullopt;
    v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
    if ((b & 0x80) == 0) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<DeviceTelemetryAttachment> attach_device_telemetry(DevicePtr device) {
  auto cap = device->get("telemetry/capability");
  if (!cap) return std::nullopt;
  auto version = decode_postcard_u32(*cap);
  if (!version) return std::nullopt;
  auto events = device->subscribe_raw("telemetry/events");
  if (!events) return std::nullopt;
  return DeviceTelemetryAttachment{std::move(events).value(), *version, device->serial_number()};
}

HmsCodesAttachment attach_hms_codes(DevicePtr device, bool read_history) {
  auto codes = device->subscribe_raw("hms_codes");
  std::optional<ClientResult<backend::Bytes>> history;
  if (read_history) history.emplace(device->get("hms_history"));
  return HmsCodesAttachment{std::move(codes), std::move(history), device->serial_number()};
}

DiagnosticsStreamAttachment attach_diagnostics_stream(DevicePtr device, const std::string& path) {
  auto s = device->subscribe_raw(path);
  return DiagnosticsStreamAttachment{std::move(s), device->serial_number()};
}

std::uint16_t read_u16_le(std::span<const std::uint8_t> bytes, std::size_t i) {
  if (i >= bytes.size() || i + 1 >= bytes.size()) {
    throw std::out_of_range(fmt::format("read_u16_le: index {} out of range for {} bytes", i, bytes.size()));
  }
  return static_cast<std::uint16_t>(bytes[i] + 256 * bytes[i + 1]);
}

}  // namespace tovi_client::periodic_reads
