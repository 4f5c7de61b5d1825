// First-generation hand: the hand-session operations, the property reads through tovi_dev_get,
// the joint command publisher and the realtime controller.

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "devices.hpp"
#include "helpers.hpp"
#include "export.hpp"
#include "resources.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/hand_joint_command.hpp"
#include "tovi_core/schemas/generated/tactile_glove_device_info.hpp"
#include "tovi_core/schemas/generated/tactile_glove_diagnostics.hpp"
#include "tovi_core/schemas/generated/tactile_glove_status.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"

namespace th = tovi_sdk::devices::tovi_hand;
namespace gen = tovi_core::schemas::generated;

namespace tovi_sdk_c {

// The raw publisher of the hand's "joint_command" topic and its own sequence counter.
struct HandJointCommandPublisher {
  // The raw publisher is moved in and seq keeps its initial 0, so each opened publisher numbers
  // its commands from 0, independently of other publishers for the same hand.
  explicit HandJointCommandPublisher(tovi_client::backend::RawPublisher p) : pub(std::move(p)) {}
  tovi_client::backend::RawPublisher pub;
  // Atomic, so concurrent sends through one handle still get distinct numbers. After 4294967295
  // the counter wraps to 0.
  std::atomic<std::uint32_t> seq{0};
};

// The hand and its realtime controller; the last reference gives the controller back.
struct RealtimeControllerHandle {
  // Both pointers are taken over by move. hand must not be null, since the destructor calls
  // through it.
  RealtimeControllerHandle(std::shared_ptr<th::HandComposite> h, std::shared_ptr<th::RealtimeController> c)
      : hand(std::move(h)), controller(std::move(c)) {}
  // Drops the controller reference first and then tells the hand to close it. Left to the implicit
  // member destruction, the reference would be released only after this body, and so after the
  // close call. hand is still valid here because members are destroyed after the body.
  ~RealtimeControllerHandle() {
    controller.reset();
    hand->hand_close_realtime_controller();
  }
  // A copy would run the destructor a second time and close the hand's controller while the other
  // copy was still using it. Declaring these also suppresses the implicit moves, so the object is
  // built in place by make_shared and shared by pointer.
  RealtimeControllerHandle(const RealtimeControllerHandle&) = delete;
  RealtimeControllerHandle& operator=(const RealtimeControllerHandle&) = delete;

  // Shared ownership keeps the composite alive until this handle's destructor has made its close
  // call, even if the other owners have let go of it by then.
  std::shared_ptr<th::HandComposite> hand;
  std::shared_ptr<th::RealtimeController> controller;
};

}  // namespace tovi_sdk_c

// The opaque types C callers hold. Handle wraps the payload named as its second argument and
// supplies into_raw to hand a pointer out, object to reach the payload and free to give the
// pointer back.
struct ToviHandJointCommandPublisher
    : tovi_sdk_c::Handle<ToviHandJointCommandPublisher, tovi_sdk_c::HandJointCommandPublisher> {};
struct ToviRealtimeController : tovi_sdk_c::Handle<ToviRealtimeController, tovi_sdk_c::RealtimeControllerHandle> {};

namespace tovi_sdk_c {
namespace {

using th::HandCompositeError;

// The order is that of the joint numbering: joint index / 4 selects the entry, so joints 0 to 3
// belong to "thumb" and 16 to 19 to "pinky". Reordering the names would relabel the joints.
constexpr std::array<std::string_view, 5> kFingerNames{"thumb", "index", "middle", "ring", "pinky"};

// A driver error by its own table; the composite's other failures as the device backend
// reports them.
ToviStatus report_hand_composite_error(const HandCompositeError& e) {
  // native_error is tested as well as the kind because it is dereferenced here; a Native error
  // that carries no driver error falls through to the general conversion.
  if (e.kind == HandCompositeError::Kind::Native && e.native_error) return report_hand_driver_error(*e.native_error);
  return report_sdk_error(tovi_sdk::sdk_error_from_client_error(th::to_client_error(e)));
}

// Runs one hand operation: the hand behind the handle, `check` (the output checks that follow
// the device), then `op`, whose composite error is reported.
template <class Check, class Op>
ToviStatus hand_call(const Export& x, const ToviDevice* device, Check&& check, Op&& op) {
  // A failed lookup already holds the status to return, so nothing more is reported here.
  auto hand = hand_accessor(device, x.name());
  if (!hand) return hand.error();
  // Runs after the device lookup, so when both the device and an output pointer are bad, the
  // device problem is the one returned. op has not run yet, so a refused call performs no hand
  // operation.
  if (const ToviStatus c = check(); c != TOVI_OK) return c;
  // Only success or failure of the result is used here and its value is dropped. An op that reads
  // data must therefore copy it to the caller's memory itself before it returns.
  auto done = op(**hand);
  if (!done) return report_hand_composite_error(done.error());
  return TOVI_OK;
}
// Passed by operations without output pointers, so hand_call goes straight from the device lookup
// to op.
constexpr auto kNoCheck = [] { return TOVI_OK; };

// N is deduced from the input, but out is a bare pointer: the caller must provide room for N
// floats. Each value is rounded to the nearest float precision, so a limit read back may differ
// slightly from the double held by the hand.
template <std::size_t N>
void to_f32(const std::array<double, N>& in, float* out) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(in[i]);
}

// A record of a fixed resource, decoded as the named decoder does.
template <class Msg, class Fill>
ToviStatus read_record(const ToviDevice* device, const char* resource, std::string_view decoder, Fill&& fill) {
  DevBytes b;
  // device is passed on as given, and a failing status comes back unchanged without fill being
  // run.
  if (const ToviStatus s = tovi_dev_get(device, resource, &b.data, &b.len); s != TOVI_OK) return s;
  // Null with length 0 goes through as an empty payload for the decoder to judge. Only null with a
  // non-zero length is refused, because the span below would then cover memory that isn't there.
  if (b.data == nullptr && b.len != 0) {
    return report_error(TOVI_ERR_INVALID_ARG, fmt::format("{}: NULL bytes with non-zero len", decoder));
  }
  // Msg alone decides how the bytes are decoded. decoder is just the prefix of the error texts; no
  // function of that name is called here.
  auto v = tovi_core::codec::from_postcard<Msg>(b.span());
  if (!v) {
    // Bytes that arrive but don't decode are a protocol error, which a caller can tell apart from
    // a failed read, where the status of tovi_dev_get is kept.
    return report_error(TOVI_ERR_PROTOCOL,
                        fmt::format("{}: postcard error: {}", decoder, tovi_core::codec::to_string(v.error())));
  }
  // Reached only with a fully decoded record, so the caller's output stays untouched on every
  // failure above.
  fill(*v);
  return TOVI_OK;
}

// Puts the least significant byte first whatever the byte order of the host: {1, 2, 0, 0} gives 1
// + 2 * 256 = 513. Each byte is widened to 32 unsigned bits before the shift; otherwise it would
// be promoted to a signed int, and a top byte of 0x80 or more would be shifted into the sign bit.
std::uint32_t le_u32(const std::array<std::uint8_t, 4>& b) noexcept {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The first NaN or infinity of the 60 command values, in joint order, as the refusal's text.
std::optional<std::string> non_finite_command(const ToviJointCommand* cmds) {
  // Goes joint by joint and, within a joint, through position, velocity and effort. With a NaN
  // velocity in joint 2 and an infinite position in joint 3, the text names joints[2].velocity.
  // cmds must hold all 20 entries.
  for (std::size_t i = 0; i < th::kJointCount; ++i) {
    const std::pair<const char*, float> fields[] = {
        {"position", cmds[i].position}, {"velocity", cmds[i].velocity}, {"effort", cmds[i].effort}};
    for (const auto& [name, value] : fields) {
      if (!std::isfinite(value)) {
        return fmt::format("joints[{}].{} must be finite (no NaN/Infinity), got {}", i, name,
                           tovi_core::text::f32_display(value));
      }
    }
  }
  // An empty result means every value is finite, and the sender goes on. Finite values of any size
  // pass.
  return std::nullopt;
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;
using tovi_sdk_c::kNoCheck;

// ---- connect ----

extern "C" TOVI_API ToviStatus tovi_hand_connect_sn(const char* sn, const char* alias_or_null, ToviDevice** out) {
  return c_export("tovi_hand_connect_sn", [&](const Export& x) {
    // Checked before anything else, so no connection is made that could not be handed back.
    if (out == nullptr) return x.null_arg("out");
    auto serial = tovi_sdk_c::c_str_arg(sn);
    if (!serial) return serial.error();
    // The default applies only to a null pointer. A non-null alias that c_str_arg rejects ends the
    // call instead of falling back to this name.
    std::string alias = "tovi_hand";
    if (alias_or_null != nullptr) {
      auto a = tovi_sdk_c::c_str_arg(alias_or_null);
      if (!a) return a.error();
      alias = std::string(*a);
    }
    // The connect result is passed on whole, so hand_out_device deals with both outcomes: a
    // connected device for out or an error to turn into a status.
    return tovi_sdk_c::hand_out_device(
        tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::BySerial{std::string(*serial)}, alias,
                                                        tovi_sdk::manager::SdkConnectOptions{}),
        out);
  });
}

// ---- hand-session operations ----

extern "C" TOVI_API ToviStatus tovi_hand_enable(const ToviDevice* device) {
  return c_export("tovi_hand_enable", [&](const Export& x) {
    // The lambda only picks the composite operation; looking up the hand and turning a composite
    // error into a status are left to hand_call. Disabling and clearing faults follow the same
    // pattern.
    return tovi_sdk_c::hand_call(x, device, kNoCheck, [](th::HandComposite& h) { return h.hand_enable_all(); });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_disable(const ToviDevice* device) {
  return c_export("tovi_hand_disable", [&](const Export& x) {
    return tovi_sdk_c::hand_call(x, device, kNoCheck, [](th::HandComposite& h) { return h.hand_disable_all(); });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_clear_all_faults(const ToviDevice* device) {
  return c_export("tovi_hand_clear_all_faults", [&](const Export& x) {
    return tovi_sdk_c::hand_call(x, device, kNoCheck, [](th::HandComposite& h) { return h.hand_clear_all_faults(); });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_set_all_effort_limit(const ToviDevice* device, float limit) {
  return c_export("tovi_hand_set_all_effort_limit", [&](const Export& x) {
    // The return type is spelled out because the two returns have different types, which a lambda
    // can't deduce. The limit is tested inside the operation, after the device lookup, so a bad
    // device is reported ahead of a bad limit. Zero is accepted.
    return tovi_sdk_c::hand_call(x, device, kNoCheck, [limit](th::HandComposite& h) -> th::HandComposite::CompositeResult<void> {
      // A physical hand gets no unbounded limit: infinities are refused like NaN and negatives.
      if (!std::isfinite(limit) || limit < 0) {
        // Wrapped as a native driver error, so hand_call reports the refusal through
        // report_hand_driver_error, just as it would a failure from the driver itself.
        return tovi_core::make_err(th::HandCompositeError::native(th::HandDriverError::invalid_argument(fmt::format(
            "effort limit must be a non-negative number of amperes, got {}", tovi_core::text::f32_display(limit)))));
      }
      return h.hand_set_all_effort_limit(static_cast<double>(limit));
    });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_all_effort_limit(const ToviDevice* device, float out[20]) {
  return c_export("tovi_hand_get_all_effort_limit", [&](const Export& x) {
    return tovi_sdk_c::hand_call(
        x, device, [&] { return out == nullptr ? x.null_arg("out") : TOVI_OK; },
        [&](th::HandComposite& h) {
          auto r = h.hand_get_all_effort_limit();
          // Copied only on success, so after an error the caller's 20 floats keep their old
          // contents.
          if (r) tovi_sdk_c::to_f32(*r, out);
          // Returned although the values are already copied: hand_call needs the result to tell
          // success from failure.
          return r;
        });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_soft_limits(const ToviDevice* device, float upper[20], float lower[20]) {
  return c_export("tovi_hand_get_soft_limits", [&](const Export& x) {
    // One test covers both pointers, so the report names "upper/lower" whichever of them is null.
    // Partial output isn't offered: a caller who wants only one limit must still pass both arrays.
    return tovi_sdk_c::hand_call(
        x, device, [&] { return upper == nullptr || lower == nullptr ? x.null_arg("upper/lower") : TOVI_OK; },
        [&](th::HandComposite& h) {
          auto r = h.hand_get_soft_limits();
          // Both arrays are filled or neither is, since the two limits come from a single read.
          if (r) {
            tovi_sdk_c::to_f32(r->upper, upper);
            tovi_sdk_c::to_f32(r->lower, lower);
          }
          return r;
        });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_all_diagnostics(const ToviDevice* device, ToviHandJointDiagnostics out[20]) {
  return c_export("tovi_hand_get_all_diagnostics", [&](const Export& x) {
    return tovi_sdk_c::hand_call(
        x, device, [&] { return out == nullptr ? x.null_arg("out") : TOVI_OK; },
        [&](th::HandComposite& h) {
          auto r = h.hand_get_all_diagnostics();
          if (r) {
            // Turns three parallel arrays into one record per joint: entry i of first, second and
            // third goes to value0, value1 and value2 of out[i].
            for (std::size_t i = 0; i < th::kJointCount; ++i) {
              out[i].value0 = static_cast<float>(r->first[i]);
              out[i].value1 = static_cast<float>(r->second[i]);
              out[i].value2 = static_cast<std::uint32_t>(r->third[i]);
            }
          }
          return r;
        });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_read_joint_state(const ToviDevice* device, float positions[20]) {
  return c_export("tovi_hand_read_joint_state", [&](const Export& x) {
    // Repeats the steps of hand_call by hand because a wrong number of positions has to become a
    // protocol error, while hand_call can report only composite errors after the operation.
    auto hand = tovi_sdk_c::hand_accessor(device, x.name());
    if (!hand) return hand.error();
    if (positions == nullptr) return x.null_arg("positions");
    auto r = (*hand)->hand_read_joint_state();
    if (!r) return tovi_sdk_c::report_hand_composite_error(r.error());
    // position has a run-time length, so a shorter one would be read past its end by the loop
    // below. With 19 entries the call fails with "expected 20 positions, got 19" and the caller's
    // array is not written.
    if (r->position.size() != th::kJointCount) {
      return tovi_sdk_c::report_error(
          TOVI_ERR_PROTOCOL, fmt::format("{}: expected {} positions, got {}", x.name(), th::kJointCount, r->position.size()));
    }
    for (std::size_t i = 0; i < th::kJointCount; ++i) positions[i] = static_cast<float>(r->position[i]);
    return TOVI_OK;
  });
}

// ---- property reads ----

extern "C" TOVI_API ToviStatus tovi_hand_get_firmware_version(const ToviDevice* device, uint32_t* out) {
  return c_export("tovi_hand_get_firmware_version", [&](const Export& x) {
    // The template argument is the type the property is read as and must agree with what out
    // points to. The same holds for the other single-value reads below.
    return tovi_sdk_c::read_value<std::uint32_t>(x, device, "firmware_version", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_handedness(const ToviDevice* device, uint8_t* out) {
  return c_export("tovi_hand_get_handedness", [&](const Export& x) {
    return tovi_sdk_c::read_value<std::uint8_t>(x, device, "handedness", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_tactile_handedness(const ToviDevice* device, uint8_t* out) {
  return c_export("tovi_hand_get_tactile_handedness", [&](const Export& x) {
    // The dotted name is a property of its own, separate from the "handedness" that
    // tovi_hand_get_handedness reads.
    return tovi_sdk_c::read_value<std::uint8_t>(x, device, "tactile.handedness", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_input_voltage(const ToviDevice* device, float* out) {
  return c_export("tovi_hand_get_input_voltage", [&](const Export& x) {
    return tovi_sdk_c::read_value<float>(x, device, "input_voltage", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_temperature(const ToviDevice* device, float* out) {
  return c_export("tovi_hand_get_temperature", [&](const Export& x) {
    return tovi_sdk_c::read_value<float>(x, device, "temperature", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_product_sn(const ToviDevice* device, char* buf, size_t buf_len,
                                                        size_t* out_needed) {
  return c_export("tovi_hand_get_product_sn", [&](const Export& x) {
    return tovi_sdk_c::read_text(x, device, "product_sn", buf, buf_len, out_needed);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_tactile_device_info(const ToviDevice* device, ToviTactileGloveDeviceInfo* out) {
  return c_export("tovi_hand_get_tactile_device_info", [&](const Export& x) {
    // The lambda below writes through out without a check, and read_record knows nothing of it, so
    // null must be refused here, before the device is read.
    if (out == nullptr) return x.null_arg("out");
    return tovi_sdk_c::read_record<gen::tactile_glove_device_info::TactileGloveDeviceInfo>(
        device, "tactile.device_info", "__tovi_decode_tactile_glove_device_info", [&](const auto& m) {
          ToviTactileGloveDeviceInfo rec;
          // Gives every byte a defined value before the fields are set, including any part of
          // serial that the copy doesn't write.
          std::memset(&rec, 0, sizeof rec);
          tovi_sdk_c::copy_str_to_char_array(rec.serial, m.serial);
          // Both versions arrive as four separate bytes, not as an integer, so they are assembled
          // here: {3, 1, 0, 0} becomes 259.
          rec.hw_revision = tovi_sdk_c::le_u32(m.hw_revision);
          rec.fw_version = tovi_sdk_c::le_u32(m.fw_version);
          *out = rec;
        });
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_get_tactile_diagnostics(const ToviDevice* device,
                                                                 ToviTactileGloveDiagnostics* out) {
  return c_export("tovi_hand_get_tactile_diagnostics", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    return tovi_sdk_c::read_record<gen::tactile_glove_diagnostics::TactileGloveDiagnostics>(
        device, "tactile.diagnostics", "__tovi_decode_tactile_glove_diagnostics", [&](const auto& m) {
          // The record is completed locally and then assigned in one step, so the caller's struct
          // is written only once all fields are ready.
          ToviTactileGloveDiagnostics rec;
          std::memset(&rec, 0, sizeof rec);
          rec.uptime_ms = m.uptime_ms;
          rec.frame_count = m.frame_count;
          rec.crc_err_count = m.crc_err_count;
          rec.dropout_count = m.dropout_count;
          rec.usb_reset_count = m.usb_reset_count;
          *out = rec;
        });
  });
}

// The matching getter fills a struct the caller provides with plain values and allocates nothing
// for it. This function reports no status.
extern "C" TOVI_API void tovi_tactile_glove_device_info_free(ToviTactileGloveDeviceInfo* info) {
  tovi_sdk_c::release_plain_record(info);
}
extern "C" TOVI_API void tovi_tactile_glove_diagnostics_free(ToviTactileGloveDiagnostics* diagnostics) {
  tovi_sdk_c::release_plain_record(diagnostics);
}

extern "C" TOVI_API ToviStatus tovi_hand_is_tactile_attached(const ToviDevice* device, uint8_t* out) {
  // Answers by listening instead of reading a property: it opens a temporary subscription to
  // "tactile/status" and judges by the first frame received. A state of 1 gives 1 and any other
  // state gives 0. The calling thread is blocked meanwhile, for about a second if no frame comes.
  return c_export("tovi_hand_is_tactile_attached", [&](const Export& x) {
    using Status = gen::tactile_glove_status::TactileGloveStatus;
    if (device == nullptr) return x.null_arg("device");
    if (out == nullptr) return x.null_arg("out");
    const auto& dev = (*device->ref);
    auto sub = tovi_sdk::subscription::device_subscribe_typed<Status>(dev.name(), dev.client(), "tactile/status");
    if (!sub) return tovi_sdk_c::report_sdk_error(sub.error());
    // The steady clock keeps the one-second wait unaffected by changes to the system time. With a
    // 20 ms pause after each empty poll, that makes about 50 polls at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      auto sample = tovi_sdk::subscription::subscription_try_recv_typed(*sub);
      if (sample) {
        *out = sample->state == 1 ? 1 : 0;
        return TOVI_OK;
      }
      // NoData means that no frame has arrived yet and is the one error that keeps the loop going;
      // any other ends the call at once.
      if (sample.error().kind != tovi_sdk::SdkErrorKind::NoData) return tovi_sdk_c::report_sdk_error(sample.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Silence is reported as a timeout and not as "not attached", and *out is left unwritten, so
    // callers must look at the status before the value.
    return tovi_sdk_c::report_error(TOVI_ERR_TIMEOUT, fmt::format("{}: tactile_status produced no frame", x.name()));
  });
}

// ---- the joint model ----

extern "C" TOVI_API ToviStatus tovi_hand_finger_name(uint8_t index, char* buf, size_t buf_len, size_t* out_needed) {
  return c_export("tovi_hand_finger_name", [&](const Export& x) {
    // The index is unsigned, so the upper bound is enough. The end of the range in the text is
    // exclusive: 5 is refused with "index 5 out of range 0..5".
    if (index >= 5) return x.invalid_arg(fmt::format("index {} out of range 0..{}", index, 5));
    return tovi_sdk_c::copy_str_to_buffer(buf, buf_len, tovi_sdk_c::kFingerNames[index], out_needed, x.name());
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_joint_label(uint8_t index, char* buf, size_t buf_len, size_t* out_needed) {
  return c_export("tovi_hand_joint_label", [&](const Export& x) {
    if (index >= 20) return x.invalid_arg(fmt::format("index {} out of range 0..{}", index, 20));
    // Four joints per finger, numbered from 1 in the label. Index 6 gives 6 / 4 = 1 and 6 % 4 + 1
    // = 3, hence "index_joint3"; the last index, 19, gives "pinky_joint4". The range check above
    // keeps the division within the five names.
    const auto label = fmt::format("{}_joint{}", tovi_sdk_c::kFingerNames[index / 4], index % 4 + 1);
    return tovi_sdk_c::copy_str_to_buffer(buf, buf_len, label, out_needed, x.name());
  });
}

// ---- the joint command publisher ----

extern "C" TOVI_API ToviStatus tovi_hand_joint_command_publish(const ToviDevice* device,
                                                               ToviHandJointCommandPublisher** out_pub) {
  return c_export("tovi_hand_joint_command_publish", [&](const Export& x) {
    if (out_pub == nullptr) return x.null_arg("out_pub");
    // The hand is looked up only as a gate and dropped again; the publisher is opened on the
    // device itself. A device for which the lookup fails gets no publisher.
    if (auto hand = tovi_sdk_c::hand_accessor(device, x.name()); !hand) return hand.error();
    auto pub = (*device->ref).open_publisher("joint_command");
    // *out_pub is set only after a successful open. The caller then holds the handle and gives it
    // back with tovi_hand_joint_command_publisher_close.
    if (!pub) return tovi_sdk_c::report_sdk_error(pub.error());
    *out_pub = ToviHandJointCommandPublisher::into_raw(
        std::make_shared<tovi_sdk_c::HandJointCommandPublisher>(std::move(pub).value()));
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_joint_command_publisher_send(ToviHandJointCommandPublisher* publisher,
                                                                      const ToviJointCommand cmds[20]) {
  return c_export("tovi_hand_joint_command_publisher_send", [&](const Export& x) {
    if (publisher == nullptr) return x.null_arg("publisher");
    if (cmds == nullptr) return x.null_arg("cmds");
    // A physical hand gets no NaN or infinity; the refusal uses no sequence number.
    if (auto bad = tovi_sdk_c::non_finite_command(cmds)) return x.invalid_arg(*bad);
    auto& p = ToviHandJointCommandPublisher::object(publisher);
    gen::hand_joint_command::HandJointCommand m;
    m.seq = p.seq.fetch_add(1);
    // The message keeps three parallel lists, so all three must grow together for entry i to
    // describe joint i in each. Widening float to double is exact.
    for (std::size_t i = 0; i < th::kJointCount; ++i) {
      m.position.push_back(static_cast<double>(cmds[i].position));
      m.velocity.push_back(static_cast<double>(cmds[i].velocity));
      m.effort.push_back(static_cast<double>(cmds[i].effort));
    }
    const auto bytes = tovi_core::codec::to_postcard(m);
    auto sent = p.pub.publish(bytes);
    // The sequence number is already used up by now. If sending number 7 fails, the next command
    // carries 8 and receivers see a gap.
    if (!sent) return tovi_sdk_c::report_sdk_error(tovi_sdk::sdk_error_from_client_error(std::move(sent).error()));
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_hand_joint_command_publisher_close(ToviHandJointCommandPublisher* publisher) {
  // The handle is given up here, so the pointer must not be used for another send or close.
  c_export("tovi_hand_joint_command_publisher_close",
           [&](const Export&) { ToviHandJointCommandPublisher::free(publisher); });
}

// ---- the realtime controller ----

namespace {
// The handle's controller; none once it has been given back (the handle's last reference).
th::RealtimeController* attached_controller(ToviRealtimeController* handle) {
  // The pointer is borrowed, not owned: it is good only while the handle keeps its reference, so
  // the functions below fetch it anew on each call.
  return ToviRealtimeController::object(handle).controller.get();
}
}  // namespace

extern "C" TOVI_API ToviStatus tovi_hand_realtime_controller_open(const ToviDevice* device, double control_rate_hz,
                                                                  ToviRealtimeController** out) {
  return c_export("tovi_hand_realtime_controller_open", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    auto hand = tovi_sdk_c::hand_accessor(device, x.name());
    if (!hand) return hand.error();
    // The rate is passed on unchecked by this function, and a refusal by the composite comes back
    // through the composite error report. Strict mode is fixed and can't be chosen by C callers.
    auto c = (*hand)->hand_open_realtime_controller(control_rate_hz, /*strict=*/true);
    // Past this point the hand is moved into the new handle together with the controller, because
    // the handle's destructor needs it to close the controller.
    if (!c) return tovi_sdk_c::report_hand_composite_error(c.error());
    *out = ToviRealtimeController::into_raw(
        std::make_shared<tovi_sdk_c::RealtimeControllerHandle>(std::move(*hand), std::move(c).value()));
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_realtime_controller_set_target_position(ToviRealtimeController* controller,
                                                                                 const float positions[20]) {
  return c_export("tovi_hand_realtime_controller_set_target_position", [&](const Export& x) {
    if (controller == nullptr) return x.null_arg("controller");
    if (positions == nullptr) return x.null_arg("positions");
    auto* c = attached_controller(controller);
    // A controller that has been given back is reported as an invalid argument; without this test
    // the call below would go through a null pointer.
    if (c == nullptr) return x.invalid_arg("controller detached");
    std::array<double, th::kJointCount> targets{};
    // Widens the caller's 20 floats into the fixed-size array of doubles that the controller
    // takes.
    for (std::size_t i = 0; i < th::kJointCount; ++i) targets[i] = static_cast<double>(positions[i]);
    auto done = c->set_target_position(targets);
    // The controller returns driver errors directly, not composite ones, so they go straight to
    // the driver's own table. The two reads below do the same.
    if (!done) return tovi_sdk_c::report_hand_driver_error(done.error());
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_realtime_controller_get_actual_position(ToviRealtimeController* controller,
                                                                                 float out[20]) {
  return c_export("tovi_hand_realtime_controller_get_actual_position", [&](const Export& x) {
    if (controller == nullptr) return x.null_arg("controller");
    if (out == nullptr) return x.null_arg("out");
    auto* c = attached_controller(controller);
    if (c == nullptr) return x.invalid_arg("controller detached");
    auto position = c->get_actual_position();
    // On failure the function returns before the conversion, so out keeps its previous contents.
    if (!position) return tovi_sdk_c::report_hand_driver_error(position.error());
    tovi_sdk_c::to_f32(*position, out);
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_realtime_controller_get_actual_effort(ToviRealtimeController* controller,
                                                                               float out[20]) {
  return c_export("tovi_hand_realtime_controller_get_actual_effort", [&](const Export& x) {
    if (controller == nullptr) return x.null_arg("controller");
    if (out == nullptr) return x.null_arg("out");
    auto* c = attached_controller(controller);
    if (c == nullptr) return x.invalid_arg("controller detached");
    auto effort = c->get_actual_effort();
    if (!effort) return tovi_sdk_c::report_hand_driver_error(effort.error());
    // The effort array has one entry per joint, so to_f32 writes exactly the 20 floats that out
    // must have room for.
    tovi_sdk_c::to_f32(*effort, out);
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_hand_realtime_controller_close(ToviRealtimeController* controller) {
  // Once the last reference is gone, the destructor of RealtimeControllerHandle drops the
  // controller and closes it on the hand. The pointer must not be used after this call.
  c_export("tovi_hand_realtime_controller_close", [&](const Export&) { ToviRealtimeController::free(controller); });
}
