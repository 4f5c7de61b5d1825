#pragma once
// The health report of a second-generation hand: a monitor task rebuilds it from the device's
// diagnostics frames (or its error-code frames, without them) and the SDK's own statistics of
// the link, keeps the latest in the device's registry entry and publishes a user view of each
// report, which the derived topic "diagnostics" sends as postcard DiagnosticsFrame records.
//
//   start_hand_diagnostics(serial, dev);               // at registration (attach_error_code_streams)
//   auto latest = find_device_diagnostics(serial);     // (full report, when published)
//   close_device_diagnostics(serial);                  // at disconnect
//
// The report building is DiagnosticsMonitor, a plain object that takes its clocks and inputs
// as arguments (tests step time); the task around it waits for frames and deadlines. A second
// start for the same serial number stops the earlier tasks (generation check and stop token).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/schemas/generated/diag_frame.hpp"
#include "tovi_core/schemas/generated/diagnostics_frame.hpp"
#include "tovi_core/schemas/generated/hms_codes_frame.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/escalation.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/evidence.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"
#include "tovi_sdk/records/diagnostics.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

using records::diagnostics::Diagnostics;
using DiagFrame = tovi_core::schemas::generated::diag_frame::DiagFrame;
using HmsCodesFrame = tovi_core::schemas::generated::hms_codes_frame::HmsCodesFrame;
using DiagnosticsFrame = tovi_core::schemas::generated::diagnostics_frame::DiagnosticsFrame;

inline constexpr std::uint16_t kHostLinkLossHigh = 0x0091;
inline constexpr std::uint16_t kHostRequestTimeoutHigh = 0x0092;
inline constexpr std::uint16_t kHostFrameDropped = 0x0093;
inline constexpr std::uint16_t kDiagnosticsUnsupported = 0x0094;
inline constexpr std::uint16_t kHostLinkDown = 0x1091;
inline constexpr std::uint8_t kImuComponent = 41;

enum class DiagnosticsSource : std::uint8_t { Full = 0, HmsOnly = 1, None = 2 };
const char* source_name(DiagnosticsSource s);

// A report as kept in memory: `fresh` is never written out.
struct FullReport {
  Diagnostics report;
  bool fresh = false;
};
using ReportPtr = std::shared_ptr<const Diagnostics>;

struct DiagnosticsRegistryEntry {
  DiagnosticsRegistryEntry();
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> closed{false};
  std::mutex mu;  // stop, latest
  tovi_core::rt::CancellationToken stop;
  std::optional<std::pair<std::shared_ptr<const FullReport>, std::chrono::steady_clock::time_point>> latest;
  tovi_core::rt::broadcast::Sender<ReportPtr> reports;  // user views, capacity 64
  std::mutex evidence_mu;
  EvidenceState evidence;
};

std::shared_ptr<DiagnosticsRegistryEntry> diagnostics_entry(const std::string& serial);
std::optional<std::pair<std::shared_ptr<const FullReport>, std::chrono::steady_clock::time_point>>
find_device_diagnostics(const std::string& serial);
void close_device_diagnostics(const std::string& serial);
void start_hand_diagnostics(const std::string& serial, const device::ToviDevice& dev);
// The start function of the derived topic "diagnostics": a channel of postcard DiagnosticsFrame.
tovi_core::rt::broadcast::Receiver<tovi_client::RawSample> start_diagnostics_topic(const device::ToviDevice& dev);
// Binds the topic's start function with the hub (idempotent).
void bind_diagnostics_topic();

// "device_mode" 1: 2 (everything), 2: 1 (user and internal), otherwise 0 (user only).
std::uint8_t audience_limit_for(std::optional<std::uint8_t> device_mode);
// The copy of a full report that an audience limit shows.
Diagnostics user_view(const Diagnostics& full, std::uint8_t limit);
DiagnosticsFrame to_diagnostics_frame(const Diagnostics& r);

// ---- host link ----

struct HostTotals {
  bool connected = true;
  subscription_hub::DeviceStreamTotals streams;
  std::optional<tovi_client::backend::RequestStats> requests;
};

class HostLinkMonitor {
 public:
  explicit HostLinkMonitor(const HostTotals& start) : prev_(start) {}
  // One sample from the totals now; at most one per 0.5 s (a skipped sample keeps the last
  // codes and values and forgets the cleared ones).
  void sample(const HostTotals& now_totals, std::chrono::steady_clock::time_point now);
  const std::set<std::uint16_t>& codes() const { return codes_; }
  const std::set<std::uint16_t>& cleared() const { return cleared_; }
  std::optional<double> loss_rate() const { return loss_rate_; }
  std::uint64_t reordered() const { return reordered_; }
  std::uint64_t duplicated() const { return duplicated_; }
  std::uint64_t dropped() const { return dropped_; }
  std::optional<std::uint64_t> retries() const { return retries_; }
  std::optional<std::uint64_t> timeouts() const { return timeouts_; }
  bool connected() const { return connected_; }

 private:
  struct Sample {
    std::uint64_t received = 0, lost = 0, dropped = 0, requests = 0, timeouts = 0;
    bool connected = true;
  };
  HostTotals prev_;
  std::deque<Sample> ring_;
  std::optional<std::chrono::steady_clock::time_point> last_sample_;
  bool loss_high_ = false, timeouts_high_ = false, dropped_flag_ = false;
  unsigned quiet_ = 0;
  bool connected_ = true;
  std::set<std::uint16_t> codes_, cleared_;
  std::optional<double> loss_rate_;
  std::uint64_t reordered_ = 0, duplicated_ = 0, dropped_ = 0;
  std::optional<std::uint64_t> retries_, timeouts_;
};

// ---- the monitor ----

using DeviceFrame = std::variant<DiagFrame, HmsCodesFrame>;

struct WakeInput {
  std::optional<DeviceFrame> frame;
  std::optional<std::chrono::steady_clock::time_point> frame_at;  // receive instant of `frame`
  HostTotals host;
  std::chrono::steady_clock::time_point now;
  std::uint64_t now_unix_us = 0;
};

struct WakeOutput {
  std::shared_ptr<const FullReport> full;
  Diagnostics user;
  std::vector<error_codes::LogEvent> host_events;  // host-code Active/Cleared changes
  bool store_escalation = false;
};

class DiagnosticsMonitor {
 public:
  DiagnosticsMonitor(std::string serial, DiagnosticsSource source, std::uint8_t audience_limit, EscalationState esc,
                     const HostTotals& start_totals, std::chrono::steady_clock::time_point start);
  WakeOutput wake(const WakeInput& in);
  EscalationState& escalation() { return esc_; }
  // When the next report is due without a frame.
  std::chrono::steady_clock::time_point deadline() const;
  std::uint8_t audience_limit() const { return limit_; }

 private:
  std::string serial_;
  DiagnosticsSource source_;
  std::uint8_t limit_;
  EscalationState esc_;
  HostLinkMonitor host_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> last_publish_, last_frame_at_;
  std::uint64_t seq_ = 0;
  std::optional<Diagnostics> previous_;
  std::map<std::uint8_t, unsigned> silent_;
  std::set<std::uint16_t> previous_host_active_;
};

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
