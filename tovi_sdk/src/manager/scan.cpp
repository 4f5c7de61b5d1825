// Scanning every transport, and the automatic connection of the one device a scan finds.
#include <map>

#include "tovi_client/connections/connect.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_hand/driver.hpp"
#include "tovi_sdk/devices/tovi_hand_2/motion.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/manager/telemetry.hpp"

namespace tovi_sdk::manager {

using tovi_core::make_err;

namespace {

// Lists devices from the client library's discovery and from the native hand driver, and turns the
// device an automatic connection finds into a registered SDK device. Both paths work on a copy of
// the discovery settings, so discovery runs without settings_mu_ held. A scan merges the two
// lists, caches and logs the whole, and only then filters it for the caller. An automatic
// connection starts its telemetry and error-code streams once registration has succeeded.
std::string transport_label(const DiscoveredDevice& d) {
  switch (d.kind) {
    case TransportKind::Usb: return "Usb";
    case TransportKind::Udp: return "Udp";
    case TransportKind::Zenoh: return d.address.rfind("zenoh://", 0) == 0 ? "Zenoh" : "Udp";
    case TransportKind::CppNative: return "CppNative";
  }
  return "Udp";
}

void log_scan_summary(const std::vector<DiscoveredDevice>& list) {
  if (list.empty()) {
    TOVI_LOG_INFO(kManagerTarget, "scan complete: no devices found");
    return;
  }
  std::map<std::string, std::size_t> counts;
  for (const auto& d : list) ++counts[transport_label(d)];
  std::string items;
  // The map sorts by label, so two Usb devices and one Udp device read "Udp: 1, Usb: 2".
  for (const auto& [label, n] : counts) {
    if (!items.empty()) items += ", ";
    items += fmt::format("{}: {}", label, n);
  }
  TOVI_LOG_INFO(kManagerTarget, "scan complete: {} device(s) total ({})", list.size(), items);
}

}  // namespace

SdkResult<std::vector<DiscoveredDevice>> SdkManager::scan_cpp_native() {
  // The built-in driver (no USB driver in the build) lists nothing.
  auto hands = devices::tovi_hand::list_hand_devices();
  if (!hands) return make_err(SdkError::internal(fmt::format("tovi_hand::list_devices: {}", hands.error().to_string())));
  std::vector<DiscoveredDevice> out;
  out.reserve(hands->size());
  for (const auto& h : *hands) {
    DiscoveredDevice d;
    d.serial_number = h.serial_number;
    d.address = fmt::format("{}{}", kNativeHandPrefix, h.serial_number);
    // Marked as Usb, so the scan summary counts these devices under "Usb" and not "CppNative".
    d.kind = TransportKind::Usb;
    d.device_type = kNativeHandType;
    d.handedness = 2;
    out.push_back(std::move(d));
  }
  return out;
}

// A failing native driver costs only its own devices: the list keeps what it had and the scan goes
// on.
void SdkManager::append_native_devices(std::vector<DiscoveredDevice>& list, std::string_view during) {
  auto native = scan_cpp_native();
  if (!native) {
    TOVI_LOG_WARN(kManagerTarget, "scan_cpp_native failed during {}: {}", during, native.error());
    return;
  }
  list.insert(list.end(), native->begin(), native->end());
}

SdkResult<std::vector<DiscoveredDevice>> SdkManager::scan(std::uint8_t device_type) {
  tovi_client::discovery::DiscoverySettings settings;
  {
    std::lock_guard lk(settings_mu_);
    settings = discovery_;
  }
  std::vector<DiscoveredDevice> list = tovi_client::discovery::scan(settings);
  append_native_devices(list, "aggregate scan");
  // Cached before the filter below, so the cache holds every device type even when the caller
  // asked for one.
  replace_scan_cache(list);
  log_scan_summary(list);
  if (device_type != kAllDeviceTypes) {
    std::erase_if(list, [&](const DiscoveredDevice& d) { return d.device_type != device_type; });
  }
  return list;
}

SdkResult<ToviDevice> SdkManager::auto_connect(const std::string& name) {
  // The lambda gathers every early exit into one result, so track_handshake_fail sees each
  // failure, a refused name included.
  auto run = [&]() -> SdkResult<ToviDevice> {
    if (auto v = validate_device_name(name); !v) return make_err(std::move(v).error());
    tovi_client::discovery::DiscoverySettings settings;
    {
      std::lock_guard lk(settings_mu_);
      settings = discovery_;
    }
    auto c = tovi_client::connections::auto_connect(name, settings, *clients_);
    if (!c) return make_err(sdk_error_from_client_error(std::move(c).error()));
    return register_in_slot(name, *c);
  };
  auto r = track_handshake_fail(run());
  if (!r) return r;
  // Reached only with a registered device. The connection context is registered here before
  // enrolment asks for the serial's event policy.
  connection_telemetry_open(name, *r);
  enroll_device_telemetry(*r);
  devices::tovi_hand_2::hand_2_log_control_mode_on_connect(name, *r);
  attach_error_code_streams(name, *r);
  return r;
}

}  // namespace tovi_sdk::manager
