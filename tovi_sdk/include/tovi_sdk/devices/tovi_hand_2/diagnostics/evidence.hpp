#pragma once
// Evidence files of a hand: when the monitor sees a serious change it saves one JSON document
// (identity, trigger, communication snapshot) under
// <home>/.tovi/logs/diagnostics_evidence/<serial>/<unix ms>__<reason>__<codes>.json.
//
//   std::lock_guard lk(entry.evidence_mu);
//   if (auto req = select_evidence_trigger(entry.evidence, report, now)) request_evidence(dev, *req);
//   auto r = write_evidence_file(dir, unix_ms, request, document);   // the blocking part
//
// A file is written whole (a unique temp file, linked to its name without replacing anything);
// a file of the same reason and codes younger than ten minutes holds a new one back, across
// processes; at most 200 files are kept per device. Cool-down and trigger state belong to the
// device's diagnostics entry and are used under its mutex.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"
#include "tovi_sdk/error_codes/history.hpp"
#include "tovi_sdk/records/diagnostics.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

using error_codes::ComponentCode;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint8_t kHostComponent = 99;
inline constexpr std::size_t kEvidenceKeep = 200;
inline constexpr std::uint64_t kEvidenceWindowMs = 600'000;
inline constexpr std::chrono::seconds kEvidenceCooldown{600};
inline constexpr const char* kEvidenceDisableVar = "TOVI_DIAGNOSTICS_EVIDENCE_DISABLE";

// What the monitor asks to be saved.
struct EvidenceRequest {
  std::vector<ComponentCode> codes;  // sorted, without repeats
  std::string reason;                // "connect_with_red_code", "red_code", "host_link", "reconnect"
  std::uint32_t repeats_since_last = 0;
  std::optional<std::uint8_t> component;  // "red_code" on one component only
  bool operator==(const EvidenceRequest&) const = default;
};

struct EvidenceState {
  struct Cooldown {
    Instant last;
    std::uint32_t suppressed = 0;
  };
  std::map<ComponentCode, Cooldown> cooldown;  // kept across starts
  bool link_down = false;                      // kept across starts
  bool first_evaluated = false;
  std::set<ComponentCode> previous_red;
  std::set<ComponentCode> previous_host;
  // What a new start of the hand's diagnostics forgets.
  void restart() {
    first_evaluated = false;
    previous_red.clear();
    previous_host.clear();
  }
  // True without an entry or when its evidence is 600 s old; otherwise counts one suppression.
  bool cooldown_admits(ComponentCode c, Instant now);
  // Sets the codes' last evidence to now and returns (and resets) their suppressed counts.
  std::uint32_t take_repeats(const std::vector<ComponentCode>& codes, Instant now);
};

// The trigger of this report, if any (full report, not the user view).
std::optional<EvidenceRequest> select_evidence_trigger(EvidenceState& st, const records::diagnostics::Diagnostics& report,
                                                    Instant now);

// ---- names ----

// "03-2101_07-1002" of the first four codes; "none" without codes.
std::string evidence_codes_text(const std::vector<ComponentCode>& codes);
// "{:013}__{reason}__{codes}.json"
std::string evidence_file_name(std::uint64_t unix_ms, const EvidenceRequest& request);
struct EvidenceName {
  std::uint64_t unix_ms;
  std::string_view rest;  // after the first "__", ".json" included
};
// A name of the evidence form: ends in ".json", a leading number of 1 to 20 digits that fits
// a u64, then "__". None for anything else.
std::optional<EvidenceName> parse_evidence_name(std::string_view name);
// <home or .>/.tovi/logs/diagnostics_evidence/<safe serial>
std::filesystem::path evidence_dir(std::string_view serial);

// ---- the file ----

// The whole document, keys sorted, for the request made at `unix_ms`.
/// The "detail" object of an evidence file from the hand's communication snapshot and the
/// device's latest report (`frame`, or null): the bus diagnostics decoded field by field (an
/// undecodable value is null, its failure listed with the snapshot's own).
tovi_core::codec::json::Value evidence_detail(const CommDiagSnapshot& snap, tovi_core::codec::json::Value frame);
tovi_core::codec::json::Value evidence_document(std::string_view serial, const std::optional<std::string>& firmware,
                                                const EvidenceRequest& request, std::uint64_t unix_ms,
                                                tovi_core::codec::json::Value detail);

struct EvidenceOutcome {
  enum class Kind { Written, Skipped, Error } kind = Kind::Error;
  std::filesystem::path path;         // Written
  std::string error;                  // Error
  std::optional<std::string> prune_error;  // Written, but an old file could not be removed
};
// Writes `data` whole as `target` (a unique exclusive temp file, synced, then linked to its
// name): a file already there is never replaced (the error then). The error text, or none.
std::optional<std::string> write_file_no_replace(const std::filesystem::path& target, std::string_view data);
// True while a file of the same reason and codes younger than ten minutes is in `dir` (a time
// up to ten minutes in the future counts as now; one further ahead does not count).
bool evidence_rate_limited(const std::filesystem::path& dir, std::string_view name, std::uint64_t now_ms);
// Rate limit, then `document()` written whole as dir/name, then pruning to 200 files.
EvidenceOutcome write_evidence_file(const std::filesystem::path& dir, std::uint64_t now_ms, const EvidenceRequest& request,
                                    const std::function<tovi_core::codec::json::Value()>& document);
// Deletes the oldest evidence files beyond `keep`; the first failure ends it and is returned.
std::optional<std::string> prune_evidence(const std::filesystem::path& dir, std::size_t keep);

// TOVI_DIAGNOSTICS_EVIDENCE_DISABLE is "1" or "true" in any letter case.
bool evidence_disabled();
// Unless TOVI_DIAGNOSTICS_EVIDENCE_DISABLE is set, saves the evidence on the device's runtime
// (the file work off its workers) and logs the outcome.
void request_evidence(const device::ToviDevice& dev, EvidenceRequest request);
// The outcome line: skipped (debug), not saved (warn), saved with its path (info), and a failed
// pruning as its own warning after the saved line.
void log_evidence_outcome(std::string_view serial, const EvidenceRequest& request, const EvidenceOutcome& out);
// The blocking writer behind request_evidence, with the outcome line logged.
EvidenceOutcome run_diagnostics_evidence(const device::ToviDevice& dev, const EvidenceRequest& request);

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
