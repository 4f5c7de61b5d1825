#pragma once
// A simulated link device on 127.0.0.1 UDP (or another address, ::1 too) and, optionally, on a
// pseudo-terminal.
//
//   tovi_sim::SimConfig cfg;  cfg.resources[{0, 0x10}] = {1, 2, 3};
//   tovi_sim::SimDevice dev(cfg);  dev.start();          // binds 127.0.0.1:<ephemeral>
//   dev.udp_address();                                   // "127.0.0.1:40123"
//   dev.faults([](auto& f) { f.drop_replies = {1}; });   // drop the first reply
//   dev.wait_received(msg::GET_REQ, 2, 2s);               // what it received, for assertions
//
// It serves DISCOVER (also on a separate discovery port), HELLO, HEARTBEAT, time probe/apply
// against a skewed clock, paged node types and node list, GET/SET on a resource table,
// SUB -> STREAM_DATA / fragmented STREAM_DATA at a set rate (optionally its first frames sent in
// the same burst as the SUB reply), PUB, CANCEL and DISCONNECT.
// It reads request bodies with its own decoder (requests.hpp), never the client's codec; frame
// heads and CRCs come from tovi_core's link frame codec.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovi_client/message/wire.hpp"
#include "tovi_core/link/frame.hpp"

namespace tovi_sim {

struct SimFaults {
  std::set<std::uint64_t> drop_replies;       // 1-based ordinals of replies (all types) to drop
  std::set<std::uint8_t> drop_types;          // reply types never answered
  std::map<std::uint8_t, int> drop_next;      // reply type -> how many of its next replies to drop
  std::chrono::milliseconds delay{0};         // delay before each reply
  bool duplicate = false;                     // send every reply twice
  bool bad_crc = false;                       // corrupt the CRC of every frame sent
  bool silence = false;                       // answer nothing, send no stream data
  std::vector<std::uint8_t> noise;            // bytes sent before each frame on the serial line
  bool split_frames = false;                  // serial: each frame in two writes
  std::chrono::milliseconds split_gap{20};
  std::map<std::uint8_t, std::uint16_t> status;  // request type -> status code of its reply
  // request type -> (status code, how many of its next replies carry it); after `status`
  std::map<std::uint8_t, std::pair<std::uint16_t, int>> status_next;
  std::vector<std::uint16_t> fragment_order;     // order of fragment indexes (empty: in order)
  std::set<std::uint16_t> lose_fragments;        // fragment indexes never sent
  std::size_t pad_last_fragment = 0;             // zero bytes after the last fragment's data, outside total_len
  std::uint32_t overstate_total_len = 0;         // added to the total_len the fragments announce
  std::uint32_t drop_stream_every = 0;           // every Nth unfragmented stream sample is lost (0: none)
  // Every Nth stream sample is sent `stream_stall` late, and the samples after it keep the late
  // schedule: a gap in time with no sample lost (0: none).
  std::uint32_t stall_stream_every = 0;
  std::chrono::milliseconds stream_stall{0};
};

// A GET or SET the device served, as its request log keeps it: the resource's full path (node
// path, "/", resource path), the value bytes of a SET (empty for a GET), when it arrived, and the
// frame's sequence number (a host's retransmission of a request carries the request's).
struct SimRequest {
  std::uint8_t msg_type = 0;
  std::uint16_t node = 0;
  std::uint16_t resource = 0;
  std::string path;
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
  std::uint32_t seq = 0;
};

// A handler's answer: the status code and the value bytes of the reply.
struct SimReply {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> value;
};

// Computes the reply of a GET or SET on one resource; none leaves the request to the resource
// table. Runs on the simulator's thread with its lock held: it must not call the SimDevice.
using SimResourceHandler = std::function<std::optional<SimReply>(const SimRequest&)>;

struct SimConfig {
  // IPv4, or IPv6 with or without brackets ("::1", "[::1]"): the link socket is of its family.
  std::string bind_ip = "127.0.0.1";
  std::uint16_t udp_port = 0;                  // 0: ephemeral
  std::optional<std::uint16_t> discover_port;  // a second socket answering DISCOVER only
  // Its address when not bind_ip; such a socket shares its port (SO_REUSEADDR), so several
  // devices in a test's own network namespace all hear one broadcast on 0.0.0.0.
  std::optional<std::string> discover_bind_ip;
  // The IPv4 address its DISCOVER replies name (a device with several addresses names the one to
  // use); unset: bind_ip, or when that is 0.0.0.0 the address of the interface that reaches the
  // asking host.
  std::optional<std::string> reply_ip;
  bool pty = false;                            // also serve a pseudo-terminal
  std::string serial = "SIM0000000000001";
  std::uint16_t device_type = 2;
  std::array<std::uint8_t, 3> firmware{1, 2, 3};
  std::optional<std::uint8_t> hand = 1;
  std::uint8_t version_byte = 0x01;
  std::uint32_t session_id = 0x5150AA01;
  std::uint16_t heartbeat_interval_ms = 1000;
  std::int64_t clock_skew_us = 0;              // device clock = host clock + skew + applied offset
  bool reject_retransmitted_hello = true;      // a retransmitted HELLO after a session: status 19
  // As a device: one host at a time. While the session's host has been heard from within
  // heartbeat_interval_ms × 3 (the session timeout its HELLO reply names), another host's HELLO is
  // refused with SessionLimitExceeded and its other requests with SessionNotFound (so it neither
  // takes the streams nor ends the session). A host silent that long loses the session, and its
  // streams, to the next HELLO. false: every HELLO opens the session anew, whoever sends it (tests
  // that reach one device from several sockets at once).
  bool one_session = false;
  // As a device: a SET of a resource whose capability entry grants neither SET nor ACTION is
  // refused with AccessDenied, and the value stays.
  bool refuse_read_only_set = false;
  std::map<std::pair<std::uint16_t, std::uint16_t>, std::vector<std::uint8_t>> resources;  // (node, resource)
  std::optional<std::vector<std::uint8_t>> set_reply_value;  // SET reply value (default: echo)
  std::vector<tovi_client::message::NodeTypeRespBody> node_type_pages;
  std::vector<tovi_client::message::NodeListRespBody> node_list_pages;
  double stream_rate_hz = 100;
  std::map<std::pair<std::uint16_t, std::uint16_t>, double> stream_rates;  // (node, resource) -> Hz, over the above
  std::size_t stream_payload_len = 64;         // > 1400: sent fragmented
  std::uint64_t stream_limit = 0;              // frames per stream, 0: unlimited
  // The payload of frame n (from 0) of a device stream on (node, resource) at device time
  // `device_us`; unset, or an empty result: stream_payload_len bytes that count the frames.
  std::function<std::vector<std::uint8_t>(std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                          std::uint64_t device_us)>
      stream_payload;
  std::size_t sub_reply_burst = 0;             // frames of a new stream sent in one burst with its SUB reply
  std::map<std::pair<std::uint16_t, std::uint16_t>, SimResourceHandler> handlers;  // (node, resource)
  // false: received frames and served requests are not kept (received(), requests() and their
  // counts stay empty), so a long benchmark run does not grow the process.
  bool keep_log = true;
  // true: while no stream runs and only the UDP socket is served (no discovery socket, no serial
  // line), the device waits for the next request in one receive call (at most 20 ms), as a plain
  // UDP echo does, instead of a readiness wait and a read. For benchmarks that compare a round
  // trip against such an echo.
  bool blocking_receive = false;
};

struct SimFrame {
  tovi_core::link::LinkFrameHeader header;
  std::vector<std::uint8_t> payload;
  bool crc_ok = true;
  bool serial = false;
  std::chrono::steady_clock::time_point at;
};

class SimDevice {
 public:
  explicit SimDevice(SimConfig cfg);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  void start();
  void stop();

  std::uint16_t udp_port() const noexcept { return udp_port_; }
  // "ip:port", or "[ip]:port" for an IPv6 bind_ip.
  std::string udp_address() const;
  std::uint16_t discover_port() const noexcept { return discover_port_; }
  const std::string& pty_path() const noexcept { return pty_path_; }
  // Whether this system has pseudo-terminals for SimConfig::pty (POSIX; not Windows).
  static bool pty_available();

  void faults(const std::function<void(SimFaults&)>& edit);
  void set_clock_skew_us(std::int64_t skew);
  std::int64_t applied_offset_us() const;
  // Device clock now (host wall clock + skew + applied offset), microseconds.
  std::uint64_t device_time_us() const;
  void set_resource(std::uint16_t node, std::uint16_t resource, std::vector<std::uint8_t> v);
  std::optional<std::vector<std::uint8_t>> resource(std::uint16_t node, std::uint16_t resource) const;
  // Sends one frame to the last UDP peer as it is (tests of malformed input).
  void send_raw_udp(std::span<const std::uint8_t> bytes);
  // Writes bytes to the serial line as they are.
  void send_raw_serial(std::span<const std::uint8_t> bytes);
  // Sends a stream payload now on a stream (fragmented when longer than 1400 bytes).
  void emit_stream(std::uint16_t stream_id, std::span<const std::uint8_t> data, std::uint64_t timestamp);

  std::vector<SimFrame> received() const;
  std::size_t count_received(std::uint8_t msg_type) const;
  bool wait_received(std::uint8_t msg_type, std::size_t count, std::chrono::milliseconds timeout) const;
  std::uint64_t stream_frames_sent() const noexcept { return stream_frames_.load(); }
  std::vector<std::uint16_t> active_streams() const;
  // The streams the host has subscribed on one resource (device to host).
  std::vector<std::uint16_t> streams_of(std::uint16_t node, std::uint16_t resource) const;
  void clear_received();
  // The GET and SET requests served so far, in arrival order.
  std::vector<SimRequest> requests() const;
  std::size_t count_requests(std::uint8_t msg_type, const std::string& path) const;

 private:
  struct Stream {
    std::uint16_t id;
    std::uint16_t node;
    std::uint16_t resource;
    bool sub;
    std::chrono::steady_clock::time_point next;
    std::uint64_t sent = 0;
  };
  struct Peer {
    bool serial = false;
    alignas(8) std::array<std::uint8_t, 32> addr{};  // sockaddr_in or sockaddr_in6
  };

  void loop();
  void handle_frame(std::span<const std::uint8_t> frame, const Peer& from);
  void reply(const Peer& to, const tovi_core::link::LinkFrameHeader& req, std::uint8_t type, std::uint16_t status,
             std::span<const std::uint8_t> body, bool get_head = false);
  void send_frame(const Peer& to, tovi_core::link::LinkFrameHeader h, std::span<const std::uint8_t> payload,
                  bool is_reply);
  void write_out(const Peer& to, std::span<const std::uint8_t> bytes);
  void send_stream_locked(const Peer& to, const Stream& s, std::span<const std::uint8_t> data, std::uint64_t ts);
  void pump_streams();
  double rate_of(const Stream& s) const;
  void send_next_samples(Stream& s, std::size_t count);
  void serial_input(std::span<const std::uint8_t> bytes);
  std::string resource_path(std::uint16_t node, std::uint16_t resource) const;
  // The access byte of the resource's capability entry; none when no entry describes it.
  std::optional<std::uint8_t> resource_access(std::uint16_t node, std::uint16_t resource) const;
  static bool same_peer(const Peer& a, const Peer& b) noexcept { return a.serial == b.serial && a.addr == b.addr; }
  bool session_lapsed(std::chrono::steady_clock::time_point now) const;
  // Logs a GET or SET and asks the resource's handler; none: the resource table answers.
  std::optional<SimReply> serve_request(std::uint8_t type, std::uint16_t node, std::uint16_t resource,
                                        std::span<const std::uint8_t> bytes, std::uint32_t seq);

  SimConfig cfg_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SimFaults faults_;
  std::vector<SimFrame> log_;
  std::vector<SimRequest> requests_;
  std::map<std::uint16_t, Stream> streams_;
  std::uint16_t next_stream_id_ = 1;
  std::uint32_t session_ = 0;
  std::int64_t applied_offset_ = 0;
  std::uint64_t reply_count_ = 0;
  Peer udp_peer_{};
  bool have_udp_peer_ = false;
  Peer stream_peer_{};
  Peer session_peer_{};                                   // the host of session_ (one_session)
  std::chrono::steady_clock::time_point session_heard_{};  // its last frame
  std::vector<std::uint8_t> serial_buf_;
  std::atomic<std::uint64_t> stream_frames_{0};
  std::uint64_t stream_samples_ = 0;  // unfragmented samples handed to the link, lost ones included

  std::intptr_t udp_fd_ = -1, disc_fd_ = -1, pty_fd_ = -1;  // sockets and descriptors (src/sim_io.hpp)
  std::intptr_t wake_[2] = {-1, -1};
  std::uint16_t udp_port_ = 0, discover_port_ = 0;
  std::string pty_path_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::vector<std::thread> delayed_;  // replies sent late (fault knob)
};

}  // namespace tovi_sim
