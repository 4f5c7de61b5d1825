#pragma once
// TypedStream<T>: a client stream handle that decodes every payload into T by the stream's
// encoding byte (0 postcard, 1 JSON, any other value little-endian bytes). T is one of the
// subscribable message types; every instance is a thin shell over TypedStreamCore.
//
//   auto s = client_observe_typed<JointCommandFrame>(client, "joint_command").value();
//   auto v = s.try_recv();             // T, NoData, Disconnected, Lagged(n), DeserializeError
//   auto w = co_await s.recv();        // waits; an abandoned wait loses nothing
//
// Guarantees:
// - Payloads are decoded in place from the shared sample, which is released right after.
// - A lag is reported once: the warn line "Stream receiver lagged by {} messages" (target
//   tovi_client::stream) and Lagged(n); the next receive returns the oldest retained sample.
// - A closed and drained channel is Disconnected on every later call.
// - Destroying the handle gives its device stream back (StreamCancel), never waiting.

#include <cstdint>
#include <string>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/backend/typed.hpp"
#include "tovi_client/error.hpp"
#include "tovi_client/stream/manager.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/schemas/subscribable.hpp"

namespace tovi_client::stream {

/// The error of a receive that did not yield a sample: Lagged(n) with the warn line, else
/// Disconnected.
ClientError receive_error(bool lagged, std::uint64_t count);

/// The untyped part of every typed stream.
class TypedStreamCore {
 public:
  TypedStreamCore(StreamHandle handle, std::uint8_t encoding) : handle_(std::move(handle)), encoding_(encoding) {}
  std::uint16_t stream_id() const noexcept { return handle_.stream_id(); }
  std::uint8_t encoding() const noexcept { return encoding_; }
  tovi_core::rt::broadcast::Receiver<RawSample>& receiver() noexcept { return handle_.receiver(); }

  /// Takes the next sample without waiting and decodes it into *out (an object of type t).
  ClientResult<void> try_recv_into(const tovi_core::codec::TypeDesc& t, void* out);
  /// Waits for the next sample.
  tovi_core::rt::Task<ClientResult<RawSample>> recv_sample();
  /// Decodes one payload with this stream's encoding.
  ClientResult<void> decode_into(const tovi_core::codec::TypeDesc& t, const RawSample& s, void* out) const;

 private:
  StreamHandle handle_;
  std::uint8_t encoding_;
};

template <class T>
class TypedStream {
 public:
  TypedStream(StreamHandle handle, std::uint8_t encoding) : core_(std::move(handle), encoding) {}
  TypedStream(TypedStream&&) noexcept = default;
  TypedStream& operator=(TypedStream&&) = delete;

  ClientResult<T> try_recv();
  tovi_core::rt::Task<ClientResult<T>> recv();

  std::uint16_t stream_id() const noexcept { return core_.stream_id(); }
  std::uint8_t encoding() const noexcept { return core_.encoding(); }
  TypedStreamCore& core() noexcept { return core_; }

 private:
  TypedStreamCore core_;
};

template <class T>
ClientResult<T> TypedStream<T>::try_recv() {
  T value{};
  auto r = core_.try_recv_into(tovi_core::codec::type_desc<T>(), &value);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return value;
}

template <class T>
tovi_core::rt::Task<ClientResult<T>> TypedStream<T>::recv() {
  auto s = co_await core_.recv_sample();
  if (!s) co_return tovi_core::make_err(std::move(s).error());
  T value{};
  auto r = core_.decode_into(tovi_core::codec::type_desc<T>(), *s, &value);
  if (!r) co_return tovi_core::make_err(std::move(r).error());
  co_return value;
}

template <class T>
ClientResult<T> typed_stream_try_recv(TypedStream<T>& s) {
  return s.try_recv();
}
template <class T>
tovi_core::rt::Task<ClientResult<T>> typed_stream_recv(TypedStream<T>& s) {
  return s.recv();
}

/// Waits for the next raw sample of a client stream (the hub's forwarders, the bridge's relays).
inline tovi_core::rt::Task<ClientResult<RawSample>> raw_stream_recv(backend::RawStream& s) { return s.recv_async(); }

/// The schema rule of typed streams: the resource's schema id is 0, equals `schema_id`, or
/// `schema_id` is the byte vector's and the resource is little-endian bytes.
bool accepts_schema(const capability::ResourceRecord& entry, std::uint16_t schema_id) noexcept;

/// The body of every client_observe_typed: PathNotFound, SchemaMismatch for 'p', then the
/// backend's subscribe; the handle and the resource's encoding.
ClientResult<std::pair<StreamHandle, std::uint8_t>> observe_typed_core(const backend::DeviceClient& client,
                                                                       const std::string& path,
                                                                       std::uint16_t schema_id);

/// A typed stream of a topic that the host publishes, through the client's Zenoh backend.
/// Other backends are refused ("published observation requires an existing shared Zenoh session").
template <class T>
ClientResult<TypedStream<T>> client_observe_typed(const backend::DeviceClient& client, const std::string& path) {
  auto r = observe_typed_core(client, path, tovi_core::schemas::schema_id_of<T>);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return TypedStream<T>(std::move(r->first), r->second);
}

#define TOVI_CLIENT_DECLARE_TYPED_STREAM(id, Name, Type)                                                  \
  extern template class TypedStream<Type>;                                                                \
  extern template ClientResult<TypedStream<Type>> client_observe_typed<Type>(const backend::DeviceClient&, \
                                                                            const std::string&);
TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_CLIENT_DECLARE_TYPED_STREAM)
#undef TOVI_CLIENT_DECLARE_TYPED_STREAM

}  // namespace tovi_client::stream
