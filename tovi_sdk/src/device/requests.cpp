// Paths, resource and topic lists, routing and the request operations of a device object.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "tovi_client/backend/typed.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/device/resource_writes.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::device {

using tovi_core::make_err;
using tovi_client::ClientError;
namespace hub_ns = subscription_hub;

namespace {

constexpr std::string_view kDeprecatedParam = "calibration.tip_offsets";
constexpr std::string_view kDeprecatedReplacement = "calibration.hand_model_path";
constexpr std::string_view kRateParam = "rate/imu_native";
constexpr std::string_view kRateStream = "imu";

std::string_view strip_slash(std::string_view p) { return (!p.empty() && p.front() == '/') ? p.substr(1) : p; }

DeviceResourceInfo info_of(const tovi_client::capability::ResourceRecord& r) {
  DeviceResourceInfo i;
  i.path = r.path;
  i.schema_id = r.schema_id;
  i.can_get = (r.access & tovi_client::capability::kAccessGet) != 0;
  i.can_set = (r.access & tovi_client::capability::kAccessSet) != 0;
  i.can_sub = (r.access & tovi_client::capability::kAccessSub) != 0;
  i.can_pub = (r.access & tovi_client::capability::kAccessPub) != 0;
  i.can_exec = (r.access & tovi_client::capability::kAccessExec) != 0;
  i.encoding = static_cast<std::uint8_t>(r.format);
  return i;
}

DeviceResourceInfo info_of(const hub_ns::ResourceEntry& e) {
  return {e.path, e.schema_id, e.can_get, e.can_set, e.can_sub, e.can_pub, e.can_exec, 0};
}

bool shadows(const std::string& real_path, bool real_sub, std::uint16_t real_schema, const std::string& path,
             std::uint16_t schema) {
  return real_path == path && real_sub && real_schema != 0 && real_schema == schema;
}

// A resource-not-found error of the client becomes PathNotFound with the caller's path; others
// are converted as they are.
SdkError convert_with_path(ClientError e, const std::string& path) {
  if (e.kind() == ClientError::Kind::PathNotFound) return SdkError::path_not_found(path);
  return sdk_error_from_client_error(std::move(e));
}

}  // namespace

SdkResult<void> validate_param_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    return make_err(SdkError::invalid_path_format(
        std::string(path),
        "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' instead of "
        "'/sensor/gain'."));
  }
  if (path.empty()) return make_err(SdkError::invalid_path_format({}, "path cannot be empty"));
  return {};
}

std::string param_path_to_resource_path(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '.') c = '/';
  }
  return out;
}

std::optional<std::string_view> rate_param_target(std::string_view resource_path) {
  if (resource_path == kRateParam) return kRateStream;
  return std::nullopt;
}

void warn_deprecated_param(const ToviDevice& dev, std::string_view param_path) {
  if (param_path != kDeprecatedParam) return;
  TOVI_LOG_WARN(kDeviceTarget, "[{}] Param '{}' is deprecated and no longer consumed by SDK; use '{}' instead",
                log_text(dev.device_name()), param_path, kDeprecatedReplacement);
}

SdkError attach_path_to_error(SdkError e, const std::string& path, AccessOp op) {
  if (e.kind == SdkErrorKind::PathNotFound) return SdkError::path_not_found(path);
  if (e.kind == SdkErrorKind::AccessDenied) return SdkError::access_denied(path, op);
  return e;
}

std::optional<DeviceResourceInfo> ToviDevice::resource_info(const std::string& path) const {
  auto r = client_.resolve_resource(path);
  if (!r) return std::nullopt;
  return info_of(*r);
}

std::vector<DeviceResourceInfo> ToviDevice::list_resources(bool include_internal_real, bool include_internal_virtual) const {
  std::vector<DeviceResourceInfo> out;
  for (const auto& r : client_.resource_list()) {
    if (include_internal_real || !r.internal) out.push_back(info_of(r));
  }
  const std::size_t real_count = out.size();
  for (const auto& v : hub_ns::SubscriptionHub::global()->available_virtual_resources(name_, include_internal_virtual)) {
    bool shadowed = false;
    for (std::size_t i = 0; i < real_count && !shadowed; ++i) {
      shadowed = shadows(out[i].path, out[i].can_sub, out[i].schema_id, v.path, v.schema_id);
    }
    if (!shadowed) out.push_back(info_of(v));
  }
  return out;
}

std::vector<DeviceTopicInfo> ToviDevice::list_topics() const {
  std::vector<DeviceTopicInfo> out;
  for (const auto& r : client_.resource_list()) {
    if (r.internal || !(r.can_sub() || r.can_pub())) continue;
    out.push_back({r.path, r.schema_id, r.can_sub(), r.can_pub(), false, static_cast<std::uint8_t>(r.format)});
  }
  const std::size_t real_count = out.size();
  for (const auto& v : hub_ns::SubscriptionHub::global()->available_virtual_topics(name_, false)) {
    bool shadowed = false;
    for (std::size_t i = 0; i < real_count && !shadowed; ++i) {
      shadowed = shadows(out[i].path, out[i].can_sub, out[i].schema_id, v.path, v.schema_id);
    }
    if (!shadowed) out.push_back({v.path, v.schema_id, v.can_sub, v.can_pub, true, 0});
  }
  return out;
}

std::string request_resource_key(std::string_view path) {
  std::string key = param_path_to_resource_path(path);
  if (!key.empty() && key.front() == '/') key.erase(0, 1);
  return key;
}

ResolvedPath resolve_path(const ToviDevice& dev, std::string_view path) {
  const std::string key = request_resource_key(path);
  ResolvedPath at;
  const auto cap = dev.client().capability();
  for (const auto& r : cap->resource_list) {
    if (strip_slash(r.path) != key) continue;
    if (!at.record) at.record = r;
    if (!r.internal) {
      at.has_public_record = true;
      break;
    }
  }
  return at;
}

bool names_internal_only(const ToviDevice& dev, const ResolvedPath& at, std::string_view path) {
  if (at.has_public_record) return false;
  const std::string key = request_resource_key(path);
  const auto& hub = hub_ns::SubscriptionHub::global();
  const auto listed = [&](bool include_internal) {
    for (const auto& v : hub->available_virtual_resources(dev.name(), include_internal)) {
      if (strip_slash(v.path) == key) return true;
    }
    return false;
  };
  if (listed(false)) return false;
  return at.record.has_value() || listed(true);
}

ResourceLookup find_resource(const ToviDevice& dev, std::string_view path) {
  const std::string wanted = request_resource_key(path);
  for (auto& r : dev.list_params()) {
    if (strip_slash(r.path) == wanted) return ResourceFound{std::move(r)};
  }
  for (const auto& r : dev.list_all_resources()) {
    if (strip_slash(r.path) == wanted) return ResourceInternalOnly{};
  }
  return ResourceNotFound{};
}

bool ToviDevice::resolve_virtual(const std::string& name) const {
  return subscription::resolve_virtual(*hub_ns::SubscriptionHub::global(), name_, client_, name);
}

SubscriptionRoute ToviDevice::route_subscription(const std::string& path) const {
  SubscriptionRoute out;
  const auto real = client_.resolve_resource(path);
  if (subscription::resolve_virtual(*hub_ns::SubscriptionHub::global(), name_, path, real ? &*real : nullptr)) {
    out.is_virtual = true;
    const auto* def = hub_ns::find_virtual_spec(device_type(), path);
    if (def) out.schema_id = def->schema_id;
    if (!def || def->global) out.route = kRouteNotDevice;
    else out.route = def->internal ? kRouteInternal : kRouteVirtual;
    return out;
  }
  if (!real) return out;
  out.route = real->internal ? kRouteInternal : kRouteReal;
  out.has_record = true;
  out.can_sub = real->can_sub();
  out.schema_id = real->schema_id;
  return out;
}

std::uint8_t ToviDevice::subscription_route(const std::string& path) const { return route_subscription(path).route; }

SdkResult<Bytes> ToviDevice::get(const std::string& param_path) const { return get(param_path, resolve_path(*this, param_path)); }

SdkResult<Bytes> ToviDevice::get(const std::string& param_path, const ResolvedPath& at) const {
  if (auto v = validate_param_path(param_path); !v) return make_err(std::move(v).error());
  warn_deprecated_param(*this, param_path);
  if (!at.record) return make_err(SdkError::path_not_found(param_path));
  auto r = tovi_client::backend::get_resolved(client_, *at.record, param_path_to_resource_path(param_path));
  if (!r) return make_err(attach_path_to_error(sdk_error_from_client_error(std::move(r).error()), param_path, AccessOp::Get));
  return std::move(r).value();
}

SdkResult<void> ToviDevice::set(const std::string& param_path, std::span<const std::uint8_t> bytes) const {
  return set(param_path, bytes, resolve_path(*this, param_path));
}

SdkResult<void> ToviDevice::set(const std::string& param_path, std::span<const std::uint8_t> bytes,
                                const ResolvedPath& at) const {
  if (auto v = validate_param_path(param_path); !v) return make_err(std::move(v).error());
  warn_deprecated_param(*this, param_path);
  auto guard = begin_resource_write(*this, param_path);
  // A path the device lacks fails as the exchange would, after the write was recorded.
  tovi_client::ClientResult<void> r = at.record ? tovi_client::backend::set_resolved(client_, *at.record,
                                                                                     param_path_to_resource_path(param_path), bytes)
                                                : make_err(ClientError::path_not_found(param_path));
  if (guard) finish_resource_write(std::move(*guard), r.ok());
  if (!r) return make_err(attach_path_to_error(sdk_error_from_client_error(std::move(r).error()), param_path, AccessOp::Set));
  return {};
}

SdkResult<void> hand_2_joint_command(const ToviDevice& dev, const std::string& path, std::span<const std::uint8_t> bytes) {
  auto r = dev.set(path, bytes);
  if (r) {
    TOVI_LOG_INFO(kDeviceTarget, "[{}] SET {} -> ok", log_text(dev.device_name()), log_text(path));
  } else {
    TOVI_LOG_INFO(kDeviceTarget, "[{}] SET {} -> err: {}", log_text(dev.device_name()), log_text(path), r.error());
  }
  return r;
}

SdkResult<void> execute_action(const ToviDevice& dev, const std::string& path) {
  TOVI_LOG_INFO(kDeviceTarget, "[{}] EXECUTE {}", log_text(dev.device_name()), log_text(path));
  if (auto v = validate_topic_path(path); !v) return make_err(std::move(v).error());
  std::string full(1, '/');
  full.append(path);
  const auto rec = dev.client().resolve_resource(full);
  if (!rec) return make_err(SdkError::path_not_found(path));
  if ((rec->access & tovi_client::capability::kAccessExec) == 0) return make_err(SdkError::access_denied(path, AccessOp::Action));
  auto r = tovi_client::backend::set_typed_resolved<bool>(dev.client(), *rec, full, true);
  if (!r) return make_err(convert_with_path(std::move(r).error(), path));
  return {};
}

SdkResult<tovi_client::backend::RawPublisher> ToviDevice::open_publisher(const std::string& topic_path) const {
  if (auto v = validate_topic_path(topic_path); !v) return make_err(std::move(v).error());
  const auto info = resource_info(topic_path);
  if (!info) return make_err(SdkError::path_not_found(topic_path));
  if (!info->can_pub) return make_err(SdkError::access_denied(topic_path, AccessOp::Pub));
  auto p = client_.publish_raw(topic_path);
  if (!p) return make_err(convert_with_path(std::move(p).error(), topic_path));
  return std::move(p).value();
}

SdkResult<tovi_client::backend::RawStream> ToviDevice::subscribe_raw(const std::string& topic_path) const {
  auto s = client_.subscribe_raw(topic_path);
  if (!s) return make_err(convert_with_path(std::move(s).error(), topic_path));
  return std::move(s).value();
}

SdkResult<Subscription> ToviDevice::subscribe_untyped(const std::string& topic_path) const {
  TOVI_LOG_INFO(kDeviceTarget, "[{}] SUBSCRIBE UNTYPED {}", log_text(name_), log_text(topic_path));
  if (auto v = validate_topic_path(topic_path); !v) return make_err(std::move(v).error());
  if (!client_.is_connected()) return make_err(SdkError::disconnected());
  return subscribe_routed(topic_path, route_subscription(topic_path));
}

SdkResult<Subscription> ToviDevice::subscribe_untyped(const std::string& topic_path, const SubscriptionRoute& route) const {
  TOVI_LOG_INFO(kDeviceTarget, "[{}] SUBSCRIBE UNTYPED {}", log_text(name_), log_text(topic_path));
  if (auto v = validate_topic_path(topic_path); !v) return make_err(std::move(v).error());
  if (!client_.is_connected()) return make_err(SdkError::disconnected());
  return subscribe_routed(topic_path, route);
}

SdkResult<Subscription> ToviDevice::subscribe_routed(const std::string& topic_path, const SubscriptionRoute& route) const {
  const auto& hub = hub_ns::SubscriptionHub::global();
  SdkResult<hub_ns::HubSubscription> sub = make_err(SdkError::no_data());
  const std::uint16_t schema = route.schema_id;
  if (route.is_virtual) {
    sub = hub->subscribe_virtual_untyped(name_, topic_path, client_);
  } else {
    if (!route.has_record) return make_err(SdkError::path_not_found(topic_path));
    if (!route.can_sub) return make_err(SdkError::access_denied(topic_path, AccessOp::Sub));
    sub = hub->subscribe_real(name_, topic_path, client_);
  }
  if (!sub) return make_err(std::move(sub).error());
  Subscription out;
  out.topic = topic_path;
  out.device = name_;
  out.hub = hub;
  out.hub_closed = sub->closed;
  out.guard = std::make_shared<subscription::SubscriptionGuard>(topic_path, name_, hub, sub->closed);
  out.receiver = std::move(sub->receiver);
  out.schema_id = schema;
  out.upstream = sub->upstream;
  out.upstream_seen = sub->upstream_seen;
  return out;
}

SdkResult<tovi_client::device::TimeSyncResult> ToviDevice::sync_time() const {
  auto r = client_.sync_time();
  if (!r) return make_err(sdk_error_from_client_error(std::move(r).error()));
  return std::move(r).value();
}

void after_rate_param_set(const ToviDevice& dev, const std::string& resource_path) {
  const auto stream = rate_param_target(resource_path);
  if (!stream) return;
  const std::string name = log_text(dev.name());
  auto gear = tovi_client::backend::get_typed<std::uint16_t>(dev.client(), resource_path);
  if (!gear) {
    TOVI_LOG_DEBUG(kDeviceTarget, "[{}] cannot read back '{}' to confirm the gear applied: {}", name, resource_path,
                   gear.error().to_string());
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kGearConfirmLimit;
    std::optional<std::uint16_t> last;
    for (;;) {
      auto caps = dev.client().refresh_rate_capabilities();
      if (caps && *caps) {
        for (const auto& c : **caps) {
          if (c.path == *stream) last = c.native_hz;
        }
      }
      if (last && *last == *gear) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        TOVI_LOG_WARN(kDeviceTarget,
                      "[{}] gear {} Hz not applied within {} (device still reports {}); re-applying the stream rate "
                      "anyway",
                      name, *gear, tovi_core::text::debug_duration(kGearConfirmLimit),
                      last ? fmt::format("{} Hz", *last) : std::string("no rate"));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const auto& hub = hub_ns::SubscriptionHub::global();
  const std::string s(*stream);
  auto requested = hub->current_stream_rate(dev.name(), s);
  if (!requested || !*requested) {
    TOVI_LOG_DEBUG(kDeviceTarget, "[{}] no stream rate to re-apply on '{}': {}", name, s,
                   requested ? std::string("none requested") : requested.error().to_string());
    return;
  }
  if (auto r = hub->set_stream_rate(dev.name(), s, **requested); !r) {
    TOVI_LOG_WARN(kDeviceTarget,
                  "[{}] native rate changed but re-applying {} Hz on '{}' failed: {}; the gear is in effect, the "
                  "decimation is not",
                  name, **requested, s, r.error());
  }
}

SdkResult<void> ensure_named_user_for_hand_model(const ToviDevice& dev) {
  auto user = dev.param_store()->user_id();
  if (!user) return make_err(std::move(user).error());
  if (user->empty()) {
    return make_err(SdkError::unsupported(
        "the default SDK user does not support a custom hand_model_path: online IK always uses the built-in default "
        "URDF. Switch to a named SDK user (SdkManager::switch_user) before setting hand_model_path"));
  }
  return {};
}

namespace {

// Reads a regular file of bounded size as UTF-8 text; the error text of the failure.
std::optional<std::string> unreadable_hand_model(const std::string& path) {
  namespace platform = tovi_core::platform;
  const auto text_of = [](const platform::IoError& e) {
    return e.code != 0 ? std::string(std::strerror(e.code)) : e.message;
  };
  // Non-blocking: opening a FIFO must not wait for a writer; it is refused as not regular below.
  auto opened = platform::open_file(platform::utf8_path(path), platform::kRead | platform::kNonBlocking);
  if (!opened) return text_of(opened.error());
  const int fd = opened->get();
  const auto st = platform::file_info(fd);
  if (!st) return text_of(st.error());
  if (!st->is_regular()) return std::string("not a regular file");
  if (st->size > kHandModelMaxBytes) {
    return fmt::format("file is larger than {} bytes", kHandModelMaxBytes);
  }
  std::string content;
  content.resize(static_cast<std::size_t>(st->size));
  std::size_t got = 0;
  while (got < content.size()) {
    auto n = platform::read_some(fd, std::as_writable_bytes(std::span(content.data() + got, content.size() - got)));
    if (!n) return text_of(n.error());
    if (*n == 0) break;
    got += *n;
  }
  content.resize(got);
  // One byte more than the size seen means the file grew: refuse rather than read on.
  std::byte extra[1];
  if (auto n = platform::read_some(fd, extra); n && *n > 0) {
    return fmt::format("file is larger than {} bytes", kHandModelMaxBytes);
  }
  if (!tovi_core::text::is_utf8(content)) return std::string("stream did not contain valid UTF-8");
  return std::nullopt;
}

}  // namespace

SdkResult<void> set_hand_model_path(const ToviDevice& dev, std::string_view text) {
  if (auto u = ensure_named_user_for_hand_model(dev); !u) return u;
  const std::string path(tovi_core::text::trim(text));
  if (path.empty()) return make_err(SdkError::invalid_config("hand_model_path cannot be empty"));
  if (auto bad = unreadable_hand_model(path)) {
    return make_err(SdkError::invalid_config(fmt::format("hand_model_path is not readable ({})", *bad)));
  }
  const auto& store = dev.param_store();
  if (params::find_param_metadata(store->kind(), kDeprecatedReplacement)) {
    if (auto r = store->set(kDeprecatedReplacement, params::ParamValue::text(path)); !r) return r;
    return store->save();
  }
  auto r = tovi_client::backend::set_typed<std::string>(dev.client(), param_path_to_resource_path(kDeprecatedReplacement), path);
  if (!r) {
    return make_err(attach_path_to_error(sdk_error_from_client_error(std::move(r).error()),
                                         std::string(kDeprecatedReplacement), AccessOp::Set));
  }
  return {};
}

}  // namespace tovi_sdk::device
