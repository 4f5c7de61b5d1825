/*
 * Plays a USB hand in-process behind the hand driver interface. SimHandDriver::open claims a
 * SimHand, and the session's writes go through SimTransport into device_receive, which rebuilds
 * frames, updates the object table and queues replies. One thread for each session runs
 * driver_loop: it sends the bus's waiting requests, ticks the simulated device and hands replies
 * and joint feedback back to the bus. The hand's mu_ guards the state shared by the tests, the
 * writers and that thread, and it must be free whenever the transport is written to, because the
 * write takes it.
 */
#include "tovi_sim/hand_driver.hpp"

#include <cstring>
#include <fmt/format.h>
#include <thread>

namespace tovi_sim {

using namespace std::chrono_literals;
using hand::ObjectAddress;
using hand::SdoValue;
using Clock = std::chrono::steady_clock;

namespace {

// Frame types of the driver's object exchange, inside the hand's envelope.
constexpr std::uint8_t kRequestType = 0x21;
constexpr std::uint8_t kReplyType = 0x22;
constexpr std::uint8_t kFeedbackType = 0x12;
constexpr std::size_t kObjectMsgLen = 13;  // op/status, index (2), sub-index, width, value (8)
constexpr double kK = 341782637.62906086;  // counts per radian, as the hand counts

// Appends the n low bytes of x, lowest first, and drops the rest: 0x1234 with n = 2 gives 0x34
// 0x12.
void put_le(std::vector<std::uint8_t>& v, std::uint64_t x, int n) {
  for (int b = 0; b < n; ++b) v.push_back(static_cast<std::uint8_t>(x >> (8 * b)));
}
// Does not check bounds; callers test the payload length first.
std::uint64_t get_le(std::span<const std::uint8_t> p, std::size_t at, int n) {
  std::uint64_t x = 0;
  for (int b = 0; b < n; ++b) x |= std::uint64_t{p[at + b]} << (8 * b);
  return x;
}
// One layout serves both directions. The first byte is 1 for a write and 0 for a read in a
// request, and 0 for success and 1 for refusal in a reply.
std::vector<std::uint8_t> object_msg(std::uint8_t op, ObjectAddress a, SdoValue v) {
  std::vector<std::uint8_t> m;
  m.push_back(op);
  put_le(m, a.index, 2);
  m.push_back(a.sub_index);
  m.push_back(static_cast<std::uint8_t>(v.width));
  put_le(m, v.raw, 8);
  return m;
}
std::uint64_t width_mask(SdoValue::Width w) {
  switch (w) {
    case SdoValue::Width::U8: return 0xFF;
    case SdoValue::Width::U16: return 0xFFFF;
    case SdoValue::Width::U32: return 0xFFFFFFFFull;
    case SdoValue::Width::U64: break;
  }
  return ~0ull;
}
std::string value_text(SdoValue v) {
  static constexpr const char* kNames[] = {"U8", "U16", "U32", "U64"};
  // The mask keeps the index within the four names.
  return fmt::format("{} 0x{:X}", kNames[static_cast<int>(v.width) & 3], v.raw);
}
// The bit pattern, not the rounded number: 1.0 becomes 0x3F800000. The object table holds its
// float objects this way.
std::uint32_t f32_bits(float f) {
  std::uint32_t b = 0;
  std::memcpy(&b, &f, 4);
  return b;
}
// Fingers lie 0x800 apart and the joints of a finger 0x100 apart. Joint 6 with base 0x0064 is
// 0x2000 + 0x64 + 0x800 + 0x200 = 0x2A64.
ObjectAddress joint_addr(std::uint16_t base, std::uint8_t sub, std::size_t i) {
  return {static_cast<std::uint16_t>(base + 0x2000 + 0x800 * (i / 4) + 0x100 * (i % 4)), sub};
}
// The major number is in the lowest byte, so 0x000406 is 6.4.0. Arrays compare element by element
// as numbers, which puts 6.10.0 above 6.4.0; the top byte of v is ignored.
bool at_least(std::uint32_t v, std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
  const std::array<std::uint8_t, 3> have{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                         static_cast<std::uint8_t>(v >> 16)};
  return have >= std::array<std::uint8_t, 3>{major, minor, patch};
}

// The USB transport of one open hand: bytes go to the hand's receiver.
class SimTransport final : public hand::HandTransport {
 public:
  explicit SimTransport(std::shared_ptr<SimHand> h, std::function<tovi_core::Result<void, hand::HandUsbError>(std::span<const std::uint8_t>)> w)
      : hand_(std::move(h)), write_(std::move(w)) {}
  tovi_core::Result<void, hand::HandUsbError> write(std::span<const std::uint8_t> frame, std::chrono::milliseconds) override {
    return write_(frame);
  }

 private:
  // Keeps the hand alive for as long as a bus holds the transport.
  std::shared_ptr<SimHand> hand_;
  std::function<tovi_core::Result<void, hand::HandUsbError>(std::span<const std::uint8_t>)> write_;
};

}  // namespace

SimHand::SimHand() : SimHand(Options{}) {}

// Fills the object table that reads answer from and that writes must match. Most joint entries add
// the joint index, so joint 3 reads 103 from base 0x000B, sub-index 8, and a mix-up of joints
// shows in the value.
SimHand::SimHand(Options o) : opt_(std::move(o)), latency_(opt_.latency) {
  dict_[{0x5090, 0x00}] = SdoValue::u8(opt_.handedness);
  dict_[{0x520A, 0x09}] = SdoValue::u32(f32_bits(opt_.temperature));
  dict_[{0x520A, 0x0A}] = SdoValue::u32(f32_bits(opt_.input_voltage));
  dict_[{0x5201, 0x01}] = SdoValue::u32(opt_.system_firmware);
  std::array<std::uint8_t, 24> sn{};
  // The serial is cut or zero-padded to 24 bytes, then stored as six little-endian words under
  // sub-indexes 1 to 6.
  std::memcpy(sn.data(), opt_.serial.data(), std::min<std::size_t>(24, opt_.serial.size()));
  for (std::uint8_t k = 0; k < 6; ++k)
    dict_[{0x5202, static_cast<std::uint8_t>(k + 1)}] = SdoValue::u32(static_cast<std::uint32_t>(get_le(sn, 4 * k, 4)));
  for (std::size_t i = 0; i < 20; ++i) {
    const auto si = static_cast<std::int32_t>(i);
    dict_[joint_addr(kJointFirmwareBase, 0, i)] = SdoValue::u32(opt_.joint_firmware);
    dict_[joint_addr(0x000B, 0x08, i)] = SdoValue::u32(static_cast<std::uint32_t>(100 + si));
    dict_[joint_addr(0x000B, 0x09, i)] = SdoValue::u32(static_cast<std::uint32_t>(200 + si));
    // Negative values are kept as their two's complement bits: joint 0 holds 0xFFFFFFFF for -1.
    dict_[joint_addr(0x003F, 0x00, i)] = SdoValue::u32(static_cast<std::uint32_t>(-1 - si));
    dict_[joint_addr(0x000E, 0x1B, i)] = SdoValue::u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(kK) + si));
    dict_[joint_addr(0x000E, 0x1C, i)] = SdoValue::u32(static_cast<std::uint32_t>(-static_cast<std::int32_t>(kK / 2) - si));
    dict_[joint_addr(0x0007, 0x02, i)] = SdoValue::u16(static_cast<std::uint16_t>(1500 + i));
    dict_[joint_addr(0x0040, 0x00, i)] = SdoValue::u16(5);
    dict_[joint_addr(0x000D, 0x04, i)] = SdoValue::u16(0);
    dict_[joint_addr(0x0005, 0x13, i)] = SdoValue::u32(0);
    counts_[i] = (si + 1) * 10'000'000;
  }
}

// Call with the lock held. The log keeps the latest 4096 lines and drops the oldest first.
void SimHand::note(std::string s) {
  if (log_.size() >= 4096) log_.pop_front();
  log_.push_back(std::move(s));
}

void SimHand::set_latency(std::chrono::milliseconds l) { std::lock_guard lk(mu_); latency_ = l; }
// Requests for this object are still counted and logged but get no reply, and a write to it is not
// stored.
void SimHand::set_unanswered(ObjectAddress a, bool on) {
  std::lock_guard lk(mu_);
  if (on) unanswered_.insert(a);
  else unanswered_.erase(a);
}
// Requests for this object get a reply that reports failure, and a write leaves the stored value
// alone.
void SimHand::set_refused(ObjectAddress a, bool on) {
  std::lock_guard lk(mu_);
  if (on) refused_.insert(a);
  else refused_.erase(a);
}
// Changes only the replies: with U16 set, a stored 0x12345678 is answered as 0x5678 while the
// table keeps the full value.
void SimHand::set_reply_width(ObjectAddress a, SdoValue::Width w) { std::lock_guard lk(mu_); widths_[a] = w; }
void SimHand::fail_writes(std::optional<hand::HandUsbError> e) { std::lock_guard lk(mu_); write_failure_ = std::move(e); }
// Wakes the driver thread so the loss is noticed at once. Nothing here undoes it, and later calls
// to open report the hand as not found.
void SimHand::lose_device() {
  {
    std::lock_guard lk(mu_);
    lost_ = true;
    wake_ = true;
  }
  cv_.notify_all();
}
void SimHand::set_object(ObjectAddress a, SdoValue v) { std::lock_guard lk(mu_); dict_[a] = v; }

std::vector<std::string> SimHand::log() const {
  std::lock_guard lk(mu_);
  return {log_.begin(), log_.end()};
}
std::optional<SdoValue> SimHand::object(ObjectAddress a) const {
  std::lock_guard lk(mu_);
  auto it = dict_.find(a);
  if (it == dict_.end()) return std::nullopt;
  return it->second;
}
std::size_t SimHand::process_frames() const { std::lock_guard lk(mu_); return process_frames_; }
std::vector<std::uint8_t> SimHand::last_process_frame() const { std::lock_guard lk(mu_); return last_process_frame_; }
std::optional<std::array<std::int32_t, 20>> SimHand::last_targets() const { std::lock_guard lk(mu_); return targets_; }
std::size_t SimHand::requests() const { std::lock_guard lk(mu_); return requests_; }
bool SimHand::claimed() const { std::lock_guard lk(mu_); return claimed_; }

// The hand's own decoder: the envelope, byte by byte (lock held).
void SimHand::device_receive(std::span<const std::uint8_t> bytes) {
  // Bytes gather in rx_ across calls, so a frame may arrive split over several writes or joined to
  // the next one. A bad byte throws away what was gathered, itself included, and the search starts
  // afresh with the byte after it.
  static constexpr std::uint8_t kMagic[4] = {0xAA, 0x55, 0x00, 0xA0};
  for (std::uint8_t b : bytes) {
    rx_.push_back(b);
    const std::size_t n = rx_.size();
    if (n <= 4) {
      if (b != kMagic[n - 1]) {
        note(fmt::format("bad envelope byte 0x{:02X} at {}", b, n - 1));
        rx_.clear();
      }
      continue;
    }
    if (n == 5 && b % 4 != 0) {
      note(fmt::format("bad block count {}", b));
      rx_.clear();
      continue;
    }
    if (n == 6 && b != 0xA0) {
      note(fmt::format("bad second marker 0x{:02X}", b));
      rx_.clear();
      continue;
    }
    if (n < 8) continue;
    // The fifth byte counts four-byte units beyond the first 16 bytes and is a multiple of 4 by
    // now: 0 means 16 bytes in total, 4 means 32.
    const std::size_t total = 16 * (rx_[4] / 4 + 1);
    if (n < total) continue;
    const std::vector<std::uint8_t> frame = std::move(rx_);
    // Clearing gives the moved-from buffer a known empty state for the next frame.
    rx_.clear();
    device_frame(frame[6], std::span<const std::uint8_t>(frame).subspan(8));
    // The whole envelope is kept, even when device_frame found the content bad.
    if (frame[6] == hand::kProcessFrameType) last_process_frame_ = frame;
  }
}

void SimHand::device_frame(std::uint8_t type, std::span<const std::uint8_t> p) {
  if (type == hand::kProcessFrameType) {
    if (p.size() < 86 || p[0] != 0x01) {
      note("bad process frame");
      return;
    }
    std::array<std::int32_t, 20> t{};
    // Twenty little-endian targets follow the two leading bytes, and device_tick moves the joints
    // toward them.
    for (std::size_t i = 0; i < 20; ++i) t[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(p, 2 + 4 * i, 4)));
    targets_ = t;
    ++process_frames_;
    note(fmt::format("process mode={} j0={} j4={}", p[1], t[0], t[4]));
    return;
  }
  if (type != kRequestType || p.size() < kObjectMsgLen) {
    note(fmt::format("unknown frame type 0x{:02X}", type));
    return;
  }
  ++requests_;
  const bool write = p[0] == 1;
  const ObjectAddress a{static_cast<std::uint16_t>(get_le(p, 1, 2)), p[3]};
  const SdoValue v{static_cast<SdoValue::Width>(p[4] & 3), get_le(p, 5, 8)};
  note(write ? fmt::format("write {:04X}.{} = {}", a.index, a.sub_index, value_text(v))
             : fmt::format("read {:04X}.{}", a.index, a.sub_index));
  if (unanswered_.count(a)) return;
  SdoValue out{};
  std::optional<std::size_t> position_of;
  for (std::size_t i = 0; i < 20; ++i)
    if (a == joint_addr(0x0064, 0, i)) position_of = i;
  // A refusal beats everything else. A write needs an object that already exists, and the position
  // objects are not put in the table by the constructor, so they can be read but not written
  // unless set_object adds them.
  bool ok = !refused_.count(a) && (dict_.count(a) || (position_of && !write));
  if (ok && position_of && !write) {
    // Read from the moving joint itself, ahead of any table entry at the same address.
    out = SdoValue::u32(static_cast<std::uint32_t>(counts_[*position_of]));
  } else if (ok && write) {
    dict_[a] = v;
    out = v;
  } else if (ok) {
    out = dict_[a];
  }
  if (auto w = widths_.find(a); ok && w != widths_.end()) out = SdoValue{w->second, out.raw & width_mask(w->second)};
  // A refused request still gets a reply with its address, which is how the driver finds the
  // waiting entry.
  auto frame = hand::encode_hand_frame(kReplyType, object_msg(ok ? 0 : 1, a, out));
  replies_.push_back({Clock::now() + latency_, std::move(frame).value()});
}

// Call with the lock held. Hands out the replies that are due and, at most once a millisecond, a
// feedback frame.
void SimHand::device_tick(Clock::time_point now, std::vector<std::vector<std::uint8_t>>& out) {
  // Replies leave in the order they were queued: after the latency is lowered, a newer one still
  // waits behind an older one that is not yet due.
  while (!replies_.empty() && replies_.front().due <= now) {
    out.push_back(std::move(replies_.front().frame));
    replies_.pop_front();
  }
  if (now - last_move_ < 1ms) return;
  last_move_ = now;
  std::vector<std::uint8_t> fb;
  for (std::size_t i = 0; i < 20; ++i) {
    // Each step covers a quarter of the remaining way, so 1000 counts shrink by 250 and then by
    // 187. The division drops fractions, so a joint comes to rest up to 3 counts from its target.
    // The difference is taken in 64 bits because two 32-bit counts can lie further apart than 32
    // bits hold.
    if (targets_) counts_[i] += static_cast<std::int32_t>((static_cast<std::int64_t>((*targets_)[i]) - counts_[i]) / 4);
    put_le(fb, static_cast<std::uint32_t>(counts_[i]), 4);
  }
  for (std::size_t i = 0; i < 20; ++i) put_le(fb, static_cast<std::uint32_t>(100 * static_cast<int>(i)), 4);  // mA
  out.push_back(hand::encode_hand_frame(kFeedbackType, fb).value());
}

// ---- the driver ----------------------------------------------------------------------------

namespace {

}  // namespace

void SimHand::driver_loop(const std::shared_ptr<SimHand>& h, hand::HandBus* bus) {
  auto& mu = h->mu_;
  auto& cv = h->cv_;
  auto& wake = h->wake_;
  const bool& lost = h->lost_;
  bool loss_handled = false;
  while (!bus->stop.load()) {
    bool is_lost = false;
    {
      std::unique_lock lk(mu);
      // The timeout keeps the device ticking when nobody wakes the thread, which delayed replies
      // and feedback depend on.
      cv.wait_for(lk, 1ms, [&] { return wake || bus->stop.load(); });
      wake = false;
      is_lost = lost;
    }
    if (is_lost) {
      // Reports the loss and fails the waiting requests once. The thread then idles until the bus
      // is stopped rather than returning, so the hand stays claimed until the session ends.
      if (!loss_handled) {
        bus->record_fatal(hand::HandUsbError{hand::HandUsbError::Kind::Disconnected, {}}, false);
        hand::fail_all_pending(*bus);
        loss_handled = true;
      }
      continue;
    }
    // The hand's lock is not held here, because the transport's write takes it and the mutex is
    // not recursive.
    for (auto& [a, e] : hand::take_uncarried(*bus)) {
      auto frame = hand::encode_hand_frame(kRequestType, object_msg(e.is_write ? 1 : 0, a, e.value)).value();
      if (auto w = bus->transport->write(frame, 1000ms); !w) {
        bus->record_fatal(w.error(), false);
        hand::fail_all_pending(*bus);
      }
    }
    std::vector<std::vector<std::uint8_t>> frames;
    {
      std::lock_guard lk(mu);
      // Frames are only collected under the lock; decoding them and calling the bus happen after
      // it is released.
      h->device_tick(Clock::now(), frames);
    }
    for (const auto& f : frames) {
      auto d = hand::decode_hand_frame(f);
      if (!d) continue;
      if (d->frame_type == kReplyType && d->payload.size() >= kObjectMsgLen) {
        const auto p = d->payload;
        const ObjectAddress a{static_cast<std::uint16_t>(get_le(p, 1, 2)), p[3]};
        const SdoValue v{static_cast<SdoValue::Width>(p[4] & 3), get_le(p, 5, 8)};
        // An entry that is no longer waiting, or has no batch, is passed over. A refused object
        // completes with nullopt instead of a value.
        if (auto entry = hand::take_pending(*bus, a); entry && entry->batch)
          hand::complete_pending(*entry->batch, a, p[0] == 0 ? std::optional<SdoValue>(v) : std::nullopt);
      } else if (d->frame_type == kFeedbackType && d->payload.size() >= 160) {
        std::array<double, 20> pos{}, eff{};
        for (std::size_t i = 0; i < 20; ++i) {
          // The first 80 payload bytes are positions in counts, the next 80 currents in mA; joint
          // 5's 500 becomes 0.5.
          pos[i] = hand::counts_to_position(static_cast<std::int32_t>(get_le(d->payload, 4 * i, 4)), i);
          eff[i] = static_cast<std::int32_t>(get_le(d->payload, 80 + 4 * i, 4)) / 1000.0;
        }
        bus->store_feedback(pos, eff);
      }
    }
  }
}

std::shared_ptr<SimHandDriver> SimHandDriver::install(std::vector<std::shared_ptr<SimHand>> hands) {
  auto d = std::make_shared<SimHandDriver>(std::move(hands));
  hand::install_hand_driver(d);
  return d;
}

void SimHandDriver::uninstall() { hand::install_hand_driver(nullptr); }

// Reads only the options, without taking the lock, so claimed and lost hands are listed too.
hand::DriverResult<std::vector<hand::HandDeviceInfo>> SimHandDriver::list_devices() {
  std::vector<hand::HandDeviceInfo> out;
  for (const auto& h : hands_) out.push_back({h->opt_.serial, h->opt_.usb_bus, h->opt_.usb_address});
  return out;
}

// The path is compared with the serial. Without one, the first hand in the list is used, and if
// that is claimed the call reports busy rather than trying the next.
hand::DriverResult<std::unique_ptr<hand::HandSession>> SimHandDriver::open(const std::optional<std::string>& path) {
  std::shared_ptr<SimHand> h;
  for (const auto& c : hands_)
    if (!path || c->opt_.serial == *path) {
      h = c;
      break;
    }
  if (!h) return tovi_core::make_err(hand::HandDriverError::usb_device_not_found(hand::kHandVendorId, hand::kHandProductId, path));
  {
    std::lock_guard lk(h->mu_);
    if (h->claimed_) return tovi_core::make_err(hand::HandDriverError(hand::HandDriverError::Kind::UsbBusy));
    if (h->lost_) return tovi_core::make_err(hand::HandDriverError::usb_device_not_found(hand::kHandVendorId, hand::kHandProductId, path));
    h->claimed_ = true;
    // Half a frame or replies left by an earlier session must not reach this one.
    h->rx_.clear();
    h->replies_.clear();
  }
  auto transport = std::make_shared<SimTransport>(h, [h](std::span<const std::uint8_t> frame) -> tovi_core::Result<void, hand::HandUsbError> {
    std::lock_guard lk(h->mu_);
    if (h->lost_) return tovi_core::make_err(hand::HandUsbError{hand::HandUsbError::Kind::Disconnected, {}});
    if (h->write_failure_) {
      h->note("write refused: " + h->write_failure_->to_string());
      return tovi_core::make_err(*h->write_failure_);
    }
    h->device_receive(frame);
    h->wake_ = true;
    h->cv_.notify_all();
    return {};
  });
  auto bus = std::make_shared<hand::HandBus>(transport);
  // Wakes the driver thread when a request is queued, so it goes out without waiting for the
  // timeout. The weak pointer means this callback does not keep the hand alive.
  bus->on_pending = [w = std::weak_ptr<SimHand>(h)] {
    if (auto s = w.lock()) {
      std::lock_guard lk(s->mu_);
      s->wake_ = true;
      s->cv_.notify_all();
    }
  };
  {
    std::lock_guard lk(bus->threads_mu);
    // The thread gets a bare bus pointer, since the bus holds the thread and a shared pointer
    // would make the two own each other; the bus must outlive the loop. The claim is given back
    // only once the loop has ended.
    bus->io_threads.emplace_back([h, b = bus.get()] {
      SimHand::driver_loop(h, b);
      std::lock_guard lk(h->mu_);
      h->claimed_ = false;
    });
  }
  std::vector<ObjectAddress> fw;
  for (std::size_t i = 0; i < 20; ++i) fw.push_back(joint_addr(kJointFirmwareBase, 0, i));
  fw.push_back({0x5201, 0x01});
  // This read is carried by the thread started above and would time out without it.
  auto r = hand::read_objects(*bus, fw, 1000ms);
  if (!r) {
    // Closing stops the thread, which in turn gives up the claim, so a failed open does not leave
    // the hand busy.
    auto session = std::make_unique<hand::HandSession>(bus, false, false);  // shuts the bus down
    (void)session->close_session();
    return tovi_core::make_err(hand::HandDriverError::init_failed(r.error().to_string()));
  }
  bool filter = true;  // every joint must have it
  // A single joint below 6.4.0 turns the filter off for the whole hand.
  for (std::size_t i = 0; i < 20; ++i) filter = filter && at_least(r->at(fw[i]).as_u32(), 6, 4, 0);
  // Position 20 is the system firmware, added to the list after the twenty joints.
  const std::uint32_t system_fw = r->at(fw[20]).as_u32();
  return std::make_unique<hand::HandSession>(bus, filter, at_least(system_fw, 1, 2, 0));
}

}  // namespace tovi_sim
