/*
 * Addresses the hand's 20 joints by flat index and sends them commands, joint by joint or for the
 * whole hand. A Hand2View pairs the device with one label per joint; the masked and unmasked loops
 * walk it, and joint_set turns label and resource into a path. SDK errors are converted to
 * Hand2Error on the way out. Both disable paths also stamp a shared, mutex-guarded time in the
 * device's hand state. The rest reads status, calibrates fingertips and publishes checked joint
 * command frames.
 */
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

using tovi_core::make_err;
using Kind = Hand2Error::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::string_view, 5> kFingerTexts{"thumb", "index", "middle", "ring", "pinky"};

// The shifts put the lowest byte first whatever the host's byte order, so le32(1) gives 1, 0, 0,
// 0.
Bytes le32(std::uint32_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                      static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)}; }

template <class T>
Hand2Result<T> lift(SdkResult<T> r) {
  if (!r) return make_err(Hand2Error::from(std::move(r).error()));
  // A void result has no value to move out, so that case must be split off at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// Joins the joint's label and the resource with a slash: joint index 5 and "motor_enable" become
// "index/S2/motor_enable".
Hand2Result<void> joint_set(const Hand2Joint& j, std::string_view resource, std::span<const std::uint8_t> payload) {
  const std::string path = j.label + "/" + std::string(resource);
  return lift(device::hand_2_joint_command(j.device, path, payload));
}

// Must pass before masked reads the mask, because that loop indexes mask[i] for all kJointCount
// positions without a bounds check of its own.
Hand2Result<void> check_mask(std::span<const std::uint8_t> mask) {
  if (mask.size() != kJointCount) {
    return make_err(Hand2Error::invalid_parameter(
        fmt::format("action mask expects {} joints (flat-20), got {}", kJointCount, mask.size())));
  }
  return {};
}

// The selected joints in order; the first failure ends the loop unless `every` is set, in which
// case every selected joint is tried and the first failure is returned.
Hand2Result<void> masked(const Hand2View& v, std::span<const std::uint8_t> mask, std::string_view resource,
                         std::span<const std::uint8_t> payload, bool every = false) {
  if (auto m = check_mask(mask); !m) return m;
  // Starts as success and is returned unchanged when no joint is selected, so an all-zero mask
  // sends nothing and succeeds.
  Hand2Result<void> first;
  for (std::size_t i = 0; i < kJointCount; ++i) {
    if (mask[i] == 0) continue;
    auto r = joint_set(v.joints[i], resource, payload);
    // The test on first keeps the earliest failure; with every set, later failures are dropped but
    // their joints have still been tried.
    if (!r && first) {
      first = std::move(r);
      // Joints before this one have already taken the command, and nothing is rolled back.
      if (!every) return first;
    }
  }
  return first;
}

// Stops at the first failure, which leaves earlier joints changed and later ones untouched.
Hand2Result<void> all(const Hand2View& v, std::string_view resource, std::span<const std::uint8_t> payload) {
  for (const auto& j : v.joints) {
    if (auto r = joint_set(j, resource, payload); !r) return r;
  }
  return {};
}

void record_disable(const ToviDevice& dev) {
  const auto& hs = dev.hand_state();
  // The hand state is reached through the device and can be shared, so the time is written only
  // under its mutex.
  std::lock_guard lk(hs->last_disable_mu);
  hs->last_disable_at = std::chrono::steady_clock::now();
}

}  // namespace

// The modulo keeps the table access in bounds even for a value outside the five fingers.
std::string_view finger_text(Finger f) noexcept { return kFingerTexts[static_cast<std::size_t>(f) % 5]; }

// Four joints per finger, numbered from S1: index 7 gives 7 / 4 = 1 and 7 % 4 + 1 = 4, so
// "index/S4".
std::string joint_label(std::size_t index) {
  return fmt::format("{}/S{}", kFingerTexts[(index / 4) % 5], index % 4 + 1);
}

// Node ids start at 1 and reserve five per finger, of which joints use the first four, so index /
// 4 adds one skipped id per finger passed. Index 3 maps to 4, index 4 to 6, and index 19 to 19 + 4
// + 1 = 24.
std::uint8_t joint_index_to_nid(std::size_t index) noexcept { return static_cast<std::uint8_t>(index + index / 4 + 1); }

// Inverse of joint_index_to_nid: nid 6 gives k = 5 and index 1 * 4 + 0 = 4.
std::optional<std::size_t> nid_to_joint_index(std::uint32_t nid) noexcept {
  if (nid == 0 || nid > 25) return std::nullopt;
  const std::uint32_t k = nid - 1;
  // The fifth id of a finger (5, 10, 15, 20, 25) is no joint; without this test nid 5 would come
  // out as index 4, which belongs to nid 6.
  if (k % 5 > 3) return std::nullopt;
  return static_cast<std::size_t>((k / 5) * 4 + k % 5);
}

// What a, b, text and text2 mean depends on kind. NotUniform, for example, carries the parameter
// name in text2 and the per-joint detail in text, while PartialFailure holds the failed count in a
// and the total in b. Code that builds an error must fill the fields its case reads here.
std::string Hand2Error::to_string() const {
  switch (kind) {
    case Kind::JointTimeout: return "joint timeout: " + text;
    case Kind::JointOffline: return "joint offline: " + text;
    case Kind::CalibrationFailed: return fmt::format("calibration failed: {} (result: {})", text, text2);
    case Kind::InvalidJointIndex: return fmt::format("invalid joint index: {} (valid: 0..=19)", a);
    case Kind::DeviceModeVerifyFailed: return fmt::format("device_mode verify failed: wrote {}, read back {}", a, b);
    case Kind::ControlModeSetFailed: return "control_mode SET failed: " + text;
    case Kind::ControlModeVerificationFailed: return "control_mode verification failed: " + text;
    case Kind::LowPassCutoffSetFailed:
      return "position_command_low_pass_cutoff_frequency SET failed, other joints may already be updated: " + text;
    case Kind::NotUniform: return fmt::format("{} is not uniform across the 20 joints: {}", text2, text);
    case Kind::InvalidControlMode: return fmt::format("invalid control mode: {}", a);
    case Kind::NoHandSide:
      return fmt::format("device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)", a);
    case Kind::InvalidParameter: return "invalid parameter: " + text;
    case Kind::TactileStatusTimeout: return "tactile status query timed out (state stayed Pending)";
    case Kind::TactileStatusInvalid: return "tactile status returned invalid data";
    case Kind::TactileNodeOffline:
      return fmt::format("tactile node offline: {} (node not on the bus; check that the fingertip module is connected)", text);
    case Kind::TactileSerialLength: return fmt::format("tactile serial number response was {} bytes, expected 14", a);
    case Kind::TactileSerialNotPrintable: return "tactile serial number contains non-printable-ASCII bytes: " + text;
    case Kind::PartialFailure: return fmt::format("partial failure: {} of {} operations failed", a, b);
    case Kind::Sdk: return "sdk error: " + (sdk ? sdk->to_string() : std::string());
  }
  // Reached only if kind holds a value with no case above; the text is then empty.
  return {};
}

Hand2View hand_2_joint_entries(const ToviDevice& dev) {
  Hand2View v{dev, {}};
  v.joints.reserve(kJointCount);
  // The position in the vector is the joint's flat index, which masks and index lookups rely on.
  for (std::size_t i = 0; i < kJointCount; ++i) v.joints.push_back(Hand2Joint{dev, joint_label(i)});
  return v;
}

Hand2Result<const Hand2Joint*> hand_2_joint_entry(const Hand2View& view, std::size_t index) {
  // The second test covers a view holding fewer than kJointCount entries. The returned pointer
  // refers into view.joints, so it must not outlive the view or a change to that vector.
  if (index >= kJointCount || index >= view.joints.size()) return make_err(Hand2Error::invalid_joint_index(index));
  return &view.joints[index];
}

Hand2Result<void> enable_joints(const Hand2View& v, std::span<const std::uint8_t> mask) {
  return masked(v, mask, "motor_enable", {});
}

Hand2Result<void> disable_joints(const Hand2View& v, std::span<const std::uint8_t> mask) {
  // Every selected joint is tried, so one that fails to respond does not keep the later ones from
  // being disabled.
  auto r = masked(v, mask, "motor_disable", {}, /*every=*/true);
  bool selected = false;
  for (const auto b : mask) selected = selected || b != 0;
  // Recorded even when r holds an error, since other selected joints may have been disabled all
  // the same.
  if (selected) record_disable(v.device);
  return r;
}

Hand2Result<void> clear_fault_joints(const Hand2View& v, std::span<const std::uint8_t> mask) {
  return masked(v, mask, "clear_fault", {});
}

Hand2Result<void> set_origin_joints(const Hand2View& v, std::span<const std::uint8_t> mask) {
  // Setting and clearing the origin share one resource; the payload tells them apart, 1 here and 2
  // in clear_origin_joints.
  return masked(v, mask, "od/aux/set_origin_ctrl", le32(1));
}

Hand2Result<void> clear_origin_joints(const Hand2View& v, std::span<const std::uint8_t> mask) {
  return masked(v, mask, "od/aux/set_origin_ctrl", le32(2));
}

Hand2Result<void> set_constant_joints(const Hand2View& v, std::int32_t mode, std::span<const std::uint8_t> mask) {
  // The cast keeps the bit pattern, so a negative mode travels as two's complement: -1 becomes
  // four 0xFF bytes.
  return masked(v, mask, "od/action_set_constant", le32(static_cast<std::uint32_t>(mode)));
}

Hand2Result<void> set_position_table_joints(const Hand2View& v, std::uint8_t table, std::span<const std::uint8_t> mask) {
  // The one-byte table number is widened, so the payload is four bytes long like that of the other
  // action writes.
  return masked(v, mask, "od/action_set_position_table", le32(table));
}

Hand2Result<void> set_constant_all(const Hand2View& v, std::int32_t mode) {
  return all(v, "od/action_set_constant", le32(static_cast<std::uint32_t>(mode)));
}

Hand2Result<void> set_position_table_all(const Hand2View& v, std::uint8_t table) {
  return all(v, "od/action_set_position_table", le32(table));
}

// The path is the bare command name without a joint label, so one request addresses the whole hand
// instead of 20 separate ones.
Hand2Result<void> hand_2_hand_command(const Hand2View& v, std::string_view name) {
  return lift(device::hand_2_joint_command(v.device, std::string(name), {}));
}

Hand2Result<void> enable_hand(const Hand2View& v) { return hand_2_hand_command(v, "motor_enable"); }
Hand2Result<void> disable_hand(const Hand2View& v) {
  auto r = hand_2_hand_command(v, "motor_disable");
  // Stamped whether or not the command succeeded, as in disable_joints.
  record_disable(v.device);
  return r;
}
Hand2Result<void> clear_fault_hand(const Hand2View& v) { return hand_2_hand_command(v, "clear_fault"); }
Hand2Result<void> set_origin_hand(const Hand2View& v) { return hand_2_hand_command(v, "set_origin"); }
Hand2Result<void> clear_origin_hand(const Hand2View& v) { return hand_2_hand_command(v, "clear_origin"); }
Hand2Result<void> emergency_stop(const Hand2View& v) { return hand_2_hand_command(v, "emergency_stop"); }

Hand2Result<std::uint16_t> hand_2_get_joint_error_code(const Hand2View& v, std::size_t index) {
  auto j = hand_2_joint_entry(v, index);
  if (!j) return make_err(std::move(j).error());
  return lift(device::device_param_get_typed<std::uint16_t>(v.device, (*j)->label + "/error_code"));
}

Hand2Result<Handedness> hand_2_get_handedness(const Hand2View& v) {
  auto h = device::device_param_get_typed<std::uint8_t>(v.device, "handedness");
  if (!h) return make_err(Hand2Error::from(std::move(h).error()));
  if (*h == 1) return Handedness::Left;
  if (*h == 2) return Handedness::Right;
  // Any value but 1 or 2, including 0 for generic, ends here; the raw value goes into a so that
  // the message can show it.
  return make_err(Hand2Error{Kind::NoHandSide, {}, {}, *h});
}

Hand2Result<std::size_t> hand_2_online_joints_count(const Hand2View& v) {
  // Cached diagnostics are used only while the client is connected and the entry is valid and no
  // older than kDiagnosticsFresh; otherwise the device is asked.
  if (v.device.client().is_connected()) {
    if (const auto entry = find_device_diagnostics(v.device.serial_number());
        entry && entry->components_valid && std::chrono::steady_clock::now() - entry->updated_at <= kDiagnosticsFresh) {
      std::size_t joints = 0, online = 0;
      bool unknown = false;
      for (const auto& c : entry->components) {
        if (c.kind != "joint") continue;
        ++joints;
        unknown = unknown || c.state == ComponentState::Unknown;
        online += c.state == ComponentState::Online ? 1 : 0;
      }
      // The cached count stands only if it covers at least 20 joints and none is Unknown. With 18
      // Online and 2 in another known state the answer is 18; a single Unknown leads to the query
      // below.
      if (joints >= kJointCount && !unknown) return online;
    }
  }
  using HandDiag = tovi_core::schemas::generated::hand_communication_diagnostics::HandCommunicationDiagnostics;
  auto d = device::device_param_get_typed<HandDiag>(v.device, "comm_diag/hand");
  if (!d) return make_err(Hand2Error::from(std::move(d).error()));
  std::size_t n = 0;
  for (const auto& f : d->fingers) {
    // Counts the first four nodes of each finger only, which keeps the result a number of joints.
    for (std::size_t k = 0; k < 4; ++k) n += f.nodes[k].online != 0 ? 1 : 0;
  }
  return n;
}

Hand2Result<std::array<bool, 5>> hand_2_fingertip_online(const Hand2View& v) {
  std::array<bool, 5> out{};
  // Devices that list "tactile_online" give one bit per finger; for others the same answer is
  // taken from the wider "node_online" mask.
  if (std::holds_alternative<device::ResourceFound>(device::find_resource(v.device, "tactile_online"))) {
    auto m = device::device_param_get_typed<std::uint8_t>(v.device, "tactile_online");
    if (!m) return make_err(Hand2Error::from(std::move(m).error()));
    // Bit f belongs to finger f, so a mask of 5 (binary 101) marks thumb and middle as online.
    for (std::size_t f = 0; f < 5; ++f) out[f] = ((*m >> f) & 1u) != 0;
  } else {
    auto m = device::device_param_get_typed<std::uint32_t>(v.device, "node_online");
    if (!m) return make_err(Hand2Error::from(std::move(m).error()));
    // Each finger takes five bits and the fingertip is the last of them, so bits 4, 9, 14, 19 and
    // 24 are read.
    for (std::size_t f = 0; f < 5; ++f) out[f] = ((*m >> (5 * f + 4)) & 1u) != 0;
  }
  return out;
}

Hand2Result<void> hand_2_calibrate_fingertips(const Hand2View& v) {
  // Fingers are calibrated one after another; a failure ends the loop, leaving earlier fingers
  // calibrated and later ones not attempted.
  for (const auto f : kFingers) {
    auto r = device::execute_action(v.device, std::string(finger_text(f)) + "/tactile/tactile_calibrate");
    if (!r) {
      // An offline node gets its own error kind carrying the finger's name, so the message can say
      // which fingertip to check.
      if (r.error().kind == SdkErrorKind::NodeOffline) {
        return make_err(Hand2Error::of(Kind::TactileNodeOffline, std::string(finger_text(f))));
      }
      return make_err(Hand2Error::from(std::move(r).error()));
    }
  }
  return {};
}

const tovi_core::catalogue::ErrorCatalogueEntry* hand_2_describe_error(std::uint16_t code) noexcept {
  return tovi_core::catalogue::lookup_hand_error_code(code);
}

Hand2Result<void> JointCommandPublisher::send(const std::array<JointCommand, kJointCount>& joints) const {
  // All 60 values are checked before a frame is built, so a NaN or infinity in the last joint
  // still means that nothing is published and no sequence number is used.
  for (std::size_t i = 0; i < kJointCount; ++i) {
    const std::pair<const char*, float> fields[] = {
        {"position", joints[i].position}, {"velocity", joints[i].velocity}, {"effort", joints[i].effort}};
    for (const auto& [name, value] : fields) {
      if (!std::isfinite(value)) {
        return make_err(Hand2Error::invalid_parameter(fmt::format(
            "joint_command joints[{}].{} must be finite (no NaN/Infinity), got {}", i, name,
            tovi_core::text::f32_display(value))));
      }
    }
  }
  JointCommandFrame frame;
  // fetch_add returns the value before the increment and gives concurrent senders distinct
  // numbers. The counter moves on even if the publish below fails, so a gap in seq is possible.
  frame.seq = seq_->fetch_add(1);
  frame.joints = joints;
  auto r = pub_.publish(frame);
  if (!r) return make_err(Hand2Error::from(sdk_error_from_client_error(std::move(r).error())));
  return {};
}

Hand2Result<JointCommandPublisher> hand_2_open_joint_command_publisher(const Hand2View& v) {
  auto p = tovi_client::backend::publish_typed<JointCommandFrame>(v.device.client(), "joint_command");
  if (!p) return make_err(Hand2Error::from(sdk_error_from_client_error(std::move(p).error())));
  return JointCommandPublisher(std::move(p).value());
}

}  // namespace tovi_sdk::devices::tovi_hand_2
