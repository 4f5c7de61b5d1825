#pragma once
// The stream manager of one device session: SUB and PUB streams shared by reference count,
// CANCEL when the last user lets go, cancel-all at session end, and publishing host data as one
// STREAM_DATA frame (<= 1400 bytes) or FRAGMENTED_STREAM_DATA frames (1024-byte fragments, at
// most 64).
//
//   auto sm = StreamManager::create(client, session_id);     // and run sm->cancel_worker(rx)
//   auto [id, rx] = (co_await sm->stream_subscribe("imu/palm", 0x10, 3)).value();
//   sm->publish_stream_data_blocking(pub_id, bytes);         // from any plain thread
//
// Every table change and every SUB / PUB / CANCEL_REQ exchange happens under one asynchronous
// mutex, so requests of one manager are strictly one after another.

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/message/actor.hpp"
#include "tovi_client/records/raw_sample.hpp"
#include "tovi_client/stream/cancel.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/sync.hpp"

namespace tovi_client::stream {

inline constexpr std::size_t kSubChannelCapacity = 1024;
inline constexpr std::size_t kCancelQueueCapacity = 256;

struct StreamEntry {
  tovi_core::rt::broadcast::WeakSender<RawSample> sender;
  std::uint32_t ref_count = 0;
  std::uint16_t resource_id = 0;
  std::uint16_t node_id = 0;
  bool closed = false;
};

struct StreamTable {
  std::map<std::uint16_t, StreamEntry> streams;
  message::MessageClient client;
  std::uint32_t session_id = 0;
  std::uint16_t next_request_id = 1;
};

using Subscription = std::pair<std::uint16_t, tovi_core::rt::broadcast::Receiver<RawSample>>;

class StreamManager : public std::enable_shared_from_this<StreamManager> {
 public:
  // The manager and the receiving side of its cancel queue (for cancel_worker).
  static std::pair<std::shared_ptr<StreamManager>, tovi_core::rt::mpsc::Receiver<std::uint16_t>> create(
      message::MessageClient client, std::uint32_t session_id);

  tovi_core::rt::Task<ClientResult<Subscription>> stream_subscribe(std::string path, std::uint16_t resource_id,
                                                                   std::uint16_t node_id);
  tovi_core::rt::Task<ClientResult<std::uint16_t>> stream_publish(std::string path, std::uint16_t resource_id,
                                                                  std::uint16_t node_id);
  // Releases one reference (locks the table); CANCEL_REQ when it was the last.
  tovi_core::rt::Task<ClientResult<void>> cancel(std::uint16_t stream_id);
  tovi_core::rt::Task<ClientResult<void>> cancel_all_streams();
  tovi_core::rt::Task<ClientResult<void>> publish_stream_data(std::uint16_t stream_id, std::vector<std::uint8_t> data);
  tovi_core::rt::Task<ClientResult<void>> publish_encoded(message::Bytes frame);
  // From plain threads; a fast direct datagram for small payloads on UDP connections.
  ClientResult<void> publish_stream_data_blocking(std::uint16_t stream_id, std::span<const std::uint8_t> data);

  // Receives stream ids from the cancel queue until every sender is gone.
  tovi_core::rt::Task<void> cancel_worker(tovi_core::rt::mpsc::Receiver<std::uint16_t> rx);
  tovi_core::rt::mpsc::Sender<std::uint16_t> cancel_sender() const { return cancel_tx_; }
  // Snapshot for tests and diagnostics.
  std::vector<std::pair<std::uint16_t, StreamEntry>> entries();

 private:
  StreamManager() = default;
  struct Exchange;
  // With a dispatcher (SUB): registered for the granted stream by the reply's handler.
  tovi_core::rt::Task<ClientResult<message::Reply>> exchange(StreamTable& t, std::uint8_t type, std::uint16_t node_id,
                                                             std::uint16_t f1, std::uint16_t f2, bool has_f2,
                                                             std::optional<message::Dispatcher> dispatcher = std::nullopt);
  tovi_core::rt::Task<ClientResult<void>> stream_cancel(StreamTable& t, std::uint16_t stream_id);

  tovi_core::rt::Mutex<StreamTable> table_;
  tovi_core::rt::mpsc::Sender<std::uint16_t> cancel_tx_;
};

// A subscriber's handle: the receiver plus the cancel of its stream. Dropping it queues one
// release (StreamCancel), after the receiver is gone.
class StreamHandle {
 public:
  StreamHandle(std::uint16_t id, tovi_core::rt::broadcast::Receiver<RawSample> rx,
               tovi_core::rt::mpsc::Sender<std::uint16_t> cancel,
               tovi_core::rt::Handle serving = {})
      : cancel_(id, std::move(cancel), std::move(serving)), rx_(std::move(rx)) {}
  StreamHandle(StreamHandle&&) noexcept = default;
  StreamHandle& operator=(StreamHandle&&) = delete;
  std::uint16_t stream_id() const noexcept { return cancel_.stream_id(); }
  tovi_core::rt::broadcast::Receiver<RawSample>& receiver() noexcept { return rx_; }

 private:
  StreamCancel cancel_;  // declared first: destroyed after the receiver
  tovi_core::rt::broadcast::Receiver<RawSample> rx_;
};

}  // namespace tovi_client::stream
