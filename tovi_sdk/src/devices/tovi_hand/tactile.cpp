#include "tovi_sdk/devices/tovi_hand/tactile.hpp"

#include <cstring>
#include <fmt/format.h>

#include "tovi_core/link/frame.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::devices::tovi_hand {

namespace {

using Clock = std::chrono::steady_clock;

void put_u16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int b = 0; b < 4; ++b) v.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
}
std::uint16_t get_u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
std::uint32_t get_u32(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}

constexpr std::size_t kPressurePayloadLen = 9 + 4 * kTactileTaxels;

}  // namespace

Result<std::vector<std::uint8_t>, TactileFrameError> encode_glove_frame(std::uint16_t code, std::uint16_t seq,
                                                                        std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxCommandPayload)
    return make_err(TactileFrameError{TactileFrameError::Kind::BadLength, payload.size()});
  std::vector<std::uint8_t> f;
  f.reserve(payload.size() + kGloveFrameOverhead);
  f.push_back(0xAA);
  f.push_back(0x56);
  put_u16(f, static_cast<std::uint16_t>(payload.size() + kGloveFrameOverhead));
  put_u16(f, code);
  put_u16(f, seq);
  f.insert(f.end(), payload.begin(), payload.end());
  put_u16(f, tovi_core::link::crc16_ibm3740(f));
  return f;
}

Result<GloveLinkFrame, TactileFrameError> decode_glove_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return make_err(TactileFrameError{TactileFrameError::Kind::Truncated, bytes.size()});
  const std::size_t len = get_u16(bytes, 2);
  if (len < kGloveFrameOverhead || len > kMaxIncomingGloveFrame)
    return make_err(TactileFrameError{TactileFrameError::Kind::BadLength, len});
  if (bytes.size() < len) return make_err(TactileFrameError{TactileFrameError::Kind::Truncated, bytes.size()});
  GloveLinkFrame f;
  f.code = get_u16(bytes, 4);
  f.seq = get_u16(bytes, 6);
  f.payload.assign(bytes.begin() + 8, bytes.begin() + static_cast<std::ptrdiff_t>(len - 2));
  f.crc_valid = tovi_core::link::crc16_ibm3740(bytes.first(len - 2)) == get_u16(bytes, len - 2);
  f.frame_len = len;
  return f;
}

Result<GloveReply, TactileFrameError> decode_glove_reply(const GloveLinkFrame& f) {
  if (f.payload.empty()) return make_err(TactileFrameError{TactileFrameError::Kind::Truncated, f.frame_len});
  GloveReply r;
  r.status = f.payload[0];
  r.status_unknown = !tactile_wire_status_from_byte(r.status).has_value();
  r.crc_valid = f.crc_valid;
  r.payload.assign(f.payload.begin() + 1, f.payload.end());
  return r;
}

std::vector<std::uint8_t> encode_pressure_payload(const RawPressureFrame& f) {
  std::vector<std::uint8_t> p;
  p.reserve(kPressurePayloadLen);
  put_u32(p, f.sequence);
  put_u32(p, f.timestamp_ms);
  p.push_back(f.handedness);
  for (const auto& row : f.pressure)
    for (float v : row) {
      std::uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      put_u32(p, bits);
    }
  return p;
}

Result<RawPressureFrame, TactileFrameError> decode_pressure_payload(std::span<const std::uint8_t> p) {
  if (p.size() < kPressurePayloadLen) return make_err(TactileFrameError{TactileFrameError::Kind::Truncated, p.size()});
  if (p.size() != kPressurePayloadLen) return make_err(TactileFrameError{TactileFrameError::Kind::BadLength, p.size()});
  RawPressureFrame f;
  f.sequence = get_u32(p, 0);
  f.timestamp_ms = get_u32(p, 4);
  f.handedness = p[8];
  for (std::size_t i = 0; i < kTactileTaxels; ++i) {
    const std::uint32_t bits = get_u32(p, 9 + 4 * i);
    std::memcpy(&f.pressure[i / kTactileCols][i % kTactileCols], &bits, 4);
  }
  return f;
}

void GloveFrameReader::feed(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }

std::optional<Result<GloveLinkFrame, TactileFrameError>> GloveFrameReader::next() {
  // Noise before the magic is dropped.
  std::size_t start = 0;
  while (start < buf_.size() && !(buf_[start] == 0xAA && (start + 1 == buf_.size() || buf_[start + 1] == 0x56)))
    ++start;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start));
  if (buf_.size() < 4) return std::nullopt;
  auto r = decode_glove_frame(buf_);
  if (!r && r.error().kind == TactileFrameError::Kind::Truncated) return std::nullopt;
  if (!r) {
    buf_.erase(buf_.begin());  // resynchronise on the next magic
    return std::optional<Result<GloveLinkFrame, TactileFrameError>>(make_err(std::move(r).error()));
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(r->frame_len));
  return std::optional<Result<GloveLinkFrame, TactileFrameError>>(std::move(r));
}

// ---- link -----------------------------------------------------------------------------------

TactileLink::TactileLink(std::shared_ptr<HandTransport> transport, std::shared_ptr<std::atomic<bool>> lost)
    : transport_(std::move(transport)), lost_(std::move(lost)) {}

TactileLink::~TactileLink() { (void)close(); }

Result<void, HandUsbError> TactileLink::close() {
  bool first = false;
  {
    std::lock_guard lk(reply_mu_);
    first = !closed_;
    closed_ = true;
  }
  reply_cv_.notify_all();
  std::thread t;
  {
    std::lock_guard lk(reader_mu_);
    t.swap(reader_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
  if (!first) return {};
  return transport_->close();
}

void TactileLink::attach_reader(std::thread reader) {
  std::lock_guard lk(reader_mu_);
  reader_ = std::move(reader);
}

bool TactileLink::is_closed() const {
  std::lock_guard lk(reply_mu_);
  return closed_;
}

bool TactileLink::wait_closed_for(std::chrono::milliseconds d) const {
  std::unique_lock lk(reply_mu_);
  reply_cv_.wait_for(lk, d, [&] { return closed_; });
  return closed_;
}

bool TactileLink::deliver_reply(std::uint16_t code, std::uint16_t seq, GloveReply reply) {
  {
    std::lock_guard lk(reply_mu_);
    if (slot_ != Slot::Waiting || want_code_ != code || want_seq_ != seq) return false;
    reply_ = std::move(reply);
    slot_ = Slot::Holding;
  }
  reply_cv_.notify_all();
  return true;
}

DriverResult<std::vector<std::uint8_t>> TactileLink::tactile_command(std::uint16_t code,
                                                                     std::span<const std::uint8_t> payload,
                                                                     Clock::time_point deadline) {
  if (lost_->load(std::memory_order_acquire)) return make_err(HandDriverError(HandDriverError::Kind::TactileConnectionLost));
  if (is_closed()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  const std::uint16_t seq = seq_.fetch_add(1);
  auto set_idle = [&] {
    std::lock_guard lk(reply_mu_);
    slot_ = Slot::Idle;
  };
  {
    std::lock_guard lk(reply_mu_);
    slot_ = Slot::Waiting;
    want_code_ = code;
    want_seq_ = seq;
  }
  auto frame = encode_glove_frame(code, seq, payload);
  if (!frame) {
    set_idle();
    return make_err(HandDriverError::invalid_argument("tactile command payload rejected: " + frame.error().to_string()));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto w = transport_->write(*frame, std::max(left, std::chrono::milliseconds(0)));
  if (!w) {
    if (w.error().kind == HandUsbError::Kind::Disconnected) mark_lost();
    set_idle();
    return make_err(HandDriverError(HandDriverError::Kind::TactileConnectionLost));
  }
  std::unique_lock lk(reply_mu_);
  for (;;) {
    if (slot_ == Slot::Holding) {
      GloveReply r = std::move(reply_);
      slot_ = Slot::Idle;
      if (!r.crc_valid) return make_err(HandDriverError::bad_wire_status(TactileWireStatus::BadCrc));
      if (r.status_unknown) return make_err(HandDriverError::internal(fmt::format("unknown tactile status byte 0x{:02X}", r.status)));
      if (r.status == 0) return std::move(r.payload);
      return make_err(HandDriverError::bad_wire_status(static_cast<TactileWireStatus>(r.status)));
    }
    HandDriverError::Kind fail{};
    bool failed = true;
    if (lost_->load(std::memory_order_acquire)) fail = HandDriverError::Kind::TactileConnectionLost;
    else if (closed_) fail = HandDriverError::Kind::SessionClosed;
    else if (Clock::now() >= deadline) fail = HandDriverError::Kind::TactileFrameTimeout;
    else failed = false;
    if (failed) {
      slot_ = Slot::Idle;
      return make_err(HandDriverError(fail));
    }
    // Short waits so that a lost link is noticed even when nobody wakes the waiter.
    reply_cv_.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
}

DriverResult<std::vector<std::uint8_t>> TactileLink::tactile_request(std::uint16_t code,
                                                                     std::span<const std::uint8_t> payload) {
  std::lock_guard lk(command_mu_);
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  auto r = tactile_command(code, payload, deadline);
  if (!r && r.error().kind == HandDriverError::Kind::TactileBadWireStatus && r.error().wire == TactileWireStatus::BadCrc)
    r = tactile_command(code, payload, deadline);
  return r;
}

// ---- session --------------------------------------------------------------------------------

TactileSession::TactileSession(std::shared_ptr<TactileLink> link, std::shared_ptr<PressureReceiver> frames,
                               std::shared_ptr<std::atomic<bool>> lost)
    : link_(std::move(link)), frames_(std::move(frames)), lost_(std::move(lost)) {}

TactileSession::~TactileSession() { stop_streaming(); }

DriverResult<std::vector<std::uint8_t>> TactileSession::request(std::uint16_t code) {
  if (!link_) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  return link_->tactile_request(code, {});
}

DriverResult<std::uint8_t> TactileSession::get_handedness() {
  auto r = request(kCmdGetHandedness);
  if (!r) return make_err(std::move(r).error());
  if (r->size() != 1) return make_err(HandDriverError::internal(fmt::format("get_handedness: unexpected payload size {}", r->size())));
  return (*r)[0];
}

DriverResult<TactileGloveDeviceInfo> TactileSession::get_device_info() {
  auto r = request(kCmdGetDeviceInfo);
  if (!r) return make_err(std::move(r).error());
  const auto& p = *r;
  if (p.size() != 32) return make_err(HandDriverError::internal(fmt::format("get_device_info: unexpected payload size {}", p.size())));
  TactileGloveDeviceInfo info;
  std::size_t n = 0;
  while (n < 24 && p[n] != 0) ++n;
  info.serial = tovi_core::text::from_utf8_lossy(std::span<const std::uint8_t>(p.data(), n));
  std::copy(p.begin() + 24, p.begin() + 28, info.hw_revision.begin());
  std::copy(p.begin() + 28, p.begin() + 32, info.fw_version.begin());
  return info;
}

DriverResult<TactileGloveDiagnostics> TactileSession::get_diagnostics() {
  auto r = request(kCmdGetDiagnostics);
  if (!r) return make_err(std::move(r).error());
  const std::span<const std::uint8_t> p(*r);
  if (p.size() != 18) return make_err(HandDriverError::internal(fmt::format("get_diagnostics: unexpected payload size {}", p.size())));
  TactileGloveDiagnostics d;
  d.uptime_ms = get_u32(p, 0);
  d.frame_count = get_u32(p, 4);
  d.crc_err_count = get_u32(p, 8);
  d.dropout_count = get_u32(p, 12);
  d.usb_reset_count = get_u16(p, 16);
  return d;
}

DriverResult<void> TactileSession::start_streaming() {
  if (streaming_) return {};
  if (!link_) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  link_->streaming_enabled().store(true);
  streaming_ = true;
  return {};
}

void TactileSession::stop_streaming() {
  if (!streaming_) return;
  if (link_) link_->streaming_enabled().store(false);
  streaming_ = false;
}

DriverResult<void> TactileSession::close_tactile() {
  stop_streaming();
  auto link = std::move(link_);
  link_.reset();
  if (!link) return {};
  if (auto r = link->close(); !r) return make_err(HandDriverError::usb_io(r.error().to_string()));
  return {};
}

}  // namespace tovi_sdk::devices::tovi_hand
