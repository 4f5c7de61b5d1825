#include "tovi_sim/flash_log.hpp"

#include "tovi_core/link/messages.hpp"

#include <algorithm>

namespace tovi_sim {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kGet = 1, kSet = 2;

void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(const Bytes& b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && at + i < b.size(); ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
void put_varint(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}
// A postcard byte string.
Bytes wrap(const Bytes& v) {
  Bytes out;
  put_varint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
  return out;
}
// The inside of a postcard byte string (a short varint is all the requests need).
Bytes unwrap(const Bytes& v) {
  std::size_t i = 0;
  std::uint64_t len = 0;
  for (int shift = 0; i < v.size(); shift += 7) {
    const std::uint8_t b = v[i++];
    len |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  if (len > v.size() - i) return {};
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(i), v.begin() + static_cast<std::ptrdiff_t>(i + len));
}
SimReply value(Bytes v) { return SimReply{0, wrap(v)}; }

}  // namespace

Bytes flash_log_record(std::uint64_t ts, std::span<const std::uint8_t> payload) {
  Bytes out;
  put_le(out, ts, 8);
  put_le(out, payload.size(), 2);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes log_entry_payload(std::uint8_t level, const std::string& target, const std::string& message) {
  Bytes out;
  put_varint(out, level);
  put_varint(out, target.size());
  out.insert(out.end(), target.begin(), target.end());
  put_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::uint32_t FlashLog::sid() const {
  std::lock_guard lk(mu_);
  return sid_;
}
std::size_t FlashLog::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
Bytes FlashLog::snapshot() const {
  std::lock_guard lk(mu_);
  return records_locked();
}

const Bytes& FlashLog::records_locked() const {
  if (built_sid_ == sid_) return built_;
  Bytes out;
  for (std::size_t i = 0; i < opt_.entries; ++i) {
    std::string message = "entry " + std::to_string(i) + " of snapshot " + std::to_string(sid_);
    if (i == 2) message += " \"quoted\" \\ and\na new line";
    const auto rec = flash_log_record(1000 + i, log_entry_payload(static_cast<std::uint8_t>(i % 5),
                                                                  "fw::task" + std::to_string(i % 3), message));
    out.insert(out.end(), rec.begin(), rec.end());
    if (i == 0 && opt_.extra_record) out.insert(out.end(), opt_.extra_record->begin(), opt_.extra_record->end());
  }
  built_ = std::move(out);
  built_sid_ = sid_;
  return built_;
}

std::optional<SimReply> FlashLog::on_state(const SimRequest&) {
  std::lock_guard lk(mu_);
  Bytes v{2, 0};
  put_le(v, sid_, 4);
  return value(v);
}

std::optional<SimReply> FlashLog::on_window(const SimRequest& r) {
  std::lock_guard lk(mu_);
  if (r.msg_type == tovi_core::link::msg::SET_REQ) {
    const Bytes req = unwrap(r.bytes);
    ++requests_;
    const auto offset = static_cast<std::uint32_t>(get_le(req, 5, 4));
    if (requests_ == 1 || offset != req_offset_) mismatch_left_ = opt_.echo_mismatch;
    req_sid_ = static_cast<std::uint32_t>(get_le(req, 1, 4));
    req_offset_ = offset;
    req_len_ = static_cast<std::uint16_t>(get_le(req, 9, 2));
    pending_left_ = opt_.pending;
    return SimReply{0, {}};
  }
  auto reply = [&](std::uint8_t status, std::uint32_t echo_offset, std::uint8_t last, const Bytes& records) {
    Bytes v{2, status};
    put_le(v, req_sid_, 4);
    put_le(v, echo_offset, 4);
    put_le(v, req_len_, 2);
    v.push_back(last);
    v.insert(v.end(), records.begin(), records.end());
    return value(v);
  };
  if (mismatch_left_ > 0) {
    --mismatch_left_;
    return reply(0, req_offset_ + 1, 1, {});
  }
  if (pending_left_ > 0) {
    --pending_left_;
    return reply(4, req_offset_, 0, {});
  }
  if (req_offset_ > 0 && invalidated_left_ > 0) {
    --invalidated_left_;
    ++sid_;
  }
  if (req_sid_ != sid_) return reply(1, req_offset_, 0, {});
  const Bytes& all = records_locked();
  if (req_offset_ > all.size()) return reply(2, req_offset_, 0, {});
  // Whole records that fit the window.
  std::size_t end = req_offset_;
  while (end + 10 <= all.size()) {
    const std::size_t next = end + 10 + get_le(all, end + 8, 2);
    if (next > all.size() || next - req_offset_ > req_len_) break;
    end = next;
  }
  const Bytes part(all.begin() + req_offset_, all.begin() + static_cast<std::ptrdiff_t>(end));
  return reply(0, req_offset_, end == all.size() ? 1 : 0, part);
}

std::optional<SimReply> FlashLog::on_head(const SimRequest&) {
  std::lock_guard lk(mu_);
  Bytes v;
  put_le(v, sid_, 4);
  put_le(v, opt_.head_byte_count.value_or(static_cast<std::uint32_t>(records_locked().size())), 4);
  put_le(v, 0, 4);
  put_le(v, 0, 8);
  return value(v);
}

std::optional<SimReply> FlashLog::on_chunk_req(const SimRequest& r) {
  std::lock_guard lk(mu_);
  ++requests_;
  const auto offset = static_cast<std::uint32_t>(get_le(r.bytes, 4, 4));
  if (requests_ == 1 || offset != req_offset_) mismatch_left_ = opt_.echo_mismatch;
  req_sid_ = static_cast<std::uint32_t>(get_le(r.bytes, 0, 4));
  req_offset_ = offset;
  req_len_ = static_cast<std::uint16_t>(get_le(r.bytes, 8, 2));
  return SimReply{0, {}};
}

std::optional<SimReply> FlashLog::on_chunk(const SimRequest&) {
  std::lock_guard lk(mu_);
  if (opt_.chunk_reply) return value(*opt_.chunk_reply);
  auto data_reply = [&](std::uint32_t echo_offset, const Bytes& data) {
    Bytes v;
    if (opt_.chunk_echo) {
      v.push_back(1);
      put_le(v, req_sid_, 4);
      put_le(v, echo_offset, 4);
      put_le(v, req_len_, 2);
    } else {
      v.push_back(0);
    }
    v.insert(v.end(), data.begin(), data.end());
    return value(v);
  };
  const Bytes& all = records_locked();
  if (mismatch_left_ > 0) {
    --mismatch_left_;
    return data_reply(req_offset_ + 1, Bytes(req_len_, 0));
  }
  if (req_offset_ > 0 && invalidated_left_ > 0) {
    --invalidated_left_;
    ++sid_;
  }
  if (req_sid_ != sid_) return value(Bytes{0xFE});
  if (req_offset_ > all.size()) return value(Bytes{0xFD});
  const std::size_t end = std::min<std::size_t>(all.size(), std::size_t{req_offset_} + req_len_);
  Bytes data(all.begin() + req_offset_, all.begin() + static_cast<std::ptrdiff_t>(end));
  data.insert(data.end(), opt_.chunk_surplus, 0xAA);
  return data_reply(req_offset_, data);
}

std::shared_ptr<FlashLog> add_flash_log(SimConfig& cfg, FlashLogOptions o) {
  auto log = std::make_shared<FlashLog>(std::move(o));
  log->invalidated_left_ = log->opt_.invalidated;
  auto& root = cfg.node_type_pages.front().node_types.front();
  std::uint16_t id = 0x300;
  auto add = [&](const char* path, std::uint8_t access, std::optional<SimReply> (FlashLog::*fn)(const SimRequest&)) {
    root.resources.push_back({id, path, access, 0x0011, 2, false});
    cfg.resources[{0, id}] = {0};
    cfg.handlers[{0, id}] = [log, fn](const SimRequest& r) { return ((*log).*fn)(r); };
    ++id;
  };
  const auto p = log->opt_.protocol;
  if (p == FlashLogProtocol::RecordWindow || p == FlashLogProtocol::StateOnly) {
    add("log.record_state", kGet, &FlashLog::on_state);
  }
  if (p == FlashLogProtocol::RecordWindow || p == FlashLogProtocol::WindowOnly) {
    add("log.read_record_window", kGet | kSet, &FlashLog::on_window);
  }
  if (p == FlashLogProtocol::Chunk) {
    add("flash_log/head", kGet, &FlashLog::on_head);
    add("flash_log/chunk_req", kSet, &FlashLog::on_chunk_req);
    add("flash_log/chunk", kGet, &FlashLog::on_chunk);
  }
  return log;
}

}  // namespace tovi_sim
