/*
 * Sends joint targets to the hand and reads positions and efforts back from feedback kept on the
 * bus object. Opening a controller checks the rate, the session and the firmware, writes the rate
 * to each joint and only then attaches the controller. send_joint_positions uses the attached
 * controller if there is one and otherwise sends the frame over the session's bus itself.
 */
#include "tovi_sdk/devices/tovi_hand/realtime.hpp"

#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::devices::tovi_hand {

DriverResult<std::array<double, kJointCount>> RealtimeController::get_actual_position() const {
  // Tested before the copy so that a failed bus gives a USB I/O error instead of whatever values
  // feedback last held.
  if (auto f = bus_->fatal_error()) return make_err(to_driver_error(SdoError::transport_failed(*f), kSdoTimeout));
  std::array<double, kJointCount> out{};
  std::lock_guard lk(bus_->feedback_mu);
  std::copy(bus_->feedback.begin(), bus_->feedback.begin() + kJointCount, out.begin());
  return out;
}

DriverResult<std::array<double, kJointCount>> RealtimeController::get_actual_effort() const {
  if (!effort_feedback_)
    return make_err(HandDriverError::feature_unsupported("effort feedback requires full-system firmware >= 1.2.0"));
  if (auto f = bus_->fatal_error()) return make_err(to_driver_error(SdoError::transport_failed(*f), kSdoTimeout));
  std::array<double, kJointCount> out{};
  std::lock_guard lk(bus_->feedback_mu);
  // Efforts follow the kJointCount positions in feedback, which may hold at most twice that many
  // entries or the copy would run past out.
  std::copy(bus_->feedback.begin() + kJointCount, bus_->feedback.end(), out.begin());
  return out;
}

DriverResult<void> RealtimeController::set_target_position(std::span<const double> positions) {
  if (auto c = check_targets(positions); !c) return c;
  // first needs at least kJointCount elements, so it must stay behind the target check.
  auto r = send_process_frame(*bus_, positions.first<kJointCount>());
  if (!r) return make_err(to_driver_error(r.error(), std::chrono::milliseconds(1000)));
  return {};
}

DriverResult<void> check_controller_rate(double hz) {
  // NaN compares false with 0, so the second test alone would let it through.
  if (!std::isfinite(hz) || hz <= 0)
    return make_err(HandDriverError::invalid_argument(fmt::format(
        "realtime controller rate must be a positive number of Hz, got {}", tovi_core::text::f64_display(hz))));
  return {};
}

DriverResult<std::shared_ptr<RealtimeController>> open_realtime_controller(HandSession& s, double hz) {
  if (auto c = check_controller_rate(hz); !c) return make_err(std::move(c).error());
  if (s.controller()) return make_err(HandDriverError::invalid_argument("a realtime controller is already attached"));
  if (!s.is_open()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  if (!s.position_filter_supported())
    return make_err(HandDriverError::feature_unsupported(
        "realtime controller requires joint firmware >= 6.4.0 (firmware position filter)"));
  const float rate = tovi_core::num::f64_to_f32(hz);
  std::uint32_t bits = 0;
  // The object takes a u32, so the float's bit pattern is sent unchanged: 500 Hz goes out as
  // 0x43FA0000, not as the integer 500.
  std::memcpy(&bits, &rate, sizeof bits);
  std::vector<std::pair<ObjectAddress, SdoValue>> w;
  for (std::size_t i = 0; i < kJointCount; ++i) w.push_back({joint_object(0x0005, 0x13, i), SdoValue::u32(bits)});
  if (auto r = s.write(w, kRateWriteTimeout); !r) return make_err(std::move(r).error());
  auto c = std::make_shared<RealtimeController>(s.bus(), s.effort_feedback_supported());
  // Comes after the rate write, so a failed write leaves no controller attached.
  s.set_controller(c);
  return c;
}

// A caller that still holds the shared_ptr keeps the controller object alive after this.
void release_realtime_controller(HandSession& s) { s.set_controller(nullptr); }

DriverResult<void> send_joint_positions(HandSession& s, std::span<const double> positions) {
  if (auto c = check_targets(positions); !c) return c;
  if (auto c = s.controller()) return c->set_target_position(positions);
  if (!s.is_open()) return make_err(HandDriverError(HandDriverError::Kind::SessionClosed));
  auto r = send_process_frame(*s.bus(), positions.first<kJointCount>());
  if (!r) return make_err(to_driver_error(r.error(), std::chrono::milliseconds(1000)));
  return {};
}

}  // namespace tovi_sdk::devices::tovi_hand
