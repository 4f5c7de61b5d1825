// Second-generation hand: control mode, MIT gains, effort limits, the position-command cutoff
// and the status reads, for all 20 joints at once.

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "devices.hpp"
#include "export.hpp"
#include "hand_2.hpp"
#include "tovi_core/schemas/generated/effort_limit_vec.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_hand_2/control.hpp"
#include "tovi_sdk/devices/tovi_hand_2/motion.hpp"

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace gen = tovi_core::schemas::generated;

namespace tovi_sdk_c {
namespace {

using h2::Hand2Error;
using h2::Hand2Result;
using h2::kJointCount;

// Both arrays must hold kJointCount readable floats, since nothing here tests the pointers or the
// length; the two setters that lead here refuse NULL first. Entry i of the result pairs kp[i] with
// kd[i], so the caller's array order is the joint order.
std::vector<h2::MitParam> mit_params_from_c(const float* kp, const float* kd) {
  std::vector<h2::MitParam> out(h2::kJointCount);
  for (std::size_t i = 0; i < h2::kJointCount; ++i) {
    out[i].kp = kp[i];
    out[i].kd = kd[i];
  }
  return out;
}

// Joins the two C arrays and lets h2::validate_mit_params decide what is acceptable. Both the
// plain and the async setter go through here, so they refuse the same gains with the same error.
// Use the returned vector for the write, as it is the one that passed validation.
Hand2Result<std::vector<h2::MitParam>> checked_mit_params(const float* kp, const float* kd) {
  return h2::validate_mit_params(h2::MitParamsInput{mit_params_from_c(kp, kd)});
}

// +0.0, -0.0 and positive finite values; the first other one is refused by its joint index.
Hand2Result<void> check_effort_limits(const std::vector<float>& limits) {
  // The loop stops at the first bad entry. With limits {1.0, -2.0, NaN, ...} the error names
  // effort_limit[1], and the NaN at index 2 goes unmentioned.
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const float v = limits[i];
    // Both tests are needed: NaN < 0 is false, so only isfinite stops NaN and +infinity, while a
    // finite -0.5 is caught only by the comparison.
    if (!std::isfinite(v) || v < 0) {
      return tovi_core::make_err(Hand2Error::invalid_parameter(fmt::format(
          "effort_limit[{}] must be a non-negative finite value, got {}", i, tovi_core::text::f32_display(v))));
    }
  }
  return {};
}

// Shared by the uniform and the per-joint setter. The vector is taken by value so that it can be
// moved into the parameter record, which is why the check has to run before the move. One refused
// entry means nothing is written for any joint.
Hand2Result<void> set_effort_limits(const h2::Hand2View& v, std::vector<float> limits) {
  if (auto c = check_effort_limits(limits); !c) return c;
  gen::effort_limit_vec::EffortLimitVec value;
  value.joints = std::move(limits);
  // All joints travel in a single parameter write. Its failure is a device-level error, so it is
  // converted to Hand2Error; hand_2_call can then report it through the hand's status table like
  // any other hand error.
  auto r = tovi_sdk::device::device_param_set_typed(v.device, "effort_limit", std::move(value));
  if (!r) return tovi_core::make_err(Hand2Error::from(std::move(r).error()));
  return {};
}

// A single read: the device, then out, then the operation; *out = convert(value) on success.
template <class Out, class Op, class Convert>
ToviStatus hand_2_read(const Export& x, const ToviDevice* device, Out* out, Op&& op, Convert&& convert) {
  // The accessor has already turned its failure into a ToviStatus, so that is returned as it is,
  // unlike the operation's error below, which still needs mapping.
  auto view = hand_2_accessor(device, x.name());
  if (!view) return view.error();
  if (out == nullptr) return x.null_arg("out");
  auto v = op(*view);
  // On this path *out keeps whatever the caller had in it, because the assignment comes only after
  // a successful read.
  if (!v) return report_hand_2_error(v.error());
  *out = convert(*v);
  return TOVI_OK;
}
// The identity conversion for hand_2_read. Any change from the operation's value type to the C
// output type then happens implicitly in the assignment to *out.
constexpr auto kAsIs = [](auto v) { return v; };

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;
using tovi_sdk_c::hand_2_call;

// ---- control mode ----

extern "C" TOVI_API ToviStatus tovi_hand_2_get_control_mode(const ToviDevice* device, uint8_t* out) {
  return c_export("tovi_hand_2_get_control_mode", [&](const Export& x) {
    // The output is the raw mode number; no check is made here that it is one of the three values
    // the setter accepts.
    return tovi_sdk_c::hand_2_read(x, device, out, h2::hand_2_get_control_mode, tovi_sdk_c::kAsIs);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_control_mode(const ToviDevice* device, uint8_t control_mode) {
  return c_export("tovi_hand_2_set_control_mode", [&](const Export& x) {
    // The mode is tested before the device is looked at, so mode 3 with a NULL device reports the
    // mode and not the device.
    if (control_mode != 1 && control_mode != 2 && control_mode != 5) {
      return x.invalid_arg("control mode must be MIT (1), Position (2), or MIT_V2 (5)");
    }
    // The return type is spelled out because the branches return different things: an error
    // wrapper, a finished result and {}. Deduction would not reconcile them.
    return hand_2_call(x, device, [&](const h2::Hand2View& v) -> h2::Hand2Result<void> {
      // No mode change while gains are on their way; the lock keeps new ones out until it is done.
      auto idle = h2::check_no_pending_mit_gains(v);
      if (!idle) return tovi_core::make_err(std::move(idle).error());
      // Only Position mode has this extra precondition. Modes 1 and 5 go straight to the write,
      // and a failed contract leaves the device's mode unwritten.
      if (control_mode == 2) {
        if (auto c = h2::check_position_contract(v); !c) return c;
      }
      // The device call takes one mode per joint, so the single argument is repeated kJointCount
      // times; this export cannot give joints different modes.
      auto set = h2::hand_2_set_control_mode(v, std::vector<std::uint8_t>(h2::kJointCount, control_mode));
      if (!set) return set;
      // The cache follows the device: it is updated only after the write succeeded. Doing it
      // earlier would leave the cache naming a mode that a failed write never set.
      h2::update_control_mode_cache(v, control_mode);
      return {};
    });
  });
}

// ---- MIT gains ----

extern "C" TOVI_API ToviStatus tovi_hand_2_get_all_mit_params(const ToviDevice* device, float* kp, float* kd,
                                                              uint32_t* valid_mask) {
  return c_export("tovi_hand_2_get_all_mit_params", [&](const Export& x) {
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    // The three pointers are tested together and share the name "out" in the message, so the error
    // does not tell which of them was NULL.
    if (kp == nullptr || kd == nullptr || valid_mask == nullptr) return x.null_arg("out");
    auto all = h2::hand_2_get_all_mit_params(*view);
    if (!all) return tovi_sdk_c::report_hand_2_error(all.error());
    // Bit i of the mask stands for joint i. If only joints 0 and 2 have gains, the mask ends as 1
    // | 4 = 5; with all 20 present it is 0xFFFFF. The mask fits in 32 bits as long as kJointCount
    // does not exceed 32.
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < h2::kJointCount; ++i) {
      // A reply shorter than kJointCount is not an error: the joints past its end count as having
      // no value. The conditional yields a temporary optional, and binding it to a const reference
      // keeps it alive for the loop body.
      const auto& p = i < all->size() ? (*all)[i] : std::nullopt;
      // The pair is valid as a whole or not at all. If kp is 3.0 but kd is NaN, the joint's bit
      // stays clear and the 3.0 is not passed on.
      if (p && !std::isnan(p->kp) && !std::isnan(p->kd)) {
        kp[i] = p->kp;
        kd[i] = p->kd;
        mask |= 1u << i;
      } else {
        // Both outputs are written for invalid joints too, so the caller's old array contents
        // cannot be mistaken for gains.
        kp[i] = kd[i] = std::numeric_limits<float>::quiet_NaN();
      }
    }
    *valid_mask = mask;
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_all_mit_params(const ToviDevice* device, const float* kp,
                                                              const float* kd) {
  return c_export("tovi_hand_2_set_all_mit_params", [&](const Export& x) {
    // The accessor is called here only to fix the order of errors: a bad device is reported ahead
    // of a NULL array. hand_2_call resolves the view again for the operation itself.
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    if (kp == nullptr || kd == nullptr) return x.null_arg("kp/kd");
    return hand_2_call(x, device, [&](const h2::Hand2View& v) -> h2::Hand2Result<void> {
      // Validation comes before the pending check, so unacceptable gains are reported as such even
      // while an earlier write is still pending.
      auto values = tovi_sdk_c::checked_mit_params(kp, kd);
      if (!values) return tovi_core::make_err(std::move(values).error());
      // Without this check, a plain write could overlap with gains still on their way from the
      // async export.
      auto idle = h2::check_no_pending_mit_gains(v);
      if (!idle) return tovi_core::make_err(std::move(idle).error());
      gen::mit_params::MitParams value;
      value.joints = std::move(values).value();
      auto r = tovi_sdk::device::device_param_set_typed(v.device, "mit_params", std::move(value));
      if (!r) return tovi_core::make_err(h2::Hand2Error::from(std::move(r).error()));
      return {};
    });
  });
}

// Takes the same arguments and applies the same validation as the plain setter, but hands the
// gains to h2::hand_2_write_mit_params_async. It makes no pending check of its own, so the status
// returned is whatever that call answers.
extern "C" TOVI_API ToviStatus tovi_hand_2_set_all_mit_params_async(const ToviDevice* device, const float* kp,
                                                                    const float* kd) {
  return c_export("tovi_hand_2_set_all_mit_params_async", [&](const Export& x) {
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    if (kp == nullptr || kd == nullptr) return x.null_arg("kp/kd");
    return hand_2_call(x, device, [&](const h2::Hand2View& v) -> h2::Hand2Result<void> {
      auto values = tovi_sdk_c::checked_mit_params(kp, kd);
      if (!values) return tovi_core::make_err(std::move(values).error());
      return h2::hand_2_write_mit_params_async(v, std::move(values).value());
    });
  });
}

// ---- effort limits ----

extern "C" TOVI_API ToviStatus tovi_hand_2_get_all_effort_limit(const ToviDevice* device, float* out,
                                                                uint32_t* valid_mask) {
  return c_export("tovi_hand_2_get_all_effort_limit", [&](const Export& x) {
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    if (out == nullptr || valid_mask == nullptr) return x.null_arg("out");
    auto all = h2::get_effort_limit(*view);
    if (!all) return tovi_sdk_c::report_hand_2_error(all.error());
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < h2::kJointCount; ++i) {
      const auto& l = i < all->size() ? (*all)[i] : std::nullopt;
      // A joint without a usable limit reads 0.0 here, where the gains export uses NaN. Since 0.0
      // is also a limit the setters accept, only valid_mask tells the two apart: out[4] = 0 with
      // bit 4 set is a real zero.
      out[i] = l && !std::isnan(*l) ? *l : 0.0f;
      if (l && !std::isnan(*l)) mask |= 1u << i;
    }
    *valid_mask = mask;
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_all_effort_limit(const ToviDevice* device, float limit) {
  return c_export("tovi_hand_2_set_all_effort_limit", [&](const Export& x) {
    return hand_2_call(x, device, [&](const h2::Hand2View& v) {
      // The one limit is repeated for every joint and checked like a per-joint list, so a bad
      // value such as -1 is reported as effort_limit[0].
      return tovi_sdk_c::set_effort_limits(v, std::vector<float>(h2::kJointCount, limit));
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_all_effort_limit_per_joint(const ToviDevice* device,
                                                                          const float* limits) {
  return c_export("tovi_hand_2_set_all_effort_limit_per_joint", [&](const Export& x) {
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    if (limits == nullptr) return x.null_arg("limits");
    return hand_2_call(x, device, [&](const h2::Hand2View& v) {
      // Copies kJointCount floats from the caller, who must supply that many. The copy lets
      // set_effort_limits move the values into the record without touching the caller's array.
      return tovi_sdk_c::set_effort_limits(v, std::vector<float>(limits, limits + h2::kJointCount));
    });
  });
}

// ---- the position-command cutoff ----

extern "C" TOVI_API ToviStatus tovi_hand_2_get_position_command_low_pass_cutoff_frequency(const ToviDevice* device,
                                                                                         float* out) {
  return c_export("tovi_hand_2_get_position_command_low_pass_cutoff_frequency", [&](const Export& x) {
    return tovi_sdk_c::hand_2_read(x, device, out, h2::hand_2_get_lpf_cutoff, tovi_sdk_c::kAsIs);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_position_command_low_pass_cutoff_frequency(const ToviDevice* device,
                                                                                         float hz) {
  return c_export("tovi_hand_2_set_position_command_low_pass_cutoff_frequency", [&](const Export& x) {
    // The frequency is forwarded as given. If h2::hand_2_set_lpf_cutoff refuses it, the refusal
    // comes back through the hand's status table.
    return hand_2_call(x, device, [&](const h2::Hand2View& v) { return h2::hand_2_set_lpf_cutoff(v, hz); });
  });
}

// ---- status reads ----

extern "C" TOVI_API ToviStatus tovi_hand_2_get_handedness(const ToviDevice* device, int32_t* out) {
  return c_export("tovi_hand_2_get_handedness", [&](const Export& x) {
    // The C value is 0 for Left and 1 for anything else the enum may hold.
    return tovi_sdk_c::hand_2_read(x, device, out, h2::hand_2_get_handedness,
                                   [](h2::Handedness side) { return side == h2::Handedness::Left ? 0 : 1; });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_joint_error_code(const ToviDevice* device, uint8_t joint_index,
                                                                uint16_t* out) {
  return c_export("tovi_hand_2_get_joint_error_code", [&](const Export& x) {
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    if (out == nullptr) return x.null_arg("out");
    // The index is unsigned, so the upper bound is the only test needed. It comes after the device
    // and out checks, so those errors win when several arguments are bad.
    if (joint_index > 19) return x.invalid_arg(fmt::format("joint_index {} out of range (0..=19)", joint_index));
    auto code = h2::hand_2_get_joint_error_code(*view, joint_index);
    if (!code) return tovi_sdk_c::report_hand_2_error(code.error());
    *out = *code;
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_online_joints_count(const ToviDevice* device, uint8_t* out) {
  return c_export("tovi_hand_2_online_joints_count", [&](const Export& x) {
    // The count is capped at kJointCount before it is narrowed. Without the cap, a count of 256
    // would wrap to 0 in the uint8_t.
    return tovi_sdk_c::hand_2_read(x, device, out, h2::hand_2_online_joints_count, [](std::size_t n) {
      return static_cast<std::uint8_t>(std::min<std::size_t>(n, h2::kJointCount));
    });
  });
}
