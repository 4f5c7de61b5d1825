#pragma once
// Typed parameter access on a connected device: the value lives on the device when its resource
// list has the path (with '.' as '/'), else in the device's parameter store as a TOML value.
//
//   auto mp = device_param_get_typed<MitParams>(dev, "mit_params");        // device or store
//   device_param_set_typed<std::string>(dev, "hand_side", "left");
//
// Each call writes one Info line to "tovi_sdk::device": "[dev] GET path -> <value or ok>",
// "[dev] SET path[ = value] -> ok" or "... -> err: <error>" (value texts: log/param_log.hpp).
// Rate parameters and the device-only motor parameters ("mit_params", "effort_limit") are never
// taken from or written to the store: PathNotFound when the device lacks them.

#include <string>

#include "tovi_client/backend/typed.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/log/param_log.hpp"

namespace tovi_sdk::device {

namespace typed_detail {

// A typed exchange on the record the caller resolved (no second lookup).
using ResourceRecord = tovi_client::capability::ResourceRecord;
using ClientGet = tovi_client::ClientResult<void> (*)(const DeviceClient&, const ResourceRecord&, const std::string&,
                                                      void* out);
using ClientSet = tovi_client::ClientResult<void> (*)(const DeviceClient&, const ResourceRecord&, const std::string&,
                                                      const void* value);
using LogValue = std::optional<std::string> (*)(std::string_view path, const void* value);

struct TypedOps {
  const tovi_core::codec::TypeDesc& desc;
  ClientGet get;
  ClientSet set;
  LogValue log_value;
};

template <class T>
const TypedOps& ops_of() {
  static const TypedOps ops{
      tovi_core::codec::type_desc<T>(),
      [](const DeviceClient& c, const ResourceRecord& rec, const std::string& p, void* out) -> tovi_client::ClientResult<void> {
        auto r = tovi_client::backend::get_typed_resolved<T>(c, rec, p);
        if (!r) return tovi_core::make_err(std::move(r).error());
        *static_cast<T*>(out) = std::move(r).value();
        return {};
      },
      [](const DeviceClient& c, const ResourceRecord& rec, const std::string& p, const void* v) {
        return tovi_client::backend::set_typed_resolved<T>(c, rec, p, *static_cast<const T*>(v));
      },
      [](std::string_view path, const void* v) { return log::param_log::param_log_value(path, *static_cast<const T*>(v)); },
  };
  return ops;
}

SdkResult<void> param_get(const ToviDevice& dev, const std::string& path, const TypedOps& ops, void* out);
SdkResult<void> param_set(const ToviDevice& dev, const std::string& path, const TypedOps& ops, const void* value);

}  // namespace typed_detail

template <class T>
SdkResult<T> device_param_get_typed(const ToviDevice& dev, const std::string& path) {
  T value{};
  auto r = typed_detail::param_get(dev, path, typed_detail::ops_of<T>(), &value);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return value;
}

/// The value is consumed whatever the outcome.
template <class T>
SdkResult<void> device_param_set_typed(const ToviDevice& dev, const std::string& path, T value) {
  return typed_detail::param_set(dev, path, typed_detail::ops_of<T>(), &value);
}

}  // namespace tovi_sdk::device
