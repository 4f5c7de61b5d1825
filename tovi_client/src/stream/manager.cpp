/*
 * Keeps a table of the device's streams, keyed by stream id, and runs the subscribe, publish and
 * cancel requests that change it. Each request runs with the table lock held from before sending
 * until its reply is handled, so requests made through one manager go out one at a time. Samples
 * bypass the lock: the sending paths copy the client and ids out of the table, release it, then
 * send. Local subscribers of one resource share a stream through a reference count, and the last
 * to cancel triggers the wire request. Cancels from code that cannot await go through a bounded
 * queue, which a worker drains.
 */
#include "tovi_client/stream/manager.hpp"

#include <fmt/format.h>

#include <array>

#include "tovi_client/message/reassembler.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::stream {

namespace rt = tovi_core::rt;
namespace link = tovi_core::link;
using message::PostcardWriter;
using tovi_core::make_err;

namespace {
constexpr const char* kTarget = "tovi_client::stream::manager";
// Used by the queued cancel path, cancel_worker and StreamCancel::send, so its messages can be
// filtered apart from those of direct calls.
constexpr const char* kStreamTarget = "tovi_client::stream";

// Reports a codec failure as a protocol error, so callers of the manager handle a single error
// type.
ClientError codec_error(link::CodecError e) { return ClientError::protocol(std::string(link::to_string(e))); }
}  // namespace

// The receiver goes back to the caller instead of staying in the manager, because cancel_worker
// takes it by value and must be started separately. Until something drains it, queued cancels only
// accumulate up to kCancelQueueCapacity.
std::pair<std::shared_ptr<StreamManager>, rt::mpsc::Receiver<std::uint16_t>> StreamManager::create(
    message::MessageClient client, std::uint32_t session_id) {
  std::shared_ptr<StreamManager> m(new StreamManager());
  // No lock is needed yet: the manager has just been created and nothing else holds a pointer to
  // it.
  auto& t = m->table_.get_unchecked();
  t.client = std::move(client);
  t.session_id = session_id;
  auto ch_ = rt::mpsc::channel<std::uint16_t>(kCancelQueueCapacity);
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  m->cancel_tx_ = std::move(tx);
  return {std::move(m), std::move(rx)};
}

// Sends one request and returns its reply once the type and minimum length are checked; the status
// code is left to the caller. The caller must hold the table lock for the whole call, since t is
// used across the suspension. With has_f2 false the body is a cancel carrying f1 alone, and f2 is
// ignored.
rt::Task<ClientResult<message::Reply>> StreamManager::exchange(StreamTable& t, std::uint8_t type,
                                                               std::uint16_t node_id, std::uint16_t f1,
                                                               std::uint16_t f2, bool has_f2,
                                                               std::optional<message::Dispatcher> dispatcher) {
  std::array<std::uint8_t, 32> scratch{};
  PostcardWriter w(scratch);
  // The id is consumed even if encoding or sending fails later, so a failed request does not share
  // its id with the next one. The cast makes it wrap: after 65535 comes 0.
  const std::uint16_t request_id = t.next_request_id;
  t.next_request_id = static_cast<std::uint16_t>(t.next_request_id + 1);
  if (has_f2) message::encode(w, message::StreamReqBody{1, request_id, f1, f2});  // SUB, PUB
  else message::encode(w, message::CancelReqBody{1, request_id, f1});

  if (!w.ok()) co_return make_err(codec_error(link::CodecError::SerializeError));
  link::ControlFrame f;
  f.header = message::make_header(type, t.session_id, 0, node_id);
  if (auto r = f.set_payload(w.written()); !r.ok()) co_return make_err(codec_error(r.error()));
  auto reply = co_await message::raw_link_request_encoded(t.client, f.header, f.payload(), std::move(dispatcher));
  if (!reply.ok()) co_return make_err(std::move(reply.error()));
  // A reply's type is its request's type plus one: a request of type 0x10 would accept only 0x11.
  // The sum is computed as int, so it does not wrap at 0xFF.
  if (reply->header.msg_type != type + 1) {
    co_return make_err(ClientError::protocol(fmt::format("Unexpected response type: 0x{:02X}", reply->header.msg_type)));
  }
  // Callers dereference decode_reply_header's result without a check and rely on this length test
  // having passed.
  if (reply->payload.size() < link::kReplyHeaderLen) co_return make_err(codec_error(link::CodecError::DeserializeError));
  co_return std::move(reply.value());
}

// Joins a stream already open for the same resource and node, or asks the device for a new one.
// Because the lock is held throughout, two concurrent subscribes to one resource cannot both send
// a SUB: the second waits, then finds the first one's entry.
rt::Task<ClientResult<Subscription>> StreamManager::stream_subscribe(std::string path, std::uint16_t resource_id,
                                                                     std::uint16_t node_id) {
  // Keeps the manager alive while the coroutine is suspended. It is declared before the guard so
  // that the guard, destroyed first, unlocks a table that still exists.
  auto self = shared_from_this();
  auto guard = co_await table_.lock();
  StreamTable& t = *guard;
  for (auto& [id, e] : t.streams) {
    if (e.closed || e.resource_id != resource_id || e.node_id != node_id) continue;
    // The strong sender lives only until this call returns, so joining does not prolong the
    // channel. If the upgrade fails the channel has ended, and the caller gets Disconnected rather
    // than a receiver that would stay silent.
    auto sender = e.sender.upgrade();
    if (!sender) co_return make_err(ClientError(ClientError::Kind::Disconnected));
    ++e.ref_count;
    TOVI_LOG_DEBUG(kTarget,
                   "Joining existing active stream for {} (resource_id={}, stream_id={}, ref_count={}) without wire SUB",
                   path, resource_id, id, e.ref_count);
    co_return Subscription{id, sender->subscribe()};
  }
  // The stream's channel exists before the SUB goes out: the reply that grants the stream registers
  // it with the link, so the stream's first frames already find their subscriber.
  auto ch_ = rt::broadcast::channel<RawSample>(kSubChannelCapacity);
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
  // Taken before tx is moved into the request; afterwards the manager has no other way to reach
  // the channel.
  auto weak = tx.downgrade();
  auto reply = co_await exchange(t, link::msg::SUB, node_id, resource_id, 100, true, std::move(tx));
  if (!reply.ok()) co_return make_err(std::move(reply.error()));
  const auto head = link::decode_reply_header(reply->payload);
  if (head->status_code != 0) {
    co_return make_err(ClientError::protocol(fmt::format("SUB failed: status_code={}", head->status_code)));
  }
  auto body = message::decode_stream_resp(reply->payload);
  if (!body.ok()) co_return make_err(codec_error(body.error()));
  const std::uint16_t id = body->stream_id;
  // The link holds the only strong sender; none means it closed before the stream was registered.
  if (!weak.upgrade()) co_return make_err(ClientError(ClientError::Kind::Disconnected));
  // The count starts at 1 for this subscriber. If the device grants an id that is still in the
  // table, the new entry replaces the old one.
  t.streams.insert_or_assign(id, StreamEntry{weak, 1, resource_id, node_id, false});
  TOVI_LOG_DEBUG(kTarget, "Subscribed to {} (resource_id={}, stream_id={})", path, resource_id, id);
  co_return Subscription{id, std::move(rx)};
}

// Unlike a subscribe, this never joins an existing entry: each call sends its own PUB and records
// the id the device grants.
rt::Task<ClientResult<std::uint16_t>> StreamManager::stream_publish(std::string path, std::uint16_t resource_id,
                                                                    std::uint16_t node_id) {
  auto self = shared_from_this();
  auto guard = co_await table_.lock();
  StreamTable& t = *guard;
  auto reply = co_await exchange(t, link::msg::PUB, node_id, resource_id, 0, true);
  if (!reply.ok()) co_return make_err(std::move(reply.error()));
  const auto head = link::decode_reply_header(reply->payload);
  if (head->status_code != 0) {
    co_return make_err(ClientError::protocol(fmt::format("PUB failed: status_code={}", head->status_code)));
  }
  auto body = message::decode_stream_resp(reply->payload);
  if (!body.ok()) co_return make_err(codec_error(body.error()));
  const std::uint16_t id = body->stream_id;
  rt::broadcast::WeakSender<RawSample> weak;
  {
    // A published stream delivers no samples locally, but its entry needs a sender. Both channel
    // ends are destroyed at the end of this block, so the weak sender left behind can no longer be
    // upgraded.
    auto ch_ = rt::broadcast::channel<RawSample>(1);
  auto tx = std::move(ch_.first);
  auto rx = std::move(ch_.second);
    weak = tx.downgrade();
  }
  // The entry lets publish_stream_data find the node and stream_cancel end the stream. With a
  // count of 1, the first cancel goes out to the device.
  t.streams.insert_or_assign(id, StreamEntry{weak, 1, 0, node_id, false});
  TOVI_LOG_DEBUG(kTarget, "Publishing to {} (resource_id={}, stream_id={})", path, resource_id, id);
  co_return id;
}

// Drops one reference, and ends the stream on the device when it was the last. The caller must
// hold the table lock. An unknown id counts as success, so cancelling twice is harmless.
rt::Task<ClientResult<void>> StreamManager::stream_cancel(StreamTable& t, std::uint16_t stream_id) {
  auto it = t.streams.find(stream_id);
  if (it == t.streams.end() || it->second.closed) {
    TOVI_LOG_DEBUG(kTarget, "Stream {} not active, skip cancel", stream_id);
    co_return ClientResult<void>{};
  }
  // Example: a subscribe and one join give a count of 2. The first cancel lowers it to 1 and sends
  // nothing; the second finds 1 and sends CANCEL_REQ.
  if (it->second.ref_count > 1) {
    --it->second.ref_count;
    TOVI_LOG_DEBUG(kTarget, "Stream {} ref_count decreased to {}, skip cancel", stream_id, it->second.ref_count);
    co_return ClientResult<void>{};
  }
  auto reply = co_await exchange(t, link::msg::CANCEL_REQ, it->second.node_id, stream_id, 0, false);
  // On this path the entry stays in the table with its count of 1, so a later cancel sends the
  // request again.
  if (!reply.ok()) co_return make_err(std::move(reply.error()));
  const auto head = link::decode_reply_header(reply->payload);
  // A refusal by the device is only logged: the stream is still unregistered and erased here, and
  // the caller sees success.
  if (head->status_code != 0) {
    TOVI_LOG_WARN(kTarget, "Cancel stream {} failed: status_code={}", stream_id, head->status_code);
  }
  co_await t.client.unregister_stream(stream_id);
  // A cancelled stream leaves the table: the device grants new ids for new streams, so entries
  // kept for ended ones would pile up with every subscribe and cancel.
  t.streams.erase(stream_id);
  TOVI_LOG_DEBUG(kTarget, "Cancelled stream {}", stream_id);
  co_return ClientResult<void>{};
}

rt::Task<ClientResult<void>> StreamManager::cancel(std::uint16_t stream_id) {
  auto self = shared_from_this();
  auto guard = co_await table_.lock();
  co_return co_await stream_cancel(*guard, stream_id);
}

// Ends every stream in the table when called, however many subscribers each has. Failures are
// logged and do not stop the loop, so the result is always success.
rt::Task<ClientResult<void>> StreamManager::cancel_all_streams() {
  auto self = shared_from_this();
  std::vector<std::uint16_t> ids;
  {
    // The ids are copied first because stream_cancel erases entries, which would invalidate an
    // iteration over the map. The lock is then retaken per id, letting other calls in between; a
    // stream opened meanwhile is not in the list and stays open.
    auto guard = co_await table_.lock();
    for (const auto& [id, e] : guard->streams) ids.push_back(id);
  }
  if (ids.empty()) co_return ClientResult<void>{};
  TOVI_LOG_DEBUG(kTarget, "Cancelling {} active streams", ids.size());
  for (std::uint16_t id : ids) {
    auto guard = co_await table_.lock();
    // Forces the count to 1 so that stream_cancel sends the request instead of merely dropping one
    // reference.
    if (auto e = guard->streams.find(id); e != guard->streams.end()) e->second.ref_count = 1;
    auto r = co_await stream_cancel(*guard, id);
    // Repeated here for the case where the cancel failed and stream_cancel kept the entry.
    guard->streams.erase(id);
    if (!r.ok()) TOVI_LOG_WARN(kTarget, "Failed to cancel stream {}: {}", id, r.error().to_string());
  }
  co_return ClientResult<void>{};
}

// Serves queued cancels one at a time until the channel closes or the manager is gone. A failed
// cancel is logged and the loop goes on to the next id.
rt::Task<void> StreamManager::cancel_worker(rt::mpsc::Receiver<std::uint16_t> rx) {
  // Holds the manager only weakly between ids, so the worker never keeps a finished session alive.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  for (;;) {
    auto id = co_await rx.recv();
    if (!id) break;
    auto self = weak.lock();
    if (!self) break;
    // Declared after self, so each turn unlocks the table before releasing what may be the last
    // reference to the manager.
    auto guard = co_await self->table_.lock();
    auto r = co_await self->stream_cancel(*guard, *id);
    if (!r.ok()) TOVI_LOG_WARN(kStreamTarget, "Failed to cancel stream {}: {}", *id, r.error().to_string());
  }
}

// A snapshot that never waits. It is also empty when the lock is taken, for instance while a
// request awaits its reply, so an empty result does not prove that there are no streams.
std::vector<std::pair<std::uint16_t, StreamEntry>> StreamManager::entries() {
  auto guard = table_.try_lock();
  std::vector<std::pair<std::uint16_t, StreamEntry>> out;
  if (guard) {
    for (const auto& [id, e] : (*guard)->streams) out.emplace_back(id, e);
  }
  return out;
}

// Sends a frame that is already encoded, sequence number included. It takes no reference to the
// manager itself, so the caller must keep the manager alive until it finishes.
rt::Task<ClientResult<void>> StreamManager::publish_encoded(message::Bytes frame) {
  message::MessageClient client;
  {
    auto guard = co_await table_.lock();
    client = guard->client;
  }
  auto sending = client.send(std::move(frame));
  co_return co_await std::move(sending);
}

// Sends one sample as a single frame, or as fragments when it exceeds kSingleFrameStreamLimit;
// data of exactly the limit still goes in one frame. The lock covers only the lookup, so a slow
// send does not hold up subscribes and cancels.
rt::Task<ClientResult<void>> StreamManager::publish_stream_data(std::uint16_t stream_id, std::vector<std::uint8_t> data) {
  auto self = shared_from_this();
  std::uint16_t node_id = 0;
  std::uint32_t session_id = 0;
  message::MessageClient client;
  {
    auto guard = co_await table_.lock();
    auto it = guard->streams.find(stream_id);
    if (it == guard->streams.end()) co_return make_err(ClientError::protocol(fmt::format("Stream {} not found", stream_id)));
    node_id = it->second.node_id;
    session_id = guard->session_id;
    client = guard->client;
  }
  // Read once, before any splitting, so all fragments of a sample are built with the same
  // timestamp.
  const std::uint64_t ts = message::unix_time_us();
  if (data.size() <= link::kSingleFrameStreamLimit) {
    auto f = message::build_stream_data_frame(session_id, node_id, stream_id, ts, data);
    if (!f.ok()) co_return make_err(std::move(f.error()));
    // Must be set before encoding, which writes the header into the bytes that are sent.
    f->header.seq = client.next_seq();
    auto encoded = message::encode_link_frame(f->header, f->payload());
    if (!encoded.ok()) {
      co_return make_err(ClientError::protocol(fmt::format("Encode failed: {}", link::to_string(encoded.error()))));
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>(std::move(*encoded));
    auto sending = client.send(std::move(out));
    co_return co_await std::move(sending);
  }
  const std::uint32_t first = client.next_seq();
  auto frames = message::build_fragment_frames(message::kFragmentSize, session_id, first, node_id, stream_id, ts, data);
  if (!frames.ok()) {
    co_return make_err(ClientError::protocol(fmt::format("Fragmentation failed: {}", message::debug_name(frames.error()))));
  }
  TOVI_LOG_DEBUG(kTarget, "Sending {} fragments for stream_id={}, data_len={}", frames->size(), stream_id, data.size());
  // Each send is awaited before the next, which keeps the fragments in order. The first failure
  // ends the loop; fragments before it have already been sent.
  for (auto& fr : *frames) {
    message::Bytes bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(fr));
    auto sending = client.send(std::move(bytes));
    auto r = co_await std::move(sending);
    if (!r.ok()) co_return r;
  }
  co_return ClientResult<void>{};
}

// Tries to send a small sample straight from the calling thread and falls back to running a
// coroutine to completion. The fallback serves larger data, a busy table lock, a client with no
// direct socket, and a direct send that could not go out at once.
ClientResult<void> StreamManager::publish_stream_data_blocking(std::uint16_t stream_id,
                                                               std::span<const std::uint8_t> data) {
  // Blocking here would stop the one thread that has to run the task. Outside any runtime
  // current_kind() is empty, which does not equal CurrentThread, so such callers pass.
  if (rt::current_kind() == rt::RuntimeKind::CurrentThread) {
    return make_err(ClientError(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  message::Bytes encoded;
  if (data.size() <= link::kSingleFrameStreamLimit) {
    if (auto guard = table_.try_lock()) {
      StreamTable& t = **guard;
      const auto& direct = t.client.direct_socket();
      if (direct) {
        auto it = t.streams.find(stream_id);
        if (it == t.streams.end()) return make_err(ClientError::protocol(fmt::format("Stream {} not found", stream_id)));
        const std::uint16_t node_id = it->second.node_id;
        const std::uint32_t session_id = t.session_id;
        message::MessageClient client = t.client;
        // Unlocked before building and sending, so other threads can use the table meanwhile.
        guard->unlock();
        auto f = message::build_stream_data_frame(session_id, node_id, stream_id, message::unix_time_us(), data);
        if (!f.ok()) return make_err(std::move(f.error()));
        f->header.seq = client.next_seq();
        std::array<std::uint8_t, link::kMaxFrameLen> out;
        auto n = link::write_link_frame(*f, out);
        if (!n.ok()) return make_err(ClientError::protocol(fmt::format("Encode failed: {}", link::to_string(n.error()))));
        const std::span<const std::uint8_t> bytes(out.data(), *n);
        if (auto sock = direct->lock()) {
          auto r = transport::udp_send_direct(*sock, bytes);
          if (r.kind == transport::DirectSendResult::Kind::Sent) return {};
          if (r.kind == transport::DirectSendResult::Kind::Error) return make_err(ClientError(TransportError::io(r.error)));
        }
        // Reached when the socket is gone, closed or would block. The bytes are kept as encoded,
        // so the fallback sends this same frame with the sequence number already drawn.
        encoded = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
      }
    }
  }
  // Holds the manager for the blocking wait, which publish_encoded relies on.
  auto self = shared_from_this();
  auto task = encoded ? publish_encoded(std::move(encoded))
                      : publish_stream_data(stream_id, std::vector<std::uint8_t>(data.begin(), data.end()));
  // A thread already inside a runtime uses that one; any other thread borrows the fallback
  // runtime.
  if (rt::current_kind()) return rt::block_on(std::move(task));
  return rt::fallback_handle().block_on(std::move(task));
}

// Queues the cancel without waiting, so it can be called from code that cannot suspend. Disarming
// comes first, so repeated calls queue the id at most once, even if the first attempt fails.
void StreamCancel::send() noexcept {
  if (!std::exchange(armed_, false)) return;
  const std::uint16_t id = id_;
  auto r = queue_.try_send(id);
  if (r.ok()) return;
  // Affects only the log level: a closed channel is a warning on a runtime thread and a debug
  // message elsewhere.
  const bool on_runtime = rt::in_runtime();
  if (r.error().kind == rt::mpsc::TrySendError<std::uint16_t>::Kind::Closed) {
    if (on_runtime) {
      TOVI_LOG_WARN(kStreamTarget, "Failed to send cancel for stream {}: {}", id, "channel closed");
    } else {
      TOVI_LOG_DEBUG(kStreamTarget, "Failed to send cancel for stream {} (no async context): {}", id, "channel closed");
    }
    return;
  }
  // Full. Only a served queue drains; the id waits for room in a task of the serving runtime.
  if (!serving_) return;
  // The function is noexcept, so an exception escaping from spawn would terminate the process.
  try {
    // The task owns copies of the sender and the id, because this object may be destroyed before
    // the queue has room.
    serving_.spawn([tx = queue_, id]() mutable -> rt::Task<void> {
      auto sent = co_await tx.send(id);
      if (!sent.ok()) TOVI_LOG_WARN(kStreamTarget, "Failed to send cancel for stream {}: {}", id, "channel closed");
    }).detach();
  } catch (...) {
    // The serving runtime is gone: so is the session that would act on the id.
  }
}

}  // namespace tovi_client::stream
