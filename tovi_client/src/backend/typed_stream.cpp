/*
 * Turns the raw samples of a subscribed stream into typed messages and opens such streams by path.
 * `observe_typed_core` finds the record for the path, checks its schema and returns the stream
 * handle with the payload encoding. The core later hands that encoding to `decode_dyn` for each
 * sample it decodes. Receiver errors go through `receive_error`, so blocking-free and awaited
 * reads report a lag or a closed stream alike.
 */
#include "tovi_client/backend/typed_stream.hpp"

#include "client_backend.hpp"
#include "tovi_core/log.hpp"

namespace tovi_client::stream {

namespace rt = tovi_core::rt;
using tovi_core::make_err;

namespace {
constexpr const char* kStreamTarget = "tovi_client::stream";
}

// A lag carries the number of missed messages; anything else becomes Disconnected, and `count` is
// then ignored. An empty queue must therefore be sorted out by the caller first.
ClientError receive_error(bool lagged, std::uint64_t count) {
  if (lagged) {
    TOVI_LOG_WARN(kStreamTarget, "Stream receiver lagged by {} messages", count);
    return ClientError::lagged(count);
  }
  return ClientError(ClientError::Kind::Disconnected);
}

ClientResult<void> TypedStreamCore::decode_into(const tovi_core::codec::TypeDesc& t, const RawSample& s,
                                                void* out) const {
  return backend::decode_dyn(t, *s, encoding_, out);
}

ClientResult<void> TypedStreamCore::try_recv_into(const tovi_core::codec::TypeDesc& t, void* out) {
  auto r = handle_.receiver().try_recv();
  if (r) return decode_into(t, *r, out);  // the sample goes as this returns
  // Tested before `receive_error`, which would report an empty queue as Disconnected.
  if (r.error().is_empty()) return make_err(ClientError(ClientError::Kind::NoData));
  return make_err(receive_error(r.error().is_lagged(), r.error().lagged));
}

rt::Task<ClientResult<RawSample>> TypedStreamCore::recv_sample() {
  auto r = co_await handle_.receiver().recv();
  if (!r) co_return make_err(receive_error(r.error().is_lagged(), r.error().lagged));
  co_return std::move(r).value();
}

// A record with schema id 0 accepts every message type. The bytes schema also fits a record whose
// format is LeBytes, whatever its own schema id.
bool accepts_schema(const capability::ResourceRecord& entry, std::uint16_t schema_id) noexcept {
  return entry.schema_id == 0 || entry.schema_id == schema_id ||
         (schema_id == backend::kSchemaBytes && entry.format == tovi_core::encoding::PayloadEncoding::LeBytes);
}

ClientResult<std::pair<StreamHandle, std::uint8_t>> observe_typed_core(const backend::DeviceClient& client,
                                                                       const std::string& path,
                                                                       std::uint16_t schema_id) {
  std::uint8_t encoding = 0;
  {
    auto entry = client.resolve_resource(path);
    if (!entry) return make_err(ClientError::path_not_found(path));
    if (!accepts_schema(*entry, schema_id)) return make_err(ClientError::schema_mismatch(schema_id, entry->schema_id, path));
    // Taken from the record now, because the handle that `subscribe` returns is paired with it for
    // decoding.
    encoding = static_cast<std::uint8_t>(entry->format);
    if (!client.is_zenoh()) {
      return make_err(ClientError::unsupported("published observation requires an existing shared Zenoh session"));
    }
    auto h = backend::ClientAccess::backend(client).subscribe(*entry, path);
    if (!h) return make_err(std::move(h).error());
    return std::pair<StreamHandle, std::uint8_t>(std::move(h).value(), encoding);
  }
}

}  // namespace tovi_client::stream
