/*
 * Refuses a SET that cannot go ahead before anything is sent, then brackets the single exchange
 * with an activity record and logs its outcome, so the caller gets either the undecoded reply
 * bytes or an error.
 */
#pragma once
// The hand's batch SET: a whole-hand resource written with the device's SET checks, its SET log
// line and path activity record, returning the reply payload for the batch-reply decoder.

#include <string>
#include <vector>

#include "tovi_client/backend/typed.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/device/resource_writes.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/log/param_log.hpp"

namespace tovi_sdk::devices::tovi_hand_2::hand_ops {

template <class T>
SdkResult<std::vector<std::uint8_t>> batch_set(const device::ToviDevice& dev, const std::string& path, const T& value) {
  using tovi_core::make_err;
  // These three refusals return before the record is begun, so they leave neither a SET log line
  // nor an activity record.
  if (!dev.client().is_connected()) return make_err(SdkError::disconnected());
  const auto info = dev.resource_info(path);
  if (!info) return make_err(SdkError::path_not_found(path));
  if (!info->can_set) return make_err(SdkError::access_denied(path, AccessOp::Set));
  // Stays empty when param_log_value yields no text; the log line then goes straight from the path
  // to the outcome.
  std::string value_part;
  if (auto t = log::param_log::param_log_value(path, value)) value_part = " = " + *t;
  auto span = device::begin_resource_write(dev, path);
  auto reply = tovi_client::backend::set_with_reply_typed<T>(dev.client(), path, value);
  SdkResult<std::vector<std::uint8_t>> out =
      reply ? SdkResult<std::vector<std::uint8_t>>(std::move(reply).value())
            : make_err(device::attach_path_to_error(sdk_error_from_client_error(reply.error()), path, AccessOp::Set));
  // Success covers the exchange only: the payload is not inspected here, so a reply listing failed
  // joints still logs ok, and decode_batch_reply has to find them.
  if (out) {
    TOVI_LOG_INFO(device::kDeviceTarget, "[{}] SET {}{} -> ok", device::log_text(dev.name()), path, value_part);
  } else {
    TOVI_LOG_INFO(device::kDeviceTarget, "[{}] SET {}{} -> err: {}", device::log_text(dev.name()), path, value_part,
                  out.error());
  }
  // Reached on success and failure alike; an early return added after begin_resource_write would
  // skip it.
  if (span) device::finish_resource_write(std::move(*span), static_cast<bool>(out));
  return out;
}

}  // namespace tovi_sdk::devices::tovi_hand_2::hand_ops
