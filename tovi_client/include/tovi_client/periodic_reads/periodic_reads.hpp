#pragma once
// The device reads of the SDK's periodic tasks. Each is a synchronous job that a task hands to
// its runtime's pool for blocking work (run_blocking_read) together with the device handle it
// owns, so no device exchange ever blocks a runtime worker.
//
//   auto h = run_blocking_read(rt, [c = client] { return read_comm_diag(c); });
//   auto diag = co_await h;          // HandCommunicationDiagnostics or ClientError
//
// The attach reads take a PeriodicDevice: the SDK's device object adapts itself to it (its get
// and subscribe apply the SDK's own path rules and error conversion).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"

namespace tovi_client::periodic_reads {

using HandCommunicationDiagnostics =
    tovi_core::schemas::generated::hand_communication_diagnostics::HandCommunicationDiagnostics;

// What the attach reads use of the SDK's device object.
class PeriodicDevice {
 public:
  virtual ~PeriodicDevice() = default;
  virtual ClientResult<backend::Bytes> get(const std::string& path) = 0;
  virtual ClientResult<backend::RawStream> subscribe_raw(const std::string& path) = 0;
  virtual std::string serial_number() const = 0;
};
using DevicePtr = std::unique_ptr<PeriodicDevice>;

// A PeriodicDevice straight on a DeviceClient.
DevicePtr client_device(backend::DeviceClient client);

ClientResult<HandCommunicationDiagnostics> read_comm_diag(backend::DeviceClient client);
ClientResult<backend::Bytes> read_log_format(backend::DeviceClient client);
ClientResult<backend::Bytes> read_code_counts(DevicePtr device);

struct DeviceTelemetryAttachment {
  backend::RawStream events;
  std::uint32_t contract_version = 0;
  std::string serial_number;
};
std::optional<DeviceTelemetryAttachment> attach_device_telemetry(DevicePtr device);

struct HmsCodesAttachment {
  ClientResult<backend::RawStream> codes;
  std::optional<ClientResult<backend::Bytes>> history;
  std::string serial_number;
};
HmsCodesAttachment attach_hms_codes(DevicePtr device, bool read_history);

struct DiagnosticsStreamAttachment {
  ClientResult<backend::RawStream> stream;
  std::string serial_number;
};
DiagnosticsStreamAttachment attach_diagnostics_stream(DevicePtr device, const std::string& path);

// A postcard u32 (LEB128, at most five bytes, bytes after it ignored); none when it does not decode.
std::optional<std::uint32_t> decode_postcard_u32(std::span<const std::uint8_t> bytes) noexcept;

// byte[i] + 256 * byte[i + 1]; an index outside the bytes is a caller's fault (std::out_of_range).
std::uint16_t read_u16_le(std::span<const std::uint8_t> bytes, std::size_t i);

// Hands a read to the runtime's pool for blocking work; the task awaits the handle.
template <class F>
auto run_blocking_read(const tovi_core::rt::Handle& rt, F&& read) {
  return rt.spawn_blocking(std::forward<F>(read));
}

}  // namespace tovi_client::periodic_reads
