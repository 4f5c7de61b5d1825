#include "tovi_client/backend/typed.hpp"

#include "tovi_core/log.hpp"

namespace tovi_client::backend {

using tovi_core::make_err;
namespace enc = tovi_core::encoding;

namespace {
ClientError disconnected() { return ClientError(ClientError::Kind::Disconnected); }
}  // namespace

ClientResult<capability::ResourceRecord> resolve_typed(const DeviceClient& c, const std::string& path,
                                                       std::uint16_t expected) {
  auto rec = c.resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  const bool ok = rec->schema_id == 0 || rec->schema_id == expected ||
                  (expected == kSchemaBytes && rec->format == enc::PayloadEncoding::LeBytes);
  if (!ok) return make_err(ClientError::schema_mismatch(expected, rec->schema_id, path));
  return std::move(*rec);
}

ClientResult<Bytes> encode_dyn(const tovi_core::codec::TypeDesc& t, const void* value, std::uint8_t encoding) {
  auto r = enc::stream_encode(t, value, encoding);
  if (!r) {
    if (!r.error().log_line.empty()) TOVI_LOG_DEBUG(enc::kStreamLogTarget, "{}", r.error().log_line);
    return make_err(ClientError(ClientError::Kind::SerializeError));
  }
  return std::move(r).value();
}

ClientResult<void> decode_dyn(const tovi_core::codec::TypeDesc& t, std::span<const std::uint8_t> bytes,
                              std::uint8_t encoding, void* out) {
  auto r = enc::stream_decode(t, bytes, encoding, out);
  if (!r) {
    if (!r.error().log_line.empty()) TOVI_LOG_DEBUG(enc::kStreamLogTarget, "{}", r.error().log_line);
    return make_err(ClientError(ClientError::Kind::DeserializeError));
  }
  return {};
}

ClientResult<Bytes> get_resolved(const DeviceClient& c, const capability::ResourceRecord& r, const std::string& path) {
  if (c.backend_kind() == BackendKind::Link) {
    auto s = c.session_handle();
    if (!s) return make_err(disconnected());
    return s->get(r.resource_id, r.node_id);
  }
  return c.get_raw(path);
}

ClientResult<void> set_resolved(const DeviceClient& c, const capability::ResourceRecord& r, const std::string& path,
                                std::span<const std::uint8_t> bytes) {
  if (c.backend_kind() == BackendKind::Link) {
    auto s = c.session_handle();
    if (!s) return make_err(disconnected());
    return s->set(r.resource_id, r.node_id, bytes);
  }
  return c.set_raw(path, bytes);
}

ClientResult<Bytes> set_with_reply_resolved(const DeviceClient& c, const capability::ResourceRecord& r,
                                            std::span<const std::uint8_t> bytes) {
  if (c.backend_kind() == BackendKind::CppNative) {
    return make_err(ClientError::unsupported("SET reply over CppNative backend"));
  }
  if (c.backend_kind() != BackendKind::Link) return make_err(ClientError::unsupported("Zenoh backend"));
  auto s = c.session_handle();
  if (!s) return make_err(disconnected());
  return s->set_with_reply(r.resource_id, r.node_id, bytes);
}

ClientResult<PublisherCore> PublisherCore::open(const DeviceClient& c, const capability::ResourceRecord& r) {
  if (c.backend_kind() == BackendKind::CppNative) {
    return make_err(ClientError::protocol("Typed publish not supported on CppNative backend, use publish_raw() instead"));
  }
  if (c.backend_kind() != BackendKind::Link) return make_err(ClientError::unsupported("Zenoh backend"));
  auto s = c.session_handle();
  if (!s) return make_err(disconnected());
  auto id = s->publish(r.resource_id, r.node_id, r.path);
  if (!id) return make_err(std::move(id).error());
  PublisherCore p;
  p.control_ = s->stream_sender();
  p.manager_ = s->stream_manager();
  if (!p.control_ || !p.manager_) return make_err(disconnected());
  p.stream_id_ = *id;
  p.encoding_ = static_cast<std::uint8_t>(r.format);
  return p;
}

ClientResult<void> PublisherCore::publish_bytes(std::span<const std::uint8_t> bytes) const {
  return manager_->publish_stream_data_blocking(stream_id_, bytes);
}

}  // namespace tovi_client::backend
