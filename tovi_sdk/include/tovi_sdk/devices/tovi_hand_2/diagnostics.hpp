#pragma once
// The second-generation hand's diagnostics: the communication snapshot written into diagnostics
// evidence, the evidence file name's tail, per-component records and their summary, the hand's
// communication statistics and the summary record of the fault log.
//
//   auto snap = hand_2_comm_diag_snapshot(dev, 7);       // joint index/S2; never fails
//   evidence_file_tail(1234, "F1S2", codes);             // "0000000001234__F1S2__07-002A.json"
//   auto& rec = component_record(components, 12);        // appended from the catalogue if missing
//   summarize_component(rec, stale);                     // level, message and action
//   auto summary = build_hand_comm_summary(hand_comm_statistics(dev), now);
//   auto info = hand_2_read_fingertip_info(dev, Finger::Index);   // chunked exchange
//
// The diagnostics entry of a device comes from the one lookup `find_device_diagnostics`, which
// the diagnostics monitor provides (none until it installs itself).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_core/schemas/generated/diag_snapshot_frame.hpp"
#include "tovi_core/schemas/generated/fingertip_sensor_info.hpp"
#include "tovi_core/schemas/generated/hand2_comm_summary.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"
#include "tovi_core/schemas/generated/upgrade_count.hpp"
#include "tovi_sdk/devices/tovi_hand_2/joints.hpp"
#include "tovi_sdk/records/diagnostics.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

using HandCommunicationDiagnostics =
    tovi_core::schemas::generated::hand_communication_diagnostics::HandCommunicationDiagnostics;
using DiagSnapshotFrame = tovi_core::schemas::generated::diag_snapshot_frame::DiagSnapshotFrame;
using UpgradeCount = tovi_core::schemas::generated::upgrade_count::UpgradeCount;
using Hand2CommSummary = tovi_core::schemas::generated::hand2_comm_summary::Hand2CommSummary;

// ---- diagnostic records of the hand's components ----
using records::diagnostics::Audience;
using records::diagnostics::ComponentDiagnostics;
using records::diagnostics::ComponentState;
using records::diagnostics::DiagCode;
using DiagLevel = records::diagnostics::Level;

/// What the diagnostics monitor knows of one device.
struct DeviceDiagnosticsEntry {
  std::chrono::steady_clock::time_point updated_at{};
  bool components_valid = false;
  std::vector<ComponentDiagnostics> components;
};

/// An entry older than this is not used for the online joint count.
inline constexpr std::chrono::milliseconds kDiagnosticsFresh{1500};

using DiagnosticsLookup = std::function<std::optional<DeviceDiagnosticsEntry>(std::string_view serial)>;
/// Installs the lookup behind `find_device_diagnostics` (an empty function removes it).
void set_device_diagnostics_lookup(DiagnosticsLookup lookup);
/// The device's diagnostics entry by serial number; none without one (or without a lookup).
std::optional<DeviceDiagnosticsEntry> find_device_diagnostics(std::string_view serial);

/// The record with that id, appended from the hand component catalogue when missing.
ComponentDiagnostics& component_record(std::vector<ComponentDiagnostics>& records, std::uint8_t id);
/// Orders and de-duplicates `codes`, then recomputes `level`, `message` and `action`.
void summarize_component(ComponentDiagnostics& record, bool stale);
/// A code as the evidence names it: the component that raised it and the code.
struct EvidenceCode {
  std::uint8_t component = 0;
  std::uint16_t code = 0;
};
/// "{ms:013}__{component}__{id:02}-{code:04X}_..." (first four codes, "none" without) ".json".
std::string evidence_file_tail(std::uint64_t unix_ms, std::string_view component, std::span<const EvidenceCode> codes);

// ---- communication statistics ----
struct NodeCommStats {
  bool online = false;               // the node's `online` is 1
  std::uint8_t response_rate_pct = 0;
  std::uint32_t timeout_total = 0;
};
struct RequestCounters {
  std::uint64_t total = 0, retries = 0, timeouts = 0;
};
/// The device's communication statistics: the last "comm_diag/hand" poll, the device's stream
/// counters and the link session's request counters.
struct HandCommStatistics {
  bool valid = false;  // a poll has succeeded
  std::optional<std::chrono::steady_clock::time_point> sampled_at;
  std::uint64_t received = 0, lost = 0, reordered = 0, duplicates = 0, dropped = 0;
  std::uint16_t window_loss_x100 = 0;
  std::uint16_t get_failures = 0;
  std::optional<RequestCounters> requests;
  std::optional<std::array<std::array<NodeCommStats, 5>, 5>> nodes;  // [finger][slot]; slot 4: fingertip
};
HandCommStatistics hand_comm_statistics(const ToviDevice& dev);
/// The same from the device's serial number and name, with the request counters given (none:
/// those the last "comm_diag/hand" poll saw).
HandCommStatistics hand_comm_statistics(const std::string& serial, const std::string& device_name,
                                        std::optional<RequestCounters> requests);
Hand2CommSummary build_hand_comm_summary(const HandCommStatistics& stats, std::chrono::steady_clock::time_point now);
/// (response rate, timeout counter) of node id 1..25; (0, 0) otherwise or without node data.
std::pair<std::uint8_t, std::uint32_t> node_comm_lookup(const HandCommStatistics& stats, std::uint32_t nid) noexcept;

// ---- the communication snapshot ----
struct CommDiagJoint {
  std::uint8_t component_id = 0;
  bool offline = false;
  std::optional<std::vector<std::uint8_t>> rs485_diagnostics;
  std::optional<std::string> error_log;
};
struct CommDiagHost {
  bool connected = false;
  std::uint64_t frames_received = 0, frames_lost = 0, frames_duplicated = 0, frames_reordered = 0, frames_dropped = 0;
  std::optional<std::uint64_t> requests, request_retries, request_timeouts;
};
struct CommDiagFailure {
  std::string path;
  std::string error;
  friend bool operator==(const CommDiagFailure&, const CommDiagFailure&) = default;
};
struct CommDiagSnapshot {
  std::string serial_number;
  std::optional<std::uint8_t> component;
  std::uint64_t elapsed_ms = 0;
  bool offline = false;
  std::optional<DeviceDiagnosticsEntry> frame;
  std::optional<HandCommunicationDiagnostics> hand_communication;
  std::optional<std::vector<std::uint8_t>> bus_response;  // "rs485/bus_diagnostics" as the device sent it
  std::optional<DiagSnapshotFrame> snapshots;
  std::optional<std::vector<CommDiagJoint>> joints;
  std::optional<UpgradeCount> upgrade_count;
  std::optional<CommDiagHost> host;
  std::vector<CommDiagFailure> failures;
};
CommDiagSnapshot hand_2_comm_diag_snapshot(const ToviDevice& dev, std::optional<std::uint8_t> target);

// ---- fingertips ----
struct FingertipStatus {
  std::uint8_t state = 0;
  std::uint8_t type = 0;
  friend bool operator==(const FingertipStatus&, const FingertipStatus&) = default;
};
inline constexpr std::size_t kTactilePendingReads = 50;
inline constexpr std::chrono::milliseconds kTactilePendingPause{20};
using FingertipSensorInfo = tovi_core::schemas::generated::fingertip_sensor_info::FingertipSensorInfo;

/// The finger's sensor description, read chunk by chunk until the device sends an empty one.
Hand2Result<FingertipSensorInfo> hand_2_read_fingertip_info(const ToviDevice& dev, Finger finger);
/// Asks the fingertip for its status and waits while it reports pending (at most 50 reads).
Hand2Result<FingertipStatus> hand_2_query_fingertip_status(const ToviDevice& dev, Finger finger);

}  // namespace tovi_sdk::devices::tovi_hand_2
