#include "tovi_sdk/devices/tovi_hand_2/control.hpp"

#include <cmath>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tovi_client/backend/typed.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/schemas/generated/control_mode_vec.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_hand_2/hand_ops.hpp"
#include "tovi_sdk/devices/tovi_hand_2/motion.hpp"
#include "tovi_sdk/devices/tovi_hand_2/batch_set.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

using tovi_core::make_err;
using Kind = Hand2Error::Kind;
using ControlModeVec = tovi_core::schemas::generated::control_mode_vec::ControlModeVec;
using MitParams = tovi_core::schemas::generated::mit_params::MitParams;

constexpr std::array<std::string_view, 6> kModeNames{"Off", "Mit", "Position", "Velocity", "Current", "MitV2"};
constexpr std::array<std::string_view, 3> kStatusNames{"Ok", "Offline", "Error"};

bool non_public(std::uint8_t m) noexcept { return m == 3 || m == 4 || (m >= 6 && m <= 254); }

Hand2Error unsupported_mode() {
  return Hand2Error::from(SdkError::unsupported("control mode is not available in the public API"));
}

std::string name_or(std::uint8_t m, std::string_view fallback) {
  if (auto n = control_mode_name(m)) return std::string(*n);
  return m == 255 ? std::string(fallback) : std::to_string(m);
}

// Bounded reader of the reply's variable-length integers.
struct Cursor {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;
  bool byte(std::uint8_t& out) {
    if (pos >= in.size()) return false;
    out = in[pos++];
    return true;
  }
  bool varint(std::uint64_t& out, std::size_t max_bytes, std::uint64_t max_value) {
    out = 0;
    for (std::size_t i = 0; i < max_bytes; ++i) {
      std::uint8_t b;
      if (!byte(b)) return false;
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return out <= max_value;
    }
    return false;
  }
};

void store_mode(const ToviDevice& dev, std::uint8_t m) {
  if (m == 255) {
    dev.hand_state()->control_mode_cache.store(254);
    return;
  }
  dev.hand_state()->unsupported_mode_seen.store(m == 3 || m == 4 || m > 5);
  dev.hand_state()->control_mode_cache.store(m);
}

// The background failure nobody has heard of yet, taken.
std::optional<SdkError> take_unreported(ToviDevice::MitWriteState& st) {
  std::optional<SdkError> e;
  e.swap(st.unreported);
  return e;
}

// Owned by the background MIT task. A task that is dropped before it has finished (its runtime
// shut down before it ran, or the write left by an exception) leaves nothing pending: later mode
// changes and writes would otherwise be refused for the life of the device object.
class MitTaskGuard {
 public:
  explicit MitTaskGuard(ToviDevice dev) : dev_(std::move(dev)) {}
  MitTaskGuard(MitTaskGuard&& o) noexcept : dev_(std::move(o.dev_)), armed_(std::exchange(o.armed_, false)) {}
  MitTaskGuard(const MitTaskGuard&) = delete;
  MitTaskGuard& operator=(const MitTaskGuard&) = delete;
  MitTaskGuard& operator=(MitTaskGuard&&) = delete;
  ~MitTaskGuard() {
    if (!armed_) return;
    TOVI_LOG_WARN(kHandResourcesTarget, "background SET mit_params did not finish; queued values discarded");
    std::vector<MitNotifier> dropped;  // released unsent, outside the lock
    auto& st = dev_.hand_state()->mit_write_state;
    std::lock_guard lk(st.mu);
    st.pending = false;
    st.queued.reset();
    dropped.swap(st.waiters);
  }
  const ToviDevice& device() const noexcept { return dev_; }
  void finished() noexcept { armed_ = false; }

 private:
  ToviDevice dev_;
  bool armed_ = true;
};

void mit_pass(MitTaskGuard& task, std::vector<MitParam> values, std::vector<MitNotifier> notifiers) {
  const ToviDevice& dev = task.device();
  auto& st = dev.hand_state()->mit_write_state;
  for (;;) {
    MitParams p;
    p.joints = std::move(values);
    auto r = device::device_param_set_typed<MitParams>(dev, "mit_params", std::move(p));
    if (!r) {
      TOVI_LOG_WARN(kHandResourcesTarget, "[{}] background SET mit_params failed: {}", dev.serial_number(), r.error());
    }
    std::vector<MitNotifier> next;
    bool more = false;
    {
      std::lock_guard lk(st.mu);
      if (!r && notifiers.empty()) st.unreported = r.error();
      if (st.queued) {
        values = std::move(*st.queued);
        st.queued.reset();
        next.swap(st.waiters);
        more = true;
      } else {
        st.pending = false;
        task.finished();
      }
    }
    for (auto& n : notifiers) {
      if (n) n(r);
    }
    if (!more) return;
    notifiers = std::move(next);
  }
}

}  // namespace

std::optional<std::string_view> control_mode_name(std::uint8_t mode) noexcept {
  if (mode < kModeNames.size()) return kModeNames[mode];
  return std::nullopt;
}

std::uint8_t uniform_u8(std::span<const std::uint8_t> values) noexcept {
  if (values.empty() || values[0] == 255) return 255;
  for (const auto v : values) {
    if (v != values[0]) return 255;
  }
  return values[0];
}

SdkResult<std::vector<std::string>> decode_batch_reply(std::string_view name, std::span<const std::uint8_t> payload) {
  const auto bad = [&](std::string_view detail) { return make_err(hand_ops::batch_reply_error(name, detail)); };
  struct Entry {
    std::uint64_t nid, status, data_len;
  };
  Cursor c{payload};
  std::uint8_t total = 0, ok_count = 0;
  std::uint64_t count = 0;
  std::vector<Entry> entries;
  bool decoded = c.byte(total) && c.byte(ok_count) && c.varint(count, 10, payload.size());
  for (std::uint64_t i = 0; decoded && i < count; ++i) {
    Entry e{};
    decoded = c.varint(e.nid, 3, 0xFFFF) && c.varint(e.status, 10, 2) && c.varint(e.data_len, 3, 0xFFFF);
    if (decoded) entries.push_back(e);
  }
  if (!decoded) return bad("cannot decode BatchSetResponse");
  std::size_t oks = 0;
  for (const auto& e : entries) oks += e.status == 0 ? 1 : 0;
  if (c.pos != payload.size() || total != kJointCount || entries.size() != kJointCount || ok_count != oks) {
    return bad("expected exactly 20 entries with consistent counts and no trailing data");
  }
  std::array<bool, kJointCount> seen{};
  std::vector<std::string> failures;
  for (const auto& e : entries) {
    const auto j = nid_to_joint_index(static_cast<std::uint32_t>(e.nid));
    if (!j) return bad("non-joint NID");
    if (seen[*j] || e.data_len != 0) return bad("duplicate NID or nonzero data_len");
    seen[*j] = true;
    if (e.status != 0) failures.push_back(fmt::format("{}: SET {}", joint_label(*j), kStatusNames[e.status]));
  }
  return failures;
}

Hand2Result<std::vector<std::uint8_t>> hand_2_read_control_modes(const Hand2View& v) {
  auto r = device::device_param_get_typed<ControlModeVec>(v.device, "control_mode");
  if (!r) return make_err(Hand2Error::from(std::move(r).error()));
  for (const auto m : r->joints) {
    if (non_public(m)) v.device.hand_state()->unsupported_mode_seen.store(true);
  }
  if (r->joints.size() != kJointCount) {
    return make_err(Hand2Error::from(SdkError::deserialize_error(
        fmt::format("GET control_mode: expected {} entries, got {}", kJointCount, r->joints.size()))));
  }
  return std::move(r->joints);
}

Hand2Result<std::vector<std::uint8_t>> hand_2_read_known_control_modes(const Hand2View& v) {
  Hand2Result<std::vector<std::uint8_t>> r = [&] {
    std::lock_guard lk(v.device.hand_state()->control_mode_lock);
    return hand_2_read_control_modes(v);
  }();
  if (!r) return r;
  for (auto& m : *r) {
    if (m >= 6) m = 255;
  }
  return r;
}

Hand2Result<std::uint8_t> hand_2_get_control_mode(const Hand2View& v) {
  const auto& hs = v.device.hand_state();
  std::lock_guard lk(hs->control_mode_lock);
  auto modes = hand_2_read_control_modes(v);
  if (!modes) return make_err(std::move(modes).error());
  const std::uint8_t common = uniform_u8(*modes);
  for (const auto m : *modes) {
    if (!non_public(m)) continue;
    if (common != 255) store_mode(v.device, common);
    return make_err(unsupported_mode());
  }
  if (common != 255) {
    store_mode(v.device, common);
    return common;
  }
  const std::uint8_t cached = hs->control_mode_cache.load();
  if (hs->unsupported_mode_seen.load() || cached == 3 || cached == 4) return make_err(unsupported_mode());
  std::string detail;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    if (i) detail += ", ";
    detail += joint_label(i) + "=" + name_or((*modes)[i], "offline or unknown");
  }
  auto err = Hand2Error::not_uniform("control_mode", std::move(detail));
  if (cached >= 6) return make_err(std::move(err));
  TOVI_LOG_WARN(kHandResourcesTarget, "[{}] {}; returning the last whole-hand value {}", v.device.serial_number(),
                err.to_string(), name_or(cached, ""));
  return cached;
}

void update_control_mode_cache(const Hand2View& v, std::uint8_t mode) {
  std::lock_guard lk(v.device.hand_state()->control_mode_lock);
  store_mode(v.device, mode);
}

Hand2Result<void> hand_2_set_control_mode(const Hand2View& v, const std::vector<std::uint8_t>& modes) {
  const ToviDevice& dev = v.device;
  {
    std::unique_lock lk(dev.hand_state()->last_disable_mu);
    if (const auto at = dev.hand_state()->last_disable_at) {
      const auto until = *at + kModeAfterDisable;
      lk.unlock();
      // Until the clock says so: a sleep may end a little early by the steady clock (Windows'
      // timer ticks).
      for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(until - now);
      }
    }
  }
  const std::string path = "control_mode";
  ControlModeVec value;
  value.joints = modes;
  auto reply = hand_ops::batch_set(dev, path, value);
  if (!reply) return make_err(Hand2Error::from(std::move(reply).error()));
  auto failures = decode_batch_reply(path, *reply);
  if (!failures) return make_err(Hand2Error::from(std::move(failures).error()));
  if (!failures->empty()) return make_err(Hand2Error::of(Kind::ControlModeSetFailed, hand_ops::join_texts(*failures)));
  auto back = hand_2_read_known_control_modes(v);
  if (!back) return make_err(std::move(back).error());
  std::vector<std::string> diffs;
  for (std::size_t i = 0; i < kJointCount && i < modes.size(); ++i) {
    if ((*back)[i] == modes[i]) continue;
    diffs.push_back(fmt::format("{}: expected {}, read {}", joint_label(i), name_or(modes[i], "unreadable or unknown"),
                                name_or((*back)[i], "unreadable or unknown")));
  }
  if (!diffs.empty()) return make_err(Hand2Error::of(Kind::ControlModeVerificationFailed, hand_ops::join_texts(diffs)));
  log_param_readback(dev.device_name(), v, *back);
  return {};
}

Hand2Result<void> check_position_contract(const Hand2View& v) {
  for (const auto& j : v.joints) {
    const std::string p = j.label + "/position_command_contract";
    if (!v.device.client().resolve_resource(p)) {
      return make_err(Hand2Error::from(hand_ops::position_mode_unsupported_error(j.label)));
    }
    auto r = device::device_param_get_typed<std::uint8_t>(v.device, p);
    if (!r) return make_err(Hand2Error::from(std::move(r).error()));
    if (*r != 1) return make_err(Hand2Error::from(hand_ops::position_mode_unsupported_error(j.label)));
  }
  return {};
}

Hand2Result<std::vector<MitParam>> validate_mit_params(const MitParamsInput& values) {
  std::vector<MitParam> out;
  if (const auto* one = std::get_if<MitParam>(&values)) {
    out.assign(kJointCount, *one);
  } else {
    out = std::get<std::vector<MitParam>>(values);
  }
  if (out.size() != kJointCount) {
    return make_err(Hand2Error::invalid_parameter(
        fmt::format("mit_params expects {} joints (flat-20), got {}", kJointCount, out.size())));
  }
  for (const auto& p : out) {
    if (!std::isfinite(p.kp) || !std::isfinite(p.kd)) {
      return make_err(Hand2Error::invalid_parameter("MitParam fields must be finite (no NaN/Infinity)"));
    }
    if (p.kp < 0 || p.kd < 0) return make_err(Hand2Error::invalid_parameter("MitParam fields (kp, kd) must be non-negative"));
  }
  return out;
}

Hand2Result<std::unique_lock<std::mutex>> check_no_pending_mit_gains(const Hand2View& v) {
  auto& st = v.device.hand_state()->mit_write_state;
  std::unique_lock lk(st.mu);
  if (st.pending) {
    return make_err(Hand2Error::invalid_parameter(
        "MIT gains are still pending; await completion before changing mode or writing synchronous gains"));
  }
  if (auto e = take_unreported(st)) return make_err(Hand2Error::from(std::move(*e)));
  return lk;
}

Hand2Result<std::vector<std::optional<MitParam>>> hand_2_get_all_mit_params(const Hand2View& v) {
  auto r = device::device_param_get_typed<MitParams>(v.device, "mit_params");
  if (!r) return make_err(Hand2Error::from(std::move(r).error()));
  if (r->joints.size() != kJointCount) {
    return make_err(Hand2Error::from(SdkError::deserialize_error(
        fmt::format("GET mit_params: expected {} entries, got {}", kJointCount, r->joints.size()))));
  }
  std::vector<std::optional<MitParam>> out;
  for (const auto& p : r->joints) {
    if (std::isnan(p.kp) || std::isnan(p.kd)) out.emplace_back();
    else out.emplace_back(p);
  }
  return out;
}

Hand2Result<void> hand_2_write_mit_params_async(const Hand2View& v, std::vector<MitParam> values, MitNotifier notifier) {
  auto& st = v.device.hand_state()->mit_write_state;
  {
    std::lock_guard lk(st.mu);
    if (auto e = take_unreported(st)) return make_err(Hand2Error::from(std::move(*e)));
    if (st.pending) {
      st.queued = std::move(values);
      if (notifier) st.waiters.push_back(std::move(notifier));
      return {};
    }
    st.pending = true;
  }
  std::vector<MitNotifier> first;
  if (notifier) first.push_back(std::move(notifier));
  auto rt = tovi_client::backend::client_task_runtime(v.device.client());
  rt.spawn_blocking([task = MitTaskGuard(v.device), values = std::move(values), first = std::move(first)]() mutable {
      mit_pass(task, std::move(values), std::move(first));
    }).detach();
  return {};
}

}  // namespace tovi_sdk::devices::tovi_hand_2
