#pragma once
// Error-code telemetry feeds: the five per-device registries (MTBF, MTBD, code report, code
// count, soft limit) through which the error-code streams, the hand's period stream and the
// device telemetry relay meet, and the per-frame work of the error-code log tasks.
//
//   register_code_feeds(serial, 0x01, generation, {.mtbd = true, .code_counts = true});
//   report_frame_to_telemetry(serial, generation, frame);      // every "hms_codes" frame
//   report_new_codes(serial, generation, frame, /*truncation=*/true);
//
// Every entry carries the generation of the device's telemetry context; an operation touches an
// entry only when its generation is the caller's, so a task of an earlier connection never
// changes a newer one. Reports are built under the registry's lock and tracked after it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/sync.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/schemas/generated/hms_codes_frame.hpp"
#include "tovi_core/schemas/generated/mtbd_period_frame.hpp"
#include "tovi_sdk/error_codes/history.hpp"
#include "tovi_sdk/records/telemetry.hpp"

namespace tovi_sdk::device {
class ToviDevice;
}

namespace tovi_sdk::telemetry {

using error_codes::ComponentCode;
using records::telemetry::CodeReport;
using records::telemetry::JointSoftLimit;
using records::telemetry::MtbdReport;
using records::telemetry::MtbfReport;
using HmsCodesFrame = tovi_core::schemas::generated::hms_codes_frame::HmsCodesFrame;
using MtbdPeriodFrame = tovi_core::schemas::generated::mtbd_period_frame::MtbdPeriodFrame;

inline constexpr const char* kMtbdTarget = "tovi_sdk::telemetry::device_source::mtbd";

struct PowerEntry {  // MTBF and MTBD
  std::uint64_t generation = 0;
  std::uint8_t family = 0;
  std::uint32_t first_power_on_s = 0, power_on_s = 0, power_on_total_s = 0, last_fall_s = 0;
  std::uint8_t state = 2;  // 2 nothing received yet, 1 codes active in the last frame, 0 none
};
struct CodeReportEntry {
  std::uint64_t generation = 0;
  std::uint8_t family = 0;
  std::set<ComponentCode> reported;
};
// The code-count relay's wake-up: one slot, so a trigger sent while one is pending is absorbed;
// the channel closes for the relay when its registry entry is removed or replaced.
using CodeCountTrigger = tovi_core::rt::mpsc::Receiver<std::monostate>;
struct CodeCountEntry {
  std::uint64_t generation = 0;
  std::uint8_t family = 0;
  tovi_core::rt::mpsc::Sender<std::monostate> trigger;
  std::map<std::uint16_t, std::uint16_t> last_counts;  // kept by the code-count relay
};
struct SoftLimitSample {
  float iq_a = 0;
  float speed_rad_s = 0;
  std::uint32_t active_min = 0;
  std::uint8_t node_id = 0;
};
struct SoftLimitEntry {
  std::uint64_t generation = 0;
  std::uint8_t family = 0;
  std::vector<SoftLimitSample> pending;
};

// A process-wide map serial number -> entry behind one lock.
template <class E>
class DeviceRegistry {
 public:
  // Inserts `e` when the serial has no entry or an older generation; true when it did.
  bool insert_if_newer(const std::string& serial, E e) {
    std::lock_guard lk(mu_);
    auto it = map_.find(serial);
    if (it != map_.end() && it->second.generation >= e.generation) return false;
    map_.insert_or_assign(serial, std::move(e));
    return true;
  }
  // Runs fn(entry) under the lock when the entry exists with this generation.
  template <class F>
  bool with(const std::string& serial, std::optional<std::uint64_t> generation, F&& fn) {
    if (!generation) return false;
    std::lock_guard lk(mu_);
    auto it = map_.find(serial);
    if (it == map_.end() || it->second.generation != *generation) return false;
    fn(it->second);
    return true;
  }
  // Removes the serial's entry (whatever its generation).
  void erase(const std::string& serial) {
    std::lock_guard lk(mu_);
    map_.erase(serial);
  }
  std::optional<E> get(const std::string& serial) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(serial);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, E> map_;
};

DeviceRegistry<PowerEntry>& mtbf_registry();
DeviceRegistry<PowerEntry>& mtbd_registry();
DeviceRegistry<CodeReportEntry>& code_report_registry();
DeviceRegistry<CodeCountEntry>& code_count_registry();
DeviceRegistry<SoftLimitEntry>& soft_limit_registry();

struct CodeFeedResources {
  bool mtbd = false;         // the device offers "mtbd_periods"
  bool code_counts = false;  // the device offers "telemetry/code_counts"
};
// The entries of a registering glove or hand that offers "hms_codes" (created or replaced
// when absent or older). Returns the code-count trigger's receiving end when that entry was made.
std::optional<CodeCountTrigger> register_code_feeds(const std::string& serial, std::uint8_t family,
                                                           std::uint64_t generation, CodeFeedResources res);

bool should_report_code(std::uint8_t family, std::uint16_t code);
std::optional<JointSoftLimit> build_joint_soft_limit_report(std::uint8_t family, std::span<const SoftLimitSample> samples);

// What a feed prepared (and tracked, when device telemetry is enabled).
struct FrameReports {
  std::optional<MtbfReport> mtbf;
  std::optional<JointSoftLimit> soft_limit;
};
FrameReports report_frame_to_telemetry(const std::string& serial, std::optional<std::uint64_t> generation,
                                       const HmsCodesFrame& frame);
std::optional<CodeReport> report_new_codes(const std::string& serial, std::optional<std::uint64_t> generation,
                                           const HmsCodesFrame& frame, bool truncation);
std::optional<MtbdReport> report_mtbd_period(const std::string& serial, std::optional<std::uint64_t> generation,
                                             const MtbdPeriodFrame& frame);
/// Hands the feeds above to the error-code streams (once; every later call does nothing). Called
/// by whatever makes telemetry keep something: its start, a device context, a device's feeds.
void install_code_telemetry();
// The hand's period task on "mtbd_periods".
tovi_core::rt::Task<void> run_mtbd_period_log(device::ToviDevice dev, std::string serial,
                                              std::optional<std::uint64_t> generation);

}  // namespace tovi_sdk::telemetry
