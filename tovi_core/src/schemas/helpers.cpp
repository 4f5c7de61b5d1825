/*
 * Turns control mode numbers into words and units, and derives a joint diagnostics frame from a
 * realtime frame. derive_frame walks the joints once, joins them with the last communication
 * diagnostics by node id, then fills the summary block from those diagnostics and the counters.
 * Wide counters are clamped, so a huge count shows as the maximum instead of wrapping. Nothing is
 * kept between calls, and the current time is passed in.
 */
#include "tovi_core/schemas/helpers.hpp"

#include <algorithm>
#include <limits>

namespace tovi_core::schemas {

namespace control_mode {

std::optional<std::string_view> log_text(std::uint8_t mode) noexcept {
  switch (mode) {
    case OFF: return "off";
    case MIT: return "mit";
    case POSITION: return "position";
    case VELOCITY: return "velocity";
    case CURRENT: return "current";
    case MIT_V2: return "mit_v2";
    case OFFLINE: return "offline or unknown";
    default: return std::nullopt;
  }
}

// Covers fewer modes than log_text: VELOCITY, CURRENT and OFFLINE give nullopt here, so a caller
// must handle its absence.
std::optional<std::string_view> timeline_text(std::uint8_t mode) noexcept {
  switch (mode) {
    case OFF: return "Off";
    case MIT: return "MIT";
    case POSITION: return "Position";
    case MIT_V2: return "MIT_V2";
    default: return std::nullopt;
  }
}

// The unit depends on the mode: the same effort number reads as amperes in MIT but as torque in
// POSITION and MIT_V2.
std::optional<std::string_view> effort_unit(std::uint8_t mode) noexcept {
  switch (mode) {
    case MIT: return "A";
    case POSITION:
    case MIT_V2: return "N*m";
    default: return std::nullopt;
  }
}

}  // namespace control_mode

namespace joint_diagnostics {

namespace {
// Clamps to the largest T: 300 becomes 255 for uint8_t, where a plain cast would give 44.
template <class T>
T saturate(std::uint64_t v) {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

// Null when there are no diagnostics or an index is outside the 5 by 5 grid; the caller then
// leaves the entry's defaults.
const generated::node_diagnostics::NodeDiagnostics* node_record(const generated::hand_communication_diagnostics::HandCommunicationDiagnostics* d, unsigned finger,
                                              unsigned slot) {
  if (!d || finger >= 5 || slot >= 5) return nullptr;
  return &d->fingers[finger].nodes[slot];
}
}  // namespace

generated::joint_diagnostics_frame::JointDiagnosticsFrame derive_frame(const generated::realtime_stream_frame::RealtimeStreamFrame& realtime, const LastDiagnostics& last,
                                              const CommCounters& counters,
                                              std::chrono::steady_clock::time_point now) {
  generated::joint_diagnostics_frame::JointDiagnosticsFrame out;
  out.header = realtime.header;
  out.joints.reserve(realtime.joints.size());
  const auto* diag = last.diagnostics;
  for (const auto& j : realtime.joints) {
    generated::joint_diagnostics_entry::JointDiagnosticsEntry e;
    e.nid = j.nid;
    e.status_word = j.status_word;
    e.current = j.current;
    e.vbus_v_fb = j.vbus_v_fb;
    e.mcu_temp_c_fb = j.mcu_temp_c_fb;
    e.error_code_current = j.error_code_current;
    // Ids run from 1, five to a finger: nid 7 gives finger 1, slot 1. The range test also keeps
    // nid 0 from wrapping in the unsigned subtraction.
    if (j.nid >= 1 && j.nid <= 25) {
      if (const auto* n = node_record(diag, (j.nid - 1u) / 5u, (j.nid - 1u) % 5u)) {
        e.comm_response_rate_pct = n->response_rate_pct;
        e.comm_timeout_total = n->timeout_total;
      }
    }
    out.joints.push_back(e);
  }
  out.num_joints = saturate<std::uint8_t>(out.joints.size());

  auto& c = out.comm;
  // 65535 is kept for an age that is not known: no diagnostics, no time, or a time later than now.
  // Real ages stop at 65534, so 70 s (70000 ms) reads as 65534.
  c.age_ms = 65535;
  if (diag && last.obtained_at && *last.obtained_at <= now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *last.obtained_at).count();
    c.age_ms = static_cast<std::uint16_t>(std::min<std::int64_t>(ms, 65534));
  }
  if (diag) {
    for (unsigned f = 0; f < 5; ++f) {
      const auto& tip = diag->fingers[f].nodes[4];
      // Bit f stands for finger f: with only fingers 0 and 2 online the loop sets bits 1 and 4,
      // which is 5.
      if (tip.online == 1) c.tactile_online_mask = static_cast<std::uint8_t>(c.tactile_online_mask | (1u << f));
      c.tactile_response_rate_pct[f] = tip.response_rate_pct;
      c.tactile_timeout_total[f] = tip.timeout_total;
    }
  }
  c.e2e_received = saturate<std::uint32_t>(counters.e2e_received);
  c.e2e_lost = saturate<std::uint32_t>(counters.e2e_lost);
  c.sdk_dropped = saturate<std::uint32_t>(counters.sdk_dropped);
  c.e2e_reordered = saturate<std::uint16_t>(counters.e2e_reordered);
  c.e2e_duplicates = saturate<std::uint16_t>(counters.e2e_duplicates);
  if (counters.rpc) {
    c.rpc_total = saturate<std::uint32_t>(counters.rpc->total);
    c.rpc_retries = saturate<std::uint16_t>(counters.rpc->retries);
    c.rpc_timeouts = saturate<std::uint16_t>(counters.rpc->timeouts);
  }
  c.e2e_window_loss_x100 = counters.e2e_window_loss_x100;
  c.comm_get_failures = counters.comm_get_failures;
  return out;
}

}  // namespace joint_diagnostics
}  // namespace tovi_core::schemas
