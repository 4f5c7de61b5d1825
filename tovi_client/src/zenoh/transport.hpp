#pragma once
// Links (TCP, UDP unicast) and the unicast transport that runs on one link:
// establishment (Init/Open with cookie), lease and keep-alive, Close, Frame
// batching with sequence numbers, Fragment split and bounded reassembly.
//
// Everything runs on an asio::any_io_executor handed in by the owner; nothing
// here owns threads.

// A standard header first: Asio picks its aligned allocator from libstdc++'s
// configuration, and every translation unit must see the same choice.
#include <cstddef>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tovi_client/zenoh/codec.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::zenoh::detail {

using Clock = std::chrono::steady_clock;

inline int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Endpoint {
  enum class Proto { Tcp, Udp } proto = Proto::Tcp;
  std::string host;
  uint16_t port = 0;
  std::string to_string() const;
  static tovi_core::Result<Endpoint, std::string> parse(std::string_view text);
};

// Threads of a session's own runtime (its blocking pool) on which its established TCP links read:
// a receive that waits on the socket itself is the system's shortest way from a message's arrival
// to its handler, with no readiness wait and no read that finds nothing. At most `cap` links at a
// time read so; the others stay on the links' event loop. Each thread counts as one of the
// runtime's workers (the calls that must not block a worker refuse there too), and every handler
// of the session's links, on the loop or on such a thread, runs under `turn()`: one at a time.
class ReceiveThreads : public std::enable_shared_from_this<ReceiveThreads> {
 public:
  ReceiveThreads(tovi_core::rt::Handle runtime, size_t cap) : rt_(std::move(runtime)), cap_(cap) {}
  std::recursive_mutex& turn() { return turn_; }
  // Takes a place for one more link's thread: false when every place is taken or the session
  // closes. A place taken goes back with give_back(), or through start().
  bool reserve();
  void give_back();
  // Runs `body` on such a thread in a place reserve() took, which is given back once `body` has
  // returned. False (the place given back) when `body` will not run.
  bool start(std::function<void()> body);
  // A link's blocking job beside its thread (a write the socket cannot take at once).
  void run_blocking(std::function<void()> job);
  // No thread starts from now on; waits up to `d` for those running to end. True when none is left.
  bool close_and_wait(std::chrono::milliseconds d);

 private:
  tovi_core::rt::Handle rt_;
  const size_t cap_;
  std::recursive_mutex turn_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t taken_ = 0;
  bool closed_ = false;
};

// A link moves whole batches. TCP prefixes each with its 16-bit little-endian
// length; UDP sends one batch per datagram.
class Link : public std::enable_shared_from_this<Link> {
 public:
  using OnBatch = std::function<void(ByteView)>;
  using OnError = std::function<void(const std::string&)>;
  virtual ~Link() = default;
  virtual void start(OnBatch on_batch, OnError on_error) = 0;
  // Batches carry their 16-bit little-endian length in the first two bytes;
  // streamed links send them as they are, datagram links skip those bytes.
  // write() sends asynchronously, in order.
  virtual void write(std::shared_ptr<std::vector<Bytes>> batches, std::function<void(std::error_code)> done) = 0;
  // Sends what the socket takes right now without blocking, from the calling
  // thread, and removes it from `batches`. True when everything went out.
  // The room of the first batch that went out is handed back in `spare`
  // (emptied) for a next batch. Never called while a write() is in flight.
  virtual bool try_write(std::vector<Bytes>& batches, Bytes& spare) {
    (void)batches;
    (void)spare;
    return false;
  }
  virtual void close() = 0;
  // Closes at once and abortively: what the system still holds unsent is dropped and a connection
  // is reset, so that its buffers go now and the peer learns of the end. For a peer that takes
  // nothing, behind whose data an orderly close would wait for as long as the system retries.
  virtual void abort() { close(); }
  // From the link's own handler (the batch that established its transport): reading goes on with
  // a thread of `threads` once that handler is done, if the link can (a TCP link, a place free).
  virtual void read_on_own_thread(std::shared_ptr<ReceiveThreads> threads) { (void)threads; }
  // When the peer last took some of what was sent (now_ns(); 0: never, or the link cannot tell).
  virtual int64_t last_sent_ns() const { return 0; }
  virtual bool streamed() const = 0;
  virtual uint16_t mtu() const = 0;
  virtual std::string describe() const = 0;
  // Largest batch accepted from the peer (set once sizes are negotiated).
  void set_max_batch(uint16_t n) { max_batch_.store(n); }

 protected:
  std::atomic<uint16_t> max_batch_{65535};
};

// one_thread: the executor runs its handlers on one thread only (a session's own runtime), so a
// link's socket operations need no strand to keep them apart.
std::shared_ptr<Link> make_tcp_link(asio::ip::tcp::socket socket, bool one_thread = false);
std::shared_ptr<Link> make_udp_link(asio::ip::udp::socket socket);  // connected socket

// Opens a link to an endpoint; calls `done` with the link or an error text.
void connect_link(const asio::any_io_executor& ex, const Endpoint& ep, std::chrono::milliseconds timeout,
                  std::function<void(std::shared_ptr<Link>, std::string)> done, bool one_thread = false);

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Endpoint local() const = 0;
  virtual void close() = 0;
};
using OnAccept = std::function<void(std::shared_ptr<Link>)>;
tovi_core::Result<std::shared_ptr<Listener>, std::string> listen_link(const asio::any_io_executor& ex,
                                                                      const Endpoint& ep, OnAccept on_accept,
                                                                      bool one_thread = false);

class Transport;

class TransportEvents {
 public:
  virtual ~TransportEvents() = default;
  // Return false to refuse the transport (e.g. a second one to the same peer).
  virtual bool on_established(const std::shared_ptr<Transport>& t) = 0;
  virtual void on_network(const std::shared_ptr<Transport>& t, NetworkMessage&& msg) = 0;
  virtual void on_closed(const std::shared_ptr<Transport>& t, const std::string& why) = 0;
};

// What the transports of one session hold queued (or being written), all together, against the
// session's bound (Config::max_session_queued_bytes).
// Each transport of the session enrolls, so that a message that must not be dropped and finds
// the bound reached can have the links that hold the most closed instead of its own.
struct QueueBudget {
  explicit QueueBudget(size_t bound) : limit(bound) {}
  const size_t limit;
  std::atomic<size_t> used{0};

  void enroll(const std::shared_ptr<Transport>& t);
  void leave(uint64_t id);
  // The links to close, those that hold the most first, so that `n` more bytes fit within the
  // bound; those chosen before and not yet closed count as gone already. Empty when `n` fits.
  std::vector<std::shared_ptr<Transport>> make_room(size_t n);

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<Transport>> members_;
};

struct TransportParams {
  ZenohId zid;
  WhatAmI whatami = WhatAmI::Peer;
  uint64_t lease_ms = 10000;
  unsigned keep_alive = 4;
  uint16_t batch_size = 65535;
  size_t max_message_size = 16u << 20;
  size_t max_queued_bytes = 64u << 20;
  std::shared_ptr<QueueBudget> budget;  // the session's (none: only the link's own bound holds)
  std::chrono::milliseconds open_timeout{10000};
  // The session's receive threads (none: every link stays on the loop, no turn is taken).
  std::shared_ptr<ReceiveThreads> receive;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport(asio::any_io_executor ex, std::shared_ptr<Link> link, TransportParams params,
            std::weak_ptr<TransportEvents> events, bool initiator);
  ~Transport();
  void start();
  // express: the message and what is batched before it go out now, even while a received batch
  // is being processed or messages follow each other closely.
  void send(const NetworkMessage& msg, bool reliable = true, bool express = false);
  // Several reliable messages in their order, which leave together in as few batches as they fit
  // (one write, where `send` for each might write each on its own).
  void send_each(const std::vector<const NetworkMessage*>& msgs);
  void close(uint8_t reason = close_reason::kGeneric);

  uint64_t id() const { return id_; }
  bool established() const { return established_.load(); }
  const ZenohId& remote_zid() const { return remote_zid_; }
  WhatAmI remote_whatami() const { return remote_whatami_; }
  uint64_t remote_lease_ms() const { return remote_lease_ms_; }
  // What it holds queued or being written, as a look from another thread.
  size_t held_bytes() const { return held_.load(std::memory_order_relaxed); }
  // When the peer last sent us anything (its start, before it did).
  int64_t last_heard_ns() const { return last_rx_ns_.load(); }
  // Whether the peer has sent anything at all.
  bool heard_from() const { return heard_.load(std::memory_order_relaxed); }
  uint16_t batch_size() const { return batch_size_; }
  const std::string& describe() const { return describe_; }

 private:
  struct RxChannel {
    uint64_t last = 0;
    bool defrag_active = false;
    bool defrag_skip = false;
    Bytes defrag;
  };
  struct BatchScope;
  static thread_local BatchScope* t_batch_scope_;
  // Joins the batch being processed on this thread, when it is the same owner's: held (corked)
  // until that batch is done.
  void hold_in_scope_locked();
  void on_batch(ByteView batch);
  void handle_establishment(TransportMessage& m);
  void handle_established(TransportMessage& m);
  void deliver_frame(bool reliable, uint64_t sn, std::vector<NetworkMessage>& msgs);
  void deliver_fragment(const FragmentHeader& h, ByteView payload);
  // Ends the transport: with `send_close`, after a Close message with that reason (the link closes
  // once it went out, or after a second); `abort`: at once, the link closed abortively, for a peer
  // that does not take what is sent.
  void finish(const std::string& why, std::optional<uint8_t> send_close, bool abort = false);
  void send_raw_locked(const auto& transport_msg);  // one standalone message in its own batch
  void kick_locked(bool express = false);
  void write_async(std::shared_ptr<std::vector<Bytes>> batches);
  void write_done();
  Bytes new_batch_locked();
  Bytes spare_;  // the room of a batch that went out, for the next one (under mu_)
  void push_batch_locked(Bytes&& b);
  void close_current_locked();
  // Whether a message of `n` bytes may be queued; one that must not be dropped and does not fit
  // has the link closed instead.
  bool fits_locked(size_t n, bool droppable);
  // Whether the peer took some of the write under way lately (kDrainingWindow), or none is.
  bool draining_locked() const;
  void set_queued_locked(size_t n);
  // Closes the link abortively, from the timers' strand, with a warning that names the peer.
  void close_congested(std::string why);
  void start_timers();
  void arm_keepalive();
  void arm_lease();
  bool newer(uint64_t last, uint64_t sn) const;

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;  // every timer operation runs here
  std::shared_ptr<Link> link_;
  TransportParams params_;
  std::weak_ptr<TransportEvents> events_;
  const TransportEvents* const owner_;  // compared only, never used to reach the owner
  BatchScope* held_by_ = nullptr;       // the batch scope holding it (under mu_)
  const bool initiator_;
  const uint64_t id_;
  std::string describe_;

  // Negotiated state (written during establishment on the read path).
  ZenohId remote_zid_;
  WhatAmI remote_whatami_ = WhatAmI::Peer;
  uint64_t remote_lease_ms_ = 10000;
  uint8_t resolution_ = kDefaultResolution;
  uint64_t mask_ = 0xffffffffu;
  uint16_t batch_size_ = 65535;
  uint64_t patch_ = 0;  // negotiated patch level
  Bytes cookie_;
  enum class Phase { AwaitInitSyn, AwaitInitAck, AwaitOpenSyn, AwaitOpenAck, Established, Closed };
  std::atomic<Phase> phase_;
  std::atomic<bool> established_{false};
  RxChannel rx_[2];  // [0] best effort, [1] reliable
  std::vector<TransportMessage> rx_msgs_;  // the last batch's messages, kept for their room

  // Transmit state.
  std::mutex mu_;
  bool closed_ = false;
  bool writing_ = false;
  bool close_after_write_ = false;
  uint64_t tx_sn_[2] = {0, 0};
  std::vector<Bytes> queue_;
  Bytes cur_;
  int cur_reliable_ = -1;  // reliability of the last frame in cur_, -1 none
  bool sent_since_tick_ = false;
  size_t queued_bytes_ = 0;      // queued or being written (counted in params_.budget too)
  std::atomic<size_t> held_{0};  // queued_bytes_, for other threads
  friend struct QueueBudget;
  std::atomic<bool> making_room_{false};  // chosen to be closed for the session's bound
  int64_t waiting_since_ns_ = 0; // when the write under way began, or the last one ended
  bool overflowed_ = false;      // a message that must not be dropped found no room: closing
  int cork_ = 0;                 // > 0 while a received batch is processed
  int64_t last_sync_write_ns_ = 0;

  std::atomic<int64_t> last_rx_ns_{0};
  std::atomic<bool> heard_{false};
  asio::steady_timer open_timer_;
  asio::steady_timer keepalive_timer_;
  asio::steady_timer lease_timer_;
  asio::steady_timer linger_timer_;
};

}  // namespace tovi_client::zenoh::detail
