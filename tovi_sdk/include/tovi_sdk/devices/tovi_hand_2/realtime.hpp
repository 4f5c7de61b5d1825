#pragma once
// The second-generation hand's realtime stream handler: each "realtime_stream" frame becomes one
// "joint_states" and one "joint_diagnostics" frame for the subscribed outputs, and, while
// "joint_diagnostics" is delivered, a joint fault log that remembers each joint's last error code
// and writes a line (target "tovi_sdk::fault_log") when a code is raised, changes or clears.
//
//   RealtimeHandler h("left-hand", serial);
//   h.process(sample, outputs);        // outputs: "joint_states", "joint_diagnostics" (either may be absent)
//   bind_realtime_handler();           // the hub's splitter for kind 2 "realtime_stream"
//
// Undecodable frames are one Warn line each and change nothing. A new set of "joint_diagnostics"
// subscribers starts from clean joint slots; a frame whose diagnostics send fails writes no fault
// line and keeps the slots.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

inline constexpr const char* kHandlersTarget = "tovi_sdk::devices::tovi_hand_2::handlers";
inline constexpr const char* kFaultLogTarget = "tovi_sdk::fault_log";

/// "thumb_S1" .. "pinky_S4"; index 0..19.
std::string fault_log_joint_label(std::size_t index);

class RealtimeHandler {
 public:
  /// `label` starts every fault line; `serial` finds the device's communication statistics.
  RealtimeHandler(std::string label, std::string serial) : label_(std::move(label)), serial_(std::move(serial)) {}
  void process(std::span<const std::uint8_t> sample, subscription_hub::FanoutMap& outputs);

 private:
  struct Slot {
    bool seen = false;
    std::uint16_t code = 0;
  };
  std::string label_;
  std::string serial_;
  std::array<Slot, kJointCount> slots_{};
  const void* diagnostics_channel_ = nullptr;  // the closed flag of the output the slots belong to
};

inline void process_realtime_frame(RealtimeHandler& h, std::span<const std::uint8_t> sample,
                                   subscription_hub::FanoutMap& outputs) {
  h.process(sample, outputs);
}

/// Binds the handler as the splitter of kind 2's "realtime_stream".
void bind_realtime_handler();

}  // namespace tovi_sdk::devices::tovi_hand_2
