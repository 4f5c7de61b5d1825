#pragma once
// Subscription<T>: the SDK's typed handle on one hub subscription (a device's real or virtual
// topic, or a global topic). It owns one counted place in the hub entry and gives it back once,
// on close or drop, after its receiver is gone. Every instance is a thin shell over
// SubscriptionCore; T adds only its decoders and its type path.
//
//   auto sub = open_global_subscription<FrameTransforms>("tf").value();
//   auto v = subscription_try_recv_typed(sub);       // T, NoData, Disconnected, StreamClosed, ...
//   auto w = co_await subscription_recv(sub);         // waits; abandoning the wait loses nothing
//
// Guarantees:
// - A lag is never returned: the lost count goes to record_stream_lag, one WARN "Subscription for
//   '{}' lagged {} messages" (target tovi_sdk::subscription), and the oldest retained sample follows.
// - After close: StreamClosed (even with samples waiting). Once the hub ended the entry (its
//   closed flag): Disconnected at the start of the next receive; a wait that has begun ends with
//   the next message, a lag or the channel's closing.
// - Decode failures are DeserializeError "Failed to deserialize {}: {}", "... from JSON: {}",
//   "... from LE bytes: {}"; the sample is consumed and the subscription stays usable.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"

namespace tovi_sdk::subscription {

using subscription_hub::ClosedFlag;
using subscription_hub::HubSubscription;
using subscription_hub::RawSample;
using subscription_hub::SampleReceiver;
using subscription_hub::SubscriptionHub;

inline constexpr const char* kSubscriptionTarget = "tovi_sdk::subscription";

/// The record's place in a hub entry (typed and untyped records alike): released once.
class SubscriptionGuard {
 public:
  SubscriptionGuard(std::string path, std::string device_name, std::shared_ptr<SubscriptionHub> hub,
                    ClosedFlag hub_closed)
      : path_(std::move(path)), device_name_(std::move(device_name)), hub_(std::move(hub)),
        hub_closed_(std::move(hub_closed)) {}
  SubscriptionGuard(SubscriptionGuard&& o) noexcept
      : path_(std::move(o.path_)), device_name_(std::move(o.device_name_)), hub_(std::move(o.hub_)),
        hub_closed_(std::move(o.hub_closed_)), closed_(std::exchange(o.closed_, true)) {}
  SubscriptionGuard& operator=(SubscriptionGuard&&) = delete;
  ~SubscriptionGuard() { close(); }

  /// Gives the hub reference back (release_subscription with this entry's flag); then closed.
  void close() noexcept;
  bool closed() const noexcept { return closed_; }
  bool hub_closed() const noexcept { return subscription_hub::is_set(hub_closed_); }
  const std::string& path() const noexcept { return path_; }
  const std::string& device_name() const noexcept { return device_name_; }
  const std::shared_ptr<SubscriptionHub>& hub() const noexcept { return hub_; }
  const ClosedFlag& hub_closed_flag() const noexcept { return hub_closed_; }

 private:
  std::string path_;
  std::string device_name_;
  std::shared_ptr<SubscriptionHub> hub_;
  ClosedFlag hub_closed_;
  bool closed_ = false;
};

/// Decodes one payload into *out (an object of type t) by the encoding byte, with the SDK's texts.
SdkResult<void> decode_payload(const tovi_core::codec::TypeDesc& t, std::span<const std::uint8_t> payload,
                               std::uint8_t encoding, void* out);

/// The untyped part of every Subscription<T>. Members are destroyed receiver first, then the guard.
class SubscriptionCore {
 public:
  SubscriptionCore(SampleReceiver receiver, std::uint16_t stream_id, std::string path, std::string device_name,
                   std::shared_ptr<SubscriptionHub> hub, std::uint8_t encoding, ClosedFlag hub_closed)
      : guard_(std::move(path), std::move(device_name), std::move(hub), std::move(hub_closed)),
        receiver_(std::move(receiver)), stream_id_(stream_id), encoding_(encoding) {}
  SubscriptionCore(SubscriptionCore&&) noexcept = default;
  SubscriptionCore& operator=(SubscriptionCore&&) = delete;

  SdkResult<void> try_recv_into(const tovi_core::codec::TypeDesc& t, void* out);
  /// The flag checks, then waits for a sample, absorbing lags; Disconnected once the channel
  /// is closed and drained.
  tovi_core::rt::Task<SdkResult<RawSample>> recv_sample();
  void close() noexcept { guard_.close(); }
  SdkResult<std::uint16_t> set_rate(std::uint16_t rate) const;

  const SubscriptionGuard& guard() const noexcept { return guard_; }
  SampleReceiver& receiver() noexcept { return receiver_; }
  std::uint16_t stream_id() const noexcept { return stream_id_; }
  std::uint8_t encoding() const noexcept { return encoding_; }

  /// The counters of what the hub lost before this receiver's channel (a device stream's reader
  /// that fell behind its link, the relay that feeds the channel; a derived topic's handler and
  /// its output's forwarder, a global topic's merge), and their total when it joined.
  void set_upstream(subscription_hub::UpstreamLoss upstream, std::uint64_t seen) noexcept {
    upstream_ = std::move(upstream);
    upstream_seen_ = seen;
  }
  /// The messages lost there since the last call (or the join). The hub has counted them in its
  /// stream statistics already; a reader that accounts for every message (a recording) adds them.
  std::uint64_t take_upstream_lost() noexcept {
    const std::uint64_t total = upstream_.total();
    const std::uint64_t n = total > upstream_seen_ ? total - upstream_seen_ : 0;
    upstream_seen_ = total;
    return n;
  }

 private:
  void absorb_lag(std::uint64_t lost) const;
  SubscriptionGuard guard_;
  SampleReceiver receiver_;
  std::uint16_t stream_id_;
  std::uint8_t encoding_;
  subscription_hub::UpstreamLoss upstream_{};
  std::uint64_t upstream_seen_ = 0;
};

template <class T>
class Subscription {
 public:
  Subscription(SampleReceiver receiver, std::uint16_t stream_id, std::string path, std::string device_name,
               std::shared_ptr<SubscriptionHub> hub, std::uint8_t encoding, ClosedFlag hub_closed)
      : core_(std::move(receiver), stream_id, std::move(path), std::move(device_name), std::move(hub), encoding,
              std::move(hub_closed)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;

  SdkResult<T> try_recv();
  tovi_core::rt::Task<SdkResult<T>> recv();
  void close() noexcept { core_.close(); }
  SdkResult<std::uint16_t> set_rate(std::uint16_t rate) const { return core_.set_rate(rate); }

  const std::string& path() const noexcept { return core_.guard().path(); }
  const std::string& device_name() const noexcept { return core_.guard().device_name(); }
  std::uint16_t stream_id() const noexcept { return core_.stream_id(); }
  std::uint8_t encoding() const noexcept { return core_.encoding(); }
  bool closed() const noexcept { return core_.guard().closed(); }
  const ClosedFlag& hub_closed_flag() const noexcept { return core_.guard().hub_closed_flag(); }
  SubscriptionCore& core() noexcept { return core_; }

 private:
  SubscriptionCore core_;
};

template <class T>
SdkResult<T> subscription_decode_typed(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
  T value{};
  auto r = decode_payload(tovi_core::codec::type_desc<T>(), payload, encoding, &value);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return value;
}

template <class T>
SdkResult<T> Subscription<T>::try_recv() {
  T value{};
  auto r = core_.try_recv_into(tovi_core::codec::type_desc<T>(), &value);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return value;
}

template <class T>
tovi_core::rt::Task<SdkResult<T>> Subscription<T>::recv() {
  auto s = co_await core_.recv_sample();
  if (!s) co_return tovi_core::make_err(std::move(s).error());
  co_return subscription_decode_typed<T>(**s, core_.encoding());
}

template <class T>
SdkResult<T> subscription_try_recv_typed(Subscription<T>& s) {
  return s.try_recv();
}
template <class T>
tovi_core::rt::Task<SdkResult<T>> subscription_recv(Subscription<T>& s) {
  return s.recv();
}
template <class T>
void subscription_close(Subscription<T>& s) noexcept {
  s.close();
}
template <class T>
SdkResult<std::uint16_t> subscription_set_rate(const Subscription<T>& s, std::uint16_t rate) {
  return s.set_rate(rate);
}

/// The typed subscription of a global topic ("__global__", stream id 0, encoding 0).
SdkResult<HubSubscription> open_global_core(const std::string& topic, std::uint16_t schema_id);
template <class T>
SdkResult<Subscription<T>> open_global_subscription(const std::string& topic) {
  auto r = open_global_core(topic, tovi_core::schemas::schema_id_of<T>);
  if (!r) return tovi_core::make_err(std::move(r).error());
  Subscription<T> sub(std::move(r->receiver), r->stream_id, topic, subscription_hub::kGlobalOwner,
                      SubscriptionHub::global(), 0, std::move(r->closed));
  sub.core().set_upstream(std::move(r->upstream), r->upstream_seen);
  return sub;
}

/// A typed client stream's try-receive with SDK errors; a lag is Internal "Subscription lagged
/// by {} messages" (the client has logged it), and the next call returns the oldest retained sample.
SdkResult<void> typed_stream_try_recv_into_sdk(tovi_client::stream::TypedStreamCore& s,
                                               const tovi_core::codec::TypeDesc& t, void* out);
template <class T>
SdkResult<T> typed_stream_try_recv_as_sdk(tovi_client::stream::TypedStream<T>& s) {
  T value{};
  auto r = typed_stream_try_recv_into_sdk(s.core(), tovi_core::codec::type_desc<T>(), &value);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return value;
}

#define TOVI_SDK_DECLARE_SUBSCRIPTION(id, Name, Type)                                                  \
  extern template class Subscription<Type>;                                                            \
  extern template SdkResult<Type> subscription_decode_typed<Type>(std::span<const std::uint8_t>, std::uint8_t); \
  extern template SdkResult<Subscription<Type>> open_global_subscription<Type>(const std::string&);     \
  extern template SdkResult<Type> typed_stream_try_recv_as_sdk<Type>(tovi_client::stream::TypedStream<Type>&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_SDK_DECLARE_SUBSCRIPTION)
#undef TOVI_SDK_DECLARE_SUBSCRIPTION

}  // namespace tovi_sdk::subscription
