#pragma once
// Typed device requests on a DeviceClient: read and decode, encode and write, publish frames of a
// host stream. Each checks the resource's schema id against the type's before any exchange and
// encodes / decodes in the data format the resource declares.
//
//   auto gain = get_typed<std::uint16_t>(client, "glove/settings/gain");     // value or ClientError
//   set_typed<std::string>(client, "glove/settings/name", "left glove");
//   auto pub = publish_typed<JointCommandFrame>(client, "joint_command").value();
//   pub.publish(frame);
//
// Schema rule: a resource with schema id S accepts a type with schema id E when S is 0, S == E,
// or E is the byte-vector type (0x0011) and the resource's data format is little-endian bytes;
// otherwise SchemaMismatch {E, S, path}.

#include <cstdint>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/codec/type_desc.hpp"
#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_core/schemas/subscribable.hpp"

namespace tovi_client::backend {

inline constexpr std::uint16_t kSchemaBytes = tovi_core::schemas::schema_id_of<std::vector<std::uint8_t>>;

// The schema id a typed request expects: the type's own id, else its record table's (0 when none).
template <class T>
constexpr std::uint16_t expected_schema_id() noexcept {
  if constexpr (tovi_core::schemas::has_schema_id<T>) {
    return tovi_core::schemas::schema_id_of<T>;
  } else {
    const auto& d = tovi_core::codec::type_desc<T>();
    return d.record ? d.record->schema_id : 0;
  }
}

// Resolves the path and applies the schema rule; the record, PathNotFound or SchemaMismatch.
ClientResult<capability::ResourceRecord> resolve_typed(const DeviceClient& c, const std::string& path,
                                                       std::uint16_t expected_schema);
// The schema rule alone, on a record the caller resolved: SchemaMismatch for `path`, or nothing.
ClientResult<void> check_typed_schema(const capability::ResourceRecord& r, const std::string& path,
                                      std::uint16_t expected_schema);

// Encodes / decodes by type descriptor in a data format (0 postcard, 1 JSON, other le_bytes);
// failures are SerializeError / DeserializeError with the codec's debug line logged.
ClientResult<Bytes> encode_dyn(const tovi_core::codec::TypeDesc& t, const void* value, std::uint8_t encoding);
ClientResult<void> decode_dyn(const tovi_core::codec::TypeDesc& t, std::span<const std::uint8_t> bytes,
                              std::uint8_t encoding, void* out);

// Raw exchanges after a successful typed resolve (no second lookup).
ClientResult<Bytes> get_resolved(const DeviceClient& c, const capability::ResourceRecord& r, const std::string& path);
ClientResult<void> set_resolved(const DeviceClient& c, const capability::ResourceRecord& r, const std::string& path,
                                std::span<const std::uint8_t> bytes);
ClientResult<Bytes> set_with_reply_resolved(const DeviceClient& c, const capability::ResourceRecord& r,
                                            const std::string& path, std::span<const std::uint8_t> bytes);

template <class T>
ClientResult<Bytes> stream_encode_typed(const T& value, std::uint8_t encoding) {
  return encode_dyn(tovi_core::codec::type_desc<T>(), &value, encoding);
}

template <class T>
ClientResult<T> stream_decode_typed(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
  T value{};
  auto r = decode_dyn(tovi_core::codec::type_desc<T>(), payload, encoding, &value);
  if (!r) return tovi_core::make_err(std::move(r).error());
  return value;
}

// Typed GET / SET on a record the caller resolved: the schema rule, then the exchange (no lookup).
template <class T>
ClientResult<T> get_typed_resolved(const DeviceClient& c, const capability::ResourceRecord& rec,
                                   const std::string& path) {
  if (auto s = check_typed_schema(rec, path, expected_schema_id<T>()); !s) return tovi_core::make_err(std::move(s).error());
  auto bytes = get_resolved(c, rec, path);
  if (!bytes) return tovi_core::make_err(std::move(bytes).error());
  return stream_decode_typed<T>(*bytes, static_cast<std::uint8_t>(rec.format));
}

template <class T>
ClientResult<void> set_typed_resolved(const DeviceClient& c, const capability::ResourceRecord& rec,
                                      const std::string& path, const T& value) {
  if (auto s = check_typed_schema(rec, path, expected_schema_id<T>()); !s) return tovi_core::make_err(std::move(s).error());
  auto bytes = stream_encode_typed<T>(value, static_cast<std::uint8_t>(rec.format));
  if (!bytes) return tovi_core::make_err(std::move(bytes).error());
  return set_resolved(c, rec, path, *bytes);
}

template <class T>
ClientResult<T> get_typed(const DeviceClient& c, const std::string& path) {
  auto rec = c.resolve_resource(path);
  if (!rec) return tovi_core::make_err(ClientError::path_not_found(path));
  return get_typed_resolved<T>(c, *rec, path);
}

template <class T>
ClientResult<void> set_typed(const DeviceClient& c, const std::string& path, const T& value) {
  auto rec = c.resolve_resource(path);
  if (!rec) return tovi_core::make_err(ClientError::path_not_found(path));
  return set_typed_resolved<T>(c, *rec, path, value);
}

template <class T>
ClientResult<Bytes> set_with_reply_typed(const DeviceClient& c, const std::string& path, const T& value) {
  auto rec = resolve_typed(c, path, expected_schema_id<T>());
  if (!rec) return tovi_core::make_err(std::move(rec).error());
  auto bytes = stream_encode_typed<T>(value, static_cast<std::uint8_t>(rec->format));
  if (!bytes) return tovi_core::make_err(std::move(bytes).error());
  return set_with_reply_resolved(c, *rec, path, *bytes);
}

// The untyped core of a typed publisher: a host stream opened with PUB on a link session, or a
// raw publisher on a resource key (Zenoh). Dropping a link one gives the PUB stream back (queues
// its cancel, never waits).
class PublisherCore {
 public:
  static ClientResult<PublisherCore> open(const DeviceClient& c, const capability::ResourceRecord& r);
  ClientResult<void> publish_bytes(std::span<const std::uint8_t> bytes) const;
  std::uint16_t stream_id() const noexcept { return cancel_.stream_id(); }
  std::uint8_t encoding() const noexcept { return encoding_; }

 private:
  friend struct ClientAccess;
  std::shared_ptr<stream::StreamManager> manager_;
  stream::StreamCancel cancel_;
  std::uint8_t encoding_ = 0;
  RawPublisher::PublishFn raw_;  // set for a publisher on a resource key
  std::string raw_path_;
};

template <class T>
class TypedPublisher {
 public:
  explicit TypedPublisher(PublisherCore core) : core_(std::move(core)) {}
  ClientResult<void> publish(const T& value) const {
    auto bytes = stream_encode_typed<T>(value, core_.encoding());
    if (!bytes) return tovi_core::make_err(std::move(bytes).error());
    return core_.publish_bytes(*bytes);
  }
  std::uint16_t stream_id() const noexcept { return core_.stream_id(); }

 private:
  PublisherCore core_;
};

template <class T>
ClientResult<TypedPublisher<T>> publish_typed(const DeviceClient& c, const std::string& path) {
  auto rec = resolve_typed(c, path, expected_schema_id<T>());
  if (!rec) return tovi_core::make_err(std::move(rec).error());
  auto core = PublisherCore::open(c, *rec);
  if (!core) return tovi_core::make_err(std::move(core).error());
  return TypedPublisher<T>(std::move(core).value());
}

// The runtime an SDK task for this client starts on: the calling thread's runtime when inside one
// (link), else the session's (link) or the in-SDK drivers' runtime.
tovi_core::rt::Handle client_task_runtime(const DeviceClient& c);

// Runs an SDK task on the client's runtime (client_task_runtime).
template <class T>
tovi_core::rt::JoinHandle<T> spawn_on_client(const DeviceClient& c, tovi_core::rt::Task<T> task) {
  return client_task_runtime(c).spawn(std::move(task));
}

}  // namespace tovi_client::backend
