// Second-generation hand: the joint model, the joint commands, the fingertip calibration and
// the joint command publisher.

#include <array>
#include <cstring>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "devices.hpp"
#include "export.hpp"
#include "hand_2.hpp"

namespace h2 = tovi_sdk::devices::tovi_hand_2;

// The handle type that C callers hold for an open publisher. The Handle base supplies the three
// steps used below: into_raw when opening, object when sending and free when closing.
struct ToviJointCommandPublisher : tovi_sdk_c::Handle<ToviJointCommandPublisher, h2::JointCommandPublisher> {};

namespace tovi_sdk_c {
namespace {

// The position in this list is the finger number, and joint labels use it too through index / 4.
// Changing the order would rename joints as well as fingers.
constexpr std::array<std::string_view, 5> kFingerNames{"thumb", "index", "middle", "ring", "pinky"};

// A mask command: the hand-level form for a NULL mask, else the per-joint form over the 20 bytes.
template <class Hand, class Joints>
ToviStatus mask_command(const Export& x, const ToviDevice* device, const std::uint8_t* mask, Hand&& hand,
                        Joints&& joints) {
  // hand_2_call checks the device before the mask is looked at. The lambda's return type is
  // deduced from both branches, so hand and joints must return the same type or this does not
  // compile.
  return hand_2_call(x, device, [&](const h2::Hand2View& v) {
    if (mask == nullptr) return hand(v);
    // The span does not copy: the caller's mask must have kJointCount bytes and stay valid for the
    // call. A shorter array would be read past its end.
    return joints(v, std::span<const std::uint8_t>(mask, h2::kJointCount));
  });
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

// ---- the joint model ----

extern "C" TOVI_API ToviStatus tovi_hand_2_finger_name(uint8_t index, char* buf, size_t buf_len, size_t* out_needed) {
  return c_export("tovi_hand_2_finger_name", [&](const Export& x) {
    // The bound guards the kFingerNames lookup below and has to follow its length of five.
    if (index > 4) return x.invalid_arg(fmt::format("index {} out of range (0..4)", index));
    return tovi_sdk_c::copy_str_to_buffer(buf, buf_len, tovi_sdk_c::kFingerNames[index], out_needed, x.name());
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_joint_label(uint8_t index, char* buf, size_t buf_len, size_t* out_needed) {
  return c_export("tovi_hand_2_joint_label", [&](const Export& x) {
    if (index > 19) return x.invalid_arg(fmt::format("index {} out of range (0..19)", index));
    // Four joints per finger, numbered from 1. Index 6 gives finger 6 / 4 = 1 and joint 6 % 4 + 1
    // = 3, so "index_S3"; the last index, 19, gives "pinky_S4". The range check above keeps index
    // / 4 at 4 or less.
    const auto label = fmt::format("{}_S{}", tovi_sdk_c::kFingerNames[index / 4], index % 4 + 1);
    return tovi_sdk_c::copy_str_to_buffer(buf, buf_len, label, out_needed, x.name());
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_joint_index_to_nid(uint8_t joint_index, uint8_t* out) {
  return c_export("tovi_hand_2_joint_index_to_nid", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    // The index is checked here, before the conversion, whose result is stored without any test of
    // its own.
    if (joint_index > 19) return x.invalid_arg(fmt::format("joint_index {} out of range (0..=19)", joint_index));
    *out = h2::joint_index_to_nid(joint_index);
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_nid_to_joint_index(uint8_t nid, uint8_t* out) {
  return c_export("tovi_hand_2_nid_to_joint_index", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    const auto index = h2::nid_to_joint_index(nid);
    // Tests whether there is a result, not whether it is non-zero, so joint index 0 counts as
    // success. The nid list in the message is plain text and must be kept in step with
    // h2::nid_to_joint_index.
    if (!index) {
      return x.invalid_arg(fmt::format("nid {} is not a joint nid (1-4, 6-9, 11-14, 16-19, 21-24)", nid));
    }
    *out = static_cast<std::uint8_t>(*index);
    return TOVI_OK;
  });
}

// Splits a status byte without contacting a device. For 0x52 (binary 0101 0010) the low two bits
// give state 2, so state_is_2 is 1, while bit4 is 1, bit5 is 0 and bit6 is 1. Bits 2, 3 and 7 are
// not reported.
extern "C" TOVI_API ToviStatus tovi_hand_2_decode_joint_status(uint8_t status, ToviJointStatus* out) {
  return c_export("tovi_hand_2_decode_joint_status", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    ToviJointStatus s{};
    s.state = status & 3u;
    s.state_is_2 = s.state == 2 ? 1 : 0;
    s.bit4 = (status >> 4) & 1u;
    s.bit5 = (status >> 5) & 1u;
    s.bit6 = (status >> 6) & 1u;
    *out = s;
    return TOVI_OK;
  });
}

// ---- joint commands ----

extern "C" TOVI_API ToviStatus tovi_hand_2_set_origin(const ToviDevice* device, const uint8_t* mask) {
  return c_export("tovi_hand_2_set_origin", [&](const Export& x) {
    return tovi_sdk_c::mask_command(x, device, mask, h2::set_origin_hand, h2::set_origin_joints);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_clear_origin(const ToviDevice* device, const uint8_t* mask) {
  return c_export("tovi_hand_2_clear_origin", [&](const Export& x) {
    return tovi_sdk_c::mask_command(x, device, mask, h2::clear_origin_hand, h2::clear_origin_joints);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_clear_fault(const ToviDevice* device, const uint8_t* mask) {
  return c_export("tovi_hand_2_clear_fault", [&](const Export& x) {
    return tovi_sdk_c::mask_command(x, device, mask, h2::clear_fault_hand, h2::clear_fault_joints);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_enable(const ToviDevice* device, const uint8_t* mask) {
  return c_export("tovi_hand_2_enable", [&](const Export& x) {
    return tovi_sdk_c::mask_command(x, device, mask, h2::enable_hand, h2::enable_joints);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_disable(const ToviDevice* device, const uint8_t* mask) {
  return c_export("tovi_hand_2_disable", [&](const Export& x) {
    return tovi_sdk_c::mask_command(x, device, mask, h2::disable_hand, h2::disable_joints);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_constant(const ToviDevice* device, uint32_t feed_forward_mode,
                                                        const uint8_t* mask) {
  return c_export("tovi_hand_2_set_constant", [&](const Export& x) {
    // Checked before the device, so an unknown mode is reported even for a NULL device. The bound
    // also makes the cast to int32_t below lossless.
    if (feed_forward_mode > 3) return x.invalid_arg("unknown feed-forward mode");
    const auto mode = static_cast<std::int32_t>(feed_forward_mode);
    // mask_command expects operations taking only the view, or the view and the mask, so these
    // lambdas carry the extra mode argument into both forms.
    return tovi_sdk_c::mask_command(
        x, device, mask, [&](const h2::Hand2View& v) { return h2::set_constant_all(v, mode); },
        [&](const h2::Hand2View& v, std::span<const std::uint8_t> m) { return h2::set_constant_joints(v, mode, m); });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_position_table(const ToviDevice* device, uint8_t table,
                                                              const uint8_t* mask) {
  return c_export("tovi_hand_2_set_position_table", [&](const Export& x) {
    // The table number is passed on as given in both forms; a refusal by the h2 operation comes
    // back as a hand error.
    return tovi_sdk_c::mask_command(
        x, device, mask, [&](const h2::Hand2View& v) { return h2::set_position_table_all(v, table); },
        [&](const h2::Hand2View& v, std::span<const std::uint8_t> m) {
          return h2::set_position_table_joints(v, table, m);
        });
  });
}

// Takes no mask, so a stop cannot be limited to some joints. Only the device lookup stands between
// the call and h2::emergency_stop.
extern "C" TOVI_API ToviStatus tovi_hand_2_emergency_stop(const ToviDevice* device) {
  return c_export("tovi_hand_2_emergency_stop",
                  [&](const Export& x) { return tovi_sdk_c::hand_2_call(x, device, h2::emergency_stop); });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_calibrate_fingertip(const ToviDevice* device) {
  return c_export("tovi_hand_2_calibrate_fingertip",
                  [&](const Export& x) { return tovi_sdk_c::hand_2_call(x, device, h2::hand_2_calibrate_fingertips); });
}

// ---- the joint command publisher ----

extern "C" TOVI_API ToviStatus tovi_hand_2_joint_command_publish(const ToviDevice* device,
                                                                 ToviJointCommandPublisher** out_pub) {
  return c_export("tovi_hand_2_joint_command_publish", [&](const Export& x) {
    if (out_pub == nullptr) return x.null_arg("out_pub");
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    // The publisher is opened first and then moved into a shared object behind the raw handle.
    // From then on the caller owns the handle and gives it back through
    // tovi_joint_command_publisher_close. If opening fails, *out_pub is not written.
    auto pub = h2::hand_2_open_joint_command_publisher(*view);
    if (!pub) return tovi_sdk_c::report_hand_2_error(pub.error());
    *out_pub = ToviJointCommandPublisher::into_raw(std::make_shared<h2::JointCommandPublisher>(std::move(pub).value()));
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_joint_command_publisher_send(ToviJointCommandPublisher* publisher,
                                                                 const ToviJointCommand cmds[20]) {
  return c_export("tovi_joint_command_publisher_send", [&](const Export& x) {
    if (publisher == nullptr) return x.null_arg("publisher");
    // The [20] in the signature is not enforced, so only NULL can be detected; the caller must
    // supply a full set of 20 commands.
    if (cmds == nullptr) return x.null_arg("cmds");
    // The C commands are copied member by member into the SDK's own type, so the two layouts need
    // not match. Each send covers all the joints; there is no mask for a partial update.
    std::array<h2::JointCommand, h2::kJointCount> joints{};
    for (std::size_t i = 0; i < h2::kJointCount; ++i) {
      joints[i].position = cmds[i].position;
      joints[i].velocity = cmds[i].velocity;
      joints[i].effort = cmds[i].effort;
    }
    // No device argument is needed, because the publisher was tied to its hand when it was opened.
    auto sent = h2::hand_2_send_joint_command(ToviJointCommandPublisher::object(publisher), joints);
    if (!sent) return tovi_sdk_c::report_hand_2_error(sent.error());
    return TOVI_OK;
  });
}

// Ends the life of the handle, which must not be used for sending afterwards. The function returns
// void, so the status from c_export is dropped and the caller learns of no failure.
extern "C" TOVI_API void tovi_joint_command_publisher_close(ToviJointCommandPublisher* publisher) {
  c_export("tovi_joint_command_publisher_close", [&](const Export&) { ToviJointCommandPublisher::free(publisher); });
}
