#pragma once
// Small operations the message types carry beside their codecs: the identity
// pose, the control-mode byte's texts, and how the SDK fills a
// JointDiagnosticsFrame from a realtime frame and the hand's diagnostics.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"
#include "tovi_core/schemas/generated/joint_diagnostics_frame.hpp"
#include "tovi_core/schemas/generated/pose.hpp"
#include "tovi_core/schemas/generated/realtime_stream_frame.hpp"

namespace tovi_core::schemas::generated::pose {
/// Position (0, 0, 0), orientation (0, 0, 0, 1); also the default Pose.
inline Pose pose_identity() { return Pose{}; }
}  // namespace tovi_core::schemas::generated::pose

namespace tovi_core::schemas::control_mode {

inline constexpr std::uint8_t OFF = 0;
inline constexpr std::uint8_t MIT = 1;
inline constexpr std::uint8_t POSITION = 2;
inline constexpr std::uint8_t VELOCITY = 3;
inline constexpr std::uint8_t CURRENT = 4;
inline constexpr std::uint8_t MIT_V2 = 5;
inline constexpr std::uint8_t OFFLINE = 255;

/// "off", "mit", "position", "velocity", "current", "mit_v2", "offline or unknown"; none for 6..254.
std::optional<std::string_view> log_text(std::uint8_t mode) noexcept;
/// "Off", "MIT", "Position", "MIT_V2"; none for every other value.
std::optional<std::string_view> timeline_text(std::uint8_t mode) noexcept;
/// Unit of a joint's effort in that mode: "A" (MIT), "N*m" (position, MIT_V2); none otherwise.
std::optional<std::string_view> effort_unit(std::uint8_t mode) noexcept;

}  // namespace tovi_core::schemas::control_mode

namespace tovi_core::schemas::joint_diagnostics {

/// The SDK's own communication counters of the hand.
struct CommCounters {
  std::uint64_t e2e_received = 0;
  std::uint64_t e2e_lost = 0;
  std::uint64_t e2e_reordered = 0;
  std::uint64_t e2e_duplicates = 0;
  std::uint16_t e2e_window_loss_x100 = 0;
  std::uint16_t comm_get_failures = 0;
  std::uint64_t sdk_dropped = 0;
  struct Rpc {
    std::uint64_t total = 0;
    std::uint64_t retries = 0;
    std::uint64_t timeouts = 0;
  };
  std::optional<Rpc> rpc;  // none when there are no request statistics
};

/// The last HandCommunicationDiagnostics the SDK obtained, and when.
struct LastDiagnostics {
  const generated::hand_communication_diagnostics::HandCommunicationDiagnostics* diagnostics = nullptr;  // null: none obtained
  std::optional<std::chrono::steady_clock::time_point> obtained_at;      // none: time unknown
};

/// Fills the "joint_diagnostics" frame: the header and per-joint figures of
/// the realtime frame, each joint's communication figures from its node
/// record (finger (nid-1)/5, slot (nid-1)%5), and the summary `comm`.
generated::joint_diagnostics_frame::JointDiagnosticsFrame derive_frame(const generated::realtime_stream_frame::RealtimeStreamFrame& realtime, const LastDiagnostics& last,
                                              const CommCounters& counters,
                                              std::chrono::steady_clock::time_point now);

}  // namespace tovi_core::schemas::joint_diagnostics
