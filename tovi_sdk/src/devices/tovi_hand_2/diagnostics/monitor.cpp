/*
 * Turns device frames and host link counters into diagnostics reports, one for each call of
 * DiagnosticsMonitor::wake. A wake samples the host link, updates the escalation state, fills in
 * components from the frame or from the previous report, and then settles level, message and
 * action per component. It yields the full report, a copy filtered by audience, and events for
 * host codes that changed. Levels are raised to the report last, separately for both reports, so
 * that a hidden component cannot colour the filtered one. Members such as previous_, silent_ and
 * the host sample ring carry state between wakes, so calls must come in time order.
 */
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tovi_core/catalogue/component_catalogue.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/error_codes/error_codes.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

namespace rt = tovi_core::rt;
namespace rec = records::diagnostics;
namespace gen = tovi_core::schemas::generated;
using Clock = std::chrono::steady_clock;
using rec::ComponentDiagnostics;
using rec::ComponentState;
using rec::DiagCode;
using rec::DiagValue;
using rec::Level;

const char* source_name(DiagnosticsSource s) {
  switch (s) {
    case DiagnosticsSource::Full: return "Full";
    case DiagnosticsSource::HmsOnly: return "HmsOnly";
    case DiagnosticsSource::None: break;
  }
  // None and a value outside the enum both end here.
  return "None";
}

// The result is the highest audience value that user_view lets through. An empty mode equals
// neither number and gets 0, the narrowest view.
std::uint8_t audience_limit_for(std::optional<std::uint8_t> mode) {
  if (mode == 1) return 2;
  if (mode == 2) return 1;
  return 0;
}

// ---- host link ----

namespace {
// Saturating difference: a counter that restarted, say from 8 to 5, gives 0 and not a huge
// unsigned value.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
}  // namespace

// Turns running totals into per-sample differences and derives the host codes from the last ten
// samples. Codes switch on and off at different thresholds, so a value hovering near a limit does
// not make them flicker.
void HostLinkMonitor::sample(const HostTotals& t, Clock::time_point now) {
  // Wakes may come faster than sampling is useful. A skipped call leaves prev_ alone, so its
  // counts land in the next sample, and empties cleared_ so that a cleared code is reported once.
  if (last_sample_ && now - *last_sample_ < std::chrono::milliseconds(500)) {
    cleared_.clear();
    return;
  }
  last_sample_ = now;
  Sample s;
  s.received = minus(t.streams.received, prev_.streams.received);
  s.lost = minus(t.streams.gaps, prev_.streams.gaps);
  s.dropped = minus(t.streams.lagged, prev_.streams.lagged);
  reordered_ = minus(t.streams.reordered, prev_.streams.reordered);
  duplicated_ = minus(t.streams.duplicates, prev_.streams.duplicates);
  dropped_ = s.dropped;
  if (t.requests) {
    // Without earlier request statistics the difference is taken against a default RequestStats.
    const auto p = prev_.requests.value_or(tovi_client::backend::RequestStats{});
    s.requests = minus(t.requests->requests, p.requests);
    s.timeouts = minus(t.requests->request_timeouts, p.request_timeouts);
    retries_ = minus(t.requests->request_retries, p.request_retries);
    timeouts_ = s.timeouts;
  } else {
    retries_.reset();
    timeouts_.reset();
  }
  s.connected = t.connected;
  connected_ = t.connected;
  prev_ = t;
  ring_.push_back(s);
  while (ring_.size() > 10) ring_.pop_front();

  auto sum = [&](std::size_t last_n, auto field) {
    std::uint64_t v = 0;
    // Sums the newest last_n samples, or as many as the ring holds.
    const std::size_t from = ring_.size() > last_n ? ring_.size() - last_n : 0;
    for (std::size_t i = from; i < ring_.size(); ++i) v += field(ring_[i]);
    return v;
  };
  auto rx = [](const Sample& x) { return x.received; };
  auto lost = [](const Sample& x) { return x.lost; };
  auto reqs = [](const Sample& x) { return x.requests; };
  auto tos = [](const Sample& x) { return x.timeouts; };
  {
    const std::uint64_t total = sum(10, rx) + sum(10, lost);
    // At least 100 frames are needed before loss is judged. 980 received and 20 lost give 20 * 100
    // / 1000 = 2.0, which sets the flag.
    if (total >= 100 && static_cast<double>(sum(10, lost)) * 100.0 / static_cast<double>(total) >= 2.0) {
      loss_high_ = true;
    } else if (loss_high_ && ring_.size() >= 5) {
      // Reached when the ten-sample test above fails. The last five samples must then show under
      // 0.5 percent loss, such as 1 lost among 500 (0.2), or no traffic at all.
      const std::uint64_t t5 = sum(5, rx) + sum(5, lost);
      if (t5 == 0 || static_cast<double>(sum(5, lost)) * 100.0 / static_cast<double>(t5) < 0.5) loss_high_ = false;
    }
  }
  {
    const std::uint64_t r = sum(10, reqs), o = sum(10, tos);
    // 2 timeouts in 20 requests are 10 percent and set the flag; 2 in 30 are about 6.7 percent and
    // do not. It is released when the last five samples hold no timeout.
    if (r >= 20 && o >= 2 && static_cast<double>(o) * 100.0 / static_cast<double>(r) >= 10.0) {
      timeouts_high_ = true;
    } else if (timeouts_high_ && ring_.size() >= 5 && sum(5, tos) == 0) {
      timeouts_high_ = false;
    }
  }
  // A single dropped frame sets the flag at once. The fifth sample in a row without a drop clears
  // it, and a new drop restarts that count.
  if (s.dropped > 0) {
    dropped_flag_ = true;
    quiet_ = 0;
  } else if (dropped_flag_ && ++quiet_ >= 5) {
    dropped_flag_ = false;
  }
  std::set<std::uint16_t> codes;
  if (loss_high_) codes.insert(kHostLinkLossHigh);
  if (timeouts_high_) codes.insert(kHostRequestTimeoutHigh);
  if (dropped_flag_) codes.insert(kHostFrameDropped);
  if (!t.connected) codes.insert(kHostLinkDown);
  cleared_.clear();
  // The old codes must be compared with the new ones before codes_ is overwritten below.
  for (auto c : codes_) {
    if (!codes.count(c)) cleared_.insert(c);
  }
  codes_ = std::move(codes);
  // The loss rate covers this sample alone, not the ring. With no frames received or lost it has
  // no value; 97 received and 3 lost give 3.0.
  const std::uint64_t all = s.received + s.lost;
  loss_rate_ = all == 0 ? std::nullopt
                        : std::optional<double>(static_cast<double>(s.lost) * 100.0 / static_cast<double>(all));
}

// ---- components ----

namespace {

constexpr std::string_view kSupportAction = "Export a support package and contact after-sales support";

rec::Audience audience_of(std::string_view text) {
  if (text == "internal") return rec::Audience::Internal;
  if (text == "test") return rec::Audience::Test;
  // Unrecognised text falls to User, so an unfamiliar audience does not hide an entry.
  return rec::Audience::User;
}

// Maps the device's state numbers to the enum. Numbers above 3 become Unknown.
ComponentState state_of(std::uint8_t s) {
  switch (s) {
    case 0: return ComponentState::Confirming;
    case 1: return ComponentState::Online;
    case 2: return ComponentState::Offline;
    case 3: return ComponentState::NotInstalled;
    default: return ComponentState::Unknown;
  }
}

ComponentDiagnostics new_component(std::uint8_t id) {
  ComponentDiagnostics c;
  c.id = id;
  if (const auto* e = tovi_core::catalogue::lookup_hand_component(id)) {
    c.name = std::string(e->name);
    c.kind = std::string(e->kind);
    c.audience = audience_of(e->audience);
  } else {
    // An id missing from the catalogue still gets an entry, named for example "component_42". It
    // is marked Internal, so user_view leaves it out when the limit is below that audience.
    c.name = fmt::format("component_{}", id);
    c.kind = "unknown";
    c.audience = rec::Audience::Internal;
  }
  return c;
}

DiagValue value(std::string name, std::string unit, std::string stat, std::optional<double> v) {
  return DiagValue{std::move(name), std::move(unit), std::move(stat), v};
}

// An escalated code counts as an error whatever its colour, and at_warning excludes it, so an
// active code cannot be both.
bool at_error(const DiagCode& c) { return c.active && (c.escalated || c.display_level == "red"); }
bool at_warning(const DiagCode& c) { return c.active && !c.escalated && c.display_level == "yellow"; }

// Level, message and action of a component; `stale` as the builder found it.
void settle(ComponentDiagnostics& c, bool stale, bool keep_level = false) {
  // Sorting by code puts duplicates side by side for unique, which keeps the first. As the sort is
  // stable, the entry added first survives: an active entry added before an inactive one of the
  // same code wins.
  std::stable_sort(c.codes.begin(), c.codes.end(), [](const DiagCode& a, const DiagCode& b) { return a.code < b.code; });
  c.codes.erase(std::unique(c.codes.begin(), c.codes.end(),
                            [](const DiagCode& a, const DiagCode& b) { return a.code == b.code; }),
                c.codes.end());
  // These pointers look into c.codes, so the list must not change from here on. They end up at the
  // lowest-numbered active code of their class.
  const DiagCode* err = nullptr;
  const DiagCode* warn = nullptr;
  std::size_t not_green = 0;
  for (const auto& k : c.codes) {
    if (at_error(k) && !err) err = &k;
    if (at_warning(k) && !warn) warn = &k;
    if (k.active && k.display_level != "green") ++not_green;
  }
  const bool offline = c.state == ComponentState::Offline;
  if (!keep_level) {
    // The order of these tests is the priority. An active error wins even when the data is stale,
    // and a warning shows just when the component is neither stale, offline nor confirming.
    if (err) c.level = Level::Error;
    else if (stale || offline) c.level = offline ? Level::Error : Level::Stale;
    else if (c.state == ComponentState::Confirming) c.level = Level::Stale;
    else if (warn) c.level = Level::Warn;
    else c.level = Level::Ok;
    if (c.id == kHostComponent && offline) c.level = Level::Error;
  }
  const DiagCode* pick = err ? err : warn;
  if (pick) {
    const auto* e = tovi_core::catalogue::lookup_hand_error_code(pick->code);
    const std::string title = e ? std::string(e->title) : std::string("Unknown fault code");
    // The title belongs to the picked code, while the count covers the active codes that are not
    // green; three of them give "Title (3 codes active)".
    c.message = not_green >= 2 ? fmt::format("{} ({} codes active)", title, not_green) : title;
    // Codes missing from the catalogue and codes of grade 3 get the support text. make_code gives
    // escalated codes grade 3, so escalation changes the advice.
    c.action = (e == nullptr || pick->grade == 3) ? std::string(kSupportAction) : std::string(e->action);
    return;
  }
  switch (c.state) {
    case ComponentState::Confirming: c.message = "Waiting for the component to answer"; break;
    case ComponentState::Offline: c.message = "Component is offline"; break;
    case ComponentState::NotInstalled: c.message = "Not installed"; break;
    default: c.message.clear(); break;
  }
  c.action.clear();
}

// Compares the underlying enum values, so the declaration order of Level is also its severity
// order.
Level max_level(Level a, Level b) { return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b; }

// Sets the report level to the worst component level and lifts component 0 to it, so that
// component 0 stands for the whole hand. Other components keep their own level.
void raise_levels(rec::Diagnostics& r) {
  Level top = Level::Ok;
  for (const auto& c : r.components) top = max_level(top, c.level);
  r.level = top;
  for (auto& c : r.components) {
    if (c.id == 0) c.level = max_level(c.level, top);
  }
}

}  // namespace

// ---- user view ----

Diagnostics user_view(const Diagnostics& full, std::uint8_t limit) {
  Diagnostics v = full;
  // Components are added back one by one after filtering; the remaining report fields come from
  // the copy.
  v.components.clear();
  for (const auto& c : full.components) {
    if (static_cast<std::uint8_t>(c.audience) > limit) continue;
    ComponentDiagnostics k = c;
    const std::size_t before = k.codes.size();
    std::erase_if(k.codes, [&](const DiagCode& d) { return static_cast<std::uint8_t>(d.audience) > limit; });
    // The narrowest view also hides three values of component 0; wider views keep them.
    if (limit == 0 && k.id == 0) {
      std::erase_if(k.values, [](const DiagValue& d) {
        return d.name == "before_power_off_missed" || d.name == "unlisted_triggers" ||
               d.name == "flash_snapshot_available";
      });
    }
    // The old message or level may rest on a code that was just removed, so both are worked out
    // again. The stale flag is not known here, so a component at Stale keeps its level and gets
    // just a new message and action.
    if (k.codes.size() != before) settle(k, false, k.level == Level::Stale);
    v.components.push_back(std::move(k));
  }
  std::erase_if(v.before_power_off, [&](const DiagCode& d) { return static_cast<std::uint8_t>(d.audience) > limit; });
  // Recomputes the report level from the visible components. This works if the input was not
  // raised before, because component 0 would otherwise bring in the level of a hidden one.
  raise_levels(v);
  return v;
}

DiagnosticsFrame to_diagnostics_frame(const Diagnostics& r) {
  auto code = [](const DiagCode& c) {
    return gen::diagnostics_code::DiagnosticsCode{c.code, c.full_code, c.name, c.active, c.display_level};
  };
  static constexpr const char* kLevels[] = {"ok", "warn", "stale", "error"};
  // Indexed by the value of ComponentState, not by the device number that state_of takes, so the
  // entries must follow the enum's order.
  static constexpr const char* kStates[] = {"online", "confirming", "offline", "not_installed", "unknown"};
  DiagnosticsFrame f;
  // Just the low 32 bits of the sequence are carried, so the number in the frame wraps to 0 after
  // 4294967295.
  f.header.seq = static_cast<std::uint32_t>(r.seq);
  f.header.timestamp_us = r.timestamp_us;
  f.serial_number = r.serial_number;
  // The mask keeps the index inside the four entries; for states, the min below sends larger
  // values to "unknown".
  f.level = kLevels[static_cast<std::uint8_t>(r.level) & 3];
  for (const auto& c : r.components) {
    gen::diagnostics_entry::DiagnosticsEntry e;
    e.id = c.id;
    e.name = c.name;
    e.kind = c.kind;
    e.state = kStates[std::min<std::uint8_t>(static_cast<std::uint8_t>(c.state), 4)];
    e.level = kLevels[static_cast<std::uint8_t>(c.level) & 3];
    e.message = c.message;
    e.action = c.action;
    for (const auto& k : c.codes) e.codes.push_back(code(k));
    for (const auto& v : c.values) {
      // A missing value travels as a false flag plus NaN. Readers should test the flag, as they
      // should for the sample time, which becomes 0 when missing.
      e.values.push_back({v.name, v.unit, v.stat, v.value.has_value(), v.value.value_or(std::nan(""))});
    }
    e.sample_valid = c.sampled_at_us.has_value();
    e.sample_timestamp_us = c.sampled_at_us.value_or(0);
    f.components.push_back(std::move(e));
  }
  for (const auto& k : r.before_power_off) f.before_power_off.push_back(code(k));
  return f;
}

// ---- the monitor ----

DiagnosticsMonitor::DiagnosticsMonitor(std::string serial, DiagnosticsSource source, std::uint8_t limit,
                                       EscalationState esc, const HostTotals& start_totals, Clock::time_point start)
    : serial_(std::move(serial)), source_(source), limit_(limit), esc_(std::move(esc)), host_(start_totals),
      start_(start) {}

// Gives the latest time for the next wake if no frame arrives earlier. After a frame and a report
// at 10.0 s, publishing is due at 11.0 and silence at 11.5, so the result is 11.5. In continued
// silence the publish time takes over, giving one report per second.
Clock::time_point DiagnosticsMonitor::deadline() const {
  const auto publish = last_publish_.value_or(start_) + std::chrono::seconds(1);
  // Without a device source there is no frame to wait for, so just the one-second pace counts.
  if (source_ == DiagnosticsSource::None) return publish;
  const auto silence = last_frame_at_.value_or(start_) + std::chrono::milliseconds(1500);
  return std::max(publish, silence);
}

WakeOutput DiagnosticsMonitor::wake(const WakeInput& in) {
  std::optional<double> frame_interval_ms;
  // Arrival time is recorded even when the link is reported down. The interval stays empty for the
  // first frame and for wakes without one.
  if (in.frame && in.frame_at) {
    if (last_frame_at_) {
      frame_interval_ms = std::chrono::duration<double, std::milli>(*in.frame_at - *last_frame_at_).count();
    }
    last_frame_at_ = in.frame_at;
  }
  // Must run before the host component is built below, which reads the codes and rates of this
  // sample.
  host_.sample(in.host, in.now);
  const bool connected = in.host.connected;
  auto full = std::make_shared<FullReport>();
  Diagnostics& r = full->report;
  r.seq = seq_++;
  r.timestamp_us = in.now_unix_us;
  r.serial_number = serial_;
  full->fresh = in.frame.has_value() && connected;
  if (in.frame && connected) {
    // Escalation is updated before make_code runs, so a code that escalates with this frame is
    // already marked in this report. The time is passed in seconds.
    const EscalationFrame view = std::visit([](const auto& f) { return escalation_view(f); }, *in.frame);
    update_escalation(esc_, view, in.now_unix_us / 1'000'000);
  }

  auto make_code = [&](std::uint8_t comp, std::uint16_t code, bool active) {
    DiagCode d;
    d.code = code;
    d.full_code = error_codes::format_error_code(error_codes::kHandFamily, comp, code);
    d.active = active;
    d.escalated = esc_.is_escalated(comp, code);
    if (const auto* e = tovi_core::catalogue::lookup_hand_error_code(code)) {
      d.name = std::string(e->name);
      d.display_level = std::string(e->color);
      d.audience = audience_of(e->audience);
      d.grade = e->grade;
    } else {
      // A code missing from the catalogue is shown as red to the User audience; if active, it puts
      // its component at Error.
      d.name = "Unknown";
      d.display_level = "red";
      d.audience = rec::Audience::User;
      d.grade = 0;
    }
    if (d.escalated) d.grade = 3;
    return d;
  };
  std::vector<bool> stale;  // parallel to r.components
  // Finds a component or appends it, and keeps `stale` the same length as r.components. Appending
  // may move the vector, so a reference from an earlier call must not be used after a call with a
  // new id.
  auto component = [&](std::uint8_t id) -> ComponentDiagnostics& {
    for (std::size_t i = 0; i < r.components.size(); ++i) {
      if (r.components[i].id == id) return r.components[i];
    }
    r.components.push_back(new_component(id));
    stale.push_back(false);
    return r.components.back();
  };
  // Looks up without adding, so references stay valid. It returns the size when nothing matches,
  // so the component must exist before the result is used as an index.
  auto index_of = [&](std::uint8_t id) {
    for (std::size_t i = 0; i < r.components.size(); ++i) {
      if (r.components[i].id == id) return i;
    }
    return r.components.size();
  };

  if (in.frame && connected && std::holds_alternative<DiagFrame>(*in.frame)) {
    const auto& f = std::get<DiagFrame>(*in.frame);
    r.device_frame_seq = f.header.seq;
    auto& mb = component(0);
    mb.state = ComponentState::Online;
    mb.values = {value("power_on", "s", "now", f.power_on_s), value("power_on_total", "s", "now", f.power_on_total_s),
                 value("fault_free", "s", "now", f.fault_free_s),
                 value("before_power_off_missed", "count", "last_power_on", f.before_power_off_missed),
                 value("unlisted_triggers", "count", "last_1s", f.missed),
                 value("flash_snapshot_available", "bool", "now", f.flash_snapshot_available ? 1.0 : 0.0)};
    for (const auto& j : f.joints) {
      auto& c = component(j.component_id);
      c.state = state_of(j.state);
      // 0xFFFF means there is no sample, and sampled_at_us stays unset. Otherwise the age goes
      // from milliseconds to microseconds: 250 becomes 250000 and is subtracted from the current
      // time, stopping at 0.
      if (j.sample_age_ms != 0xFFFF) {
        const std::uint64_t age = static_cast<std::uint64_t>(j.sample_age_ms) * 1000;
        c.sampled_at_us = in.now_unix_us > age ? in.now_unix_us - age : 0;
      }
      // Each measurement has its own valid bit. With valid = 5, bits 0 and 2 are set, so
      // temperature and current are reported while voltage and peak current are left empty.
      auto bit = [&](int b) { return (j.valid >> b) & 1; };
      c.values = {value("run_state", "enum", "last", j.run_state == 0xFF ? std::nullopt : std::optional<double>(j.run_state)),
                  value("mcu_temperature", "degC", "last_1s_max", bit(0) ? rec::finite_or_none(j.mcu_temp_max_c) : std::nullopt),
                  value("bus_voltage", "V", "last_1s_min", bit(1) ? rec::finite_or_none(j.vbus_min_v) : std::nullopt),
                  value("current", "A", "last_1s_rms", bit(2) ? rec::finite_or_none(j.current_rms_a) : std::nullopt),
                  value("current_peak", "A", "last_1s_max", bit(3) ? rec::finite_or_none(j.current_peak_a) : std::nullopt)};
      unsigned& n = silent_[j.component_id];
      // Counts diagnostic frames in a row in which a joint claims to be online but delivers
      // neither run state nor measurements. The third marks it stale; a frame with data resets the
      // count, so one or two gaps are tolerated.
      n = (j.run_state == 0xFF && j.state == 1 && j.valid == 0) ? n + 1 : 0;
      if (n >= 3) stale[index_of(j.component_id)] = true;
    }
    for (const auto& b : f.buses) {
      auto& c = component(b.component_id);
      c.state = state_of(b.state);
      c.values = {value("online_nodes", "count", "now", b.online_nodes)};
    }
    for (const auto& t : f.fingertips) {
      auto& c = component(t.component_id);
      c.state = state_of(t.state);
      c.values = {value("model", "id", "now", (t.valid & 1) ? std::optional<double>(t.model) : std::nullopt)};
    }
    {
      auto& c = component(kImuComponent);
      c.state = state_of(f.imu.state);
      c.values = {value("rate", "Hz", "last_1s", (f.imu.valid & 1) ? std::optional<double>(f.imu.rate_hz) : std::nullopt)};
    }
    // A code may belong to a component not seen above; component() then creates it, so the code is
    // not lost.
    for (const auto& k : f.codes) component(k.component_id).codes.push_back(make_code(k.component_id, k.code, k.active));
    // Codes from before the last power-off are history and are entered as inactive.
    for (const auto& k : f.before_power_off) r.before_power_off.push_back(make_code(k.component_id, k.code, false));
  } else if (in.frame && connected) {
    const auto& f = std::get<HmsCodesFrame>(*in.frame);
    r.device_frame_seq = f.header.seq;
    auto& mb = component(0);
    mb.state = ComponentState::Online;
    mb.values = {value("power_on", "s", "now", f.power_on_s), value("power_on_total", "s", "now", f.power_on_total_s),
                 value("fault_free", "s", "now", std::nullopt),
                 value("before_power_off_missed", "count", "last_power_on", f.before_power_off_missed),
                 value("unlisted_triggers", "count", "last_1s", f.missed)};
    // This frame type has no active flag per code, so a listed code counts as active. Components
    // other than 0 appear in this branch just through their codes.
    for (const auto& k : f.codes) component(k.component_id).codes.push_back(make_code(k.component_id, k.code, true));
    for (const auto& k : f.before_power_off) r.before_power_off.push_back(make_code(k.component_id, k.code, false));
  } else if (previous_) {
    // Without a usable frame the last known components are repeated and marked stale, and
    // r.device_frame_seq is not set, which tells select_evidence_trigger that no device data was
    // evaluated. The host entry is skipped because it is rebuilt below.
    for (const auto& c : previous_->components) {
      if (c.id == kHostComponent) continue;
      r.components.push_back(c);
      stale.push_back(true);
    }
    r.before_power_off = previous_->before_power_off;
  } else {
    // Nothing has been received yet, but component 0 must exist so that raise_levels can show the
    // overall level on it.
    component(0);
  }
  if (source_ != DiagnosticsSource::Full) {
    auto& mb = component(0);
    // Components repeated from the previous report already contain this code, so it is removed
    // before being added again.
    std::erase_if(mb.codes, [](const DiagCode& d) { return d.code == kDiagnosticsUnsupported; });
    mb.codes.push_back(make_code(0, kDiagnosticsUnsupported, true));
  }
  {
    auto& h = component(kHostComponent);
    h.codes.clear();
    h.state = connected ? ComponentState::Online : ComponentState::Offline;
    for (auto c : host_.codes()) h.codes.push_back(make_code(kHostComponent, c, true));
    // Cleared codes are added as inactive after the active ones. They appear in one report, since
    // the next call of sample replaces or empties the set.
    for (auto c : host_.cleared()) h.codes.push_back(make_code(kHostComponent, c, false));
    auto count = [](std::optional<std::uint64_t> v) {
      return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
    };
    const double up = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(in.now - start_).count());
    h.values = {value("connected", "s", "now", up),
                value("loss_rate", "%", "last_1s", host_.loss_rate()),
                value("reordered_frames", "count", "last_1s", count(host_.reordered())),
                value("duplicate_frames", "count", "last_1s", count(host_.duplicated())),
                value("request_retries", "count", "last_1s", count(host_.retries())),
                value("request_timeouts", "count", "last_1s", count(host_.timeouts())),
                value("dropped_frames", "count", "last_1s", count(host_.dropped())),
                value("frame_interval", "ms", "last", frame_interval_ms)};
  }
  // HMS-only reports cannot vouch for a quiet component.
  const bool hms = in.frame && connected && std::holds_alternative<HmsCodesFrame>(*in.frame);
  for (std::size_t i = 0; i < r.components.size(); ++i) {
    auto& c = r.components[i];
    // Runs once the codes are complete, because level and message depend on the whole list.
    settle(c, stale[i]);
    if (hms && c.id != 0 && c.id != kHostComponent && c.level == Level::Ok) {
      c.level = Level::Stale;
      stale[i] = true;
    }
  }
  // The filtered view must start from levels that are not yet raised; afterwards component 0 would
  // already carry the level of components the user may not see.
  Diagnostics before_raise = r;
  raise_levels(r);

  WakeOutput out;
  // The caller is told that the escalation state needs storing; the flag is not reset here.
  out.store_escalation = esc_.dirty;
  std::set<std::uint16_t> host_active;
  // The host component exists by now, so this lookup adds nothing to the report.
  for (const auto& k : component(kHostComponent).codes) {
    if (k.active) host_active.insert(k.code);
  }
  // Events come from comparing the active host codes with those of the last wake, so a lasting
  // code logs once. Going from {A, B} to {B, C} gives Cleared for A, then Active for C.
  for (auto c : previous_host_active_) {
    if (!host_active.count(c)) out.host_events.push_back(error_codes::code_event(error_codes::LogEvent::Kind::Cleared, {kHostComponent, c}));
  }
  for (auto c : host_active) {
    if (!previous_host_active_.count(c)) out.host_events.push_back(error_codes::code_event(error_codes::LogEvent::Kind::Active, {kHostComponent, c}));
  }
  previous_host_active_ = std::move(host_active);
  out.user = user_view(before_raise, limit_);
  out.user.level = Level::Ok;
  raise_levels(out.user);
  // Keeps a copy for wakes without a frame. Its raised levels do no harm there, because settle
  // works them out again.
  previous_ = r;
  last_publish_ = in.now;
  out.full = std::move(full);
  return out;
}

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
