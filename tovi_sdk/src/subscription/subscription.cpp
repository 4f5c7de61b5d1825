/*
 * Delivers messages from a hub subscription to the caller, either decoded into a typed object or
 * as a raw sample. SubscriptionGuard holds the claim on the hub entry and gives it up once, while
 * SubscriptionCore checks the guard's flags, reads from its receiver and decodes with the encoding
 * byte kept beside it. Lost messages are counted and logged there, and reading then continues.
 */
#include "tovi_sdk/subscription/subscription.hpp"

#include <fmt/format.h>

#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/subscription_hub/global_typed.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_sdk::subscription {

namespace rt = tovi_core::rt;
namespace enc = tovi_core::encoding;
using tovi_core::make_err;

void SubscriptionGuard::close() noexcept {
  // closed_ is set before the release, so repeated calls do nothing and the hub entry is released
  // at most once. Without a hub there is nothing to release.
  if (closed_) return;
  closed_ = true;
  if (hub_) hub_->release_subscription(device_name_, path_, hub_closed_);
}

SdkResult<void> decode_payload(const tovi_core::codec::TypeDesc& t, std::span<const std::uint8_t> payload,
                               std::uint8_t encoding, void* out) {
  auto r = enc::stream_decode(t, payload, encoding, out);
  if (r) return {};
  const std::string_view path = enc::le_bytes_type_name(t);
  const std::string& why = r.error().detail;
  switch (enc::encoding_from_byte(encoding)) {
    case enc::PayloadEncoding::Postcard:
      return make_err(SdkError::deserialize_error(fmt::format("Failed to deserialize {}: {}", path, why)));
    case enc::PayloadEncoding::Json:
      return make_err(SdkError::deserialize_error(fmt::format("Failed to deserialize {} from JSON: {}", path, why)));
    // LE bytes leave the switch for the shared return below, which also serves a value that
    // matches no case.
    case enc::PayloadEncoding::LeBytes: break;
  }
  return make_err(SdkError::deserialize_error(fmt::format("Failed to deserialize {} from LE bytes: {}", path, why)));
}

void SubscriptionCore::absorb_lag(std::uint64_t lost) const {
  subscription_hub::record_stream_lag(guard_.device_name(), guard_.path(), lost);
  TOVI_LOG_WARN(kSubscriptionTarget, "Subscription for '{}' lagged {} messages", guard_.path(), lost);
}

// A locally closed subscription gives stream_closed, and one ended by the hub gives disconnected.
// After a lag the loop tries again, so the caller gets the next held message or no_data, not the
// lag itself.
SdkResult<void> SubscriptionCore::try_recv_into(const tovi_core::codec::TypeDesc& t, void* out) {
  if (guard_.closed()) return make_err(SdkError::stream_closed());
  if (guard_.hub_closed()) return make_err(SdkError::disconnected());
  for (;;) {
    auto r = receiver_.try_recv();
    if (r) return decode_payload(t, **r, encoding_, out);
    if (r.error().is_empty()) return make_err(SdkError::no_data());
    if (!r.error().is_lagged()) return make_err(SdkError::disconnected());
    absorb_lag(r.error().lagged);
  }
}

// Returns the sample undecoded, so decoding is left to the caller.
rt::Task<SdkResult<RawSample>> SubscriptionCore::recv_sample() {
  if (guard_.closed()) co_return make_err(SdkError::stream_closed());
  if (guard_.hub_closed()) co_return make_err(SdkError::disconnected());
  // The flags are read once, above: a wait that has begun ends with the next message, a lag or the
  // channel's closing (the hub drops its senders when it ends the entry).
  for (;;) {
    auto next = receiver_.recv();
    auto r = co_await next;
    if (r) co_return std::move(r).value();
    if (!r.error().is_lagged()) co_return make_err(SdkError::disconnected());
    absorb_lag(r.error().lagged);
  }
}

// The rate is set by device name and path, not for this receiver alone.
SdkResult<std::uint16_t> SubscriptionCore::set_rate(std::uint16_t rate) const {
  if (guard_.closed()) return make_err(SdkError::stream_closed());
  return guard_.hub()->set_stream_rate(guard_.device_name(), guard_.path(), rate);
}

// The expected type path is derived from schema_id, so the two cannot disagree.
SdkResult<HubSubscription> open_global_core(const std::string& topic, std::uint16_t schema_id) {
  return subscription_hub::subscribe_virtual_global_checked(*SubscriptionHub::global(), topic, schema_id,
                                                            subscription_hub::subscribable_type_path(schema_id));
}

SdkResult<void> typed_stream_try_recv_into_sdk(tovi_client::stream::TypedStreamCore& s,
                                               const tovi_core::codec::TypeDesc& t, void* out) {
  // A lag is an error here ("Subscription lagged by {} messages"): the caller learns of the loss;
  // the receiver stands at the oldest message still held for the next call.
  auto r = s.try_recv_into(t, out);
  if (r) return {};
  return make_err(sdk_error_from_client_error(std::move(r).error()));
}

}  // namespace tovi_sdk::subscription
