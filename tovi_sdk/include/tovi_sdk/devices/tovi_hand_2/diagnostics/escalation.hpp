#pragma once
// Which escalation candidates of a hand came back after being cleared, kept per device and
// across processes in <home>/.tovi/diagnostics/<serial>/escalation.json.
//
//   auto path = escalation_path(serial);
//   EscalationState st = load_escalation_record(path);        // warns and starts empty on bad files
//   update_escalation(st, escalation_view(frame), now_unix_s); // every device frame
//   if (st.dirty) store_escalation_record(st, path);
//   st.is_escalated(3, 0x1002);
//
// A state belongs to one monitor task. The file is replaced atomically through a unique temp
// file, so two processes that watch the same device never see each other's half-written file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tovi_core/schemas/generated/diag_frame.hpp"
#include "tovi_core/schemas/generated/hms_codes_frame.hpp"
#include "tovi_sdk/error_codes/history.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

using error_codes::ComponentCode;

inline constexpr std::string_view kDiagnosticsTarget = "tovi_sdk::diagnostics";
inline constexpr std::uint16_t kJointOffline = 0x1081;

// Letters, digits, '-', '.' and '_' kept, anything else '_'; empty or only dots: "unknown".
std::string safe_serial_dir_name(std::string_view serial);
// <home or .>/.tovi/diagnostics/<safe serial>/escalation.json
std::filesystem::path escalation_path(std::string_view serial);

// What update_escalation reads of a device frame.
struct EscalationFrame {
  std::uint32_t power_on_s = 0;
  std::vector<ComponentCode> active;    // listed as active, in frame order
  std::vector<ComponentCode> inactive;  // listed as not active (diagnostics frames only)
  std::vector<std::uint8_t> truncated_components;
  std::set<std::uint8_t> offline;  // components that cannot report their codes now
};
// Offline: joints, buses, fingertips and the IMU (41) in state 0, 2 or 3.
EscalationFrame escalation_view(const tovi_core::schemas::generated::diag_frame::DiagFrame& f);
// Offline: the components listing 0x1081.
EscalationFrame escalation_view(const tovi_core::schemas::generated::hms_codes_frame::HmsCodesFrame& f);

// A code whose hand catalogue entry carries the escalation flag.
bool is_escalation_candidate(std::uint16_t code);

struct EscalationState {
  std::map<ComponentCode, std::uint64_t> first_seen;
  std::set<ComponentCode> cleared;
  std::set<ComponentCode> escalated;
  std::vector<std::tuple<std::uint8_t, std::uint16_t, std::uint64_t>> pending;
  std::set<ComponentCode> boot_codes;
  std::optional<std::uint32_t> power_on_s;
  bool dirty = false;

  bool is_escalated(std::uint8_t component, std::uint16_t code) const {
    return escalated.count({component, code}) != 0;
  }
};

// Missing file: empty, silently. Unreadable, unparsable or another version: a warning and empty.
EscalationState load_escalation_record(const std::filesystem::path& path);
void update_escalation(EscalationState& state, const EscalationFrame& frame, std::uint64_t now_unix_s);
// Clears dirty, then writes; a failure is a warning and the state stays in memory.
void store_escalation_record(EscalationState& state, const std::filesystem::path& path);

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
