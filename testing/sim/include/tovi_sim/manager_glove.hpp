#pragma once
// A glove profile for the device manager's and device object's tests: every resource on the root
// node, with a device mode, an IMU stream whose native rate is a gear the device applies after a
// delay, an ACTION, a resource without the ACTION bit, an internal resource and the calibration
// parameters.
//
//   tovi_sim::ManagerGloveOptions o;  o.gear_delay = 30ms;  o.device_type = 0x0102;
//   auto glove = tovi_sim::apply_manager_glove_profile(cfg, o);
//   // paths: device_mode (u8), rate/imu_native (u16, GET|SET), rate/capabilities, imu (stream),
//   //        calibrate_sensor (ACTION), reset_counters (bool, SET only), debug/raw_dump (internal),
//   //        calibration/tip_offsets (text), settings/gain (u16), and o.extra
//   glove->gear_sets();   // how many SETs of rate/imu_native the device took
//
// "rate/capabilities" reports ("imu", gear) where the gear is the last value written to
// "rate/imu_native" once `gear_delay` has passed since that write (the earlier gear before).
// With `rate_streams` it also lists those streams with their native rates, and "rate/request"
// (SET) applies a rate to one of them: it answers the rate asked for (0: the native rate) and
// keeps every request (glove->rate_requests()).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct ExtraResource {
  std::string path;
  std::uint8_t access = 0;  // 0x01 GET, 0x02 SET, 0x04 SUB, 0x08 PUB, 0x10 ACTION
  std::uint16_t schema_id = 0;
  bool internal = false;
  std::vector<std::uint8_t> value;  // the GET answer (empty: a single 0 byte)
};

struct ManagerGloveOptions {
  std::uint16_t device_type = 1;
  std::optional<std::uint8_t> device_mode = 1;  // none: the device has no "device_mode"
  bool imu_native = true;                       // false: the device has no "rate/imu_native"
  std::uint16_t imu_schema = 0x0105;
  std::uint16_t imu_native_hz = 100;
  std::chrono::milliseconds gear_delay{0};
  bool gear_applies = true;  // false: the device never applies a new gear
  std::vector<ExtraResource> extra;
  std::vector<std::pair<std::string, std::uint16_t>> rate_streams;  // (stream path, native Hz)
  bool refuse_full_rate = false;  // "rate/request" answers 0 (the full rate) as a stream it cannot change
};

class ManagerGlove {
 public:
  std::uint16_t gear() const;
  std::size_t gear_sets() const { return gear_sets_.load(); }
  /// Every "rate/request" the device took: (stream path, Hz asked for), in order.
  std::vector<std::pair<std::string, std::uint16_t>> rate_requests() const;

 private:
  friend std::shared_ptr<ManagerGlove> apply_manager_glove_profile(SimConfig& cfg, const ManagerGloveOptions& o);
  std::uint16_t reported_gear(std::chrono::steady_clock::time_point now) const;
  mutable std::mutex mu_;
  ManagerGloveOptions opts_;
  std::uint16_t applied_ = 0;
  std::optional<std::uint16_t> pending_;
  std::chrono::steady_clock::time_point pending_at_{};
  std::atomic<std::size_t> gear_sets_{0};
  std::vector<std::pair<std::string, std::uint16_t>> rate_requests_;
};

std::shared_ptr<ManagerGlove> apply_manager_glove_profile(SimConfig& cfg, const ManagerGloveOptions& o = {});

// Its "imu" stream carries ImuData at `rate_hz`: frame n has header seq n, the device time and an
// identity orientation.
void stream_imu_data(SimConfig& cfg, std::uint32_t rate_hz = 100);

// The glove variant whose tactile sensitivity parameter is a device resource: a node
// "algorithms" (node kSensitivityNode) holding "tactile_binary/sensitivity" (f64, GET|SET,
// resource kSensitivityResource), so the device path is "algorithms/tactile_binary/sensitivity".
// Apply after the profile that filled the node pages.
inline constexpr std::uint16_t kSensitivityNode = 0x40;
inline constexpr std::uint16_t kSensitivityResource = 0x01;
void add_tactile_sensitivity_resource(SimConfig& cfg, double initial = 1.0);

// Postcard helpers for the tests' expectations.
std::vector<std::uint8_t> postcard_varint(std::uint64_t v);
std::vector<std::uint8_t> postcard_string(const std::string& s);

}  // namespace tovi_sim
