#include "tovi_client/backend/typed.hpp"

#include "client_backend.hpp"
#include "tovi_client/backend/typed_stream.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::backend {

using tovi_core::make_err;
namespace enc = tovi_core::encoding;

ClientResult<capability::ResourceRecord> resolve_typed(const DeviceClient& c, const std::string& path,
                                                       std::uint16_t expected) {
  auto rec = c.resolve_resource(path);
  if (!rec) return make_err(ClientError::path_not_found(path));
  if (auto s = check_typed_schema(*rec, path, expected); !s) return make_err(std::move(s).error());
  return std::move(*rec);
}

ClientResult<void> check_typed_schema(const capability::ResourceRecord& r, const std::string& path,
                                      std::uint16_t expected) {
  if (!stream::accepts_schema(r, expected)) return make_err(ClientError::schema_mismatch(expected, r.schema_id, path));
  return {};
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
  return ClientAccess::backend(c).get(r, path);
}

ClientResult<void> set_resolved(const DeviceClient& c, const capability::ResourceRecord& r, const std::string& path,
                                std::span<const std::uint8_t> bytes) {
  return ClientAccess::backend(c).set(r, path, bytes);
}

ClientResult<Bytes> set_with_reply_resolved(const DeviceClient& c, const capability::ResourceRecord& r,
                                            const std::string& path, std::span<const std::uint8_t> bytes) {
  return ClientAccess::backend(c).set_with_reply(r, path, bytes);
}

ClientResult<PublisherCore> PublisherCore::open(const DeviceClient& c, const capability::ResourceRecord& r) {
  return ClientAccess::backend(c).open_publisher(r);
}

ClientResult<void> PublisherCore::publish_bytes(std::span<const std::uint8_t> bytes) const {
  if (raw_) return raw_(raw_path_, bytes);
  return manager_->publish_stream_data_blocking(cancel_.stream_id(), bytes);
}

tovi_core::rt::Handle client_task_runtime(const DeviceClient& c) { return ClientAccess::backend(c).task_runtime(); }

}  // namespace tovi_client::backend
