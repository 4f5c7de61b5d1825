// The link session behind a client. The session sits behind a reader-writer lock: operations take
// the read lock only to copy the session's request handle and release it before any I/O; detach
// takes it for writing. Capability negotiation is the one user that holds the read lock across
// its page exchanges (and takes the capability write lock inside it, never the other way round).
#include <array>
#include <atomic>
#include <shared_mutex>

#include "client_backend.hpp"
#include "tovi_client/message/actor.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/shared_mutex.hpp"

namespace tovi_client::backend {

using tovi_core::make_err;
namespace link = tovi_core::link;
namespace msg = tovi_core::link::msg;

namespace {

constexpr const char* kManagerTarget = "tovi_client::manager";

ClientError disconnected() { return ClientError(ClientError::Kind::Disconnected); }
ClientError deser() { return protocol_error(ProtocolError::deserialize()); }
ClientError not_established() { return ClientError::session(SessionError{SessionError::Kind::NotEstablished}); }

// One page exchange of capability negotiation; the reply or the error.
ClientResult<message::Reply> page_exchange(const device::DeviceSession& s, std::uint32_t sid, std::uint8_t type,
                                           std::uint16_t request_id, std::uint8_t page_index) {
  auto f = message::build_page_request(type, sid, request_id, page_index);
  if (!f) return make_err(protocol_error(ProtocolError::serialize()));
  auto r = message::send_request(s.client(), *f, static_cast<std::uint8_t>(type + 1), s.runtime_handle());
  if (!r) return make_err(std::move(r).error());
  auto head = link::decode_reply_header_checked(r->payload);
  if (!head) return make_err(deser());
  if (head->status_code != 0) return make_err(protocol_error(ProtocolError::server_error(head->status_code)));
  return std::move(r).value();
}

// The listing goes on while the page after the reported one exists; a device reporting page 255
// has no next page (the 8-bit index would wrap), so that page ends the listing.
bool more_pages(std::uint8_t current_index, std::uint8_t total_count) {
  return current_index != 255 && current_index + 1 < total_count;
}

class LinkBackend final : public ClientBackend {
 public:
  explicit LinkBackend(std::unique_ptr<device::DeviceSession> s)
      : heartbeat_interval_ms_(s->options().heartbeat_interval_ms),
        timeout_count_(s->failure_threshold()),
        rt_(s->runtime_handle()),
        session_(std::move(s)) {}

  BackendKind kind() const noexcept override { return BackendKind::Link; }

  ClientResult<Bytes> get(const capability::ResourceRecord& rec, const std::string&) override {
    auto s = session_handle();
    if (!s) return make_err(disconnected());
    return s->get(rec.resource_id, rec.node_id);
  }
  ClientResult<void> set(const capability::ResourceRecord& rec, const std::string&,
                         std::span<const std::uint8_t> value) override {
    auto s = session_handle();
    if (!s) return make_err(disconnected());
    return s->set(rec.resource_id, rec.node_id, value);
  }
  ClientResult<Bytes> set_with_reply(const capability::ResourceRecord& rec, const std::string&,
                                     std::span<const std::uint8_t> value) override {
    auto s = session_handle();
    if (!s) return make_err(disconnected());
    return s->set_with_reply(rec.resource_id, rec.node_id, value);
  }
  ClientResult<stream::StreamHandle> subscribe(const capability::ResourceRecord& rec, const std::string&) override {
    auto s = session_handle();
    if (!s) return make_err(disconnected());
    auto h = s->subscribe(rec.resource_id, rec.node_id, rec.path);
    if (!h) return make_err(std::move(h).error());
    if (!s->stream_sender()) return make_err(disconnected());  // the handle's drop queues the release
    return h;
  }
  ClientResult<RawPublisher::PublishFn> raw_publisher(const std::string&) override {
    return make_err(ClientError::protocol("publish_raw only supported on Zenoh backend"));
  }
  ClientResult<PublisherCore> open_publisher(const capability::ResourceRecord& rec) override {
    auto s = session_handle();
    if (!s) return make_err(disconnected());
    auto id = s->publish(rec.resource_id, rec.node_id, rec.path);
    if (!id) return make_err(std::move(id).error());
    auto control = s->stream_sender();
    auto manager = s->stream_manager();
    if (!control || !manager) return make_err(disconnected());  // the PUB stands
    return ClientAccess::publisher(std::move(manager), std::move(*control), *id, static_cast<std::uint8_t>(rec.format),
                                   s->runtime_handle());
  }
  ClientResult<std::uint16_t> set_stream_rate(const DeviceClient& client, const std::string& stream_path,
                                              std::uint16_t hz) override;
  ClientResult<device::TimeSyncResult> sync_time() override {
    auto s = session_handle();
    if (!s || s->status().session_id == 0) return make_err(disconnected());
    return s->sync_time();
  }
  ClientResult<void> negotiate(const DeviceClient& client) override;

  bool is_connected() const override {
    std::shared_lock lk(mu_);
    return session_ && session_->is_connected();
  }
  tovi_core::rt::Handle runtime_handle() const override { return rt_; }
  tovi_core::rt::Handle task_runtime() const override {
    if (auto cur = tovi_core::rt::Handle::try_current()) return *cur;
    return rt_;
  }
  std::optional<RequestStats> request_stats() const override {
    auto s = session_handle();
    if (!s) return RequestStats{};
    const auto& c = s->client().counters();
    return RequestStats{c.requests.load(), c.request_retries.load(), c.request_timeouts.load()};
  }
  // The session's figures stay readable after a detach.
  std::uint64_t session_timeout_ms() const override { return std::uint64_t{heartbeat_interval_ms_} * timeout_count_; }
  std::uint16_t heartbeat_interval_ms() const override { return heartbeat_interval_ms_; }
  std::uint32_t session_timeout_count() const override { return timeout_count_; }
  std::shared_ptr<void> arc_self() const override { return nullptr; }

  std::optional<device::SessionHandle> session_handle() const override {
    std::shared_lock lk(mu_);
    if (!session_) return std::nullopt;
    return session_->session_handle();
  }
  std::optional<device::SessionHandle> detach() override {
    std::unique_ptr<device::DeviceSession> session;
    std::optional<device::SessionHandle> handle;
    {
      std::unique_lock lk(mu_);
      if (!session_) return std::nullopt;
      handle = session_->detach();
      session = std::move(session_);
    }
    return handle;  // the session itself goes here; its runtime lives on in the handle
  }
  ClientResult<void> end(std::optional<device::SessionHandle> session) override {
    if (session) return session->disconnect();
    return {};
  }

 private:
  ClientResult<void> negotiate_locked(const DeviceClient& client);

  const std::uint16_t heartbeat_interval_ms_;
  const std::uint32_t timeout_count_;
  const tovi_core::rt::Handle rt_;
  // Post-incremented (wrapping) for every request that capability negotiation sends.
  std::atomic<std::uint16_t> request_counter_{1};
  mutable tovi_core::platform::SharedMutex mu_;
  std::unique_ptr<device::DeviceSession> session_;
};

ClientResult<std::uint16_t> LinkBackend::set_stream_rate(const DeviceClient& client, const std::string& stream_path,
                                                         std::uint16_t hz) {
  std::array<std::uint8_t, 64> buf{};
  message::PostcardWriter w(buf);
  w.str(stream_path);
  w.varint(hz);
  if (!w.ok()) return make_err(protocol_error(ProtocolError::serialize()));

  auto rec = client.resolve_resource("rate/request");
  if (!rec) return make_err(ClientError::unsupported("device firmware does not implement rate control"));
  auto s = session_handle();
  if (!s) return make_err(disconnected());
  auto sid = s->established_session_id();
  if (!sid) return make_err(std::move(sid).error());
  auto f = message::build_set_request(*sid, rec->node_id, rec->resource_id, w.written());
  if (!f) return make_err(protocol_error(f.error()));
  auto reply = message::send_request(s->client(), *f, msg::SET_RESP, s->runtime_handle());
  if (!reply) return make_err(std::move(reply).error());
  auto head = link::decode_reply_header_checked(reply->payload);
  if (!head) return make_err(deser());
  switch (static_cast<link::StatusCode>(head->status_code)) {
    case link::StatusCode::Success: {
      auto body = message::decode_set_resp(reply->payload);
      if (!body) return make_err(deser());
      message::PostcardReader rd(body->value);
      const std::uint16_t applied = rd.u16();
      if (!rd.ok()) return make_err(deser());
      return applied;
    }
    case link::StatusCode::ResourceNotFound:
      return make_err(ClientError::unsupported("the device cannot change the rate of this stream"));
    case link::StatusCode::StreamNotFound: return make_err(ClientError(ClientError::Kind::StreamNotFound));
    default: return make_err(protocol_error(ProtocolError::server_error(head->status_code)));
  }
}

ClientResult<void> LinkBackend::negotiate(const DeviceClient& client) {
  ClientResult<void> r;
  {
    std::shared_lock lk(mu_);
    r = negotiate_locked(client);
  }
  if (!r) return r;
  client.prefetch_rate_capabilities();
  client.prefetch_hardware_info();
  return {};
}

ClientResult<void> LinkBackend::negotiate_locked(const DeviceClient& client) {
  const auto& s = session_;
  if (!s || !s->is_connected()) return make_err(not_established());
  auto sid = s->established_session_id();
  if (!sid) return make_err(not_established());

  TOVI_LOG_DEBUG(kManagerTarget, "Starting capability negotiation: fetching node types...");
  std::vector<capability::NodeTypeEntry> types;
  std::size_t declared = 0;
  for (std::uint8_t i = 0;; ++i) {
    auto r = page_exchange(*s, *sid, msg::NODE_TYPES_REQ, request_counter_.fetch_add(1), i);
    if (!r) return make_err(std::move(r).error());
    auto page = message::decode_node_type_resp(r->payload);
    if (!page) return make_err(deser());
    for (const auto& t : page->node_types) {
      TOVI_LOG_DEBUG(kManagerTarget, "capability page {}/{}: type_id={}, resources={}", page->current_index,
                     page->total_count, t.type_id, t.resources.size());
      capability::NodeTypeEntry e;
      e.type_id = t.type_id;
      for (const auto& ri : t.resources) {
        e.resources.push_back({ri.path, ri.resource_id, ri.schema_id, ri.internal, ri.default_priority, ri.access});
      }
      declared += e.resources.size();
      types.push_back(std::move(e));
    }
    if (declared > capability::kMaxDeclaredResources) {
      return make_err(ClientError::protocol(capability::too_many_resources_text(declared)));
    }
    TOVI_LOG_DEBUG(kManagerTarget, "Received {} node types (index {}/{})", page->node_types.size(),
                   page->current_index, page->total_count);
    if (!more_pages(page->current_index, page->total_count) || i == 255) break;
  }

  TOVI_LOG_DEBUG(kManagerTarget, "Fetching node list...");
  std::vector<capability::NodeEntry> nodes;
  for (std::uint8_t i = 0;; ++i) {
    auto r = page_exchange(*s, *sid, msg::NODE_LIST_REQ, request_counter_.fetch_add(1), i);
    if (!r) return make_err(std::move(r).error());
    auto page = message::decode_node_list_resp(r->payload);
    if (!page) return make_err(deser());
    for (const auto& n : page->nodes) nodes.push_back({n.path, n.node_id, n.type_id});
    TOVI_LOG_DEBUG(kManagerTarget, "Received {} nodes (index {}/{})", page->nodes.size(), page->current_index,
                   page->total_count);
    if (!more_pages(page->current_index, page->total_count) || i == 255) break;
  }

  if (auto refused = capability::capability_bounds_error(types, nodes)) {
    TOVI_LOG_WARN(kManagerTarget, "Capability negotiation refused: {}", *refused);
    return make_err(ClientError::protocol(std::move(*refused)));
  }
  auto cap = capability::dedup_capabilities(types, nodes);
  TOVI_LOG_DEBUG(kManagerTarget, "Capability negotiation complete: {} node types, {} nodes, {} resources",
                 types.size(), nodes.size(), cap.resource_list.size());
  client.store_capability(std::move(cap));
  return {};
}

}  // namespace

std::unique_ptr<ClientBackend> make_link_backend(std::unique_ptr<device::DeviceSession> session) {
  return std::make_unique<LinkBackend>(std::move(session));
}

PublisherCore ClientAccess::publisher(std::shared_ptr<stream::StreamManager> manager, StreamControl control,
                                      std::uint16_t stream_id, std::uint8_t encoding,
                                      tovi_core::rt::Handle serving) {
  PublisherCore p;
  p.manager_ = std::move(manager);
  p.cancel_ = stream::StreamCancel(stream_id, std::move(control), std::move(serving));
  p.encoding_ = encoding;
  return p;
}

}  // namespace tovi_client::backend
