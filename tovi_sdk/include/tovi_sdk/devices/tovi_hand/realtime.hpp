#pragma once
// RealtimeController: streams joint targets to the hand as process frames and exposes the
// feedback the USB driver keeps current. The session's slot holds the attached one; the
// composite, its joint/states thread and C handles share it. A handle stays usable after
// release: set_target_position writes frames while the bus lives.
//
//   auto c = open_realtime_controller(session, 200.0);  // the rate goes to the 20 filter objects
//   c.value()->set_target_position(targets);             // InvalidArgument for a non-finite target
//   auto q = c.value()->get_actual_position();          // UsbIo once the device is lost

#include <array>
#include <memory>
#include <span>

#include "tovi_sdk/devices/tovi_hand/session.hpp"

namespace tovi_sdk::devices::tovi_hand {

class RealtimeController {
 public:
  RealtimeController(std::shared_ptr<HandBus> bus, bool effort_feedback_supported)
      : bus_(std::move(bus)), effort_feedback_(effort_feedback_supported) {}

  /// The positions of the feedback block the driver keeps current; UsbIo with the transport's
  /// error once the bus has lost its device (the block then holds the last positions heard).
  DriverResult<std::array<double, kJointCount>> get_actual_position() const;
  /// FeatureUnsupported on full-system firmware older than 1.2.0; UsbIo as above.
  DriverResult<std::array<double, kJointCount>> get_actual_effort() const;
  /// Needs exactly 20 finite positions (radians).
  DriverResult<void> set_target_position(std::span<const double> positions);

 private:
  std::shared_ptr<HandBus> bus_;
  bool effort_feedback_;
};

/// The rate write's timeout.
inline constexpr std::chrono::milliseconds kRateWriteTimeout{2000};

/// InvalidArgument unless the rate is finite and above zero.
DriverResult<void> check_controller_rate(double hz);
/// The session side; the caller holds the hand session lock.
DriverResult<std::shared_ptr<RealtimeController>> open_realtime_controller(HandSession& s, double hz);
void release_realtime_controller(HandSession& s);
/// Through the attached controller, or directly; SessionClosed on a closed session.
DriverResult<void> send_joint_positions(HandSession& s, std::span<const double> positions);

}  // namespace tovi_sdk::devices::tovi_hand
