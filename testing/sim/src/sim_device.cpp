#include "tovi_sim/sim_device.hpp"

#include <cstring>
#include <stdexcept>

#include "tovi_core/link/discover.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sim/requests.hpp"
#include "sim_io.hpp"

namespace tovi_sim {

namespace link = tovi_core::link;
namespace msg = tovi_core::link::msg;
namespace wire = tovi_client::message;
using tovi_client::message::PostcardWriter;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t wall_us() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

}  // namespace

SimDevice::SimDevice(SimConfig cfg) : cfg_(std::move(cfg)) {}

SimDevice::~SimDevice() { stop(); }

void SimDevice::start() {
  udp_fd_ = io::udp_socket(cfg_.bind_ip, cfg_.udp_port, udp_port_, false);
  if (cfg_.discover_port) {
    disc_fd_ = io::udp_socket(cfg_.discover_bind_ip.value_or(cfg_.bind_ip), *cfg_.discover_port, discover_port_,
                          cfg_.discover_bind_ip.has_value());
  }
  if (cfg_.pty) pty_fd_ = io::open_pty(pty_path_);
  const io::Waker w = io::make_waker();
  wake_[0] = w.read;
  wake_[1] = w.write;
  th_ = std::thread([this] { loop(); });
}

void SimDevice::stop() {
  if (!th_.joinable()) return;
  stop_ = true;
  io::wake(io::Waker{wake_[0], wake_[1]});
  th_.join();
  std::vector<std::thread> delayed;
  {
    std::lock_guard lk(mu_);
    delayed.swap(delayed_);
  }
  for (auto& t : delayed) t.join();
  for (std::intptr_t* fd : {&udp_fd_, &disc_fd_, &pty_fd_}) {
    io::close(*fd);
    *fd = io::kNone;
  }
  io::Waker w{wake_[0], wake_[1]};
  io::close(w);
  wake_[0] = wake_[1] = io::kNone;
}

bool SimDevice::pty_available() { return io::has_pty(); }

std::string SimDevice::udp_address() const {
  const std::string ip = io::bare_ip(cfg_.bind_ip);
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return host + ":" + std::to_string(udp_port_);
}

void SimDevice::faults(const std::function<void(SimFaults&)>& edit) {
  std::lock_guard lk(mu_);
  edit(faults_);
}
void SimDevice::set_clock_skew_us(std::int64_t skew) {
  std::lock_guard lk(mu_);
  cfg_.clock_skew_us = skew;
}
std::int64_t SimDevice::applied_offset_us() const {
  std::lock_guard lk(mu_);
  return applied_offset_;
}
std::uint64_t SimDevice::device_time_us() const {
  std::lock_guard lk(mu_);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_us()) + cfg_.clock_skew_us + applied_offset_);
}
void SimDevice::set_resource(std::uint16_t node, std::uint16_t resource, std::vector<std::uint8_t> v) {
  std::lock_guard lk(mu_);
  cfg_.resources[{node, resource}] = std::move(v);
}
std::optional<std::vector<std::uint8_t>> SimDevice::resource(std::uint16_t node, std::uint16_t resource) const {
  std::lock_guard lk(mu_);
  auto it = cfg_.resources.find({node, resource});
  if (it == cfg_.resources.end()) return std::nullopt;
  return it->second;
}
std::vector<SimFrame> SimDevice::received() const {
  std::lock_guard lk(mu_);
  return log_;
}
void SimDevice::clear_received() {
  std::lock_guard lk(mu_);
  log_.clear();
}
std::size_t SimDevice::count_received(std::uint8_t t) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& f : log_) n += f.header.msg_type == t;
  return n;
}
bool SimDevice::wait_received(std::uint8_t t, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t n = 0;
    for (const auto& f : log_) n += f.header.msg_type == t;
    return n >= count;
  });
}
std::vector<std::uint16_t> SimDevice::active_streams() const {
  std::lock_guard lk(mu_);
  std::vector<std::uint16_t> v;
  for (const auto& [id, s] : streams_) v.push_back(id);
  return v;
}

std::vector<std::uint16_t> SimDevice::streams_of(std::uint16_t node, std::uint16_t resource) const {
  std::lock_guard lk(mu_);
  std::vector<std::uint16_t> v;
  for (const auto& [id, s] : streams_) {
    if (s.sub && s.node == node && s.resource == resource) v.push_back(id);
  }
  return v;
}

void SimDevice::send_raw_udp(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (have_udp_peer_) write_out(udp_peer_, bytes);
}
void SimDevice::send_raw_serial(std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(mu_);
  Peer p;
  p.serial = true;
  if (pty_fd_ >= 0) io::write_pty(pty_fd_, bytes);
}

void SimDevice::emit_stream(std::uint16_t stream_id, std::span<const std::uint8_t> data, std::uint64_t ts) {
  std::lock_guard lk(mu_);
  auto it = streams_.find(stream_id);
  Stream s{stream_id, 0, 0, true, Clock::now()};
  if (it != streams_.end()) s = it->second;
  send_stream_locked(stream_peer_, s, data, ts);
}

void SimDevice::write_out(const Peer& to, std::span<const std::uint8_t> bytes) {
  if (to.serial) {
    if (pty_fd_ < 0) return;
    if (!faults_.noise.empty()) io::write_pty(pty_fd_, faults_.noise);
    if (faults_.split_frames && bytes.size() > 1) {
      const std::size_t half = bytes.size() / 2;
      io::write_pty(pty_fd_, bytes.first(half));
      std::this_thread::sleep_for(faults_.split_gap);
      io::write_pty(pty_fd_, bytes.subspan(half));
    } else {
      io::write_pty(pty_fd_, bytes);
    }
    return;
  }
  io::send_to(udp_fd_, bytes, to.addr);
}

void SimDevice::send_frame(const Peer& to, link::LinkFrameHeader h, std::span<const std::uint8_t> payload,
                           bool is_reply) {
  if (faults_.silence) return;
  if (is_reply) {
    ++reply_count_;
    if (faults_.drop_replies.count(reply_count_)) return;
    if (faults_.drop_types.count(h.msg_type)) return;
    if (auto it = faults_.drop_next.find(h.msg_type); it != faults_.drop_next.end() && it->second > 0) {
      --it->second;
      return;
    }
  }
  std::array<std::uint8_t, link::kMaxFrameLen> out{};
  auto n = link::write_link_frame(h, payload, out);
  if (!n.ok()) return;
  if (faults_.bad_crc) out[*n - 1] ^= 0xFF;
  const std::span<const std::uint8_t> bytes(out.data(), *n);
  if (is_reply && faults_.delay.count() > 0) {
    // Delayed replies do not hold up the device: they go out from a short-lived thread.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    const bool dup = faults_.duplicate;
    const auto delay = faults_.delay;
    delayed_.emplace_back([this, to, copy, dup, delay] {
      std::this_thread::sleep_for(delay);
      std::lock_guard lk(mu_);
      if (stop_) return;
      write_out(to, *copy);
      if (dup) write_out(to, *copy);
    });
    return;
  }
  write_out(to, bytes);
  if (is_reply && faults_.duplicate) write_out(to, bytes);
}

void SimDevice::reply(const Peer& to, const link::LinkFrameHeader& req, std::uint8_t type, std::uint16_t status,
                      std::span<const std::uint8_t> body, bool get_head) {
  if (auto it = faults_.status.find(req.msg_type); it != faults_.status.end()) status = it->second;
  if (auto it = faults_.status_next.find(req.msg_type); it != faults_.status_next.end() && it->second.second > 0) {
    status = it->second.first;
    --it->second.second;
  }
  std::array<std::uint8_t, link::kMaxFrameLen> p{};
  p[0] = static_cast<std::uint8_t>(status);
  p[1] = static_cast<std::uint8_t>(status >> 8);
  p[2] = cfg_.version_byte;
  std::size_t n = 3;
  if (get_head) {
    p[3] = p[4] = 0;
    n = 5;
  }
  if (status == 0 && !body.empty()) {
    const std::size_t m = std::min(body.size(), p.size() - 20 - n);
    std::memcpy(p.data() + n, body.data(), m);
    n += m;
  }
  auto h = tovi_client::message::make_header(type, session_, req.seq);
  send_frame(to, h, {p.data(), n}, true);
}

void SimDevice::send_stream_locked(const Peer& to, const Stream& s, std::span<const std::uint8_t> data,
                                   std::uint64_t ts) {
  if (faults_.silence) return;
  if (data.size() <= link::kSingleFrameStreamLimit) {
    if (faults_.drop_stream_every != 0 && ++stream_samples_ % faults_.drop_stream_every == 0) return;
    std::array<std::uint8_t, link::kMaxFrameLen> p{};
    PostcardWriter w(p);
    tovi_client::message::encode(w, tovi_client::message::StreamDataHeader{s.id, ts});
    w.bytes(data);
    if (!w.ok()) return;
    send_frame(to, tovi_client::message::make_header(msg::STREAM_DATA, session_, 0), w.written(), false);
    stream_frames_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t count = link::fragment_count(data.size(), link::kStreamFragmentSize);
  std::vector<std::uint16_t> order = faults_.fragment_order;
  if (order.empty()) {
    for (std::size_t i = 0; i < count; ++i) order.push_back(static_cast<std::uint16_t>(i));
  }
  for (std::uint16_t i : order) {
    if (i >= count || faults_.lose_fragments.count(i)) continue;
    const std::size_t off = std::size_t{i} * link::kStreamFragmentSize;
    const std::size_t len = std::min(link::kStreamFragmentSize, data.size() - off);
    std::array<std::uint8_t, link::kMaxFrameLen> p{};
    PostcardWriter w(p);
    tovi_client::message::encode(
        w, tovi_client::message::FragmentedStreamDataHeader{
               s.id, ts, static_cast<std::uint32_t>(data.size()) + faults_.overstate_total_len,
               static_cast<std::uint32_t>(off), i, static_cast<std::uint16_t>(count)});
    w.bytes(data.subspan(off, len));
    if (i + 1u == count) {
      const std::vector<std::uint8_t> pad(faults_.pad_last_fragment, 0);
      w.bytes(pad);
    }
    send_frame(to, tovi_client::message::make_header(msg::FRAGMENTED_STREAM_DATA, session_, 0), w.written(), false);
    stream_frames_.fetch_add(1, std::memory_order_relaxed);
  }
}

// Sends the stream's next `count` samples now (within its limit). Sample n's payload holds byte
// (i % 8) of n at byte i.
double SimDevice::rate_of(const Stream& s) const {
  auto it = cfg_.stream_rates.find({s.node, s.resource});
  return it == cfg_.stream_rates.end() ? cfg_.stream_rate_hz : it->second;
}

void SimDevice::send_next_samples(Stream& s, std::size_t count) {
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_of(s)));
  std::vector<std::uint8_t> data(cfg_.stream_payload_len);
  for (std::size_t k = 0; k < count && (cfg_.stream_limit == 0 || s.sent < cfg_.stream_limit); ++k) {
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((s.sent >> (8 * (i % 8))) & 0xFF);
    const std::uint64_t ts = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_us()) + cfg_.clock_skew_us + applied_offset_);
    std::vector<std::uint8_t> own;
    if (cfg_.stream_payload) own = cfg_.stream_payload(s.node, s.resource, s.sent, ts);
    send_stream_locked(stream_peer_, s, own.empty() ? data : own, ts);
    ++s.sent;
    s.next += period;
    if (faults_.stall_stream_every != 0 && s.sent % faults_.stall_stream_every == 0) s.next += faults_.stream_stall;
  }
}

void SimDevice::pump_streams() {
  const auto now = Clock::now();
  for (auto& [id, s] : streams_) {
    if (!s.sub || rate_of(s) <= 0) continue;
    for (int burst = 0; s.next <= now && (cfg_.stream_limit == 0 || s.sent < cfg_.stream_limit) && burst < 2000; ++burst) {
      send_next_samples(s, 1);
    }
    if (s.next <= now - std::chrono::milliseconds(100)) s.next = now;  // do not build an endless backlog
  }
}

void SimDevice::handle_frame(std::span<const std::uint8_t> frame, const Peer& from) {
  auto hd = link::decode_link_header(frame);
  if (!hd.ok()) return;
  const auto h = *hd;
  const std::size_t total = std::size_t{h.payload_len} + 20;
  if (frame.size() < total || h.payload_len > link::kMaxPayloadLen) return;
  const auto whole = frame.first(total);
  const std::uint16_t stored = static_cast<std::uint16_t>(whole[total - 2] | (whole[total - 1] << 8));
  SimFrame sf{h, std::vector<std::uint8_t>(whole.begin() + 18, whole.end() - 2), link::verify_link_crc(whole, stored),
              from.serial, Clock::now()};
  if (cfg_.keep_log) log_.push_back(sf);
  cv_.notify_all();
  if (!sf.crc_ok) return;  // a device drops frames that fail their CRC
  const auto& payload = sf.payload;
  const bool session_host = session_ != 0 && same_peer(from, session_peer_);
  if (session_host) session_heard_ = sf.at;
  if (h.msg_type == msg::STREAM_DATA || h.msg_type == msg::FRAGMENTED_STREAM_DATA) return;
  // One host at a time: a request of anyone else (but DISCOVER and HELLO) finds no session.
  if (cfg_.one_session && !session_host && h.msg_type != msg::DISCOVER && h.msg_type != msg::HELLO) {
    reply(from, h, static_cast<std::uint8_t>(h.msg_type + 1), static_cast<std::uint16_t>(link::StatusCode::SessionNotFound),
          {}, h.msg_type == msg::GET_REQ);
    return;
  }
  const auto rb = decode_request(h.msg_type, payload);
  const bool body_ok = h.msg_type == msg::SET_REQ || rb.has_value();
  const std::uint8_t rt = static_cast<std::uint8_t>(h.msg_type + 1);
  if (!body_ok) {
    reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::DeserializeFailed), {});
    return;
  }
  std::array<std::uint8_t, link::kMaxFrameLen> body{};
  PostcardWriter w(body);
  switch (h.msg_type) {
    case msg::DISCOVER: {
      link::DiscoverReplyBody b;
      b.device_type = cfg_.device_type;
      b.firmware_version = cfg_.firmware;
      b.port = udp_port_;
      std::memcpy(b.serial_number.data(), cfg_.serial.data(), std::min<std::size_t>(16, cfg_.serial.size()));
      // The address of its link socket as a device names it: the configured one, its bound
      // address, or, bound to every interface, the one that reaches the asking host.
      const std::string named = cfg_.reply_ip.value_or(cfg_.bind_ip);
      std::array<std::uint8_t, 4> ip{};
      if (named != "0.0.0.0" && io::parse_ipv4(named, ip)) {
        b.ip_address = ip;
      } else if (!from.serial) {
        b.ip_address = io::local_ip_toward(from.addr);
      } else {
        b.ip_address = {127, 0, 0, 1};
      }
      std::array<std::uint8_t, 40> tmp{};
      std::size_t n = link::encode_discover_reply_body(b, tmp);
      if (cfg_.hand) tmp[n++] = *cfg_.hand;
      Peer to = from;
      const auto reply_port = std::get<wire::DiscoverReqBody>(*rb).reply_port;
      if (!from.serial && reply_port != 0) {
        io::set_port(to.addr, reply_port);
      }
      reply(to, h, rt, 0, {tmp.data(), n});
      return;
    }
    case msg::HELLO: {
      if (cfg_.reject_retransmitted_hello && (h.flags & 1) && session_ != 0) {
        reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::SessionAlreadyExists), {});
        return;
      }
      if (cfg_.one_session && session_ != 0 && !session_host) {
        if (!session_lapsed(sf.at)) {
          reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::SessionLimitExceeded), {});
          return;
        }
        streams_.clear();  // the silent host's session ends with its streams
      }
      session_ = cfg_.session_id;
      session_peer_ = from;
      session_heard_ = sf.at;
      tovi_client::message::encode(w, tovi_client::message::HelloRespBody{session_, cfg_.heartbeat_interval_ms, 3, 0});
      break;
    }
    case msg::HEARTBEAT: break;
    case msg::DISCONNECT_REQ:
      reply(from, h, rt, 0, {});
      session_ = 0;
      streams_.clear();
      return;
    case msg::NODE_TYPES_REQ:
    case msg::NODE_LIST_REQ: {
      const bool types = h.msg_type == msg::NODE_TYPES_REQ;
      const std::size_t pages = types ? cfg_.node_type_pages.size() : cfg_.node_list_pages.size();
      const auto& req = std::get<wire::PageReqBody>(*rb);
      if (req.page_index >= pages) {
        reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::InvalidArgument), {});
        return;
      }
      if (types) {
        auto page = cfg_.node_type_pages[req.page_index];
        page.request_id = req.request_id;
        tovi_client::message::encode(w, page);
      } else {
        auto page = cfg_.node_list_pages[req.page_index];
        page.request_id = req.request_id;
        tovi_client::message::encode(w, page);
      }
      break;
    }
    case msg::TIME_SYNC_REQ: {
      const auto dev = static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_us()) + cfg_.clock_skew_us + applied_offset_);
      const std::uint64_t t1 = std::get<wire::TimeReqBody>(*rb).time_us;
      tovi_client::message::encode(w, tovi_client::message::TimeSyncRespBody{t1, dev, dev});
      break;
    }
    case msg::TIME_APPLY_REQ: applied_offset_ = std::get<wire::TimeApplyReqBody>(*rb).cumulative_offset; break;
    case msg::GET_REQ: {
      const std::uint16_t rid = std::get<wire::GetReqBody>(*rb).resource_id;
      if (auto handled = serve_request(h.msg_type, h.node_id, rid, {}, h.seq)) {
        reply(from, h, rt, handled->status, handled->value, true);
        return;
      }
      auto it = cfg_.resources.find({h.node_id, rid});
      if (it == cfg_.resources.end()) {
        reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::ResourceNotFound), {}, true);
        return;
      }
      reply(from, h, rt, 0, it->second, true);
      return;
    }
    case msg::SET_REQ: {
      if (payload.size() < 5) {
        reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::InvalidArgument), {});
        return;
      }
      const std::uint16_t rid = static_cast<std::uint16_t>(payload[3] | (payload[4] << 8));
      constexpr std::uint8_t kSetOrAction = 0x02 | 0x10;
      if (const auto access = resource_access(h.node_id, rid);
          cfg_.refuse_read_only_set && access && (*access & kSetOrAction) == 0) {
        reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::AccessDenied), {});
        return;
      }
      std::vector<std::uint8_t> value(payload.begin() + 5, payload.end());
      if (auto handled = serve_request(h.msg_type, h.node_id, rid, value, h.seq)) {
        if (handled->status != 0) {
          reply(from, h, rt, handled->status, {});
          return;
        }
        w.varint(0);
        w.bytes(handled->value);
        break;
      }
      w.varint(0);
      w.bytes(cfg_.set_reply_value ? std::span<const std::uint8_t>(*cfg_.set_reply_value)
                                   : std::span<const std::uint8_t>(value));
      cfg_.resources[{h.node_id, rid}] = std::move(value);
      break;
    }
    case msg::SUB:
    case msg::PUB: {
      const auto& req = std::get<wire::StreamReqBody>(*rb);
      const std::uint16_t id = next_stream_id_++;
      Stream& s = streams_[id] = Stream{id, h.node_id, req.resource_id, h.msg_type == msg::SUB, Clock::now()};
      stream_peer_ = from;
      tovi_client::message::encode(w, tovi_client::message::StreamRespBody{req.request_id, id, req.parameter});
      reply(from, h, rt, 0, w.written());
      if (s.sub && rate_of(s) > 0) send_next_samples(s, cfg_.sub_reply_burst);
      return;
    }
    case msg::CANCEL_REQ: {
      if (streams_.erase(std::get<wire::CancelReqBody>(*rb).stream_id) == 0) {
        reply(from, h, rt, static_cast<std::uint16_t>(link::StatusCode::StreamNotFound), {});
        return;
      }
      break;
    }
    default: return;  // unknown requests go unanswered
  }
  reply(from, h, rt, 0, w.written());
}

namespace {
// A resource of the simulated device's pages: its full path and its access bits.
struct FoundResource {
  std::string path;
  std::uint8_t access = 0;
};

std::optional<FoundResource> find_resource(const SimConfig& cfg, std::uint16_t node, std::uint16_t resource) {
  for (const auto& lp : cfg.node_list_pages) {
    for (const auto& n : lp.nodes) {
      if (n.node_id != node) continue;
      for (const auto& tp : cfg.node_type_pages) {
        for (const auto& t : tp.node_types) {
          if (t.type_id != n.type_id) continue;
          for (const auto& r : t.resources) {
            if (r.resource_id != resource) continue;
            std::string path = n.path.empty() ? r.path : (r.path.empty() ? n.path : n.path + "/" + r.path);
            return FoundResource{std::move(path), r.access};
          }
        }
      }
    }
  }
  return std::nullopt;
}
}  // namespace

std::string SimDevice::resource_path(std::uint16_t node, std::uint16_t resource) const {
  auto found = find_resource(cfg_, node, resource);
  return found ? std::move(found->path) : std::string{};
}

std::optional<std::uint8_t> SimDevice::resource_access(std::uint16_t node, std::uint16_t resource) const {
  if (const auto found = find_resource(cfg_, node, resource)) return found->access;
  return std::nullopt;
}

bool SimDevice::session_lapsed(Clock::time_point now) const {
  return now - session_heard_ > std::chrono::milliseconds(std::uint64_t{cfg_.heartbeat_interval_ms} * 3);
}

std::optional<SimReply> SimDevice::serve_request(std::uint8_t type, std::uint16_t node, std::uint16_t resource,
                                                 std::span<const std::uint8_t> bytes, std::uint32_t seq) {
  SimRequest req{type, node, resource, resource_path(node, resource), {bytes.begin(), bytes.end()}, Clock::now(), seq};
  std::optional<SimReply> out;
  if (auto it = cfg_.handlers.find({node, resource}); it != cfg_.handlers.end() && it->second) out = it->second(req);
  if (cfg_.keep_log) requests_.push_back(std::move(req));
  cv_.notify_all();
  return out;
}

std::vector<SimRequest> SimDevice::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t SimDevice::count_requests(std::uint8_t msg_type, const std::string& path) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += (r.msg_type == msg_type && r.path == path) ? 1 : 0;
  return n;
}

void SimDevice::serial_input(std::span<const std::uint8_t> bytes) {
  serial_buf_.insert(serial_buf_.end(), bytes.begin(), bytes.end());
  for (;;) {
    std::size_t i = 0;
    while (i < serial_buf_.size() && serial_buf_[i] != link::kLinkMagic) ++i;
    serial_buf_.erase(serial_buf_.begin(), serial_buf_.begin() + static_cast<std::ptrdiff_t>(i));
    if (serial_buf_.size() < 18) return;
    const std::size_t len = serial_buf_[16] | (serial_buf_[17] << 8);
    if ((serial_buf_[1] >> 4) != 1 || len > link::kMaxPayloadLen) {
      serial_buf_.erase(serial_buf_.begin());
      continue;
    }
    if (serial_buf_.size() < len + 20) return;
    std::vector<std::uint8_t> frame(serial_buf_.begin(), serial_buf_.begin() + static_cast<std::ptrdiff_t>(len + 20));
    serial_buf_.erase(serial_buf_.begin(), serial_buf_.begin() + static_cast<std::ptrdiff_t>(len + 20));
    Peer p;
    p.serial = true;
    handle_frame(frame, p);
  }
}

void SimDevice::loop() {
  std::array<std::uint8_t, 2048> buf{};
  constexpr int kIdleWaitMs = 20;
  constexpr auto kIdleWait = std::chrono::milliseconds(kIdleWaitMs);
  const bool udp_only = disc_fd_ == io::kNone && pty_fd_ == io::kNone;
  if (cfg_.blocking_receive && udp_only) io::set_recv_timeout(udp_fd_, kIdleWaitMs);
  while (!stop_) {
    const io::Handle handles[3] = {udp_fd_, disc_fd_, pty_fd_};
    bool ready[3] = {};
    // Until the next sample is due, rounded up: a wait rounded down to whole milliseconds
    // would return at once for the last one before it and poll the sockets in a loop.
    std::chrono::microseconds timeout = kIdleWait;
    bool streaming = false;
    {
      std::lock_guard lk(mu_);
      const auto now = Clock::now();
      for (const auto& [id, s] : streams_) {
        if (!s.sub || rate_of(s) <= 0 || (cfg_.stream_limit && s.sent >= cfg_.stream_limit)) continue;
        streaming = true;
        const auto due = std::chrono::ceil<std::chrono::microseconds>(s.next - now);
        timeout = std::min(timeout, std::max(due, std::chrono::microseconds(0)));
      }
    }
    if (cfg_.blocking_receive && udp_only && !streaming) {
      // One receive waits for the next request and takes it (stop() is seen within the wait).
      Peer p;
      const long r = io::recv_from_wait(udp_fd_, buf, p.addr);
      if (stop_) break;
      if (r < 0) continue;
      std::lock_guard lk(mu_);
      udp_peer_ = p;
      have_udp_peer_ = true;
      handle_frame(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(r)), p);
      pump_streams();
      continue;
    }
    io::wait(io::Waker{wake_[0], wake_[1]}, handles, timeout, ready);
    if (stop_) break;
    std::lock_guard lk(mu_);
    for (int i = 0; i < 3; ++i) {
      if (!ready[i]) continue;
      const io::Handle fd = handles[i];
      if (fd == pty_fd_) {
        const long r = io::read_pty(pty_fd_, buf);
        if (r > 0) serial_input({buf.data(), static_cast<std::size_t>(r)});
        continue;
      }
      for (int k = 0; k < 256; ++k) {  // drain what is queued
        Peer p;
        const long r = io::recv_from(fd, buf, p.addr);
        if (r < 0) break;
        if (fd == udp_fd_) {
          udp_peer_ = p;
          have_udp_peer_ = true;
        }
        std::span<const std::uint8_t> frame(buf.data(), static_cast<std::size_t>(r));
        if (fd == disc_fd_) {
          // The discovery socket answers DISCOVER only, from itself.
          auto h = link::decode_link_header(frame);
          if (!h.ok() || h->msg_type != msg::DISCOVER) continue;
          const io::Handle saved = udp_fd_;
          udp_fd_ = disc_fd_;
          handle_frame(frame, p);
          udp_fd_ = saved;
          continue;
        }
        handle_frame(frame, p);
      }
    }
    pump_streams();
  }
}

}  // namespace tovi_sim
