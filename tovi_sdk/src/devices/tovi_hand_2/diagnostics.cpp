/*
 * Builds the health and communication reports for one hand: severity and message per component, a
 * compact link summary, and a one-shot snapshot that queries the device. A process-wide lookup,
 * set once by its owner and read under a shared lock, supplies the latest diagnostics entry for a
 * serial number. Statistics flow from the background sampler and the stream counters into one
 * struct, which is then narrowed to fixed-width summary fields. The snapshot combines the stored
 * entry with live requests, and the class of the target id decides which requests are made. A
 * failed request is recorded in the result and does not stop the others.
 */
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "tovi_core/catalogue/component_catalogue.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/schemas/generated/error_log.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/log/param_log.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

using ErrorLog = tovi_core::schemas::generated::error_log::ErrorLog;
using Clock = std::chrono::steady_clock;

// Guards g_lookup: exclusive for replacing it, shared for calling it.
tovi_core::platform::SharedMutex g_lookup_mu;
DiagnosticsLookup g_lookup;

// Clamps a 64-bit counter to the range of T, so an overlarge count sticks at the maximum and does
// not wrap to a small one. For a 16-bit T, 70000 becomes 65535, where a plain cast would give
// 4464.
template <class T>
T saturate(std::uint64_t v) noexcept {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

// Groups of component ids that the snapshot treats alike; the group selects the requests to send.
enum class TargetClass { WholeHand, MainBoard, PalmImu, HostLink, FingerBus, Joint, Fingertip, Unknown };

// Maps an id to its group, with no id meaning the whole hand. Ids 1 to 25 form five blocks of five
// in which the last is the fingertip: 7 is a joint, 10 a fingertip. The multiple-of-5 test applies
// only inside that range, so 35 is still a bus.
TargetClass classify(std::optional<std::uint8_t> id) noexcept {
  if (!id) return TargetClass::WholeHand;
  const std::uint8_t c = *id;
  if (c == 0) return TargetClass::MainBoard;
  if (c == 41) return TargetClass::PalmImu;
  if (c == 99) return TargetClass::HostLink;
  if (c >= 31 && c <= 35) return TargetClass::FingerBus;
  if (c >= 1 && c <= 25) return c % 5 != 0 ? TargetClass::Joint : TargetClass::Fingertip;
  return TargetClass::Unknown;
}

// Escalation overrides the display level: an active escalated code is red even if the catalogue
// level is yellow. is_yellow excludes escalated codes, so no code counts as both.
bool is_red(const DiagCode& c) { return c.active && (c.escalated || c.display_level == "red"); }
bool is_yellow(const DiagCode& c) { return c.active && !c.escalated && c.display_level == "yellow"; }

// The result points into the entry's own vector, so it is valid only while that entry lives and
// its components are not changed. Null means the id is not listed.
const ComponentDiagnostics* find_component(const DeviceDiagnosticsEntry& e, std::uint8_t id) {
  for (const auto& c : e.components) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

// Waits until running lookups have finished, because they hold the shared lock for the whole call.
// Passing an empty lookup switches the feature off.
void set_device_diagnostics_lookup(DiagnosticsLookup lookup) {
  std::unique_lock lk(g_lookup_mu);
  g_lookup = std::move(lookup);
}

// The callback runs with the shared lock held, so it must not call set_device_diagnostics_lookup,
// which would wait for that same lock. Without a lookup the result is empty, the same as for an
// unknown serial would be handled by callers.
std::optional<DeviceDiagnosticsEntry> find_device_diagnostics(std::string_view serial) {
  std::shared_lock lk(g_lookup_mu);
  if (!g_lookup) return std::nullopt;
  return g_lookup(serial);
}

// Finds the record for an id or appends one, so each id added this way appears once. The reference
// points into the vector, and a later call that appends may reallocate and invalidate it.
ComponentDiagnostics& component_record(std::vector<ComponentDiagnostics>& records, std::uint8_t id) {
  for (auto& r : records) {
    if (r.id == id) return r;
  }
  ComponentDiagnostics r;
  r.id = id;
  if (const auto* e = tovi_core::catalogue::lookup_hand_component(id)) {
    r.name = std::string(e->name);
    r.kind = std::string(e->kind);
    r.audience = e->audience == "internal" ? Audience::Internal : e->audience == "test" ? Audience::Test : Audience::User;
  } else {
    // An id missing from the catalogue still gets a record, marked internal so that it is not
    // presented as a user component.
    r.name = fmt::format("component_{}", id);
    r.kind = "unknown";
    r.audience = Audience::Internal;
  }
  records.push_back(std::move(r));
  return records.back();
}

// Derives level, message and action from the codes and state already in the record, so both must
// be filled in first. It also reorders the codes and removes duplicates in place.
void summarize_component(ComponentDiagnostics& r, bool stale) {
  // The stable sort keeps equal codes in arrival order, and unique then keeps the first of each
  // run, so the earliest entry for a code wins. Sorting must come first, since unique only
  // compares neighbours.
  std::stable_sort(r.codes.begin(), r.codes.end(), [](const DiagCode& a, const DiagCode& b) { return a.code < b.code; });
  r.codes.erase(std::unique(r.codes.begin(), r.codes.end(), [](const DiagCode& a, const DiagCode& b) { return a.code == b.code; }),
                r.codes.end());
  const DiagCode* red = nullptr;
  const DiagCode* yellow = nullptr;
  std::size_t coloured = 0;
  for (const auto& c : r.codes) {
    // Codes are in ascending order here, so the first match is the lowest red code; yellow works
    // the same way.
    if (is_red(c) && !red) red = &c;
    if (is_yellow(c) && !yellow) yellow = &c;
    if (c.active && c.display_level != "green") ++coloured;
  }
  // Precedence, highest first: a red code, offline, stale data, confirming, a yellow code. A red
  // code therefore stays an error on stale data, and an offline component is an error even when
  // stale.
  if (red) r.level = DiagLevel::Error;
  else if (stale || r.state == ComponentState::Offline) r.level = r.state == ComponentState::Offline ? DiagLevel::Error : DiagLevel::Stale;
  else if (r.state == ComponentState::Confirming) r.level = DiagLevel::Stale;
  else r.level = yellow ? DiagLevel::Warn : DiagLevel::Ok;

  // The message follows the codes, not the level: a stale component with a yellow code has level
  // Stale but shows the text of that code.
  const DiagCode* rep = red ? red : yellow;
  if (!rep) {
    switch (r.state) {
      case ComponentState::Confirming: r.message = "Waiting for the component to answer"; break;
      case ComponentState::Offline: r.message = "Component is offline"; break;
      case ComponentState::NotInstalled: r.message = "Not installed"; break;
      default: r.message.clear(); break;
    }
    r.action.clear();
    return;
  }
  const auto* e = tovi_core::catalogue::lookup_hand_error_code(rep->code);
  r.message = e ? std::string(e->title) : std::string("Unknown fault code");
  // The count covers every active code that is not green, including the one shown. One red and one
  // yellow code give "(2 codes active)".
  if (coloured >= 2) r.message = fmt::format("{} ({} codes active)", r.message, coloured);
  // Grade 3 codes, and codes the catalogue does not know, get the support instruction in place of
  // a catalogue action.
  r.action = e && rep->grade != 3 ? std::string(e->action) : std::string("Export a support package and contact after-sales support");
}

// Builds the file name from time, component and up to four codes. Padding the time to 13 digits
// makes names sort by time. Code 0x1A on component 7 is written as 07-001A, and an empty list
// becomes "none".
std::string evidence_file_tail(std::uint64_t unix_ms, std::string_view component, std::span<const EvidenceCode> codes) {
  std::string list;
  for (std::size_t i = 0; i < codes.size() && i < 4; ++i) {
    if (i) list += "_";
    list += fmt::format("{:02}-{:04X}", codes[i].component, codes[i].code);
  }
  if (list.empty()) list = "none";
  return fmt::format("{:013}__{}__{}.json", unix_ms, component, list);
}

// Takes request counters straight from the client when it has them; the overload below falls back
// to the sampled ones otherwise.
HandCommStatistics hand_comm_statistics(const ToviDevice& dev) {
  std::optional<RequestCounters> requests;
  if (const auto r = dev.client().request_stats()) requests = RequestCounters{r->requests, r->request_retries, r->request_timeouts};
  return hand_comm_statistics(dev.serial_number(), dev.name(), requests);
}

// Merges two sources under different keys: sampled diagnostics by serial number and stream
// counters by device name. Stream totals are filled in even when no sampler state exists for the
// serial.
HandCommStatistics hand_comm_statistics(const std::string& serial, const std::string& device_name,
                                        std::optional<RequestCounters> requests) {
  HandCommStatistics s;
  s.requests = requests;
  if (auto st = background_task::find_comm_diag_state(serial)) {
    const auto snap = st->snapshot();
    s.valid = snap.last.has_value();
    s.sampled_at = snap.last_success;
    s.window_loss_x100 = snap.drop_ratio;
    s.get_failures = snap.failures;
    // Counters given by the caller win; the sampler's copy only fills a gap.
    if (!s.requests && snap.request_stats) {
      const auto& r = *snap.request_stats;
      s.requests = RequestCounters{r.requests, r.request_retries, r.request_timeouts};
    }
    // Nodes stay unset until a sample exists, so readers can tell missing data from real zeros.
    if (snap.last) {
      std::array<std::array<NodeCommStats, 5>, 5> nodes{};
      for (std::size_t f = 0; f < 5; ++f) {
        for (std::size_t n = 0; n < 5; ++n) {
          const auto& d = snap.last->fingers[f].nodes[n];
          nodes[f][n] = NodeCommStats{d.online == 1, d.response_rate_pct, d.timeout_total};
        }
      }
      s.nodes = nodes;
    }
  }
  const auto totals = subscription_hub::sum_device_stream_stats(device_name);
  s.received = totals.received;
  s.lost = totals.gaps;
  s.reordered = totals.reordered;
  s.duplicates = totals.duplicates;
  s.dropped = totals.lagged;
  return s;
}

// Narrows the statistics to the fixed-width summary, clamping counters that do not fit. The caller
// passes the time, so the age is computed against its clock reading.
Hand2CommSummary build_hand_comm_summary(const HandCommStatistics& s, Clock::time_point now) {
  Hand2CommSummary out{};
  out.e2e_received = saturate<std::uint32_t>(s.received);
  out.e2e_lost = saturate<std::uint32_t>(s.lost);
  out.sdk_dropped = saturate<std::uint32_t>(s.dropped);
  out.e2e_reordered = saturate<std::uint16_t>(s.reordered);
  out.e2e_duplicates = saturate<std::uint16_t>(s.duplicates);
  out.e2e_window_loss_x100 = s.window_loss_x100;
  out.comm_get_failures = s.get_failures;
  if (s.requests) {
    out.rpc_total = saturate<std::uint32_t>(s.requests->total);
    out.rpc_retries = saturate<std::uint16_t>(s.requests->retries);
    out.rpc_timeouts = saturate<std::uint16_t>(s.requests->timeouts);
  }
  // 0xFFFF is reserved for "no usable sample", which includes a sample time later than now. Real
  // ages are capped one lower at 0xFFFE, so a very old sample is not mistaken for a missing one.
  out.age_ms = 0xFFFF;
  if (s.valid && s.sampled_at && *s.sampled_at <= now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *s.sampled_at).count();
    out.age_ms = static_cast<std::uint16_t>(std::min<std::int64_t>(ms, 0xFFFE));
  }
  if (s.valid && s.nodes) {
    for (std::size_t f = 0; f < 5; ++f) {
      // Index 4 is the fifth node of each finger, the fingertip. Finger f sets bit f of the mask,
      // so fingers 0 and 2 online give 0x05.
      const auto& tip = (*s.nodes)[f][4];
      if (tip.online) out.tactile_online_mask = static_cast<std::uint8_t>(out.tactile_online_mask | (1u << f));
      out.tactile_response_rate_pct[f] = tip.response_rate_pct;
      out.tactile_timeout_total[f] = tip.timeout_total;
    }
  }
  return out;
}

// Ids start at 1 and run finger by finger: 7 gives finger 1, node 1, and 25 gives finger 4, node
// 4. The zero check must precede the subtraction, which would wrap. A pair of zeros can mean no
// data as well as a real zero.
std::pair<std::uint8_t, std::uint32_t> node_comm_lookup(const HandCommStatistics& s, std::uint32_t nid) noexcept {
  if (nid == 0 || nid > 25 || !s.nodes) return {0, 0};
  const auto& n = (*s.nodes)[(nid - 1) / 5][(nid - 1) % 5];
  return {n.response_rate_pct, n.timeout_total};
}

// Collects what applies to the target, one blocking step after another. Main board, palm and
// single-component targets get a subset, while no target means the whole hand.
CommDiagSnapshot hand_2_comm_diag_snapshot(const ToviDevice& dev, std::optional<std::uint8_t> target) {
  const auto start = Clock::now();
  CommDiagSnapshot snap;
  snap.serial_number = dev.serial_number();
  snap.component = target;
  snap.frame = find_device_diagnostics(snap.serial_number);
  // Moves the snapshot out, so it must be the last use of snap on each return path.
  const auto done = [&]() -> CommDiagSnapshot {
    snap.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return std::move(snap);
  };
  const TargetClass cls = classify(target);
  if (cls == TargetClass::Unknown) {
    snap.failures.push_back({"component", fmt::format("no component with id {}", *target)});
    return done();
  }
  // Without a stored entry, or with the id missing from it, the answer is false, so the component
  // is treated as reachable and still queried.
  const auto offline_in_frame = [&](std::uint8_t id) {
    const ComponentDiagnostics* c = snap.frame ? find_component(*snap.frame, id) : nullptr;
    return c && c->state == ComponentState::Offline;
  };
  if (target) snap.offline = offline_in_frame(*target);

  if (cls == TargetClass::WholeHand || cls == TargetClass::HostLink) {
    CommDiagHost h;
    h.connected = dev.client().is_connected();
    const auto totals = subscription_hub::sum_device_stream_stats(dev.name());
    h.frames_received = totals.received;
    h.frames_lost = totals.gaps;
    h.frames_duplicated = totals.duplicates;
    h.frames_reordered = totals.reordered;
    h.frames_dropped = totals.lagged;
    if (const auto r = dev.client().request_stats()) {
      h.requests = r->requests;
      h.request_retries = r->request_retries;
      h.request_timeouts = r->request_timeouts;
    }
    snap.host = h;
    if (cls == TargetClass::HostLink) return done();
  }

  const auto fail = [&](std::string path, std::string error) { snap.failures.push_back({std::move(path), std::move(error)}); };
  const bool whole = cls == TargetClass::WholeHand;
  const bool bus = cls == TargetClass::FingerBus;
  const bool joint = cls == TargetClass::Joint;
  if (whole || bus) {
    auto r = device::device_param_get_typed<HandCommunicationDiagnostics>(dev, "comm_diag/hand");
    if (r) snap.hand_communication = std::move(r).value();
    else fail("comm_diag/hand", r.error().to_string());
  }
  if (whole || bus || joint || cls == TargetClass::Fingertip) {
    auto r = dev.client().get_raw("rs485/bus_diagnostics");
    if (r) snap.bus_response = std::move(r).value();
    else fail("rs485/bus_diagnostics", r.error().to_string());
  }
  if (whole || bus || joint) {
    auto r = device::device_param_get_typed<DiagSnapshotFrame>(dev, "diag_snapshot");
    if (r) {
      if (!whole) {
        const std::uint8_t t = *target;
        // Keeps one joint's entries, or the five ids on one bus: target 32 keeps 5 * 1 + 1 = 6 to
        // 10.
        std::erase_if(r->entries, [&](const auto& e) {
          return joint ? e.component_id != t : (e.component_id < 5 * (t - 31) + 1 || e.component_id > 5 * (t - 31) + 5);
        });
      }
      snap.snapshots = std::move(r).value();
    } else {
      fail("diag_snapshot", r.error().to_string());
    }
  }
  if (whole || cls == TargetClass::MainBoard) {
    auto r = device::device_param_get_typed<UpgradeCount>(dev, "upgrade_count");
    if (r) snap.upgrade_count = std::move(r).value();
    else fail("upgrade_count", r.error().to_string());
  }
  if (whole || joint) {
    std::vector<std::uint8_t> ids;
    if (joint) ids.push_back(*target);
    // Stops at 24 because 25 is a fingertip; skipping multiples of 5 leaves 20 joints. For a
    // single joint the condition is false at once and the list keeps its one id.
    for (std::uint8_t id = 1; whole && id <= 24; ++id) {
      if (id % 5 != 0) ids.push_back(id);
    }
    std::vector<CommDiagJoint> items;
    for (const std::uint8_t id : ids) {
      CommDiagJoint item;
      item.component_id = id;
      item.offline = offline_in_frame(id);
      // Offline joints are listed without being queried, so no request is spent on a component
      // already reported as unable to answer.
      if (!item.offline) {
        const auto index = nid_to_joint_index(id);
        if (!index) {
          fail(fmt::format("joint {} rs485_diagnostics", id), "not a joint");
        } else {
          const std::string label = joint_label(*index);
          auto raw = dev.client().get_raw(label + "/rs485_diagnostics");
          if (raw) item.rs485_diagnostics = std::move(raw).value();
          else fail(label + "/rs485_diagnostics", raw.error().to_string());
          auto log = device::device_param_get_typed<ErrorLog>(dev, label + "/error_log");
          if (log) item.error_log = log::param_log::render_param_value(log::param_log::ParamClass::Known, *log);
          else fail(fmt::format("joint {} error_log", id), Hand2Error::from(std::move(log).error()).to_string());
        }
      }
      items.push_back(std::move(item));
    }
    snap.joints = std::move(items);
  }
  return done();
}

}  // namespace tovi_sdk::devices::tovi_hand_2
