/*
 * Decides when a fault code that went away and came back should be escalated, and keeps that
 * history in a JSON file per serial number. Device frames of either format are first reduced to a
 * common view, which update_escalation applies to the state. A candidate code is recorded at first
 * sight, marked cleared once it is really gone, and escalated when it is active again. The state
 * is loaded once before updates; the dirty flag tells when stored content has changed. Read and
 * write failures are logged and not reported to the caller.
 */
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/escalation.hpp"

#include <algorithm>
#include <system_error>

#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"
#include "tovi_sdk/records/diagnostics.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

namespace fs = std::filesystem;
namespace platform = tovi_core::platform;
namespace rec = records::diagnostics;

namespace {
// The escalation file may be anything on disk; a larger one is no record of ours.
constexpr std::uint64_t kEscalationMaxBytes = 16u << 20;

// States 0, 2 and 3 count as unable to answer; any other value does not.
bool offline_state(std::uint8_t s) { return s == 0 || s == 2 || s == 3; }

// Only codes with a first-seen time are written to the file, so clearing any other code does not
// make the state dirty.
void mark_cleared(EscalationState& st, const ComponentCode& c) {
  if (st.cleared.insert(c).second && st.first_seen.count(c)) st.dirty = true;
}
}  // namespace

// Replaces each byte outside letters, digits, '-', '.' and '_' by '_', so "A/1" becomes "A_1" and
// a two-byte UTF-8 character becomes two underscores.
std::string safe_serial_dir_name(std::string_view serial) {
  std::string out;
  out.reserve(serial.size());
  for (char ch : serial) {
    const auto u = static_cast<unsigned char>(ch);
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || ch == '-' ||
                      ch == '.' || ch == '_';
    out += keep ? ch : '_';
  }
  // Names made only of dots would refer to the current or parent directory. The test also holds
  // for an empty name, which would drop the directory level.
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) return "unknown";
  return out;
}

fs::path escalation_path(std::string_view serial) {
  // Without a home directory the record goes below the current working directory.
  const fs::path home = platform::home_dir().value_or(fs::path("."));
  return home / ".tovi" / "diagnostics" / platform::utf8_path(safe_serial_dir_name(serial)) / "escalation.json";
}

// This format lists inactive codes explicitly and carries component states, so both lists and the
// offline set come straight from the frame.
EscalationFrame escalation_view(const tovi_core::schemas::generated::diag_frame::DiagFrame& f) {
  EscalationFrame v;
  v.power_on_s = f.power_on_s;
  for (const auto& c : f.codes) (c.active ? v.active : v.inactive).push_back({c.component_id, c.code});
  v.truncated_components = f.truncated_components;
  for (const auto& j : f.joints) if (offline_state(j.state)) v.offline.insert(j.component_id);
  for (const auto& b : f.buses) if (offline_state(b.state)) v.offline.insert(b.component_id);
  for (const auto& t : f.fingertips) if (offline_state(t.state)) v.offline.insert(t.component_id);
  if (offline_state(f.imu.state)) v.offline.insert(41);
  return v;
}

// Every code listed in this format counts as active, and inactive stays empty. Offline components
// are recognised only by their offline code.
EscalationFrame escalation_view(const tovi_core::schemas::generated::hms_codes_frame::HmsCodesFrame& f) {
  EscalationFrame v;
  v.power_on_s = f.power_on_s;
  for (const auto& c : f.codes) {
    v.active.push_back({c.component_id, c.code});
    if (c.code == kJointOffline) v.offline.insert(c.component_id);
  }
  v.truncated_components = f.truncated_components;
  return v;
}

// A code the catalogue does not know is not a candidate.
bool is_escalation_candidate(std::uint16_t code) {
  const auto* e = tovi_core::catalogue::lookup_hand_error_code(code);
  return e != nullptr && e->escalate != 0;
}

// Any failure yields an empty state, so history starts again; a missing file is normal and not
// logged. The power-on time is left unset, because the file cannot tell which power cycle the
// first frame belongs to.
EscalationState load_escalation_record(const fs::path& path) {
  EscalationState st;
  std::string text;
  {
    auto fd = platform::open_file(path, platform::kRead);
    if (!fd) {
      if (fd.error().not_found()) return st;
      TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: read {} failed: {}", path.string(), fd.error().to_string());
      return st;
    }
    if (auto r = platform::read_to_end(fd->get(), text, kEscalationMaxBytes); !r) {
      TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: read {} failed: {}", path.string(), r.error().to_string());
      return st;
    }
    if (text.size() > kEscalationMaxBytes) {
      TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: read {} failed: {}", path.string(),
                    "file is larger than 16 MiB");
      return st;
    }
  }
  auto parsed = rec::read_escalation_json(text);
  if (!parsed) {
    TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: parse {} failed: {}", path.string(),
                  parsed.error().to_string());
    return st;
  }
  if (parsed->version != 1) {
    TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: unknown version {}, starting over", parsed->version);
    return st;
  }
  for (const auto& s : parsed->seen) {
    const ComponentCode c{s.component, s.code};
    st.first_seen[c] = s.first_seen_unix_s;
    if (s.escalated) {
      // An escalated code must have been cleared before, so it goes into both sets.
      st.escalated.insert(c);
      st.cleared.insert(c);
    } else if (s.cleared) {
      st.cleared.insert(c);
    } else {
      // Not known to be cleared yet: the first frame shows whether the sighting belongs to the
      // current power cycle.
      st.pending.emplace_back(s.component, s.code, s.first_seen_unix_s);
    }
  }
  return st;
}

// Applies one frame; now is in Unix seconds. The order matters: restarts and loaded entries must
// settle what was cleared before step 6 looks for returns, and boot_codes must hold the previous
// frame's codes until step 7.
void update_escalation(EscalationState& st, const EscalationFrame& f, std::uint64_t now) {
  // 1. A smaller power-on time: the device restarted, so what was active is over.
  if (st.power_on_s && f.power_on_s < *st.power_on_s) {
    for (const auto& c : st.boot_codes) mark_cleared(st, c);
    st.boot_codes.clear();
  }
  // 2. Entries of the file: of an earlier power cycle, or of this one.
  if (!st.pending.empty()) {
    // With now 1000 and 100 s of uptime the boot was at 900. A code first seen at 890 is from an
    // earlier cycle (900 > 895) and is cleared; one seen at 897 is within the 5 s tolerance and
    // stays current. Uptime beyond now gives 0, which clears nothing.
    const std::uint64_t boot_start = now > f.power_on_s ? now - f.power_on_s : 0;
    for (const auto& [component, code, first] : st.pending) {
      const ComponentCode c{component, code};
      // first + 5 cannot wrap for a boot start to exceed it.
      if (first <= UINT64_MAX - 5 && boot_start > first + 5) {
        mark_cleared(st, c);
      } else {
        st.boot_codes.insert(c);
      }
    }
    st.pending.clear();
  }
  st.power_on_s = f.power_on_s;
  // 4. First sightings of candidates.
  for (const auto& c : f.active) {
    // Existing entries keep their original time.
    if (is_escalation_candidate(c.second) && !st.first_seen.count(c)) {
      st.first_seen[c] = now;
      st.dirty = true;
    }
  }
  std::vector<ComponentCode> active(f.active.begin(), f.active.end());
  std::sort(active.begin(), active.end());
  std::vector<ComponentCode> inactive(f.inactive.begin(), f.inactive.end());
  std::sort(inactive.begin(), inactive.end());
  const error_codes::ListedCodes listed{f.active, f.truncated_components};
  // 5. Codes no longer listed: kept while they may be hidden or their component cannot answer.
  std::set<ComponentCode> kept;
  for (const auto& c : st.boot_codes) {
    if (std::binary_search(active.begin(), active.end(), c)) continue;
    const bool listed_inactive = std::binary_search(inactive.begin(), inactive.end(), c);
    // A component that cannot answer cannot show that its other codes are gone. The offline code
    // itself is excepted, or it could hold itself open.
    const bool silent_component = f.offline.count(c.first) && c.second != kJointOffline;
    // An explicit inactive entry always clears the code. Otherwise absence proves nothing if the
    // list was cut short or the component is silent.
    if (!listed_inactive && (error_codes::possibly_hidden(listed, true, c) || silent_component)) {
      kept.insert(c);
    } else {
      mark_cleared(st, c);
    }
  }
  // 6. A candidate active again after it was cleared.
  for (const auto& c : active) {
    // Active or kept since the previous frame, so this is no return. After a restart boot_codes is
    // empty, so a code active across the restart counts as active again and escalates.
    if (st.boot_codes.count(c)) continue;
    if (is_escalation_candidate(c.second) && st.cleared.count(c) && st.escalated.insert(c).second) st.dirty = true;
  }
  // 7.
  st.boot_codes = std::move(kept);
  // Kept codes are carried along with the active ones, so a code that reappears after being hidden
  // is not taken for a return.
  st.boot_codes.insert(active.begin(), active.end());
}

// Writes the full history each time. Codes still active are stored as not cleared, and loading
// turns them into pending entries.
void store_escalation_record(EscalationState& st, const fs::path& path) {
  // Reset before the write, so after a failed write the flag stays false until another change sets
  // it.
  st.dirty = false;
  rec::EscalationRecord r;
  r.version = 1;
  for (const auto& [c, first] : st.first_seen) {
    r.seen.push_back({c.first, c.second, first, st.cleared.count(c) != 0, st.escalated.count(c) != 0});
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: write {} failed: {}", path.string(),
                  platform::IoError::from_error_code(ec).to_string());
    return;
  }
  // A unique temp file per write: two processes never rename each other's half-written file.
  if (auto w = platform::write_file_atomic(path, rec::write_escalation_json(r)); !w) {
    TOVI_LOG_WARN(kDiagnosticsTarget, "escalation record: write {} failed: {}", path.string(), w.error().to_string());
  }
}

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
