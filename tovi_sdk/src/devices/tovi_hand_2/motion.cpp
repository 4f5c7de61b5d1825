/*
 * Reads and writes the hand's per-joint motion settings and logs them when a device connects.
 * get_motion_profile feeds the cutoff getter, the cutoff setter and the log. The setter reads the
 * whole profile, changes one field and writes all joints back in a batch. Getter and setter share
 * lpf_cutoff_cache, the last value known for the whole hand, which the getter falls back on when
 * joints differ or are missing. The log takes control modes first, because they decide which
 * parameters are read; its failures are only warned about.
 */
#include "tovi_sdk/devices/tovi_hand_2/motion.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/schemas/generated/effort_limit_vec.hpp"
#include "tovi_core/schemas/generated/motion_profile_vec.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_hand_2/batch_set.hpp"
#include "tovi_sdk/devices/tovi_hand_2/control.hpp"
#include "tovi_sdk/devices/tovi_hand_2/hand_ops.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

using tovi_core::make_err;
using tovi_core::text::f32_display;
using Kind = Hand2Error::Kind;
using MotionProfileVec = tovi_core::schemas::generated::motion_profile_vec::MotionProfileVec;
using EffortLimitVec = tovi_core::schemas::generated::effort_limit_vec::EffortLimitVec;
namespace tlog = tovi_core::log;

constexpr std::string_view kProfilePath = "motion_profile";
// Indexed by the control mode number, so the order matters: 0 is "off" and 5 is "mit_v2".
constexpr std::array<std::string_view, 6> kModeLogTexts{"off", "mit", "position", "velocity", "current", "mit_v2"};

Hand2Error count_error(std::string_view path, std::size_t got) {
  return Hand2Error::from(
      SdkError::deserialize_error(fmt::format("GET {}: expected {} entries, got {}", path, kJointCount, got)));
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains from cannot
  // loop forever. from must not be empty, since an empty string matches at every position.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// An error of a "motion_profile" read or write, as the cutoff operations report it.
Hand2Error cutoff_error(Hand2Error e) {
  if (e.kind == Kind::InvalidParameter) {
    e.text = replace_all(std::move(e.text), kProfilePath, kLpfCutoffName);
    return e;
  }
  if (e.kind != Kind::Sdk || !e.sdk) return e;
  SdkError& s = *e.sdk;
  switch (s.kind) {
    // This text is a sentence with the path inside it, so only the path is swapped; the kinds
    // below have their whole text replaced by the cutoff name.
    case SdkErrorKind::DeserializeError: s.text = replace_all(std::move(s.text), kProfilePath, kLpfCutoffName); break;
    case SdkErrorKind::PathNotFound:
    case SdkErrorKind::SchemaMismatch:
    case SdkErrorKind::AccessDenied: s.text = kLpfCutoffName; break;
    default: break;
  }
  return e;
}

// NaN also yields false, which is why the range checks below pair this with isfinite.
bool negative(float x) noexcept { return x < 0; }  // -0.0 is not below zero

bool lists_for_get(const ToviDevice& dev, const std::string& path) {
  const auto info = dev.resource_info(path);
  // A path the device does not list counts as not readable, so callers skip the request instead of
  // logging an error.
  return info && info->can_get;
}

bool info_enabled() {
  return tlog::level_enabled(tlog::LogLevel::Info) && tlog::enabled(tlog::LogLevel::Info, kHandResourcesTarget);
}

void readback_failed(std::string_view name, const ToviDevice& dev, std::string_view path, const Hand2Error& e) {
  TOVI_LOG_WARN(kHandResourcesTarget, "[{}] param readback sn={} path={} failed: {} (operation is not affected)", name,
                dev.serial_number(), path, e.to_string());
}

// One read-back line over the joints `pick` selects, each " <label> <text>".
template <class Pick, class Text>
void readback_line(std::string_view name, const ToviDevice& dev, std::string_view path, Pick&& pick, Text&& text) {
  // Tested before the loop so that no text is formatted for a line that would be dropped.
  if (!info_enabled()) return;
  std::string joints;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    if (!pick(i)) continue;
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) in the
    // `" " + std::string` form once this is inlined into log_param_readback.
    joints += ' ';
    joints += joint_label(i);
    joints += ' ';
    joints += text(i);
  }
  TOVI_LOG_INFO(kHandResourcesTarget, "[{}] param readback sn={} path={}{}", name, dev.serial_number(), path, joints);
}

}  // namespace

std::optional<float> uniform_f32(std::span<const std::optional<float>> values) noexcept {
  // The first value is the reference for all others, so without it there is no common value.
  if (values.empty() || !values[0]) return std::nullopt;
  for (const auto& v : values) {
    // The negated equality makes NaN count as different, even from itself. A single missing entry
    // also ends the search: 50, 50, nullopt gives nullopt.
    if (!v || !(*v == *values[0])) return std::nullopt;
  }
  return values[0];
}

Hand2Result<std::vector<std::optional<MotionProfile>>> get_motion_profile(const Hand2View& v) {
  auto r = device::device_param_get_typed<MotionProfileVec>(v.device, std::string(kProfilePath));
  if (!r) return make_err(Hand2Error::from(std::move(r).error()));
  // Callers index the result by joint number up to kJointCount, so a shorter or longer reply is
  // rejected here.
  if (r->joints.size() != kJointCount) return make_err(count_error(kProfilePath, r->joints.size()));
  std::vector<std::optional<MotionProfile>> out;
  for (const auto& p : r->joints) {
    // A NaN speed limit marks a joint without data. It becomes nullopt but keeps its slot, so
    // later joints do not shift.
    if (std::isnan(p.speed_limit_rad_s)) out.emplace_back();
    else out.emplace_back(p);
  }
  return out;
}

Hand2Result<std::vector<std::optional<float>>> get_effort_limit(const Hand2View& v) {
  auto r = device::device_param_get_typed<EffortLimitVec>(v.device, "effort_limit");
  if (!r) return make_err(Hand2Error::from(std::move(r).error()));
  if (r->joints.size() != kJointCount) return make_err(count_error("effort_limit", r->joints.size()));
  std::vector<std::optional<float>> out;
  for (const float f : r->joints) {
    // Same convention as in get_motion_profile: NaN means no value for this joint.
    if (std::isnan(f)) out.emplace_back();
    else out.emplace_back(f);
  }
  return out;
}

Hand2Result<float> hand_2_get_lpf_cutoff(const Hand2View& v) {
  auto profile = get_motion_profile(v);
  if (!profile) return make_err(cutoff_error(std::move(profile).error()));
  std::vector<std::optional<float>> cutoffs;
  // A joint without a profile stays in the list as nullopt, which makes uniform_f32 refuse a
  // common value even if all other joints agree.
  for (const auto& p : *profile) cutoffs.push_back(p ? std::optional<float>(p->cmd_lpf_hz) : std::nullopt);
  auto& cache = v.device.hand_state()->lpf_cutoff_cache;
  if (const auto common = uniform_f32(cutoffs)) {
    cache.store(*common);
    return *common;
  }
  std::string detail;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    if (i) detail += ", ";
    detail += joint_label(i) + "=" + (cutoffs[i] ? f32_display(*cutoffs[i]) + " Hz" : std::string("offline or unknown"));
  }
  auto err = Hand2Error::not_uniform(kLpfCutoffName, std::move(detail));
  const float cached = cache.load();
  // NaN in the cache means that no whole-hand value is known, so the mismatch is returned as an
  // error.
  if (std::isnan(cached)) return make_err(std::move(err));
  // With 19 joints at 50 Hz, one offline and 50 cached, the caller gets 50 and the log names the
  // joints. The value may therefore differ from what some joints currently use.
  TOVI_LOG_WARN(kHandResourcesTarget, "[{}] {}; returning the last whole-hand value {} Hz", v.device.serial_number(),
                err.to_string(), f32_display(cached));
  return cached;
}

Hand2Result<void> hand_2_set_lpf_cutoff(const Hand2View& v, float hz) {
  // Zero, -0.0 and values from 1000 up pass, as the message explains; only negative and non-finite
  // input is refused, before the device is contacted.
  if (!std::isfinite(hz) || negative(hz)) {
    return make_err(Hand2Error::invalid_parameter(
        fmt::format("{} must be finite and >= 0 Hz (0 = firmware default, >= 1000 = bypass), got {}", kLpfCutoffName,
                    f32_display(hz))));
  }
  if (auto c = check_position_contract(v); !c) return c;
  auto profile = get_motion_profile(v);
  if (!profile) return make_err(cutoff_error(std::move(profile).error()));
  MotionProfileVec next;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const auto& p = (*profile)[i];
    // The write below carries a full profile for every joint, so one missing entry leaves nothing
    // valid to send in its place and the whole operation stops before any change.
    if (!p) {
      return make_err(Hand2Error::from(SdkError::node_offline(
          fmt::format("{} requires all 20 joints online; joint[{}] is offline", kLpfCutoffName, i))));
    }
    // Working on a copy of the profile just read carries the speed, acceleration and deceleration
    // limits over unchanged.
    MotionProfile m = *p;
    m.cmd_lpf_hz = hz;
    // The three limits come from the device, so they are checked as well; otherwise a NaN or
    // negative limit would be written straight back.
    for (const float f : {m.speed_limit_rad_s, m.accel_limit_rad_s2, m.decel_limit_rad_s2, m.cmd_lpf_hz}) {
      if (!std::isfinite(f) || negative(f)) {
        return make_err(Hand2Error::from(SdkError::deserialize_error(
            fmt::format("{} cannot update joint[{}]: device returned invalid settings", kLpfCutoffName, i))));
      }
    }
    next.joints.push_back(m);
  }
  auto reply = hand_ops::batch_set(v.device, std::string(kProfilePath), next);
  // Failure can show at three stages: the request itself, a reply that cannot be decoded, and
  // single joints reported as failed inside a valid reply.
  if (!reply) return make_err(cutoff_error(Hand2Error::from(std::move(reply).error())));
  auto failures = decode_batch_reply(kLpfCutoffName, *reply);
  if (!failures) return make_err(Hand2Error::from(std::move(failures).error()));
  // Joints not named in the reply's failures may already have the new cutoff, and the cache keeps
  // its previous value.
  if (!failures->empty()) return make_err(Hand2Error::of(Kind::LowPassCutoffSetFailed, hand_ops::join_texts(*failures)));
  // Stored only once the reply lists no failure, so the cache never takes a value from a partly
  // applied write made here.
  v.device.hand_state()->lpf_cutoff_cache.store(hz);
  return {};
}

void log_param_readback(std::string_view name, const Hand2View& v,
                        const std::optional<std::vector<std::uint8_t>>& modes) {
  const ToviDevice& dev = v.device;
  // 255 stands in for a missing mode. It matches none of the modes tested below and lies past
  // kModeLogTexts, so such a joint is shown as "offline or unknown".
  const auto mode_at = [&](std::size_t i) -> std::uint8_t { return hand_ops::optional_byte_at(modes, i).value_or(255); };
  if (info_enabled()) {
    TOVI_LOG_INFO(kHandResourcesTarget, "[{}] control mode and parameter GETs are independent samples, not an atomic snapshot",
                  name);
  }
  // Without modes there is no telling which joints use which parameters, so the MIT and profile
  // lines are left out as well.
  if (modes) {
    readback_line(name, dev, "control_mode", [](std::size_t) { return true; }, [&](std::size_t i) {
      const std::uint8_t m = mode_at(i);
      return m < kModeLogTexts.size() ? "control_mode=" + std::string(kModeLogTexts[m]) : std::string("offline or unknown");
    });
    const auto mit_joint = [&](std::size_t i) { return mode_at(i) == 1 || mode_at(i) == 5; };
    // Modes 1 and 5 both use the MIT gains. The read is made only if some joint is in one of them
    // and the device lists the resource.
    if ((hand_ops::optional_bytes_contain(modes, 1) || hand_ops::optional_bytes_contain(modes, 5)) &&
        lists_for_get(dev, "mit_params")) {
      if (auto mit = hand_2_get_all_mit_params(v)) {
        readback_line(name, dev, "mit_params", mit_joint, [&](std::size_t i) {
          const auto& p = (*mit)[i];
          return p ? fmt::format("kp={} kd={}", f32_display(p->kp), f32_display(p->kd)) : std::string("offline");
        });
      } else {
        readback_failed(name, dev, "mit_params", mit.error());
      }
    }
    if (hand_ops::optional_bytes_contain(modes, 2) && lists_for_get(dev, "motion_profile")) {
      if (auto profile = get_motion_profile(v)) {
        // Only joints in position mode (2) appear, though the read covers all of them.
        readback_line(name, dev, "motion_profile", [&](std::size_t i) { return mode_at(i) == 2; }, [&](std::size_t i) {
          const auto& p = (*profile)[i];
          if (!p) return std::string("offline");
          const float hz = p->cmd_lpf_hz;
          // The suffix explains the special ranges: 0 reads "(firmware default)", 1000 and above
          // "(bypass)", and 500 gets none.
          return fmt::format("cmd_lpf_hz={} Hz{}", f32_display(hz),
                             hz == 0 ? " (firmware default)" : hz >= 1000 ? " (bypass)" : "");
        });
      } else {
        readback_failed(name, dev, "motion_profile", profile.error());
      }
    }
  }
  // Effort limits do not depend on the control mode, so they are logged even when modes is absent.
  if (lists_for_get(dev, "effort_limit")) {
    if (auto limits = get_effort_limit(v)) {
      readback_line(name, dev, "effort_limit", [](std::size_t) { return true; }, [&](std::size_t i) {
        const auto& f = (*limits)[i];
        return f ? "effort_limit=" + f32_display(*f) : std::string("offline");
      });
    } else {
      readback_failed(name, dev, "effort_limit", limits.error());
    }
  }
}

void hand_2_log_control_mode_on_connect(std::string_view device_name, const ToviDevice& dev) {
  if (dev.device_type() != 2) return;
  const auto view = hand_2_joint_entries(dev);
  // Stays empty if the resource is not listed or the read fails; log_param_readback then still
  // reports the effort limits.
  std::optional<std::vector<std::uint8_t>> modes;
  if (lists_for_get(dev, "control_mode")) {
    auto r = hand_2_read_known_control_modes(view);
    if (r) modes = std::move(r).value();
    else readback_failed(device_name, dev, "control_mode", r.error());
  }
  log_param_readback(device_name, view, modes);
}

}  // namespace tovi_sdk::devices::tovi_hand_2
