#include "tovi_sdk/devices/tovi_hand/session.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <fmt/format.h>

#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_hand/realtime.hpp"

namespace tovi_sdk::devices::tovi_hand {

namespace {

using Clock = std::chrono::steady_clock;

// Registers the batch's entries, or names the first address already pending.
Result<std::shared_ptr<SdoBatch>, SdoError> register_batch(HandBus& bus,
                                                           std::span<const std::pair<ObjectAddress, PendingEntry>> entries) {
  if (auto f = bus.fatal_error()) return make_err(SdoError::transport_failed(*f));
  auto batch = std::make_shared<SdoBatch>();
  {
    std::lock_guard lk(bus.pending_mu);
    for (const auto& [a, e] : entries)
      if (bus.pending.count(a)) return make_err(SdoError::in_flight(a));
    // Two entries of one batch on the same address would also be two operations in flight.
    for (std::size_t i = 0; i < entries.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (entries[j].first == entries[i].first) return make_err(SdoError::in_flight(entries[i].first));
    batch->outstanding = entries.size();
    for (const auto& [a, e] : entries) {
      PendingEntry pe = e;
      pe.batch = batch;
      bus.pending.emplace(a, std::move(pe));
    }
  }
  if (bus.on_pending) bus.on_pending();
  return batch;
}

Result<void, SdoError> wait_batch(HandBus& bus, SdoBatch& batch, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  bool outstanding = false;
  {
    std::unique_lock lk(batch.mu);
    while (batch.outstanding > 0 && Clock::now() < deadline) batch.cv.wait_until(lk, deadline);
    outstanding = batch.outstanding > 0;
  }
  if (outstanding) {
    std::lock_guard plk(bus.pending_mu);
    for (auto it = bus.pending.begin(); it != bus.pending.end();) {
      if (it->second.batch.get() == &batch) {
        {
          std::lock_guard blk(batch.mu);
          batch.missing.push_back(it->first);
        }
        it = bus.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard blk(batch.mu);
  if (batch.missing.empty()) return {};
  if (auto f = bus.fatal_error()) return make_err(SdoError::transport_failed(*f));
  std::sort(batch.missing.begin(), batch.missing.end());
  return make_err(SdoError::no_reply(batch.missing.size(), batch.missing.front()));
}

}  // namespace

HandBus::~HandBus() {
  stop.store(true);
  std::lock_guard lk(threads_mu);
  for (auto& t : io_threads)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
}

std::optional<HandUsbError> HandBus::fatal_error() {
  std::lock_guard lk(state_mu);
  return fatal;
}

void HandBus::record_fatal(HandUsbError e, bool replace) {
  std::lock_guard lk(state_mu);
  if (!fatal || replace) fatal = std::move(e);
}

void HandBus::store_feedback(std::span<const double> positions, std::span<const double> efforts) {
  std::lock_guard lk(feedback_mu);
  for (std::size_t i = 0; i < kJointCount && i < positions.size(); ++i) feedback[i] = positions[i];
  for (std::size_t i = 0; i < kJointCount && i < efforts.size(); ++i) feedback[kJointCount + i] = efforts[i];
}

Result<std::map<ObjectAddress, SdoValue>, SdoError> read_objects(HandBus& bus, std::span<const ObjectAddress> addresses,
                                                                 std::chrono::milliseconds timeout) {
  std::vector<std::pair<ObjectAddress, PendingEntry>> entries;
  entries.reserve(addresses.size());
  for (auto a : addresses) entries.push_back({a, PendingEntry{}});
  auto batch = register_batch(bus, entries);
  if (!batch) return make_err(std::move(batch).error());
  auto r = wait_batch(bus, **batch, timeout);
  if (!r) return make_err(std::move(r).error());
  std::lock_guard lk((*batch)->mu);
  // A driver that answered another address than it was asked leaves a hole: no reply for it.
  std::vector<ObjectAddress> holes;
  for (auto a : addresses)
    if (!(*batch)->values.count(a)) holes.push_back(a);
  if (!holes.empty()) return make_err(SdoError::no_reply(holes.size(), *std::min_element(holes.begin(), holes.end())));
  return std::move((*batch)->values);
}

Result<void, SdoError> write_objects(HandBus& bus, std::span<const std::pair<ObjectAddress, SdoValue>> writes,
                                     std::chrono::milliseconds timeout) {
  std::vector<std::pair<ObjectAddress, PendingEntry>> entries;
  entries.reserve(writes.size());
  for (const auto& [a, v] : writes) entries.push_back({a, PendingEntry{true, v, nullptr, false}});
  auto batch = register_batch(bus, entries);
  if (!batch) return make_err(std::move(batch).error());
  return wait_batch(bus, **batch, timeout);
}

void complete_pending(SdoBatch& batch, ObjectAddress address, std::optional<SdoValue> value) {
  std::lock_guard lk(batch.mu);
  if (value) batch.values[address] = *value;
  else batch.missing.push_back(address);
  const auto before = batch.outstanding;
  if (batch.outstanding > 0) --batch.outstanding;
  if (before <= 1) batch.cv.notify_all();
}

void fail_all_pending(HandBus& bus) {
  std::map<ObjectAddress, PendingEntry> taken;
  std::lock_guard lk(bus.pending_mu);
  taken.swap(bus.pending);
  for (auto& [a, e] : taken)
    if (e.batch) complete_pending(*e.batch, a, std::nullopt);
}

std::optional<PendingEntry> take_pending(HandBus& bus, ObjectAddress address) {
  std::lock_guard lk(bus.pending_mu);
  auto it = bus.pending.find(address);
  if (it == bus.pending.end()) return std::nullopt;
  PendingEntry e = std::move(it->second);
  bus.pending.erase(it);
  return e;
}

std::vector<std::pair<ObjectAddress, PendingEntry>> take_uncarried(HandBus& bus) {
  std::vector<std::pair<ObjectAddress, PendingEntry>> out;
  std::lock_guard lk(bus.pending_mu);
  for (auto& [a, e] : bus.pending)
    if (!e.carried) {
      e.carried = true;
      out.push_back({a, PendingEntry{e.is_write, e.value, nullptr, true}});
    }
  return out;
}

// ---- frames ---------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>, HandFrameError> encode_hand_frame(std::uint8_t frame_type,
                                                                    std::span<const std::uint8_t> payload) {
  const std::size_t l = payload.size();
  if (l > kMaxHandPayload) return make_err(HandFrameError{HandFrameError::Kind::TooLong, l, 0});
  const std::size_t blocks = (l + 9) / 16;
  std::vector<std::uint8_t> f(16 * (blocks + 1), 0);
  f[0] = 0xAA;
  f[1] = 0x55;
  f[2] = 0x00;
  f[3] = 0xA0;
  f[4] = static_cast<std::uint8_t>(4 * blocks);
  f[5] = 0xA0;
  f[6] = frame_type;
  f[7] = 0x00;
  std::copy(payload.begin(), payload.end(), f.begin() + 8);
  return f;
}

Result<HandFrame, HandFrameError> decode_hand_frame(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kHeader[4] = {0xAA, 0x55, 0x00, 0xA0};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= bytes.size()) return make_err(HandFrameError{HandFrameError::Kind::Truncated, bytes.size(), 0});
    if (bytes[i] != kHeader[i]) return make_err(HandFrameError{HandFrameError::Kind::BadMagic, 0, bytes[i]});
  }
  if (bytes.size() < 8) return make_err(HandFrameError{HandFrameError::Kind::Truncated, bytes.size(), 0});
  // The block count is a multiple of four; the second marker repeats 0xA0.
  if (bytes[4] % 4 != 0) return make_err(HandFrameError{HandFrameError::Kind::BadMagic, 0, bytes[4]});
  if (bytes[5] != 0xA0) return make_err(HandFrameError{HandFrameError::Kind::BadMagic, 0, bytes[5]});
  const std::size_t total = 16 * (bytes[4] / 4 + 1);
  if (bytes.size() < total) return make_err(HandFrameError{HandFrameError::Kind::Truncated, bytes.size(), 0});
  return HandFrame{bytes[6], bytes.subspan(8, total - 8), total};
}

std::int32_t position_to_counts(double radians, std::size_t joint) noexcept {
  const double scaled = std::round(radians * kCountsPerRadian);  // halves away from zero
  std::int32_t c = tovi_core::num::saturating_cast<std::int32_t>(scaled);
  if (is_mirrored_joint(joint)) c = c == INT32_MIN ? INT32_MAX : -c;
  return c;
}

double counts_to_position(std::int32_t counts, std::size_t joint) noexcept {
  const double r = static_cast<double>(counts) / kCountsPerRadian;
  return is_mirrored_joint(joint) ? -r : r;
}

std::array<std::uint8_t, kProcessPayloadLen> process_payload(std::span<const double, kJointCount> positions,
                                                             std::uint8_t mode) {
  std::array<std::uint8_t, kProcessPayloadLen> p{};
  p[0] = 0x01;
  p[1] = mode;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const auto c = static_cast<std::uint32_t>(position_to_counts(positions[i], i));
    for (int b = 0; b < 4; ++b) p[2 + 4 * i + b] = static_cast<std::uint8_t>(c >> (8 * b));
  }
  return p;
}

Result<void, HandDriverError> check_targets(std::span<const double> positions) {
  if (positions.size() != kJointCount)
    return make_err(HandDriverError::invalid_argument(
        fmt::format("expected {} position values, got {}", kJointCount, positions.size())));
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (!std::isfinite(positions[i]))
      return make_err(HandDriverError::invalid_argument(fmt::format(
          "target position of joint {} is {}; targets must be finite", i, tovi_core::text::f64_display(positions[i]))));
  return {};
}

Result<void, SdoError> send_process_frame(HandBus& bus, std::span<const double, kJointCount> positions) {
  if (auto f = bus.fatal_error()) return make_err(SdoError::transport_failed(*f));
  const auto payload = process_payload(positions, 2);
  auto frame = encode_hand_frame(kProcessFrameType, payload);
  auto w = bus.transport->write(frame.value(), std::chrono::milliseconds(1000));
  if (!w) {
    bus.record_fatal(w.error(), true);
    fail_all_pending(bus);
    return make_err(SdoError::transport_failed(std::move(w).error()));
  }
  return {};
}

std::string render_firmware_version(std::uint32_t v) {
  const unsigned major = v & 0xFF, minor = (v >> 8) & 0xFF, patch = (v >> 16) & 0xFF, suffix = (v >> 24) & 0xFF;
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (suffix == '~') return s;
  if (suffix >= 'a' && suffix <= 'z') return s + fmt::format("-rc{}", suffix - 'a');
  if (suffix >= 'A' && suffix <= 'Z') return s + fmt::format("-rc{}", suffix - 'A');
  return s + fmt::format("-{}", suffix);
}

// ---- session --------------------------------------------------------------------------------

HandSession::HandSession(std::shared_ptr<HandBus> bus, bool position_filter_supported, bool effort_feedback_supported)
    : bus_(std::move(bus)), position_filter_(position_filter_supported), effort_feedback_(effort_feedback_supported) {}

HandSession::~HandSession() {
  {
    std::lock_guard lk(controller_mu_);
    controller_.reset();
  }
  if (open_.exchange(false)) shutdown_bus();
}

void HandSession::shutdown_bus() {
  bus_->record_fatal(HandUsbError{HandUsbError::Kind::Disconnected, {}}, false);
  fail_all_pending(*bus_);
  bus_->stop.store(true);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(bus_->threads_mu);
    threads.swap(bus_->io_threads);
  }
  for (auto& t : threads)
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
}

DriverResult<std::map<ObjectAddress, SdoValue>> HandSession::read(std::span<const ObjectAddress> a,
                                                                  std::chrono::milliseconds t) {
  if (!is_open()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  auto r = read_objects(*bus_, a, t);
  if (!r) return make_err(to_driver_error(r.error(), t));
  return std::move(r).value();
}

DriverResult<void> HandSession::write(std::span<const std::pair<ObjectAddress, SdoValue>> w,
                                      std::chrono::milliseconds t) {
  if (!is_open()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  auto r = write_objects(*bus_, w, t);
  if (!r) return make_err(to_driver_error(r.error(), t));
  return {};
}

namespace {

DriverResult<std::uint32_t> read_one(HandSession& s, ObjectAddress a) {
  auto r = s.read(std::span<const ObjectAddress>(&a, 1), kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  return r->at(a).as_u32();
}

std::array<ObjectAddress, kJointCount> joint_objects(std::uint16_t base, std::uint8_t sub) {
  std::array<ObjectAddress, kJointCount> a{};
  for (std::size_t i = 0; i < kJointCount; ++i) a[i] = joint_object(base, sub, i);
  return a;
}

DriverResult<void> write_all_joints(HandSession& s, std::uint16_t base, std::uint8_t sub, SdoValue v) {
  std::vector<std::pair<ObjectAddress, SdoValue>> w;
  for (auto a : joint_objects(base, sub)) w.push_back({a, v});
  return s.write(w, kSdoTimeout);
}

}  // namespace

DriverResult<std::uint8_t> HandSession::read_handedness() {
  const ObjectAddress a{0x5090, 0x00};
  auto r = read(std::span<const ObjectAddress>(&a, 1), kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  return r->at(a).as_u8();
}
DriverResult<std::uint32_t> HandSession::read_temperature() { return read_one(*this, {0x520A, 0x09}); }
DriverResult<std::uint32_t> HandSession::read_input_voltage() { return read_one(*this, {0x520A, 0x0A}); }
DriverResult<std::uint32_t> HandSession::read_firmware_version() { return read_one(*this, {0x5201, 0x01}); }

DriverResult<std::string> HandSession::read_product_sn() {
  std::array<ObjectAddress, 6> a{};
  for (std::uint8_t i = 0; i < 6; ++i) a[i] = {0x5202, static_cast<std::uint8_t>(i + 1)};
  auto r = read(a, kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  std::string bytes;
  for (auto addr : a) {
    const std::uint32_t v = r->at(addr).as_u32();
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  }
  if (auto z = bytes.find('\0'); z != std::string::npos) bytes.resize(z);
  std::string text = tovi_core::text::from_utf8_lossy(bytes);
  if (text.find_first_not_of('0') == std::string::npos) return std::string();
  return text;
}

DriverResult<std::array<double, kJointCount>> HandSession::read_joint_positions() {
  const auto a = joint_objects(0x0064, 0x00);
  auto r = read(a, kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  std::array<double, kJointCount> out{};
  for (std::size_t i = 0; i < kJointCount; ++i)
    out[i] = counts_to_position(static_cast<std::int32_t>(r->at(a[i]).as_u32()), i);
  return out;
}

DriverResult<Diagnostics> HandSession::read_diagnostics() {
  std::vector<ObjectAddress> a;
  for (auto [base, sub] : {std::pair<std::uint16_t, std::uint8_t>{0x000B, 0x08}, {0x000B, 0x09}, {0x003F, 0x00}})
    for (auto x : joint_objects(base, sub)) a.push_back(x);
  auto r = read(a, kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  Diagnostics d;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    d.first[i] = static_cast<std::int32_t>(r->at(a[i]).as_u32());
    d.second[i] = static_cast<std::int32_t>(r->at(a[kJointCount + i]).as_u32());
    d.third[i] = static_cast<std::int32_t>(r->at(a[2 * kJointCount + i]).as_u32());
  }
  return d;
}

DriverResult<SoftLimits> HandSession::read_soft_limits() {
  std::vector<ObjectAddress> a(2 * kJointCount);
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const bool m = is_mirrored_joint(i);
    a[i] = joint_object(0x000E, m ? 0x1C : 0x1B, i);
    a[kJointCount + i] = joint_object(0x000E, m ? 0x1B : 0x1C, i);
  }
  auto r = read(a, kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  SoftLimits l;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const double sign = is_mirrored_joint(i) ? -1.0 : 1.0;
    l.upper[i] = static_cast<std::int32_t>(r->at(a[i]).as_u32()) / kCountsPerRadian * sign;
    l.lower[i] = static_cast<std::int32_t>(r->at(a[kJointCount + i]).as_u32()) / kCountsPerRadian * sign;
  }
  return l;
}

DriverResult<std::array<double, kJointCount>> HandSession::read_effort_limits() {
  const auto a = joint_objects(0x0007, 0x02);
  auto r = read(a, kSdoTimeout);
  if (!r) return make_err(std::move(r).error());
  std::array<double, kJointCount> out{};
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const SdoValue v = r->at(a[i]);
    if (v.width != SdoValue::Width::U16)
      return make_err(HandDriverError::internal("unexpected effort limit width for " + address_pair_text(a[i])));
    out[i] = static_cast<double>(v.raw) / 1000.0;
  }
  return out;
}

DriverResult<void> HandSession::write_effort_limit(double amperes) {
  if (std::isnan(amperes) || amperes < 0)
    return make_err(HandDriverError::invalid_argument(fmt::format(
        "effort limit must be a non-negative number of amperes, got {}", tovi_core::text::f64_display(amperes))));
  const auto ma = tovi_core::num::saturating_cast<std::uint16_t>(amperes * 1000.0);
  return write_all_joints(*this, 0x0007, 0x02, SdoValue::u16(ma));
}

DriverResult<void> HandSession::set_joints_enabled(bool on) {
  return write_all_joints(*this, 0x0040, 0x00, SdoValue::u16(on ? 1 : 5));
}

DriverResult<void> HandSession::clear_faults() { return write_all_joints(*this, 0x000D, 0x04, SdoValue::u16(1)); }

std::shared_ptr<RealtimeController> HandSession::controller() const {
  std::lock_guard lk(controller_mu_);
  return controller_;
}

void HandSession::set_controller(std::shared_ptr<RealtimeController> c) {
  std::lock_guard lk(controller_mu_);
  controller_ = std::move(c);
}

DriverResult<void> HandSession::close_session() {
  {
    std::lock_guard lk(controller_mu_);
    if (controller_ && controller_.use_count() > 1)
      return make_err(HandDriverError(HandDriverError::Kind::ControllerStillAlive));
    controller_.reset();
  }
  if (open_.exchange(false)) shutdown_bus();
  return {};
}

}  // namespace tovi_sdk::devices::tovi_hand
