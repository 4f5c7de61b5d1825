#pragma once
// A simulated first-generation hand and the USB driver that reaches it, for tests and benchmarks.
// The hand keeps an object dictionary and 20 joints; the driver carries the session's pending
// entries to it as request frames in the hand's envelope, and the hand answers each from its own
// thread after the set latency. Every frame the hand gets is decoded by its own small decoder,
// byte by byte (the library's codec is not used on the hand's side); process frames record the
// targets, toward which the joints then move, and the driver keeps the feedback block current.
//
//   auto hand = std::make_shared<tovi_sim::SimHand>();
//   auto drv = tovi_sim::SimHandDriver::install({hand});        // open_hand_driver now reaches it
//   hand->set_unanswered({0x4364, 0});                           // knobs may change at any time
//   ...; tovi_sim::SimHandDriver::uninstall();
//
// Knobs: unanswered and refused objects, another reply width per object, a failing write (the
// chosen HandUsbError), device loss, joint and full-system firmware versions (read at open).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovi_sdk/devices/tovi_hand/driver.hpp"

namespace tovi_sim {

namespace hand = tovi_sdk::devices::tovi_hand;

/// Firmware version bytes, least significant first: major, minor, patch, suffix.
constexpr std::uint32_t firmware(std::uint8_t major, std::uint8_t minor, std::uint8_t patch, std::uint8_t suffix = '~') {
  return std::uint32_t{major} | std::uint32_t{minor} << 8 | std::uint32_t{patch} << 16 | std::uint32_t{suffix} << 24;
}

/// The object the driver reads for each joint's firmware version (the driver's choice).
inline constexpr std::uint16_t kJointFirmwareBase = 0x0001;

class SimHand {
 public:
  struct Options {
    std::string serial = "SIMHAND00001";
    std::uint8_t handedness = 1;  // left
    std::uint32_t joint_firmware = firmware(6, 4, 0);
    std::uint32_t system_firmware = firmware(1, 2, 0);
    float temperature = 36.5f;
    float input_voltage = 24.25f;
    std::chrono::milliseconds latency{1};
    std::uint8_t usb_bus = 1, usb_address = 7;
  };
  SimHand();
  explicit SimHand(Options o);

  const Options& options() const { return opt_; }

  // Knobs.
  void set_latency(std::chrono::milliseconds l);
  void set_unanswered(hand::ObjectAddress a, bool on = true);
  void set_refused(hand::ObjectAddress a, bool on = true);
  void set_reply_width(hand::ObjectAddress a, hand::SdoValue::Width w);
  void fail_writes(std::optional<hand::HandUsbError> e);
  void lose_device();
  void set_object(hand::ObjectAddress a, hand::SdoValue v);

  // What it got.
  std::vector<std::string> log() const;
  std::optional<hand::SdoValue> object(hand::ObjectAddress a) const;
  std::size_t process_frames() const;
  std::vector<std::uint8_t> last_process_frame() const;  // the whole frame as written
  std::optional<std::array<std::int32_t, 20>> last_targets() const;  // counts, as on the wire
  std::size_t requests() const;
  bool claimed() const;

 private:
  friend class SimHandDriver;
  struct Reply {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> frame;
  };
  void device_receive(std::span<const std::uint8_t> bytes);  // the hand's own decoder
  void device_frame(std::uint8_t type, std::span<const std::uint8_t> payload);
  void device_tick(std::chrono::steady_clock::time_point now, std::vector<std::vector<std::uint8_t>>& out);
  void note(std::string s);
  static void driver_loop(const std::shared_ptr<SimHand>& h, hand::HandBus* bus);

  Options opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<hand::ObjectAddress, hand::SdoValue> dict_;
  std::set<hand::ObjectAddress> unanswered_, refused_;
  std::map<hand::ObjectAddress, hand::SdoValue::Width> widths_;
  std::optional<hand::HandUsbError> write_failure_;
  bool lost_ = false;
  bool claimed_ = false;
  bool wake_ = false;
  std::chrono::milliseconds latency_;
  std::vector<std::uint8_t> rx_;     // bytes the hand has not framed yet
  std::deque<Reply> replies_;
  std::array<std::int32_t, 20> counts_{};
  std::optional<std::array<std::int32_t, 20>> targets_;
  std::chrono::steady_clock::time_point last_move_{};
  std::size_t process_frames_ = 0, requests_ = 0;
  std::vector<std::uint8_t> last_process_frame_;
  std::deque<std::string> log_;
};

class SimHandDriver final : public hand::HandUsbDriver {
 public:
  explicit SimHandDriver(std::vector<std::shared_ptr<SimHand>> hands) : hands_(std::move(hands)) {}
  /// Installs a driver over these hands as the library's hand driver.
  static std::shared_ptr<SimHandDriver> install(std::vector<std::shared_ptr<SimHand>> hands);
  /// Back to the built-in driver.
  static void uninstall();

  hand::DriverResult<std::vector<hand::HandDeviceInfo>> list_devices() override;
  hand::DriverResult<std::unique_ptr<hand::HandSession>> open(const std::optional<std::string>& path) override;

 private:
  std::vector<std::shared_ptr<SimHand>> hands_;
};

}  // namespace tovi_sim
