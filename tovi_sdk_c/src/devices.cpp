// Scan, connect and the generic device exports.

#include "devices.hpp"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "export.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk_c {
namespace {

using tovi_sdk::SdkError;
using tovi_sdk::manager::SdkConnectOptions;
using tovi_sdk::manager::SdkManager;

constexpr const char* kTypeNames[4] = {"Unknown", "ToviGlove", "ToviHand2", "ToviHand"};

}  // namespace

void convert_discovered(ToviDiscovered& rec, const tovi_client::DiscoveredDevice& d) {
  std::memset(&rec, 0, sizeof rec);
  copy_str_to_char_array(rec.serial_number, d.serial_number.value_or(std::string()));
  copy_str_to_char_array(rec.device_type_name, d.device_type <= 3 ? kTypeNames[d.device_type] : "");
  copy_str_to_char_array(rec.address, d.address);
  rec.transport = transport_code(d.kind);
  rec.device_type = d.device_type;
}

namespace {

// The scan's records share their first 162 bytes; `extra` fills the rest of a longer record.
template <class Rec, class Extra>
ToviStatus scan_into(std::uint8_t type, Rec** out_array, std::size_t* out_count, Extra&& extra) {
  auto found = SdkManager::global().scan(type);
  if (!found) return report_sdk_error(found.error());
  Rec* array = alloc_c_list<Rec>(found->size());
  for (std::size_t i = 0; i < found->size(); ++i) {
    std::memset(&array[i], 0, sizeof(Rec));
    convert_discovered(reinterpret_cast<ToviDiscovered&>(array[i]), (*found)[i]);
    extra(array[i], (*found)[i]);
  }
  *out_array = array;
  *out_count = found->size();
  return TOVI_OK;
}

std::uint16_t clamp16(std::uint32_t v) noexcept { return v > 65535 ? 65535 : static_cast<std::uint16_t>(v); }

SdkConnectOptions options_from_c(const ToviConnectOptions& o) {
  SdkConnectOptions s;
  s.auto_time_sync_interval_ms =
      o.auto_time_sync != 0 ? std::optional<std::uint64_t>(o.auto_time_sync_interval_ms) : std::nullopt;
  s.request_timeout_ms = clamp16(o.request_timeout_ms);
  s.retries = clamp16(o.max_retries);
  s.zenoh_sharing = o.zenoh_fallback != 0;
  s.attach_only = false;
  return s;
}


std::string model_text(const tovi_sdk::device::ToviDevice& dev) {
  const auto& info = dev.device_info();
  if (!info) return {};
  return fmt::format("0x{:04X}", info->device_type);
}

// Refuses a path the device keeps internal, with the path as the caller wrote it; `at` is the
// path's one lookup, which the operation then uses as it is. A public real resource needs no
// look at the virtual resources.
ToviStatus refuse_internal(const tovi_sdk::device::ToviDevice& dev, const tovi_sdk::device::ResolvedPath& at,
                           std::string_view path) {
  if (tovi_sdk::device::names_internal_only(dev, at, path)) {
    return report_sdk_error(SdkError::path_not_found(std::string(path)));
  }
  return TOVI_OK;
}

template <class Rec, class Fill, class Entries>
ToviStatus hand_out_list(const Entries& entries, Rec** out, std::size_t* out_count, Fill&& fill) {
  Rec* array = alloc_c_list<Rec>(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::memset(&array[i], 0, sizeof(Rec));
    fill(array[i], entries[i]);
  }
  *out = array;
  *out_count = entries.size();
  return TOVI_OK;
}

}  // namespace

ToviStatus hand_out_device(tovi_sdk::SdkResult<tovi_sdk::device::ToviDevice> r, ToviDevice** out_dev) {
  if (!r) return report_sdk_error(r.error());
  *out_dev = ToviDevice::into_raw(std::make_shared<tovi_sdk::device::ToviDevice>(std::move(r).value()));
  return TOVI_OK;
}

std::uint8_t transport_code(tovi_client::TransportKind kind) noexcept {
  switch (kind) {
    case tovi_client::TransportKind::Udp: return TOVI_TRANSPORT_UDP;
    case tovi_client::TransportKind::Zenoh: return TOVI_TRANSPORT_ZENOH;
    case tovi_client::TransportKind::Usb:
    case tovi_client::TransportKind::CppNative: return TOVI_TRANSPORT_USB;
  }
  return TOVI_TRANSPORT_USB;
}

std::int32_t dev_property_accessor(std::string_view text, char* buffer, std::size_t length) {
  auto capped = [](std::size_t n) { return n > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(n); };
  if (length == 0) return capped(text.size());
  if (buffer == nullptr) {
    set_last_error("dev_property_accessor: NULL buffer with non-zero len");
    return -1;
  }
  const std::size_t n = tovi_core::text::floor_char_boundary(text, std::min(length - 1, text.size()));
  if (n > 0) std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return capped(n);
}

CResult<std::shared_ptr<tovi_sdk::devices::tovi_hand::HandComposite>> hand_accessor(const ToviDevice* device,
                                                                                     std::string_view export_name) {
  if (device == nullptr) {
    return tovi_core::make_err(report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: NULL device", export_name)));
  }
  const auto& dev = *device->ref;
  auto hand = tovi_sdk::devices::tovi_hand::HandComposite::from_arc_self(dev.client().backend_arc_self());
  if (!hand) {
    return tovi_core::make_err(report_error(
        TOVI_ERR_UNSUPPORTED, fmt::format("{}: unsupported device for ToviHand operation", export_name)));
  }
  return hand;
}

CResult<tovi_sdk::devices::tovi_hand_2::Hand2View> hand_2_accessor(const ToviDevice* device,
                                                                   std::string_view export_name) {
  if (device == nullptr) {
    return tovi_core::make_err(report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: NULL device", export_name)));
  }
  return tovi_sdk::devices::tovi_hand_2::hand_2_joint_entries(*device->ref);
}

}  // namespace tovi_sdk_c

using tovi_sdk::manager::SdkManager;
using tovi_sdk_c::c_export;
using tovi_sdk_c::c_str_arg;
using tovi_sdk_c::Export;
using tovi_sdk_c::report_error;
using tovi_sdk_c::report_sdk_error;
using tovi_sdk_c::set_last_error;

// ---- scan and connect ----

extern "C" TOVI_API ToviStatus tovi_scan(ToviDiscovered** out_array, size_t* out_count) {
  return c_export("tovi_scan", [&](const Export&) {
    if (out_array == nullptr || out_count == nullptr) {
      return report_error(TOVI_ERR_INVALID_ARG, "tovi_scan: NULL out parameter");
    }
    return tovi_sdk_c::scan_into(tovi_sdk::manager::kAllDeviceTypes, out_array, out_count,
                                 [](ToviDiscovered&, const tovi_client::DiscoveredDevice&) {});
  });
}

extern "C" TOVI_API ToviStatus tovi_scan_devices(const uint8_t* device_type, ToviDiscoveredDevice** out_array,
                                                 size_t* out_count) {
  return c_export("tovi_scan_devices", [&](const Export&) {
    if (out_array == nullptr || out_count == nullptr) {
      return report_error(TOVI_ERR_INVALID_ARG, "tovi_scan_devices: NULL out parameter");
    }
    std::uint8_t type = tovi_sdk::manager::kAllDeviceTypes;
    if (device_type != nullptr) {
      if (*device_type > 3) {
        return report_error(TOVI_ERR_INVALID_ARG,
                            fmt::format("tovi_scan_devices: invalid device type = {} (expected a "
                                        "TOVI_DEVICE_TYPE_* value)",
                                        *device_type));
      }
      type = *device_type;
    }
    return tovi_sdk_c::scan_into(type, out_array, out_count,
                                 [](ToviDiscoveredDevice& rec, const tovi_client::DiscoveredDevice& d) {
                                   rec.handedness = d.handedness <= 1 ? d.handedness : TOVI_HANDEDNESS_UNKNOWN;
                                   tovi_sdk_c::copy_str_to_char_array(rec.firmware_version,
                                                                      d.firmware_version.value_or(std::string()));
                                 });
  });
}

extern "C" TOVI_API ToviStatus tovi_connect(const ToviConnectTarget* target, const char* alias_or_null,
                                            const ToviConnectOptions* options, ToviDevice** out_dev) {
  return c_export("tovi_connect", [&](const Export&) {
    using namespace tovi_sdk::manager;
    if (target == nullptr || out_dev == nullptr) {
      return report_error(TOVI_ERR_INVALID_ARG, "tovi_connect: NULL target or out_dev");
    }
    ConnectTarget t;
    switch (target->kind) {
      case TOVI_TARGET_KIND_SN:
      case TOVI_TARGET_KIND_ADDR: {
        auto value = c_str_arg(target->value);
        if (!value) return value.error();
        if (target->kind == TOVI_TARGET_KIND_SN) {
          t = BySerial{std::string(*value)};
        } else {
          t = ByAddress{std::string(*value)};
        }
        break;
      }
      case TOVI_TARGET_KIND_HANDEDNESS: {
        if (target->value != nullptr) {
          return report_error(TOVI_ERR_INVALID_ARG,
                              "tovi_connect: ToviConnectTarget.value must be NULL for KIND_HANDEDNESS");
        }
        if (target->handedness > 1) {
          return report_error(TOVI_ERR_INVALID_ARG,
                              fmt::format("tovi_connect: invalid ToviConnectTarget.handedness = {} (expected "
                                          "TOVI_HANDEDNESS_LEFT or TOVI_HANDEDNESS_RIGHT)",
                                          target->handedness));
        }
        ByHandedness h{target->handedness, std::nullopt};
        if (target->device_type != nullptr) {
          if (*target->device_type > 3) {
            return report_error(TOVI_ERR_INVALID_ARG,
                                fmt::format("tovi_connect: invalid ToviConnectTarget.device_type = {} (expected a "
                                            "TOVI_DEVICE_TYPE_* value)",
                                            *target->device_type));
          }
          h.device_type = *target->device_type;
        }
        t = h;
        break;
      }
      default:
        return report_error(TOVI_ERR_INVALID_ARG,
                            fmt::format("tovi_connect: invalid ToviConnectTarget.kind = {} (expected 0=SN, 1=Addr "
                                        "or 2=Handedness)",
                                        target->kind));
    }
    if (alias_or_null == nullptr) {
      return report_error(TOVI_ERR_INVALID_ARG, "tovi_connect: alias_or_null must not be NULL");
    }
    auto alias = c_str_arg(alias_or_null);
    if (!alias) return alias.error();
    std::optional<SdkConnectOptions> o;
    if (options != nullptr) o = tovi_sdk_c::options_from_c(*options);
    return tovi_sdk_c::hand_out_device(SdkManager::global().connect(t, std::string(*alias), o), out_dev);
  });
}

extern "C" TOVI_API ToviStatus tovi_auto_connect(const char* device_name, ToviDevice** out_dev) {
  return c_export("tovi_auto_connect", [&](const Export& x) {
    if (out_dev == nullptr) return x.null_arg("out_dev");
    *out_dev = nullptr;
    auto name = c_str_arg(device_name);
    if (!name) return name.error();
    auto dev = SdkManager::global().auto_connect(std::string(*name));
    // Unlike tovi_connect, a bad device name is the caller's argument here.
    if (!dev && dev.error().kind == tovi_sdk::SdkErrorKind::InvalidDeviceName) {
      return report_error(TOVI_ERR_INVALID_ARG, dev.error().to_string());
    }
    return tovi_sdk_c::hand_out_device(std::move(dev), out_dev);
  });
}

extern "C" TOVI_API ToviConnectOptions* tovi_connect_options_default(ToviConnectOptions* options) {
  return c_export("tovi_connect_options_default", options, [&](const Export&) {
    if (options == nullptr) return options;
    const tovi_sdk::manager::SdkConnectOptions d;
    std::memset(options, 0, sizeof *options);
    options->request_timeout_ms = d.request_timeout_ms;
    options->max_retries = d.retries;
    options->zenoh_fallback = d.zenoh_sharing ? 1 : 0;
    options->auto_time_sync = d.auto_time_sync_interval_ms ? 1 : 0;
    options->auto_time_sync_interval_ms = d.auto_time_sync_interval_ms.value_or(0);
    return options;
  });
}

// ---- device calls ----

namespace {

template <class Text>
int32_t text_getter(const char* name, const ToviDevice* device, char* buf, size_t len, Text&& text) {
  return c_export(name, int32_t{-1}, [&](const Export& x) -> int32_t {
    if (device == nullptr) {
      (void)x.null_arg("device");
      return -1;
    }
    return tovi_sdk_c::dev_property_accessor(text(*device->ref), buf, len);
  });
}

// GET, SET and ACTION: the path, looked up once, then the refusal of an internal resource,
// then the operation on what the lookup found.
template <class Op>
ToviStatus path_call(const Export& x, const ToviDevice* device, const char* path, Op&& op) {
  (void)x;
  auto p = c_str_arg(path);
  if (!p) return p.error();
  const auto& dev = *device->ref;
  const auto at = tovi_sdk::device::resolve_path(dev, *p);
  if (auto s = tovi_sdk_c::refuse_internal(dev, at, *p); s != TOVI_OK) return s;
  return op(dev, std::string(*p), at);
}

}  // namespace

extern "C" TOVI_API int32_t tovi_dev_device_name(const ToviDevice* device, char* buf, size_t len) {
  return text_getter("tovi_dev_device_name", device, buf, len, [](const auto& d) { return std::string(d.device_name()); });
}

extern "C" TOVI_API int32_t tovi_dev_serial_number(const ToviDevice* device, char* buf, size_t len) {
  return text_getter("tovi_dev_serial_number", device, buf, len,
                     [](const auto& d) { return std::string(d.serial_number()); });
}

extern "C" TOVI_API int32_t tovi_dev_model(const ToviDevice* device, char* buf, size_t len) {
  return text_getter("tovi_dev_model", device, buf, len, [](const auto& d) { return tovi_sdk_c::model_text(d); });
}

extern "C" TOVI_API ToviStatus tovi_dev_device_type(const ToviDevice* device, uint8_t* out_type) {
  return c_export("tovi_dev_device_type", [&](const Export& x) {
    if (out_type == nullptr) return x.null_arg("out_type");
    if (device == nullptr) return x.null_arg("device");
    const auto t = device->ref->device_type();
    *out_type = t <= 3 ? t : 0;
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_handedness(const ToviDevice* device, int32_t* out) {
  return c_export("tovi_dev_handedness", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    if (out == nullptr) return x.null_arg("out");
    const auto& info = device->ref->device_info();
    if (!info || info->handedness == 2) {
      *out = TOVI_HANDEDNESS_UNKNOWN;
    } else {
      *out = info->handedness == 0 ? TOVI_HANDEDNESS_LEFT : TOVI_HANDEDNESS_RIGHT;
    }
    return TOVI_OK;
  });
}

extern "C" TOVI_API uint8_t tovi_dev_transport(const ToviDevice* device) {
  return c_export("tovi_dev_transport", uint8_t{0}, [&](const Export& x) -> uint8_t {
    if (device == nullptr) {
      (void)x.null_arg("device");
      return 0;
    }
    return tovi_sdk_c::transport_code(device->ref->client().discovery_record().kind);
  });
}

extern "C" TOVI_API uint8_t tovi_dev_is_connected(const ToviDevice* device) {
  return c_export("tovi_dev_is_connected", uint8_t{0}, [&](const Export& x) -> uint8_t {
    if (device == nullptr) {
      (void)x.null_arg("device");
      return 0;
    }
    return device->ref->is_connected() ? 1 : 0;
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_get(const ToviDevice* device, const char* path, uint8_t** out_buf,
                                            size_t* out_len) {
  return c_export("tovi_dev_get", [&](const Export& x) {
    if (out_buf == nullptr || out_len == nullptr) return x.null_arg("out parameter");
    if (device == nullptr) return x.null_arg("device");
    return path_call(x, device, path, [&](const auto& dev, const std::string& p, const auto& at) {
      auto value = dev.get(p, at);
      if (!value) return report_sdk_error(value.error());
      uint8_t* buf = tovi_sdk_c::alloc_c_list<uint8_t>(value->size());
      if (!value->empty()) std::memcpy(buf, value->data(), value->size());
      *out_buf = buf;
      *out_len = value->size();
      return TOVI_OK;
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_set(const ToviDevice* device, const char* path, const uint8_t* buf,
                                            size_t len) {
  return c_export("tovi_dev_set", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    auto p = c_str_arg(path);
    if (!p) return p.error();
    if (buf == nullptr && len > 0) return x.invalid_arg("NULL buf with nonzero len");
    return path_call(x, device, path, [&](const auto& dev, const std::string& q, const auto& at) {
      static const uint8_t none = 0;
      auto done = dev.set(q, std::span<const uint8_t>(buf != nullptr ? buf : &none, len), at);
      if (!done) return report_sdk_error(done.error());
      return TOVI_OK;
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_execute(const ToviDevice* device, const char* path) {
  return c_export("tovi_dev_execute", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    // The action's path is not read with '.' as '/' (execute_action looks it up as written).
    return path_call(x, device, path, [&](const auto& dev, const std::string& p, const auto&) {
      auto done = tovi_sdk::device::execute_action(dev, p);
      if (!done) return report_sdk_error(done.error());
      return TOVI_OK;
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_list_params(const ToviDevice* device, ToviParamInfo** out,
                                                    size_t* out_count) {
  return c_export("tovi_dev_list_params", [&](const Export& x) {
    if (out == nullptr || out_count == nullptr) return x.null_arg("out");
    if (device == nullptr) return x.null_arg("device");
    std::vector<tovi_sdk::device::DeviceResourceInfo> kept;
    for (auto& r : device->ref->list_params()) {
      if (r.can_get || r.can_set) kept.push_back(std::move(r));
    }
    return tovi_sdk_c::hand_out_list(kept, out, out_count, [](ToviParamInfo& rec, const auto& r) {
      rec.path = tovi_sdk_c::string_into_c_string(r.path);
      rec.can_get = r.can_get ? 1 : 0;
      rec.can_set = r.can_set ? 1 : 0;
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_list_topics(const ToviDevice* device, ToviTopicInfo** out,
                                                    size_t* out_count) {
  return c_export("tovi_dev_list_topics", [&](const Export& x) {
    if (out == nullptr || out_count == nullptr) return x.null_arg("out");
    if (device == nullptr) return x.null_arg("device");
    std::vector<tovi_sdk::device::DeviceTopicInfo> kept;
    for (auto& t : device->ref->list_topics()) {
      if (!SdkManager::is_global_topic(t.path)) kept.push_back(std::move(t));
    }
    return tovi_sdk_c::hand_out_list(kept, out, out_count, [](ToviTopicInfo& rec, const auto& t) {
      rec.path = tovi_sdk_c::string_into_c_string(t.path);
      rec.scope = 0;
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_dev_disconnect(const ToviDevice* device) {
  return c_export("tovi_dev_disconnect", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    auto done = device->ref->disconnect();
    if (!done) return report_sdk_error(done.error());
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_dev_release(ToviDevice* device) {
  c_export("tovi_dev_release", [&](const Export&) { ToviDevice::free(device); });
}
