/*
 * Reads and writes one typed parameter, with the value passed as an untyped pointer and TypedOps
 * supplying the type's get, set, description and log text. Both directions validate the path,
 * require a connection, then map the parameter path to a resource path. A resource the device
 * resolves is used directly, and its errors never fall back to the store. Only unresolved paths
 * reach the parameter store, where values are converted to and from nodes.
 */
#include "tovi_sdk/device/typed_params.hpp"

#include <fmt/format.h>

#include "tovi_core/codec/toml.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/device/resource_writes.hpp"

namespace tovi_sdk::device::typed_detail {

namespace {

using tovi_core::make_err;

using tovi_core::codec::toml_codec::from_param_node;
using tovi_core::codec::toml_codec::to_node;

// Device-only parameters: keeping them in the store would report success for a value that
// never reaches the motors.
bool device_only(std::string_view resource_path) {
  return resource_path == "mit_params" || resource_path == "effort_limit";
}

SdkError conversion_error(const std::string& path, const std::string& reason) {
  return SdkError::internal(fmt::format("SdkParamStore type conversion failed for '{}': {}", path, reason));
}

SdkError client_error(tovi_client::ClientError e, const std::string& path, AccessOp op) {
  return attach_path_to_error(sdk_error_from_client_error(std::move(e)), path, op);
}

}  // namespace

SdkResult<void> param_get(const ToviDevice& dev, const std::string& path, const TypedOps& ops, void* out) {
  if (auto v = validate_param_path(path); !v) return v;
  if (!dev.client().is_connected()) return make_err(SdkError::disconnected());
  warn_deprecated_param(dev, path);
  const std::string resource = param_path_to_resource_path(path);
  SdkResult<void> result;
  // The device decides first: once the resource resolves, a denied or failed read is the answer,
  // even if the store holds a value for the same path.
  if (const auto rec = dev.client().resolve_resource(resource)) {
    if (!rec->can_get()) return make_err(SdkError::access_denied(path, AccessOp::Get));
    if (auto r = ops.get(dev.client(), *rec, resource, out); !r) {
      result = make_err(client_error(std::move(r).error(), path, AccessOp::Get));
    }
  } else if (rate_param_target(resource) || device_only(resource)) {
    // Returns before the logging below, as do the validation, connection and access failures; only
    // an attempted read is logged.
    return make_err(SdkError::path_not_found(path));
  } else if (auto stored = dev.param_store()->get_or_error(path); !stored) {
    result = make_err(std::move(stored).error());
  } else if (auto r = from_param_node(ops.desc, stored->node(), out); !r) {
    result = make_err(conversion_error(path, r.error().message));
  }
  // Checked up front so that the value's text is not built when Info logging is off.
  if (tovi_core::log::level_enabled(tovi_core::log::LogLevel::Info)) {
    const std::string name = log_text(dev.name());
    if (!result) {
      TOVI_LOG_INFO(kDeviceTarget, "[{}] GET {} -> err: {}", name, log_text(path), result.error());
    } else {
      const auto text = ops.log_value(path, out);
      TOVI_LOG_INFO(kDeviceTarget, "[{}] GET {} -> {}", name, log_text(path), text ? *text : std::string("ok"));
    }
  }
  return result;
}

SdkResult<void> param_set(const ToviDevice& dev, const std::string& path, const TypedOps& ops, const void* value) {
  std::string value_part;
  // Types that give no log text leave this empty, and the SET lines then show the path alone.
  if (auto text = ops.log_value(path, value)) value_part = " = " + *text;
  if (auto v = validate_param_path(path); !v) return v;
  if (!dev.client().is_connected()) return make_err(SdkError::disconnected());
  warn_deprecated_param(dev, path);
  // Runs before either destination is touched, so a refusal here leaves both the device and the
  // store unchanged.
  if (log::param_log::is_hand_model_path_param(path)) {
    if (auto u = ensure_named_user_for_hand_model(dev); !u) return u;
  }
  const std::string resource = param_path_to_resource_path(path);
  const auto log_outcome = [&](const SdkResult<void>& r) {
    if (r) {
      TOVI_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> ok", log_text(dev.name()), log_text(path), value_part);
    } else {
      TOVI_LOG_INFO(kDeviceTarget, "[{}] SET {}{} -> err: {}", log_text(dev.name()), log_text(path), value_part,
                    r.error());
    }
  };
  if (const auto rec = dev.client().resolve_resource(resource)) {
    if (!rec->can_set()) return make_err(SdkError::access_denied(path, AccessOp::Set));
    // Opened before the write so that the activity record brackets it; the guard may be absent,
    // hence the check before finishing.
    auto span = begin_resource_write(dev, path);
    SdkResult<void> result;
    if (auto r = ops.set(dev.client(), *rec, resource, value); !r) {
      result = make_err(client_error(std::move(r).error(), path, AccessOp::Set));
    }
    log_outcome(result);
    // Failed writes are finished too, with false, so the record learns the outcome in both cases.
    if (span) finish_resource_write(std::move(*span), static_cast<bool>(result));
    // Follow-up work for rate parameters runs only after the device accepted the value, and after
    // the write's activity is finished.
    if (result) after_rate_param_set(dev, resource);
    return result;
  }
  if (rate_param_target(resource) || device_only(resource)) return make_err(SdkError::path_not_found(path));
  SdkResult<void> result;
  auto node = to_node(ops.desc, value);
  if (!node) {
    result = make_err(conversion_error(path, node.error().message));
  } else {
    // Store writes open no activity guard here, unlike device writes.
    result = dev.param_store()->set(path, params::ParamValue(**node));
  }
  log_outcome(result);
  return result;
}

}  // namespace tovi_sdk::device::typed_detail
