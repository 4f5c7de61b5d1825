/*
 * Splits one realtime sample of the hand into two re-encoded topics, joint_states and
 * joint_diagnostics, and logs joint fault codes as they change. The splitter registered at the
 * bottom owns a RealtimeHandler and passes the raw bytes to process, which decodes once and builds
 * a frame just for an output that has a receiver. Fault logging hangs on the diagnostics branch:
 * it runs after that frame was sent and compares each joint's code with the slot kept from earlier
 * frames. The slots belong to one diagnostics channel and start afresh when the channel changes.
 */
#include "tovi_sdk/devices/tovi_hand_2/realtime.hpp"

#include <fmt/format.h>

#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/schemas/generated/joint_diagnostics_frame.hpp"
#include "tovi_core/schemas/generated/joint_state_frame.hpp"
#include "tovi_core/schemas/generated/realtime_stream_frame.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

namespace sh = subscription_hub;
namespace pc = tovi_core::codec;
namespace gen = tovi_core::schemas::generated;
using RealtimeStreamFrame = gen::realtime_stream_frame::RealtimeStreamFrame;
using JointStateFrame = gen::joint_state_frame::JointStateFrame;
using JointDiagnosticsFrame = gen::joint_diagnostics_frame::JointDiagnosticsFrame;

// The output when it is subscribed: present, not closed, and with a receiver.
sh::FanoutChild* live(sh::FanoutMap& outputs, const char* name) {
  const auto it = outputs.find(name);
  if (it == outputs.end() || sh::is_set(it->second.closed) || it->second.sender.receiver_count() == 0) return nullptr;
  return &it->second;
}

template <class T>
bool send(sh::FanoutChild& out, const char* topic, const T& frame) {
  std::vector<std::uint8_t> bytes;
  // A size estimate to save regrowth, for example 704 bytes for 20 joints; a longer encoding still
  // fits because the vector grows.
  bytes.reserve(64 + 32 * frame.joints.size());
  try {
    pc::postcard::encode(pc::type_desc<T>(), &frame, bytes);
  } catch (const std::exception& e) {
    TOVI_LOG_WARN(kHandlersTarget, "{}: serialize failed: {}", topic, e.what());
    return false;
  }
  // The bytes go out as one shared immutable buffer. The sender's verdict is returned, and process
  // relies on it to decide whether faults are logged for this frame.
  return static_cast<bool>(out.sender.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))));
}

void log_raise(const std::string& label, std::size_t joint, std::uint16_t code) {
  const std::string jl = fault_log_joint_label(joint);
  const auto* e = tovi_core::catalogue::lookup_hand_error_code(code);
  // A code absent from the catalogue is still logged, at error level and with fixed text, so it
  // does not vanish.
  if (!e) {
    TOVI_LOG_ERROR(kFaultLogTarget,
                   "{} {} error=0x{:04X}(Unknown) desc=Unknown device fault code cause=Cause information is unavailable "
                   "resolution=Check the device error-code reference or contact technical support with this code "
                   "clear_policy=Unknown",
                   label, jl, code);
    return;
  }
  // Just the exact text "Warning" lowers the level; other catalogue levels are logged as errors.
  const auto level = e->level == "Warning" ? tovi_core::log::LogLevel::Warn : tovi_core::log::LogLevel::Error;
  TOVI_LOG(level, kFaultLogTarget, "{} {} error=0x{:04X}({}) desc={} cause={} resolution={} clear_policy={}", label, jl,
           code, e->name, e->title, e->description, e->action, e->clear_policy);
}

}  // namespace

// Joints are numbered four to a finger: index 6 gives finger value 6 / 4 = 1 and segment 6 % 4 + 1
// = 3, so the label ends in _S3.
std::string fault_log_joint_label(std::size_t index) {
  return fmt::format("{}_S{}", finger_text(static_cast<Finger>(index / 4)), index % 4 + 1);
}

void RealtimeHandler::process(std::span<const std::uint8_t> sample, sh::FanoutMap& outputs) {
  RealtimeStreamFrame in;
  // A sample that does not decode is dropped whole: neither output gets a frame and the fault
  // slots stay as they were.
  if (auto r = pc::postcard::decode(pc::type_desc<RealtimeStreamFrame>(), sample, &in); !r) {
    TOVI_LOG_WARN(kHandlersTarget, "realtime_stream: deserialize RealtimeStreamFrame failed: {}", pc::to_string(r.error()));
    return;
  }
  if (auto* out = live(outputs, "joint_states")) {
    JointStateFrame f;
    f.header = in.header;
    f.num_joints = in.num_joints;
    f.joints.reserve(in.joints.size());
    for (const auto& j : in.joints) f.joints.push_back({j.nid, j.pos_rad_jnt_fb, j.vel_rad_s_jnt_fb, j.effort});
    (void)send(*out, "joint_states", f);
  }
  auto* diag = live(outputs, "joint_diagnostics");
  if (!diag) return;
  // The address of the closed flag serves as the channel's identity. On a new channel the slots
  // are emptied, so faults that are already present are raised again.
  if (diag->closed.get() != diagnostics_channel_) {
    slots_ = {};
    diagnostics_channel_ = diag->closed.get();
  }
  const auto stats = hand_comm_statistics(serial_, serial_, std::nullopt);
  JointDiagnosticsFrame f;
  // The header may be moved here because the joint_states frame above has already taken its copy.
  f.header = std::move(in.header);
  f.num_joints = in.num_joints;
  f.joints.reserve(in.joints.size());
  for (const auto& j : in.joints) {
    const auto [rate, timeouts] = node_comm_lookup(stats, j.nid);
    f.joints.push_back({j.nid, j.status_word, j.current, j.vbus_v_fb, j.mcu_temp_c_fb, j.error_code_current, rate, timeouts});
  }
  f.comm = build_hand_comm_summary(stats, std::chrono::steady_clock::now());
  // Returning before the slots are touched means a code change in an unsent frame is still seen as
  // a change by the next frame that goes out.
  if (!send(*diag, "joint_diagnostics", f)) return;

  std::array<std::optional<std::uint16_t>, kJointCount> shown{};
  for (const auto& j : in.joints) {
    // A node id without a joint index is skipped, and for a repeated id the last code wins. A
    // joint missing from the frame keeps its old slot.
    if (const auto i = nid_to_joint_index(j.nid)) shown[*i] = j.error_code_current;
  }
  for (std::size_t i = 0; i < kJointCount; ++i) {
    if (!shown[i]) continue;
    const std::uint16_t c = *shown[i];
    const Slot before = slots_[i];
    slots_[i] = Slot{true, c};
    // Codes 0, 5, 5, 7, 0 on one joint log a raise of 5, nothing, a raise of 7 without a recovery
    // line for 5, then a recovery that names 7.
    if (before.seen && before.code != 0) {
      if (c == 0) {
        TOVI_LOG_INFO(kFaultLogTarget, "{} {} recovered error=0x{:04X}({})", label_, fault_log_joint_label(i), before.code,
                      tovi_core::catalogue::hand_error_code_name(before.code));
      } else if (c != before.code) {
        log_raise(label_, i, c);
      }
    } else if (c != 0) {
      log_raise(label_, i, c);
    }
  }
}

void bind_realtime_handler() {
  (void)sh::bind_splitter(sh::kKindHand2, "realtime_stream",
                          [](std::shared_ptr<params::SdkParamStore> store) -> std::unique_ptr<sh::StreamSplitter> {
                            struct Splitter final : sh::StreamSplitter {
                              explicit Splitter(const std::string& sn) : h(sn, sn) {}
                              void dispatch(std::span<const std::uint8_t> p, sh::FanoutMap& children) override {
                                h.process(p, children);
                              }
                              RealtimeHandler h;
                            };
                            // Without a store the serial number is empty, and the handler is still
                            // created.
                            return std::make_unique<Splitter>(store ? store->device_sn() : std::string());
                          });
}

}  // namespace tovi_sdk::devices::tovi_hand_2
