/*
 * Saves a JSON record of a hand's communication state to disk when a diagnostics report shows new
 * trouble or a reconnect. select_evidence_trigger compares a report with the memory kept in
 * EvidenceState and may yield a request; request_evidence runs a request on a blocking task that
 * takes a device snapshot, builds the document and writes the file. Two limits apply: an in-memory
 * cool-down per component and code, and an on-disk window judged from the names of files already
 * saved. File names therefore carry data, and evidence_file_name and parse_evidence_name must
 * change together.
 */
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/evidence.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/random.hpp"
#include "tovi_core/schemas/generated/diag_snapshot_frame.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"
#include "tovi_sdk/error_codes/error_codes.hpp"
#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

namespace fs = std::filesystem;
namespace json = tovi_core::codec::json;
namespace platform = tovi_core::platform;
namespace rec = records::diagnostics;

// ---- cool-down and trigger ----

bool EvidenceState::cooldown_admits(ComponentCode c, Instant now) {
  // A code without an entry passes and gets none here; take_repeats creates it once a request is
  // issued. At exactly kEvidenceCooldown the code passes again. A refusal is counted as a side
  // effect, so asking twice about one appearance would inflate the repeat count.
  auto it = cooldown.find(c);
  if (it == cooldown.end() || now - it->second.last >= kEvidenceCooldown) return true;
  ++it->second.suppressed;
  return false;
}

// Restarts the cool-down of each code in an issued request and collects the refusals counted since
// its last one. Two codes refused 3 and 2 times give 5, and both counters return to zero.
std::uint32_t EvidenceState::take_repeats(const std::vector<ComponentCode>& codes, Instant now) {
  std::uint64_t sum = 0;
  for (const auto& c : codes) {
    auto& e = cooldown[c];
    e.last = now;
    sum += e.suppressed;
    e.suppressed = 0;
  }
  // The sum is built in 64 bits and clamped, so a huge total reads as UINT32_MAX and does not wrap
  // to a small number.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

// Yields at most one request per report; the first match wins, in the order reconnect, red codes
// at the first device frame, newly red codes, new host codes. The first two skip the cool-down
// test but still restart it through take_repeats. The same state object must be passed from report
// to report.
std::optional<EvidenceRequest> select_evidence_trigger(EvidenceState& st, const rec::Diagnostics& report, Instant now) {
  const rec::ComponentDiagnostics* host = nullptr;
  std::set<ComponentCode> red, host_codes;
  for (const auto& c : report.components) {
    // Host codes are kept out of the red set, so a red host code cannot raise a "red_code"
    // request. Just the two numbers tested here can raise "host_link".
    if (c.id == kHostComponent) {
      host = &c;
      for (const auto& k : c.codes) {
        if (k.active && (k.code == 0x0091 || k.code == 0x0092)) host_codes.insert({c.id, k.code});
      }
      continue;
    }
    for (const auto& k : c.codes) {
      if (k.active && (k.escalated || k.display_level == "red")) red.insert({c.id, k.code});
    }
  }
  // While the host is absent or not online nothing is compared, and the previous sets stay as they
  // were before the outage. The remembered link_down makes the next online report a "reconnect",
  // even when no code is red.
  if (host == nullptr || host->state != rec::ComponentState::Online) {
    st.link_down = true;
    return std::nullopt;
  }
  // The old flag is read before it is set; otherwise the first report with a device frame could
  // not be told from later ones. Reports without a device_frame_seq leave the flag alone.
  bool first_before = st.first_evaluated;
  if (report.device_frame_seq) st.first_evaluated = true;
  std::optional<EvidenceRequest> out;
  // The set lookup comes before the cool-down test on purpose: a code that merely stays active
  // must not be counted as suppressed at each report.
  auto filtered = [&](const std::set<ComponentCode>& now_set, const std::set<ComponentCode>& prev) {
    std::vector<ComponentCode> v;
    for (const auto& c : now_set) {
      if (!prev.count(c) && st.cooldown_admits(c, now)) v.push_back(c);
    }
    return v;
  };
  if (st.link_down) {
    st.link_down = false;
    // The red set may be empty here; the request then has no codes and its file name says "none".
    out = EvidenceRequest{{red.begin(), red.end()}, "reconnect", 0, std::nullopt};
  } else if (report.device_frame_seq && !first_before && !red.empty()) {
    out = EvidenceRequest{{red.begin(), red.end()}, "connect_with_red_code", 0, std::nullopt};
  } else if (auto nr = filtered(red, st.previous_red); !nr.empty()) {
    out = EvidenceRequest{std::move(nr), "red_code", 0, std::nullopt};
    // A single component is named when the new codes agree on it: two codes of component 3 give 3,
    // while codes of 3 and 4 leave it empty and the snapshot is requested without a component.
    const std::uint8_t c0 = out->codes.front().first;
    if (std::all_of(out->codes.begin(), out->codes.end(), [&](const ComponentCode& c) { return c.first == c0; })) {
      out->component = c0;
    }
  } else if (auto nh = filtered(host_codes, st.previous_host); !nh.empty()) {
    out = EvidenceRequest{std::move(nh), "host_link", 0, std::nullopt};
  }
  if (out) out->repeats_since_last = st.take_repeats(out->codes, now);
  // The full sets are stored, including codes the cool-down refused. Such a code is no longer new
  // at the next report and has to disappear and return before it is weighed again.
  st.previous_red = std::move(red);
  st.previous_host = std::move(host_codes);
  return out;
}

// ---- names ----

std::string evidence_codes_text(const std::vector<ComponentCode>& codes) {
  if (codes.empty()) return "none";
  std::string out;
  // The name holds at most four codes to bound its length; the document lists them all. Component
  // 5 with code 0x1A followed by component 6 with code 0x91 gives "05-001A_06-0091".
  for (std::size_t i = 0; i < codes.size() && i < 4; ++i) {
    if (i > 0) out += '_';
    out += fmt::format("{:02}-{:04X}", codes[i].first, codes[i].second);
  }
  return out;
}

// The time is padded with zeros to 13 digits so that sorting names as text also sorts them by
// time, which prune_evidence depends on.
std::string evidence_file_name(std::uint64_t unix_ms, const EvidenceRequest& request) {
  return fmt::format("{:013}__{}__{}.json", unix_ms, request.reason, evidence_codes_text(request.codes));
}

std::optional<EvidenceName> parse_evidence_name(std::string_view name) {
  constexpr std::string_view kExt = ".json";
  if (name.size() < kExt.size() || name.substr(name.size() - kExt.size()) != kExt) return std::nullopt;
  const auto sep = name.find("__");
  // The largest 64-bit number has 20 decimal digits, so a separator further in cannot follow a
  // valid time. A separator at 0 means there is no time.
  if (sep == std::string_view::npos || sep == 0 || sep > 20) return std::nullopt;
  const std::string_view digits = name.substr(0, sep);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t v = 0;
  // Out of range for a u64: no time at all (never wrapped).
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  // For "1700000000000__red_code__05-001A.json" the time is 1700000000000 and the rest is
  // "red_code__05-001A.json". evidence_rate_limited compares that rest to find earlier files with
  // the same reason and codes.
  return EvidenceName{v, name.substr(sep + 2)};
}

// Serials with different directory names get separate folders, so the rate limit and the pruning
// of one hand do not count the files of another.
fs::path evidence_dir(std::string_view serial) {
  return log::sdk_log_dir() / "diagnostics_evidence" / platform::utf8_path(safe_serial_dir_name(serial));
}

// ---- the document ----

json::Value evidence_document(std::string_view serial, const std::optional<std::string>& firmware,
                              const EvidenceRequest& request, std::uint64_t unix_ms, json::Value detail) {
  json::Value trigger = json::Value::object();
  trigger.set("reason", json::Value::string(request.reason));
  // Null means that the request names no single component.
  trigger.set("component", request.component ? json::Value::from_u64(*request.component) : json::Value::null());
  json::Value codes = json::Value::array();
  for (const auto& [comp, code] : request.codes) {
    codes.push(json::Value::string(error_codes::format_error_code(error_codes::kHandFamily, comp, code)));
  }
  trigger.set("codes", std::move(codes));
  trigger.set("repeats_since_last", json::Value::from_u64(request.repeats_since_last));
  trigger.set("unix_ms", json::Value::from_u64(unix_ms));
  json::Value doc = json::Value::object();
  doc.set("serial_number", json::Value::string(std::string(serial)));
  doc.set("sdk_version", json::Value::string(telemetry::SOFTWARE_VERSION));
  doc.set("firmware_version", firmware ? json::Value::string(*firmware) : json::Value::null());
  doc.set("trigger", std::move(trigger));
  doc.set("detail", std::move(detail));
  return doc;
}

// ---- files ----

namespace {

// The entries of a directory (names only); none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  // An error in the middle of the listing ends the loop but keeps the names read so far; just a
  // failure to open the directory yields no list.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  return out;
}

}  // namespace

// Writes `data` whole under `target` without replacing anything there: a unique exclusive temp
// file in the same directory, synced, then linked to its name (EEXIST when taken).
std::optional<std::string> write_file_no_replace(const fs::path& target, std::string_view data) {
  std::array<std::uint8_t, 16> rnd{};
  if (auto r = platform::random_bytes(rnd); !r) return r.error().to_string();
  std::string hex;
  for (auto b : rnd) hex += fmt::format("{:02x}", b);
  // The temp file sits beside the target because a hard link cannot cross file systems. Its ".tmp"
  // ending makes parse_evidence_name reject it, so a leftover neither limits new evidence nor gets
  // pruned.
  const fs::path temp = target.parent_path() /
                        platform::utf8_path(fmt::format(".{}.{}.tmp", platform::path_text(target.filename()), hex));
  auto fd = platform::create_exclusive(temp, 0644);
  if (!fd) return fd.error().to_string();
  // Failures after the temp file exists leave through here so that it is removed. The first error
  // is returned whether or not the removal works.
  auto fail = [&](std::string e) {
    (void)platform::remove_file(temp);
    return std::optional<std::string>(std::move(e));
  };
  if (auto w = platform::write_all(fd->get(), std::as_bytes(std::span(data.data(), data.size()))); !w) {
    return fail(w.error().to_string());
  }
  // The data is synced before the link is made, so the final name does not appear ahead of its
  // contents being flushed.
  if (auto s = platform::sync_file(fd->get()); !s) return fail(s.error().to_string());
  fd->reset();
  if (auto l = platform::hard_link(temp, target); !l) return fail(l.error().to_string());
  (void)platform::remove_file(temp);
  (void)platform::sync_dir(target.parent_path());
  return std::nullopt;
}

// Tells whether a file with the same reason and codes was saved inside the window. An unparsable
// name or a folder that cannot be listed counts as not limited, which lets the first request
// through before its folder exists.
bool evidence_rate_limited(const fs::path& dir, std::string_view name, std::uint64_t now_ms) {
  const auto mine = parse_evidence_name(name);
  if (!mine) return false;
  const auto names = list_names(dir);
  if (!names) return false;
  for (const auto& n : *names) {
    const auto other = parse_evidence_name(n);
    if (!other || other->rest != mine->rest) continue;
    if (other->unix_ms > now_ms) {
      // A clock that went back a little counts as now; a date far ahead is no evidence of ours.
      if (other->unix_ms - now_ms <= kEvidenceWindowMs) return true;
      continue;
    }
    if (now_ms - other->unix_ms < kEvidenceWindowMs) return true;
  }
  return false;
}

// Deletes the oldest evidence files until `keep` remain. Names that do not parse are not counted
// and not touched. A folder that cannot be listed is no error here.
std::optional<std::string> prune_evidence(const fs::path& dir, std::size_t keep) {
  auto names = list_names(dir);
  if (!names) return std::nullopt;
  std::vector<std::string> ours;
  for (auto& n : *names) {
    if (parse_evidence_name(n)) ours.push_back(std::move(n));
  }
  if (ours.size() <= keep) return std::nullopt;
  std::sort(ours.begin(), ours.end());
  // With 5 files and keep 3, indexes 0 and 1 are removed, which are the oldest after the sort.
  for (std::size_t i = 0; i + keep < ours.size(); ++i) {
    std::error_code ec;
    // remove returns false without an error code when the file has vanished; that is reported too.
    // The first failure stops the loop and leaves the remaining files to a later call.
    if (!fs::remove(dir / ours[i], ec) || ec) {
      return fmt::format("cannot remove {}: {}", (dir / ours[i]).string(),
                         ec ? platform::IoError::from_error_code(ec).to_string() : std::string("already gone"));
    }
  }
  return std::nullopt;
}

EvidenceOutcome write_evidence_file(const fs::path& dir, std::uint64_t now_ms, const EvidenceRequest& request,
                                    const std::function<json::Value()>& document) {
  EvidenceOutcome out;
  const std::string name = evidence_file_name(now_ms, request);
  if (evidence_rate_limited(dir, name, now_ms)) {
    out.kind = EvidenceOutcome::Kind::Skipped;
    return out;
  }
  // The document is built after the rate check, so a skipped request costs no device queries.
  const std::string text = json::to_string_pretty(document());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    // The failure paths fill in just the error text and leave kind as EvidenceOutcome constructs
    // it.
    out.error = platform::IoError::from_error_code(ec).to_string();
    return out;
  }
  if (auto e = write_file_no_replace(dir / platform::utf8_path(name), text)) {
    out.error = *e;
    return out;
  }
  out.kind = EvidenceOutcome::Kind::Written;
  out.path = dir / platform::utf8_path(name);
  // Pruning runs after the new file is in place, and its failure is kept apart: the outcome stays
  // Written.
  out.prune_error = prune_evidence(dir, kEvidenceKeep);
  return out;
}

// ---- the communication snapshot ----

namespace {

std::uint64_t unix_ms_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0, not a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

template <class T>
json::Value record_value(const std::optional<T>& r) {
  return r ? json::to_value(tovi_core::codec::type_desc<T>(), &*r) : json::Value::null();
}

// The bus diagnostics (postcard: u64, u32, u32, then five windows without a count), field by
// field; the decoder's error text when the value is shorter or a `valid` byte is not 0 or 1.
tovi_core::Result<json::Value, std::string> bus_response_value(std::span<const std::uint8_t> in) {
  std::optional<std::string> error;
  // Takes one value off the front of `in` and advances it, so the calls below must follow the wire
  // order. After the first error the later calls return null without reading, and that first error
  // is what the caller gets.
  auto take = [&]<class T>(std::type_identity<T>) -> json::Value {
    if (error) return json::Value::null();
    // Postcard stores these integers with variable length, for example 300 as the two bytes AC 02,
    // so a field's position depends on the values before it and cannot be computed up front.
    auto r = tovi_core::codec::from_postcard_prefix<T>(in);
    if (!r) {
      error = tovi_core::codec::to_string(r.error());
      return json::Value::null();
    }
    in = r->second;
    if constexpr (std::is_same_v<T, bool>) return json::Value::from_bool(r->first);
    else return json::Value::from_u64(r->first);
  };
  json::Value v = json::Value::object();
  v.set("sample_time_ms", take(std::type_identity<std::uint64_t>{}));
  v.set("sample_sequence", take(std::type_identity<std::uint32_t>{}));
  v.set("window_ms", take(std::type_identity<std::uint32_t>{}));
  json::Value buses = json::Value::array();
  // The key order in this loop is the decoding order; moving a key would attach its name to
  // another counter. Bytes left over after the fifth window are ignored.
  for (int i = 0; i < 5; ++i) {
    json::Value w = json::Value::object();
    for (const char* k : {"request_attempt_total", "response_ok_total", "response_failed_total", "window_request_attempts",
                          "window_response_ok", "window_response_failed"}) {
      w.set(k, take(std::type_identity<std::uint32_t>{}));
    }
    w.set("response_loss_rate_permille", take(std::type_identity<std::uint16_t>{}));
    w.set("valid", take(std::type_identity<bool>{}));
    buses.push(std::move(w));
  }
  v.set("buses", std::move(buses));
  if (error) return tovi_core::make_err(std::move(*error));
  return v;
}

// Pairs a new query of the device with the latest diagnostics report found for its serial; the
// frame stays null when there is none.
json::Value comm_snapshot(const device::ToviDevice& dev, const EvidenceRequest& request) {
  json::Value frame = json::Value::null();
  if (auto latest = find_device_diagnostics(dev.serial_number())) {
    frame = tovi_core::codec::to_json_value(latest->first->report);
  }
  return evidence_detail(hand_2_comm_diag_snapshot(dev, request.component), std::move(frame));
}

}  // namespace

json::Value evidence_detail(const CommDiagSnapshot& snap, json::Value frame) {
  json::Value failures = json::Value::array();
  // Collects read failures from the snapshot and the bus decode failure below in one list. The
  // list is moved into the document last, so new failures must be added before that.
  auto failure = [&](const std::string& item, std::string reason) {
    json::Value f = json::Value::object();
    f.set("item", json::Value::string(item));
    f.set("reason", json::Value::string(std::move(reason)));
    failures.push(std::move(f));
  };
  for (const auto& f : snap.failures) failure(f.path, f.error);
  json::Value d = json::Value::object();
  d.set("serial_number", json::Value::string(snap.serial_number));
  d.set("component", snap.component ? json::Value::from_u64(*snap.component) : json::Value::null());
  d.set("elapsed_ms", json::Value::from_u64(snap.elapsed_ms));
  d.set("offline", json::Value::from_bool(snap.offline));
  d.set("frame", std::move(frame));
  d.set("hand_communication", record_value(snap.hand_communication));
  json::Value bus = json::Value::null();
  if (snap.bus_response) {
    auto b = bus_response_value(*snap.bus_response);
    if (b) bus = std::move(*b);
    else failure("rs485/bus_diagnostics", "decode failed: " + b.error());
  }
  d.set("bus_response", std::move(bus));
  d.set("snapshots", record_value(snap.snapshots));
  json::Value joints = json::Value::array();
  // An absent joint list and an empty one both become an empty array.
  for (const auto& j : snap.joints.value_or(std::vector<CommDiagJoint>{})) {
    json::Value o = json::Value::object();
    o.set("component_id", json::Value::from_u64(j.component_id));
    o.set("offline", json::Value::from_bool(j.offline));
    // Null means the joint's bytes were not obtained; otherwise the raw bytes are written
    // undecoded, as an array of numbers.
    json::Value rs485 = json::Value::null();
    if (j.rs485_diagnostics) {
      rs485 = json::Value::array();
      for (const std::uint8_t b : *j.rs485_diagnostics) rs485.push(json::Value::from_u64(b));
    }
    o.set("rs485_diagnostics", std::move(rs485));
    o.set("error_log", j.error_log ? json::Value::string(*j.error_log) : json::Value::null());
    joints.push(std::move(o));
  }
  d.set("joints", std::move(joints));
  d.set("upgrade_count", record_value(snap.upgrade_count));
  json::Value host = json::Value::null();
  if (snap.host) {
    const CommDiagHost& h = *snap.host;
    host = json::Value::object();
    host.set("connected", json::Value::from_bool(h.connected));
    host.set("frames_received", json::Value::from_u64(h.frames_received));
    host.set("frames_lost", json::Value::from_u64(h.frames_lost));
    host.set("frames_duplicated", json::Value::from_u64(h.frames_duplicated));
    host.set("frames_reordered", json::Value::from_u64(h.frames_reordered));
    host.set("frames_dropped", json::Value::from_u64(h.frames_dropped));
    // The three request counters are optional in the snapshot, and a missing one is written as 0.
    host.set("requests", json::Value::from_u64(h.requests.value_or(0)));
    host.set("request_retries", json::Value::from_u64(h.request_retries.value_or(0)));
    host.set("request_timeouts", json::Value::from_u64(h.request_timeouts.value_or(0)));
  }
  d.set("host", std::move(host));
  d.set("failures", std::move(failures));
  return d;
}

void log_evidence_outcome(std::string_view serial, const EvidenceRequest& request, const EvidenceOutcome& out) {
  switch (out.kind) {
    case EvidenceOutcome::Kind::Skipped:
      TOVI_LOG_DEBUG(kDiagnosticsTarget, "{} diagnostics evidence skipped ({}): kept within the last ten minutes",
                     device::log_text(serial), request.reason);
      break;
    case EvidenceOutcome::Kind::Error:
      TOVI_LOG_WARN(kDiagnosticsTarget, "{} diagnostics evidence not saved ({}): {}", device::log_text(serial),
                    request.reason, out.error);
      break;
    case EvidenceOutcome::Kind::Written:
      TOVI_LOG_INFO(kDiagnosticsTarget, "{} diagnostics evidence saved ({}): {}", device::log_text(serial), request.reason,
                    out.path.string());
      // The evidence itself was saved, so a pruning failure gets its own warning next to the
      // success line.
      if (out.prune_error) {
        TOVI_LOG_WARN(kDiagnosticsTarget, "{} diagnostics evidence: old files not pruned: {}", device::log_text(serial),
                      *out.prune_error);
      }
      break;
  }
}

// Runs on the calling thread, including the device queries and file syncs; request_evidence moves
// it to a blocking task.
EvidenceOutcome run_diagnostics_evidence(const device::ToviDevice& dev, const EvidenceRequest& request) {
  const std::string& serial = dev.serial_number();
  EvidenceOutcome out;
  try {
    // The time is read once so that the file name, the rate check and the trigger's unix_ms agree.
    const std::uint64_t now_ms = unix_ms_now();
    std::optional<std::string> firmware;
    if (dev.device_info()) firmware = dev.device_info()->firmware_version;
    out = write_evidence_file(evidence_dir(serial), now_ms, request, [&] {
      return evidence_document(serial, firmware, request, now_ms, comm_snapshot(dev, request));
    });
  } catch (const std::exception& e) {
    // An exception leaves `out` as constructed, and log_evidence_outcome is not reached; this
    // debug line is the trace it leaves.
    TOVI_LOG_DEBUG(kDiagnosticsTarget, "diagnostics evidence task failed: {}", e.what());
    return out;
  }
  log_evidence_outcome(serial, request, out);
  return out;
}

bool evidence_disabled() { return telemetry::env_flag(kEvidenceDisableVar); }

// Returns without waiting. The task captures its own `dev` and request because it may outlive the
// caller's, and its result is dropped, so the outcome shows up in the log and on disk.
void request_evidence(const device::ToviDevice& dev, EvidenceRequest request) {
  if (evidence_disabled()) return;
  (void)subscription_hub::hub_runtime().spawn_blocking([dev, request = std::move(request)] {
    (void)run_diagnostics_evidence(dev, request);
  });
}

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
