#include "tovi_sim/glove_cdc_driver.hpp"

#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace tovi_sim {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint16_t glove_crc(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (std::uint8_t b : bytes) {
    crc = static_cast<std::uint16_t>(crc ^ (std::uint16_t{b} << 8));
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

namespace {

void put_le(std::vector<std::uint8_t>& v, std::uint64_t x, int n) {
  for (int b = 0; b < n; ++b) v.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
}

// The bytes between the glove and the driver's reader, one buffer per open link.
struct HostInbox {
  std::mutex mu;
  std::condition_variable cv;  // wakes the reader when the glove answered
  std::vector<std::uint8_t> bytes;
};

class GloveTransport final : public hand::HandTransport {
 public:
  GloveTransport(std::shared_ptr<SimGlove> g, std::shared_ptr<HostInbox> in, std::function<bool(std::span<const std::uint8_t>, std::vector<std::uint8_t>&)> f)
      : glove_(std::move(g)), inbox_(std::move(in)), deliver_(std::move(f)) {}
  tovi_core::Result<void, hand::HandUsbError> write(std::span<const std::uint8_t> frame, std::chrono::milliseconds) override {
    std::vector<std::uint8_t> out;
    if (!deliver_(frame, out)) return tovi_core::make_err(hand::HandUsbError{hand::HandUsbError::Kind::Disconnected, {}});
    {
      std::lock_guard lk(inbox_->mu);
      inbox_->bytes.insert(inbox_->bytes.end(), out.begin(), out.end());
    }
    inbox_->cv.notify_all();
    return {};
  }
  tovi_core::Result<void, hand::HandUsbError> close() override { return close_ ? close_() : tovi_core::Result<void, hand::HandUsbError>{}; }
  std::function<tovi_core::Result<void, hand::HandUsbError>()> close_;

 private:
  std::shared_ptr<SimGlove> glove_;
  std::shared_ptr<HostInbox> inbox_;
  std::function<bool(std::span<const std::uint8_t>, std::vector<std::uint8_t>&)> deliver_;
};

std::vector<std::uint8_t> frame_of(std::uint16_t code, std::uint16_t seq, std::span<const std::uint8_t> payload,
                                   bool corrupt_crc) {
  std::vector<std::uint8_t> f{0xAA, 0x56};
  put_le(f, payload.size() + 10, 2);
  put_le(f, code, 2);
  put_le(f, seq, 2);
  f.insert(f.end(), payload.begin(), payload.end());
  std::uint16_t crc = glove_crc(f);
  if (corrupt_crc) crc ^= 0x5A5A;
  put_le(f, crc, 2);
  return f;
}

}  // namespace

SimGlove::SimGlove() : SimGlove(Options{}) {}
SimGlove::SimGlove(Options o) : opt_(std::move(o)) {}

void SimGlove::note(std::string s) {
  if (log_.size() >= 4096) log_.pop_front();
  log_.push_back(std::move(s));
}
void SimGlove::set_status(std::optional<std::uint8_t> s) { std::lock_guard lk(mu_); status_ = s; }
void SimGlove::bad_crc(int n) { std::lock_guard lk(mu_); bad_crc_ = n; }
void SimGlove::set_reply_size(std::optional<std::size_t> n) { std::lock_guard lk(mu_); reply_size_ = n; }
void SimGlove::set_silent(bool on) { std::lock_guard lk(mu_); silent_ = on; }
void SimGlove::pause_stream(bool on) { std::lock_guard lk(mu_); paused_ = on; }
void SimGlove::lose_link() { std::lock_guard lk(mu_); lost_ = true; }
void SimGlove::fail_close(std::optional<hand::HandUsbError> e) { std::lock_guard lk(mu_); close_failure_ = std::move(e); }
std::vector<std::string> SimGlove::log() const { std::lock_guard lk(mu_); return {log_.begin(), log_.end()}; }
bool SimGlove::streaming() const { std::lock_guard lk(mu_); return streaming_; }
std::size_t SimGlove::frames_sent() const { std::lock_guard lk(mu_); return frames_sent_; }

// The glove's own parser, byte by byte (lock held).
void SimGlove::device_receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  for (std::uint8_t b : bytes) {
    rx_.push_back(b);
    const std::size_t n = rx_.size();
    if ((n == 1 && b != 0xAA) || (n == 2 && b != 0x56)) {
      note(fmt::format("noise byte 0x{:02X}", b));
      rx_.clear();
      continue;
    }
    if (n < 4) continue;
    const std::size_t len = rx_[2] | (rx_[3] << 8);
    if (len < 10 || len > 510) {
      note(fmt::format("bad length {}", len));
      rx_.clear();
      continue;
    }
    if (n < len) continue;
    std::vector<std::uint8_t> f = std::move(rx_);
    rx_.clear();
    const std::uint16_t code = static_cast<std::uint16_t>(f[4] | (f[5] << 8));
    const std::uint16_t seq = static_cast<std::uint16_t>(f[6] | (f[7] << 8));
    const std::uint16_t crc = static_cast<std::uint16_t>(f[len - 2] | (f[len - 1] << 8));
    if (glove_crc(std::span<const std::uint8_t>(f).first(len - 2)) != crc) {
      note(fmt::format("command 0x{:04X} seq {} bad crc", code, seq));
      const std::uint8_t st = 2;
      auto r = frame_of(code, seq, std::span<const std::uint8_t>(&st, 1), false);
      out.insert(out.end(), r.begin(), r.end());
      continue;
    }
    device_command(code, seq, std::span<const std::uint8_t>(f).subspan(8, len - 10), out);
  }
}

void SimGlove::device_command(std::uint16_t code, std::uint16_t seq, std::span<const std::uint8_t> p,
                              std::vector<std::uint8_t>& out) {
  note(fmt::format("command 0x{:04X} seq {} len {}", code, seq, p.size()));
  std::uint8_t status = 0;
  std::vector<std::uint8_t> body;
  switch (code) {
    case hand::kCmdGetDeviceInfo: {
      body.assign(32, 0);
      std::memcpy(body.data(), opt_.serial.data(), std::min<std::size_t>(24, opt_.serial.size()));
      for (int b = 0; b < 4; ++b) body[24 + b] = static_cast<std::uint8_t>(opt_.hw_revision >> (8 * b));
      for (int b = 0; b < 4; ++b) body[28 + b] = static_cast<std::uint8_t>(opt_.fw_version >> (8 * b));
      break;
    }
    case hand::kCmdGetHandedness: body.push_back(opt_.handedness); break;
    case hand::kCmdGetDiagnostics:
      put_le(body, 123456, 4);
      put_le(body, frames_sent_, 4);
      put_le(body, 7, 4);
      put_le(body, 2, 4);
      put_le(body, 1, 2);
      break;
    case hand::kCmdSetStreaming:
      if (p.size() == 1) streaming_ = p[0] != 0;
      else status = 4;
      break;
    default: status = 3;
  }
  if (silent_) return;
  if (status_) status = *status_;
  if (reply_size_ && code != hand::kCmdSetStreaming) body.resize(*reply_size_, 0);
  std::vector<std::uint8_t> payload{status};
  payload.insert(payload.end(), body.begin(), body.end());
  const bool corrupt = bad_crc_ != 0;
  if (bad_crc_ > 0) --bad_crc_;
  auto f = frame_of(code, seq, payload, corrupt);
  out.insert(out.end(), f.begin(), f.end());
}

void SimGlove::device_tick(std::vector<std::uint8_t>& out) {
  const auto now = Clock::now();
  if (!streaming_ || paused_ || lost_ || now - last_frame_ < opt_.frame_period) return;
  last_frame_ = now;
  std::vector<std::uint8_t> p;
  const std::uint32_t seq = frame_seq_++;
  put_le(p, seq, 4);
  put_le(p, seq * 5u, 4);
  p.push_back(opt_.handedness);
  for (std::size_t i = 0; i < 768; ++i) {
    const float v = static_cast<float>(i) + 0.5f * static_cast<float>(seq % 4);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    put_le(p, bits, 4);
  }
  ++frames_sent_;
  auto f = frame_of(hand::kPressureFrameCode, 0, p, false);
  out.insert(out.end(), f.begin(), f.end());
}

std::shared_ptr<SimGloveDriver> SimGloveDriver::install(std::vector<std::shared_ptr<SimGlove>> gloves) {
  auto d = std::make_shared<SimGloveDriver>(std::move(gloves));
  hand::install_tactile_driver(d);
  return d;
}

void SimGloveDriver::uninstall() { hand::install_tactile_driver(nullptr); }

hand::DriverResult<std::vector<hand::TactileGloveInfo>> SimGloveDriver::list_gloves() {
  std::vector<hand::TactileGloveInfo> out;
  for (const auto& g : gloves_) out.push_back({g->opt_.serial, g->opt_.handedness, "sim:" + g->opt_.serial});
  return out;
}

hand::DriverResult<std::unique_ptr<hand::TactileSession>> SimGloveDriver::open(const hand::TactileGloveInfo& info) {
  std::shared_ptr<SimGlove> g;
  if (info.serial_number.empty()) {
    // No serial named: the one glove on the bus, and only when there is one.
    if (gloves_.size() > 1) {
      std::vector<std::string> sns;
      for (const auto& c : gloves_) sns.push_back(c->opt_.serial);
      return tovi_core::make_err(hand::HandDriverError::multiple_tactile_devices(std::move(sns)));
    }
    if (!gloves_.empty()) g = gloves_.front();
  }
  for (const auto& c : gloves_)
    if (c->opt_.serial == info.serial_number) g = c;
  if (!g) return tovi_core::make_err(hand::HandDriverError::usb_device_not_found(0, 0, info.serial_number));
  auto inbox = std::make_shared<HostInbox>();
  auto transport = std::make_shared<GloveTransport>(
      g, inbox, [g](std::span<const std::uint8_t> frame, std::vector<std::uint8_t>& out) {
        std::lock_guard lk(g->mu_);
        if (g->lost_) return false;
        g->device_receive(frame, out);
        return true;
      });
  transport->close_ = [g]() -> tovi_core::Result<void, hand::HandUsbError> {
    std::lock_guard lk(g->mu_);
    if (g->close_failure_) {
      g->note("port close failed: " + g->close_failure_->to_string());
      return tovi_core::make_err(*g->close_failure_);
    }
    g->note("port closed");
    return {};
  };
  auto lost = std::make_shared<std::atomic<bool>>(false);
  auto link = std::make_shared<hand::TactileLink>(transport, lost);
  auto [tx, rx] = tovi_core::rt::mpsc::channel<hand::RawPressureFrame>(64);
  link->attach_reader(std::thread([g, inbox, l = link.get(), tx = std::move(tx)]() mutable {
    hand::GloveFrameReader reader;
    bool stream_on = false;
    std::uint16_t ctl_seq = 0x8000;
    while (!l->is_closed()) {
      {
        std::unique_lock lk(inbox->mu);
        inbox->cv.wait_for(lk, 1ms, [&] { return !inbox->bytes.empty(); });
      }
      std::vector<std::uint8_t> bytes;
      bool glove_lost = false;
      {
        std::lock_guard lk(g->mu_);
        glove_lost = g->lost_;
        if (!glove_lost) g->device_tick(bytes);
      }
      if (glove_lost) {
        l->mark_lost();
        continue;
      }
      const bool want = l->streaming_enabled().load();
      if (want != stream_on) {
        const std::uint8_t on = want ? 1 : 0;
        auto f = hand::encode_glove_frame(hand::kCmdSetStreaming, ctl_seq++, std::span<const std::uint8_t>(&on, 1));
        if (l->transport().write(f.value(), 100ms)) stream_on = want;
      }
      {
        std::lock_guard lk(inbox->mu);
        bytes.insert(bytes.begin(), inbox->bytes.begin(), inbox->bytes.end());
        inbox->bytes.clear();
      }
      reader.feed(bytes);
      while (auto r = reader.next()) {
        if (!*r) {
          std::lock_guard lk(g->mu_);
          g->note("driver framing: " + r->error().to_string());
          continue;
        }
        const auto& frame = r->value();
        if (frame.code == hand::kPressureFrameCode) {
          if (!frame.crc_valid || !l->streaming_enabled().load()) continue;
          if (auto p = hand::decode_pressure_payload(frame.payload)) (void)tx.try_send(std::move(p).value());
          continue;
        }
        if (auto reply = hand::decode_glove_reply(frame)) l->deliver_reply(frame.code, frame.seq, std::move(reply).value());
      }
    }
  }));
  return std::make_unique<hand::TactileSession>(link, std::make_shared<hand::PressureReceiver>(std::move(rx)), lost);
}

}  // namespace tovi_sim
