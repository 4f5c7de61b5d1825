#pragma once
// The second-generation hand's joints and hand-level commands: 20 joints "thumb/S1" ..
// "pinky/S4", bus node ids (finger f: joints 5f+1..5f+4, fingertip 5f+5), masked per-joint
// commands, handedness, fingertip presence, and the joint command stream.
//
//   auto view = hand_2_joint_entries(dev);
//   std::vector<std::uint8_t> mask(20, 0);  mask[0] = mask[3] = 1;
//   set_origin_joints(view, mask);           // SET thumb/S1/od/aux/set_origin_ctrl, thumb/S4/...
//   auto pub = hand_2_open_joint_command_publisher(view);
//   hand_2_send_joint_command(*pub, commands);  // frames numbered 0, 1, ... per publisher
//
// Masked commands check the mask length first and send nothing on a mismatch. Disable commands
// every selected joint even after a failure (so no motor is left on) and reports the first error.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_client/backend/typed.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/schemas/generated/joint_command_frame.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

using device::ToviDevice;
using JointCommand = tovi_core::schemas::generated::joint_command::JointCommand;
using JointCommandFrame = tovi_core::schemas::generated::joint_command_frame::JointCommandFrame;

inline constexpr std::size_t kJointCount = 20;

enum class Finger : std::uint8_t { Thumb = 0, Index = 1, Middle = 2, Ring = 3, Pinky = 4 };
inline constexpr std::array<Finger, 5> kFingers{Finger::Thumb, Finger::Index, Finger::Middle, Finger::Ring, Finger::Pinky};
std::string_view finger_text(Finger f) noexcept;

/// "thumb/S1" .. "pinky/S4"; index 0..19.
std::string joint_label(std::size_t index);
std::uint8_t joint_index_to_nid(std::size_t index) noexcept;
/// None for nid 0, fingertip nids (5, 10, .., 25) and nids above 25.
std::optional<std::size_t> nid_to_joint_index(std::uint32_t nid) noexcept;

/// The error of every second-generation hand operation; kinds in this fixed order.
struct Hand2Error {
  enum class Kind : std::uint8_t {
    JointTimeout = 0,
    JointOffline = 1,
    CalibrationFailed = 2,
    InvalidJointIndex = 3,
    DeviceModeVerifyFailed = 4,
    ControlModeSetFailed = 5,
    ControlModeVerificationFailed = 6,
    LowPassCutoffSetFailed = 7,
    NotUniform = 8,
    InvalidControlMode = 9,
    NoHandSide = 10,
    InvalidParameter = 11,
    TactileStatusTimeout = 12,
    TactileStatusInvalid = 13,
    TactileNodeOffline = 14,
    TactileSerialLength = 15,
    TactileSerialNotPrintable = 16,
    PartialFailure = 17,
    Sdk = 18,
  };
  Kind kind = Kind::InvalidParameter;
  std::string text;    // the text field; NotUniform: the detail
  std::string text2;   // CalibrationFailed: the result text; NotUniform: the parameter name
  std::uint64_t a = 0;  // index, byte count, mode, handedness, wrote, failed count
  std::uint64_t b = 0;  // read back, total count
  std::vector<std::string> details;  // PartialFailure (not shown)
  std::optional<SdkError> sdk;

  static Hand2Error of(Kind k, std::string text = {}) { return Hand2Error{k, std::move(text)}; }
  static Hand2Error invalid_parameter(std::string t) { return of(Kind::InvalidParameter, std::move(t)); }
  static Hand2Error invalid_joint_index(std::uint64_t i) { return Hand2Error{Kind::InvalidJointIndex, {}, {}, i}; }
  static Hand2Error not_uniform(std::string param, std::string detail) {
    return Hand2Error{Kind::NotUniform, std::move(detail), std::move(param)};
  }
  static Hand2Error from(SdkError e) {
    Hand2Error h{Kind::Sdk};
    h.sdk = std::move(e);
    return h;
  }
  std::string to_string() const;
};

template <class T>
using Hand2Result = tovi_core::Result<T, Hand2Error>;

/// What the hand operations work on: the device and its 20 joint labels.
struct Hand2Joint {
  ToviDevice device;
  std::string label;
};
struct Hand2View {
  ToviDevice device;
  std::vector<Hand2Joint> joints;
};
Hand2View hand_2_joint_entries(const ToviDevice& dev);
Hand2Result<const Hand2Joint*> hand_2_joint_entry(const Hand2View& view, std::size_t index);

// ---- per-joint commands: a 20-byte mask, non-zero selects ----
Hand2Result<void> enable_joints(const Hand2View& v, std::span<const std::uint8_t> mask);
Hand2Result<void> disable_joints(const Hand2View& v, std::span<const std::uint8_t> mask);
Hand2Result<void> clear_fault_joints(const Hand2View& v, std::span<const std::uint8_t> mask);
Hand2Result<void> set_origin_joints(const Hand2View& v, std::span<const std::uint8_t> mask);
Hand2Result<void> clear_origin_joints(const Hand2View& v, std::span<const std::uint8_t> mask);
Hand2Result<void> set_constant_joints(const Hand2View& v, std::int32_t mode, std::span<const std::uint8_t> mask);
Hand2Result<void> set_position_table_joints(const Hand2View& v, std::uint8_t table, std::span<const std::uint8_t> mask);
Hand2Result<void> set_constant_all(const Hand2View& v, std::int32_t mode);
Hand2Result<void> set_position_table_all(const Hand2View& v, std::uint8_t table);

// ---- hand-level commands ----
/// SET of the named device resource with an empty payload.
Hand2Result<void> hand_2_hand_command(const Hand2View& v, std::string_view name);
Hand2Result<void> enable_hand(const Hand2View& v);
/// Records the disable time whatever the device answered.
Hand2Result<void> disable_hand(const Hand2View& v);
Hand2Result<void> clear_fault_hand(const Hand2View& v);
Hand2Result<void> set_origin_hand(const Hand2View& v);
Hand2Result<void> clear_origin_hand(const Hand2View& v);
Hand2Result<void> emergency_stop(const Hand2View& v);

// ---- reads ----
enum class Handedness : std::uint8_t { Left = 1, Right = 2 };
Hand2Result<std::uint16_t> hand_2_get_joint_error_code(const Hand2View& v, std::size_t index);
Hand2Result<Handedness> hand_2_get_handedness(const Hand2View& v);
/// Joints online by the device's fresh diagnostics entry, else the joint nodes online by
/// "comm_diag/hand".
Hand2Result<std::size_t> hand_2_online_joints_count(const Hand2View& v);
Hand2Result<std::array<bool, 5>> hand_2_fingertip_online(const Hand2View& v);
Hand2Result<void> hand_2_calibrate_fingertips(const Hand2View& v);
const tovi_core::catalogue::ErrorCatalogueEntry* hand_2_describe_error(std::uint16_t code) noexcept;

// ---- joint command stream ----
class JointCommandPublisher {
 public:
  explicit JointCommandPublisher(tovi_client::backend::TypedPublisher<JointCommandFrame> pub)
      : pub_(std::move(pub)), seq_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}
  /// Refuses non-finite values (nothing sent, sequence unchanged); else publishes the next frame.
  Hand2Result<void> send(const std::array<JointCommand, kJointCount>& joints) const;
  std::uint32_t next_seq() const noexcept { return seq_->load(); }

 private:
  tovi_client::backend::TypedPublisher<JointCommandFrame> pub_;
  std::shared_ptr<std::atomic<std::uint32_t>> seq_;
};
Hand2Result<JointCommandPublisher> hand_2_open_joint_command_publisher(const Hand2View& v);
inline Hand2Result<void> hand_2_send_joint_command(const JointCommandPublisher& p,
                                                   const std::array<JointCommand, kJointCount>& joints) {
  return p.send(joints);
}

}  // namespace tovi_sdk::devices::tovi_hand_2
