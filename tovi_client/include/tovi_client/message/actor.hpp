#pragma once
// The message actor of one link connection and its handle.
//
// One MessageActor task per connection retransmits tracked requests whose reply is late (flags
// bit 0 set), fails them when their retransmissions are used up, and serves the commands of its
// MessageClients (cloneable; all clones share the command channel, counters and link core).
// Replies are matched to waiting requests by seq, and stream frames go through the Reassembler to
// the stream dispatchers, wherever the frame is received: on a UDP link that is the socket's I/O
// handler on the runtime's own thread, which completes the waiter directly, or a plain thread
// blocked on its request, which reads the socket meanwhile; a UDP request is also sent by its
// caller straight on the socket. On other links the actor receives and sends.
//
//   auto c = co_await connect_udp("127.0.0.1:7400", std::nullopt, cfg);   // starts the actor
//   auto reply = co_await raw_link_request(*c, frame);                   // Reply or ClientError
//   auto r = send_request(*c, frame, msg::GET_RESP, rt_handle);          // blocking form

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/records/device.hpp"
#include "tovi_client/records/raw_sample.hpp"
#include "tovi_client/transport/transport.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/oneshot.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"

namespace tovi_client::message {

struct RetryPolicy {
  enum class Kind : std::uint8_t { Fixed, Exponential } kind = Kind::Fixed;
  std::uint64_t delay_ms = 875;  // Fixed
  std::uint64_t base_ms = 0;     // Exponential
  std::uint64_t max_ms = 0;
  static RetryPolicy fixed(std::uint64_t d) { return {Kind::Fixed, d, 0, 0}; }
  static RetryPolicy exponential(std::uint64_t base, std::uint64_t max) { return {Kind::Exponential, 0, base, max}; }
};
// Delay before retransmission number n.
std::chrono::milliseconds retry_delay(const RetryPolicy& p, std::uint32_t n) noexcept;

struct ActorConfig {
  RetryPolicy retry_policy = RetryPolicy::fixed(875);
  std::uint32_t max_retries = 3;
  std::uint64_t request_timeout_ms = 3500;
  std::uint64_t command_capacity = 32;
  std::uint64_t retry_tick_ms = 50;
  bool retry_enabled = true;
  // The connection setup's config: Fixed delay of request_timeout_ms / (max_retries + 1).
  static ActorConfig for_connection(std::uint64_t request_timeout_ms, std::uint32_t max_retries);
};

struct LinkCounters {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> request_retries{0};
  std::atomic<std::uint64_t> request_timeouts{0};
  // Replies a blocked caller read from the socket itself (see send_request).
  std::atomic<std::uint64_t> replies_read_in_place{0};
};

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
using ReplySlot = tovi_core::rt::oneshot::Sender<tovi_core::Result<Bytes, ClientError>>;
using AckSlot = tovi_core::rt::oneshot::Sender<tovi_core::Result<void, ClientError>>;

using Dispatcher = tovi_core::rt::broadcast::Sender<RawSample>;

struct RequestCmd {
  std::uint32_t seq;
  Bytes frame;
  ReplySlot slot;
  // A SUB's stream dispatcher, registered by the reply that grants the stream (see
  // raw_link_request_encoded).
  std::optional<Dispatcher> dispatcher = std::nullopt;
};
struct SendCmd {
  Bytes frame;
  AckSlot slot;
};
struct RegisterStreamCmd {
  std::uint16_t stream_id;
  Dispatcher sender;
};
struct UnregisterStreamCmd {
  std::uint16_t stream_id;
};
struct ShutdownCmd {};
using ActorCommand = std::variant<RequestCmd, SendCmd, RegisterStreamCmd, UnregisterStreamCmd, ShutdownCmd>;

// A reply frame, CRC-checked: header and payload view into the shared bytes.
struct Reply {
  Bytes bytes;
  tovi_core::link::LinkFrameHeader header;
  std::span<const std::uint8_t> payload;
};

struct LinkCore;

class MessageClient {
 public:
  // Starts the actor as a detached task on `rt` over the transport.
  static MessageClient start(std::unique_ptr<transport::LinkTransport> t, const ActorConfig& cfg,
                             std::optional<std::weak_ptr<transport::UdpSocketShared>> direct,
                             const tovi_core::rt::Handle& rt);

  std::uint32_t next_seq() const noexcept { return seq_->fetch_add(1); }
  const ActorConfig& config() const noexcept { return cfg_; }
  const LinkCounters& counters() const noexcept { return *counters_; }
  const std::optional<std::weak_ptr<transport::UdpSocketShared>>& direct_socket() const noexcept { return direct_; }
  tovi_core::rt::mpsc::Sender<ActorCommand>& commands() noexcept { return tx_; }

  // Sends one encoded frame without tracking; the transport's result comes back.
  tovi_core::rt::Task<tovi_core::Result<void, ClientError>> send(Bytes frame) const;
  // Closes the link (close_link) and stops the actor.
  tovi_core::rt::Task<tovi_core::Result<void, ClientError>> shutdown() const;
  // Ends the link at once, from any thread: every waiting request gets Disconnected, every
  // stream dispatcher is dropped (its receivers read what they hold, then see the stream
  // closed), and later requests get Disconnected. The actor leaves at its next turn.
  void close_link() const;
  // The link is closed: by close_link, shutdown, or a failure of its transport (streams ended).
  bool link_closed() const noexcept;
  tovi_core::rt::Task<void> unregister_stream(std::uint16_t id) const;

 private:
  ActorConfig cfg_;
  tovi_core::rt::mpsc::Sender<ActorCommand> tx_;
  std::shared_ptr<std::atomic<std::uint32_t>> seq_;
  std::shared_ptr<LinkCounters> counters_;
  std::optional<std::weak_ptr<transport::UdpSocketShared>> direct_;
  friend struct LinkCoreAccess;  // actor.cpp: shared with the actor and the receive side
  std::shared_ptr<LinkCore> core_;
};

tovi_core::rt::Task<tovi_core::Result<MessageClient, ClientError>> connect_udp(std::string address,
                                                                               std::optional<std::string> local_ip,
                                                                               ActorConfig cfg,
                                                                               std::optional<tovi_core::rt::Handle> rt = std::nullopt);
struct UsbConnection {
  MessageClient client;
  DiscoveredDevice device;
};
// The actor runs on `rt` (default: the current runtime).
tovi_core::rt::Task<tovi_core::Result<UsbConnection, ClientError>> connect_usb(std::string port_name, ActorConfig cfg,
                                                                               std::uint8_t handedness,
                                                                               std::optional<tovi_core::rt::Handle> rt = std::nullopt);

// Stamps the frame with next_seq, sends it as a Request and waits for the reply, at most
// request_timeout_ms (a timer of its own: OperationTimeout comes at the limit); the reply's CRC
// is checked.
// Takes the seq and encodes at once (before the task runs); the task owns what it needs.
// With a dispatcher (a SUB): a CRC-checked reply with status 0 and a stream id registers it for
// that stream in the handler that takes the reply, before any later datagram is read, so no frame
// of the granted stream is lost. A refused, undecodable or abandoned reply registers nothing.
tovi_core::rt::Task<tovi_core::Result<Reply, ClientError>> raw_link_request_encoded(
    const MessageClient& c, tovi_core::link::LinkFrameHeader h, std::span<const std::uint8_t> payload,
    std::optional<Dispatcher> dispatcher = std::nullopt);

// Blocking: drives raw_link_request on the calling thread and checks the reply's msg_type, with
// the session's runtime `rt`. A worker of that runtime gets tovi_core::rt::BlockOnWorkerError; a
// current-thread runtime: CurrentThreadRuntimeNotSupported without sending anything. On a UDP link a plain thread reads
// the socket itself while it waits (when no other thread is reading it), dispatching whatever
// arrives in order, so its reply wakes it directly.
tovi_core::Result<Reply, ClientError> send_request(const MessageClient& c, const tovi_core::link::LinkFrame<>& frame,
                                                   std::uint8_t expected_msg_type, const tovi_core::rt::Handle& rt);

// Runs a task to completion from synchronous code under the rules above.
template <class T>
tovi_core::Result<T, ClientError> block_on_client(
    const tovi_core::rt::Handle& rt, tovi_core::rt::Task<tovi_core::Result<T, ClientError>> t,
    tovi_core::rt::SourceLocation caller = tovi_core::rt::SourceLocation::current()) {
  if (tovi_core::rt::current_kind() == tovi_core::rt::RuntimeKind::CurrentThread) {
    return tovi_core::make_err(ClientError(ClientError::Kind::CurrentThreadRuntimeNotSupported));
  }
  return rt.block_on(std::move(t), caller);
}

template <std::size_t C>
tovi_core::rt::Task<tovi_core::Result<Reply, ClientError>> raw_link_request(const MessageClient& c,
                                                                            const tovi_core::link::LinkFrame<C>& frame) {
  return raw_link_request_encoded(c, frame.header, frame.payload());
}

}  // namespace tovi_client::message
