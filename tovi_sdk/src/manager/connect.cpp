// Connecting a device: name checks, option conversion, the roads by target, registration.

#include <atomic>

#include "tovi_client/connections/connect.hpp"
#include "tovi_client/records/discovery.hpp"
#include "tovi_client/transport/transport.hpp"
#include "tovi_client/zenoh_backend/connect.hpp"
#include "tovi_client/zenoh_backend/keys.hpp"
#include "tovi_client/zenoh_backend/scan.hpp"
#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/net.hpp"
#include "tovi_sdk/devices/tovi_hand_2/motion.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sdk/devices/tovi_hand/driver.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/manager/telemetry.hpp"
#include "tovi_sdk/subscription_hub/types.hpp"

namespace tovi_sdk::manager {

using device::log_text;
using tovi_client::ClientError;
using tovi_client::ClientResult;
using tovi_core::make_err;
namespace conn = tovi_client::connections;

namespace {

// One lease for the whole process: each connect whose options pass validation overwrites it,
// whichever device it is for. It stays at 3000 until the first such connect.
std::atomic<std::uint64_t> g_zenoh_lease_ms{3000};

std::vector<DiscoveredDevice> zenoh_scan() { return tovi_client::zenoh_backend::zenoh_leg(); }

// Roles 0 to 2 are cast straight to AttachMode, so the enum's values must keep matching these
// numbers. Any larger role falls back to AttachFirst, and attach_only overrides the role: role 0
// with attach_only gives 2, role 7 without it gives AttachFirst.
tovi_client::connections::ZenohConnectOptions zenoh_options(const SdkConnectOptions& o) {
  tovi_client::connections::ZenohConnectOptions z;
  const std::uint8_t role = o.attach_only ? 2 : o.zenoh_role;
  z.attach_mode = role <= 2 ? static_cast<conn::AttachMode>(role) : conn::AttachMode::AttachFirst;
  return z;
}

DiscoveredDevice discovered_of(const ScanCacheEntry& e) {
  DiscoveredDevice d;
  d.address = e.address;
  d.serial_number = e.serial_number;
  d.local_ip = e.local_ip;
  d.firmware_version = e.firmware;
  d.handedness = e.handedness;
  d.kind = e.transport;
  d.device_type = e.device_type;
  return d;
}

// Brackets are not removed here; the caller strips them from an IPv6 literal first.
bool is_bare_ip(const std::string& s) {
  return tovi_core::platform::parse_ipv4(s).has_value() || tovi_core::platform::parse_ipv6(s).has_value();
}

bool is_ipv6(const std::string& s) {
  return tovi_core::platform::parse_ipv6(s).has_value();
}

// Types from 4 up count as 0, so a filter for type 0 also matches a device that announces 5.
std::uint8_t stored_type(std::uint8_t t) { return t >= 4 ? 0 : t; }

}  // namespace

// Hands the result back unchanged, so it can wrap any return. DeviceNotFound sends no event; every
// other error does.
SdkResult<ToviDevice> track_handshake_fail(SdkResult<ToviDevice> r) {
  if (!r && r.error().kind != SdkErrorKind::DeviceNotFound) {
    track_telemetry_event({"error.handshake_fail", {}, records::telemetry::HandshakeFail{r.error().to_string()}});
  }
  return r;
}

std::uint64_t zenoh_link_lease_ms() { return g_zenoh_lease_ms.load(); }

// The null flag means that this connect cannot be called off; the code that reads the flag tests
// for null first.
SdkResult<ToviDevice> SdkManager::connect(const ConnectTarget& target, const std::string& name,
                                          std::optional<SdkConnectOptions> options) {
  return connect_cancellable(target, name, std::move(options), nullptr);
}

// Checks the name and the options, sets the lease, then picks the road by target type. Only the
// serial road receives the cancel flag; the other roads run to their end even if it is set. The
// flag is read through a raw pointer during the call, so the caller must keep it alive until the
// call returns.
SdkResult<ToviDevice> SdkManager::connect_cancellable(const ConnectTarget& target, const std::string& name,
                                                      std::optional<SdkConnectOptions> options,
                                                      const std::atomic<bool>* cancel) {
  if (auto v = validate_device_name(name); !v) return track_handshake_fail(make_err(std::move(v).error()));
  const SdkConnectOptions o = options.value_or(SdkConnectOptions{});
  tovi_client::device::ConnectOptions co;
  // The timeout covers all attempts together: 2 retries of 500 ms give (2 + 1) * 500 = 1500 ms.
  // The sum is done in 64 bits, so adding 1 to a large retry count does not wrap.
  co.request_timeout_ms = (std::uint64_t{o.retries} + 1) * o.request_timeout_ms;
  co.max_retries = o.retries;
  std::optional<std::chrono::nanoseconds> interval;
  if (o.auto_time_sync_interval_ms) interval = std::chrono::milliseconds(*o.auto_time_sync_interval_ms);
  auto checked = tovi_client::device::validate_connect_options(co, interval);
  if (!checked) return track_handshake_fail(make_err(sdk_error_from_client_error(std::move(checked).error())));
  // From here on the roads use the options as the validation returned them, not as they were built
  // above.
  co = std::move(checked).value();
  // The lease is the time in which the allowed number of heartbeats can be missed: 1000 ms with a
  // limit of 3 gives 3000 ms. It is stored after validation, so a refused connect leaves the old
  // lease, and before the visit, so it is in place when a road opens its link.
  g_zenoh_lease_ms.store(std::uint64_t{o.heartbeat_interval_ms} * o.heartbeat_miss_limit);
  tovi_client::zenoh_backend::set_zenoh_lease_ms(g_zenoh_lease_ms.load());

  SdkResult<ToviDevice> r = std::visit(
      [&](const auto& t) -> SdkResult<ToviDevice> {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, BySerial>) {
          return connect_by_serial(t.serial, name, o, co, cancel);
        } else if constexpr (std::is_same_v<T, ByAddress>) {
          return connect_by_address(t.address, name, o, co);
        } else if constexpr (std::is_same_v<T, CppNativeTarget>) {
          // The native road opens the hand in this process, so there is no shared session to
          // attach to.
          if (o.attach_only) {
            return make_err(SdkError::unsupported("attach-only connections are unavailable for native USB targets"));
          }
          return connect_cpp_native(t, name, o);
        } else {
          // This branch takes whatever target type is left, so a new type in the variant needs a
          // branch of its own above.
          return connect_by_handedness(t, name, o, co);
        }
      },
      target);
  // The roads above do not track their own failures; wrapping the result once here keeps it to one
  // event per failed connect.
  return track_handshake_fail(std::move(r));
}

// Sorts the text by form before anything is opened: native hand, bare IP, USB path, then host and
// port. Port 7447 is looked up among the scanned Zenoh devices first; other ports, and a 7447
// address that no scan finds, go to the direct connection.
SdkResult<ToviDevice> SdkManager::connect_by_address(const std::string& address, const std::string& name,
                                                     const SdkConnectOptions& o,
                                                     const tovi_client::device::ConnectOptions& co) {
  // Host names end at 253 bytes; a text far longer is no address of any form.
  constexpr std::size_t kMaxAddressBytes = 1024;
  // This comes first because the later messages repeat the address in full, while this one gives
  // only its length.
  if (address.size() > kMaxAddressBytes) {
    return make_err(SdkError::unsupported(fmt::format("device address is {} bytes long; an address has at most {} bytes",
                                                      address.size(), kMaxAddressBytes)));
  }
  // A search from position 0 is a prefix test. It must run before the port check, because a native
  // address contains colons too and would be read as a host and port.
  if (address.rfind(kNativeHandPrefix, 0) == 0) {
    if (o.attach_only) {
      return make_err(SdkError::unsupported("attach-only connections require a shared Zenoh device target"));
    }
    return connect_cpp_native(CppNativeTarget{address.substr(kNativeHandPrefix.size()), true}, name, o);
  }
  std::string bare = address;
  // The brackets are dropped only for the bare IP test; the messages and the connection keep the
  // address as given. The size is tested first because front() on an empty string is undefined.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // Without this test the last group of an IPv6 literal would pass for a port: a literal that ends
  // in ":1" would be read as port 1.
  if (is_bare_ip(bare)) {
    // An IPv6 example needs the brackets, or the port could not be told from the last group.
    const std::string example = is_ipv6(bare) ? "[" + bare + "]:7447" : bare + ":7447";
    return make_err(SdkError::unsupported(
        fmt::format("connecting by address requires a port, e.g. \"{}\" — got \"{}\"", example, address)));
  }
  if (address.find(':') == std::string::npos || address.find('/') != std::string::npos) {
    return make_err(SdkError::unsupported("Direct USB path connection not yet supported. Use scan() + connect by SN."));
  }
  // The check above has made sure that there is a colon, so rfind finds one here.
  const std::string port = address.substr(address.rfind(':') + 1);
  // Checked here, before any scan or socket: the system's resolver takes a port modulo 65536
  // ("99999" is 34463) and an empty one as 0, so a typo would reach another device.
  if (!tovi_client::transport::device_port(address)) {
    return make_err(SdkError::unsupported(fmt::format(
        "connecting by address requires a port from 1 to 65535, e.g. \"{}:7447\" — got port \"{}\" in \"{}\"",
        address.substr(0, address.rfind(':')), port, address)));
  }
  // Asked before the scan and the connection, so a name or serial conflict at an address already
  // held is reported without opening a second link.
  if (auto held = held_address_refusal(name, address)) return make_err(std::move(*held));
  // The port is compared as text, and only this one leads to the scan cache.
  if (port == "7447") {
    // Returns a copy, so the shared lock is released before the scan and the connect run, and a
    // cache replaced meanwhile does not affect the entry in use.
    auto find = [&]() -> std::optional<ScanCacheEntry> {
      std::shared_lock lk(scan_mu_);
      for (const auto& e : scan_cache_) {
        if (e.transport == TransportKind::Zenoh && e.address == address) return e;
      }
      return std::nullopt;
    };
    auto entry = find();
    if (!entry) {
      // A failed scan is only logged: the lookup is repeated, and if it finds nothing the direct
      // connection is still tried.
      if (auto s = scan(kAllDeviceTypes); !s) {
        TOVI_LOG_WARN(kManagerTarget, "Zenoh connect-by-address {}: scan fallback failed: {}", address, s.error());
      }
      entry = find();
    }
    if (entry) {
      // Once an entry is found its result is final; a failure here does not go on to the direct
      // connection.
      auto c = conn::connect_device(name, entry->serial_number, discovered_of(*entry), co, zenoh_options(o), *clients_);
      if (!c) return make_err(sdk_error_from_client_error(std::move(c).error()));
      return register_connected_device(name, *c, o.zenoh_sharing, o.attach_only);
    }
  }
  // The direct connection below would open a link of its own, which attach-only rules out.
  if (o.attach_only) {
    return make_err(SdkError::unsupported("attach-only connections require a discovered shared Zenoh device"));
  }
  auto c = conn::connect_address(name, address, co, *clients_);
  if (!c) return make_err(sdk_error_from_client_error(std::move(c).error()));
  return register_connected_device(name, *c, o.zenoh_sharing, false);
}

// Returns nothing when the connect may go on: the address is not held, or it is held but neither
// the name nor the serial conflicts. The name is checked first, so its error is the one reported
// when both conflict.
std::optional<SdkError> SdkManager::held_address_refusal(const std::string& name, const std::string& address) const {
  const auto held = clients_->connected_at(address);
  if (!held) return std::nullopt;
  if (auto free = clients_->alias_available(name); !free) return sdk_error_from_client_error(std::move(free).error());
  if (auto conflict = serial_conflict(name, held->second.client_serial_number())) {
    return SdkError::unsupported(*conflict);
  }
  return std::nullopt;
}

// Takes the device from the cache, or from a new scan if it is missing there, and then picks the
// road by the entry's transport. With zenoh_sharing, a device that was not found or a direct
// connect that failed gets a second try over Zenoh. The cancel flag is read again after the scan
// and after each connect that receives it.
SdkResult<ToviDevice> SdkManager::connect_by_serial(const std::string& serial, const std::string& name,
                                                    const SdkConnectOptions& o,
                                                    const tovi_client::device::ConnectOptions& co,
                                                    const std::atomic<bool>* cancel) {
  auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
  // A cancel is reported as a ConnectionTimeout, so the caller cannot tell it from a real timeout
  // by the error kind.
  auto given_up = [] { return make_err(sdk_error_from_client_error(ClientError(ClientError::Kind::ConnectionTimeout))); };
  // A connection that came back after the cancel is ended here and never registered.
  auto register_unless_cancelled = [&](const DeviceClient& c, bool attached) -> SdkResult<ToviDevice> {
    if (drop_if_cancelled(name, c, cancel)) return given_up();
    return register_connected_device(name, c, o.zenoh_sharing, attached);
  };
  // Used only in the log lines; the connect calls below take the serial as given.
  const std::string key = tovi_client::discovery::sanitize_key_segment(serial);
  auto find = [&]() -> std::optional<ScanCacheEntry> {
    std::shared_lock lk(scan_mu_);
    for (const auto& e : scan_cache_) {
      if (e.serial_number == serial) return e;
    }
    return std::nullopt;
  };
  auto entry = find();
  if (!entry) {
    // The native devices are added before the cache is replaced, because the lookup that follows
    // reads only the cache. A serial already in the cache skips the scan altogether.
    auto list = zenoh_scan();
    append_native_devices(list, "SN fallback scan");
    replace_scan_cache(list);
    entry = find();
  }
  if (cancelled()) return given_up();
  if (!entry) {
    // Neither option opens the Zenoh road, so the missing scan entry is the final answer.
    if (!o.attach_only && !o.zenoh_sharing) {
      return make_err(sdk_error_from_client_error(ClientError::sn_not_found(serial)));
    }
    TOVI_LOG_INFO(kManagerTarget, "Device '{}' not found via scan, trying Zenoh (sn: {})...", log_text(serial),
                  log_text(key));
    if (o.attach_only) {
      auto c = attach_zenoh(name, serial);
      if (!c) return make_err(sdk_error_from_client_error(std::move(c).error()));
      return register_connected_device(name, *c, o.zenoh_sharing, true);
    }
    auto c = connect_zenoh(name, serial, cancel);
    // Tested before the result, so a cancelled attempt is reported as such and not as a missing
    // device. A client that arrived all the same is disconnected first.
    if (cancelled()) {
      if (c) (void)drop_if_cancelled(name, *c, cancel);
      return given_up();
    }
    if (!c) {
      TOVI_LOG_WARN(kManagerTarget, "Zenoh fallback failed for '{}': {}", log_text(serial), c.error().to_string());
      // The caller gets the plain "not found", since no scan saw the device; the Zenoh error
      // itself is only in the log.
      return make_err(sdk_error_from_client_error(ClientError::sn_not_found(serial)));
    }
    return register_unless_cancelled(*c, false);
  }
  // Both conditions are needed: a USB entry without the native prefix goes on to connect_device
  // below.
  if (entry->transport == TransportKind::Usb && entry->address.rfind(kNativeHandPrefix, 0) == 0) {
    if (o.attach_only) {
      return make_err(SdkError::unsupported("attach-only connections require an existing shared Zenoh session"));
    }
    return connect_cpp_native(CppNativeTarget{entry->address.substr(kNativeHandPrefix.size()), true}, name, o);
  }
  // An attach-only entry found over Zenoh skips this and goes through connect_device, where
  // zenoh_options forces the attach role. For any other transport the found link is left alone and
  // the shared session is tried by serial.
  if (o.attach_only && entry->transport != TransportKind::Zenoh) {
    auto c = attach_zenoh(name, serial);
    if (!c) return make_err(sdk_error_from_client_error(std::move(c).error()));
    return register_connected_device(name, *c, o.zenoh_sharing, true);
  }
  auto c = conn::connect_device(name, serial, discovered_of(*entry), co, zenoh_options(o), *clients_, cancel);
  if (!c) {
    if (cancelled()) return given_up();
    if (!o.zenoh_sharing) return make_err(sdk_error_from_client_error(std::move(c).error()));
    TOVI_LOG_INFO(kManagerTarget, "Direct connect failed for '{}', trying Zenoh (sn: {})...", log_text(serial),
                  log_text(key));
    auto z = connect_zenoh(name, serial, cancel);
    if (cancelled()) {
      if (z) (void)drop_if_cancelled(name, *z, cancel);
      return given_up();
    }
    if (!z) {
      TOVI_LOG_WARN(kManagerTarget, "Zenoh fallback failed for '{}': {}", log_text(serial), z.error().to_string());
      // When both roads fail, the caller gets the error of the direct connect; the Zenoh one is
      // only logged.
      return make_err(sdk_error_from_client_error(std::move(c).error()));
    }
    return register_unless_cancelled(*z, false);
  }
  // Here attach_only can be true only for a Zenoh entry; the other cases have returned above.
  return register_unless_cancelled(*c, o.attach_only);
}

// True means that the client has been given up and must not be registered; the caller then returns
// its cancel error.
bool SdkManager::drop_if_cancelled(const std::string& name, const DeviceClient& client, const std::atomic<bool>* cancel) {
  if (cancel == nullptr || !cancel->load()) return false;
  (void)clients_->disconnect_if_same(name, client, tovi_client::DisconnectReason::UserInitiated);
  return true;
}

// Always scans anew and needs exactly one match. The scan covers only the Zenoh leg, and its list
// replaces the whole cache, so native hands are neither candidates here nor left in the cache
// afterwards.
SdkResult<ToviDevice> SdkManager::connect_by_handedness(const ByHandedness& t, const std::string& name,
                                                        const SdkConnectOptions& o,
                                                        const tovi_client::device::ConnectOptions& co) {
  const auto found = zenoh_scan();
  replace_scan_cache(found);
  std::vector<DiscoveredDevice> candidates;
  for (const auto& d : found) {
    // The serial is needed to connect, and the code below reads it from each candidate without
    // testing again.
    if (!d.serial_number) continue;
    // No requested type accepts all types. A request for 0 also accepts announced types from 4 up,
    // because stored_type folds them to 0.
    if (t.device_type && stored_type(d.device_type) != *t.device_type) continue;
    if (tovi_client::discovery::resolve_handedness(d.handedness, d.device_type, *d.serial_number) != t.handedness) {
      continue;
    }
    candidates.push_back(d);
  }
  if (candidates.empty()) return make_err(SdkError::device_not_found());
  // No candidate is preferred over another; the error carries all the serials, so the caller can
  // connect by serial instead.
  if (candidates.size() > 1) {
    std::vector<std::string> sns;
    for (const auto& c : candidates) sns.push_back(*c.serial_number);
    return make_err(SdkError::ambiguous_handedness(t.handedness, std::move(sns)));
  }
  const auto& pick = candidates.front();
  const std::string serial = *pick.serial_number;
  const std::string key = tovi_client::discovery::sanitize_key_segment(serial);
  if (o.attach_only) {
    auto c = attach_zenoh(name, serial);
    if (!c) return make_err(sdk_error_from_client_error(std::move(c).error()));
    return register_connected_device(name, *c, o.zenoh_sharing, true);
  }
  auto c = conn::connect_device(name, serial, pick, co, zenoh_options(o), *clients_);
  if (c) return register_connected_device(name, *c, o.zenoh_sharing, false);
  if (!o.zenoh_sharing) return make_err(sdk_error_from_client_error(std::move(c).error()));
  const auto side = tovi_client::discovery::handedness_text(t.handedness);
  TOVI_LOG_INFO(kManagerTarget, "Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...", side,
                log_text(serial), log_text(key));
  auto z = connect_zenoh(name, serial);
  if (!z) {
    TOVI_LOG_WARN(kManagerTarget, "Zenoh fallback failed for handedness {} (sn '{}'): {}", side, log_text(serial),
                  z.error().to_string());
    // As on the serial road, the direct connect's error is returned and the Zenoh one is only
    // logged.
    return make_err(sdk_error_from_client_error(std::move(c).error()));
  }
  return register_connected_device(name, *z, o.zenoh_sharing, false);
}

// Opens the hand, learns its side and serial, pairs a glove if asked, and registers the composite
// that owns both. It does not pass through register_connected_device, so no bridge or disconnect
// watcher is started here. The connect options are not used.
SdkResult<ToviDevice> SdkManager::connect_cpp_native(const CppNativeTarget& target, const std::string& name,
                                                     const SdkConnectOptions&) {
  namespace th = devices::tovi_hand;
  // An empty path (the address "usb:0483:2000:") takes the first hand found.
  const auto path = target.usb_path && !target.usb_path->empty() ? target.usb_path : std::nullopt;
  auto session = th::open_hand_driver(path);
  if (!session) return make_err(SdkError::internal(fmt::format("hand open: {}", session.error().to_string())));
  // Read before the glove search, which compares this code with each glove's.
  auto side_code = (*session)->read_handedness();
  if (!side_code) return make_err(SdkError::internal(fmt::format("handedness read: {}", side_code.error().to_string())));
  // The hand reports 0 for right and 1 for left.
  if (*side_code > 1) return make_err(SdkError::internal(fmt::format("invalid handedness from device: {}", *side_code)));
  const std::string_view side = *side_code == 1 ? "left" : "right";

  // The serial number the hand reports; the one the path named when the hand reports none.
  std::string serial;
  if (auto sn = (*session)->read_product_sn(); sn) serial = std::move(*sn);
  if (serial.empty() && path) serial = *path;
  // The serial is the key for the conflict check and the registration, so a hand without one is
  // refused. This happens when the hand reports none and no path was given.
  if (serial.empty()) return make_err(SdkError::internal("hand open: the hand reports no serial number"));

  std::unique_ptr<th::TactileSession> glove;
  // A glove is optional: each failure in this block is logged, the pointer stays null, and the
  // hand is registered without it.
  if (target.tactile) {
    auto gloves = th::list_tactile_gloves();
    if (!gloves) {
      TOVI_LOG_WARN(kManagerTarget, "tactile scan failed: {} \u2014 hand will register without tactile",
                    gloves.error().to_string());
    } else {
      const th::TactileGloveInfo* match = nullptr;
      // The first glove with the hand's side wins. The pointer refers into the list, which stays
      // alive until the driver has been opened.
      for (const auto& g : *gloves) {
        if (g.handedness == *side_code) {
          match = &g;
          break;
        }
      }
      if (!match) {
        TOVI_LOG_INFO(kManagerTarget, "no tactile glove matching handedness {} on bus \u2014 hand will register without tactile",
                      side);
      } else if (auto g = th::open_tactile_driver(*match); !g) {
        TOVI_LOG_WARN(kManagerTarget, "tactile open failed for {}: {} \u2014 hand will register without tactile",
                      log_text(match->serial_number), g.error().to_string());
      } else {
        glove = std::move(*g);
        TOVI_LOG_INFO(kManagerTarget, "tactile glove paired (handedness {}, sn {})", side, log_text(match->serial_number));
      }
    }
  }

  std::shared_ptr<th::HandComposite> composite =
      th::HandComposite::create(th::tovi_hand_capability(), serial, std::move(*session), std::move(glove));
  composite->set_arc_self(composite);
  DiscoveredDevice discovered;
  discovered.serial_number = serial;
  // The address is made from the serial, not the USB path, and carries the prefix by which the
  // address and serial roads recognise a native hand.
  discovered.address = fmt::format("{}{}", kNativeHandPrefix, serial);
  discovered.kind = TransportKind::Usb;
  discovered.device_type = kNativeHandType;
  auto client = DeviceClient::with_backend(name, serial, discovered, composite);

  // The slot lock covers only the registration and is released before the mode is read. The order
  // matters: the serial conflict is checked before clients_ is touched, and the stale registration
  // is dropped only once the new client has been accepted there.
  SdkResult<ToviDevice> dev = [&]() -> SdkResult<ToviDevice> {
    auto slot = device_slot(name);
    std::lock_guard slot_lock(*slot);
    if (auto conflict = serial_conflict(name, serial)) return make_err(SdkError::unsupported(*conflict));
    if (auto r = clients_->register_cpp_native(name, client); !r) {
      return make_err(sdk_error_from_client_error(std::move(r).error()));
    }
    drop_stale_registration(name);
    auto inserted = claim_and_insert(name, client);
    if (!inserted) (void)clients_->remove_if_same(name, client);  // the hand is closed below
    return inserted;
  }();
  // Every refusal in the block above ends here, so the hand is closed in one place.
  if (!dev) {
    composite->disconnect();
    return dev;
  }
  const auto [present, mode] = read_device_mode(*dev);
  register_connection_context(name, serial, kNativeHandType, side, std::string(), present, mode);
  return dev;
}

// The slot lock is held from the conflict check to the insert, so connects that share the slot
// register one after another.
SdkResult<ToviDevice> SdkManager::register_in_slot(const std::string& name, const DeviceClient& client) {
  auto slot = device_slot(name);
  std::lock_guard slot_lock(*slot);
  // The serial keys the hub entry and the per-serial registries: a second name would tear down
  // the first one's state. A refused connection is ended before anything is registered.
  auto refuse = [&](SdkError e) -> SdkResult<ToviDevice> {
    (void)clients_->disconnect_if_same(name, client, tovi_client::DisconnectReason::UserInitiated);
    return make_err(std::move(e));
  };
  if (auto conflict = serial_conflict(name, client.client_serial_number())) {
    return refuse(SdkError::unsupported(*conflict));
  }
  // Dropped only after the first conflict check, so a connect refused there leaves the name's
  // earlier registration in place.
  drop_stale_registration(name);
  // Checked again with the claim: another name's connect may have taken the serial meanwhile.
  auto dev = claim_and_insert(name, client);
  if (!dev) return refuse(std::move(dev).error());
  return dev;
}

tovi_client::ClientResult<DeviceClient> SdkManager::connect_zenoh(const std::string& name, const std::string& serial,
                                                                  const std::atomic<bool>* cancel) {
  return conn::connect_zenoh(name, serial, std::nullopt, *clients_, cancel);
}

tovi_client::ClientResult<DeviceClient> SdkManager::attach_zenoh(const std::string& name, const std::string& serial) {
  namespace zb = tovi_client::zenoh_backend;
  // Needs no scan: the address is built from the serial, sanitized for use in a key, and
  // ClientOnly asks for the client role.
  return zb::zenoh_connect_thread(*clients_, name, serial, "zenoh://" + zb::sanitize_key_segment(serial),
                                  zb::AttachMode::ClientOnly, std::nullopt, true, std::nullopt);
}

// Connects over Zenoh alone, with sharing on. It tracks its own failures, because it does not run
// through connect_cancellable.
SdkResult<ToviDevice> SdkManager::connect_through_bridge(const std::string& name, const std::string& serial,
                                                         const std::atomic<bool>* cancel) {
  auto c = connect_zenoh(name, serial, cancel);
  if (c && drop_if_cancelled(name, *c, cancel)) {
    return make_err(sdk_error_from_client_error(ClientError(ClientError::Kind::ConnectionTimeout)));
  }
  // An attempt that failed after a cancel is returned without a warning or a telemetry event,
  // since the host called it off.
  if (!c && cancel != nullptr && cancel->load()) return make_err(sdk_error_from_client_error(std::move(c).error()));
  if (!c) {
    TOVI_LOG_WARN(kManagerTarget, "Zenoh fallback failed for '{}': {}", log_text(serial), c.error().to_string());
    return track_handshake_fail(make_err(sdk_error_from_client_error(std::move(c).error())));
  }
  return track_handshake_fail(register_connected_device(name, *c, true, false));
}

// Registers first, and only then starts the background work that suits the link. A refused client
// returns early, so no watcher, bridge or telemetry is started for it.
SdkResult<ToviDevice> SdkManager::register_connected_device(const std::string& name, const DeviceClient& client,
                                                            bool zenoh_sharing, bool attached) {
  auto dev = register_in_slot(name, client);
  if (!dev) return dev;
  if (client.is_zenoh()) {
    const auto& info = client.device_info();
    // A client without device info counts as another protocol and gets the plain disconnect
    // watcher at most.
    const bool tovi_proto = info && info->protocol == "tovi-proto";
    // Tested before the sharing flag: an attached client only watches for the disconnect and
    // declares no token, even with zenoh_sharing on.
    if (attached) {
      start_disconnect_watcher(name, client);
    } else if (zenoh_sharing && tovi_proto) {
      // The token is declared first, as an argument, and its result goes to the watcher.
      start_bridge_watcher(name, client, declare_node_token(name, client));
    } else if (zenoh_sharing) {
      start_disconnect_watcher(name, client);
    }
  } else if (!client.is_cpp_native()) {
    // Started for every link that is neither Zenoh nor native, whether or not it is shared; the
    // token and the bridge are added only with zenoh_sharing.
    start_disconnect_cleanup(name, client);
    if (zenoh_sharing) {
      (void)declare_node_token(name, client);
      start_device_bridge(name, client);
    }
  }
  connection_telemetry_open(name, *dev);
  enroll_device_telemetry(*dev);
  devices::tovi_hand_2::hand_2_log_control_mode_on_connect(name, *dev);
  attach_error_code_streams(name, *dev);
  return std::move(*dev);
}

}  // namespace tovi_sdk::manager
