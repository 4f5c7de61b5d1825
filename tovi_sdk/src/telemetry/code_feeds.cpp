/*
 * Turns decoded device frames into telemetry reports, using per-device registries keyed by serial
 * and tagged with a generation. Registration fills the registries and installs a hook table
 * through which the error-code side hands in frames and starts the period log. Each handler
 * updates its registry entry inside a callback, collects what is worth reporting into locals, and
 * sends it once the callback has returned. Sending depends on telemetry being enabled, but the
 * entries are updated and the report is returned either way.
 */
#include "tovi_sdk/telemetry/code_feeds.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_core/catalogue/error_catalogue.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error_codes/code_log.hpp"
#include "tovi_sdk/error_codes/error_codes.hpp"
#include "tovi_sdk/error_codes/streams.hpp"
#include "tovi_sdk/telemetry/device_source.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::telemetry {

namespace rt = tovi_core::rt;
using device::log_text;

// Leaked: reached from tasks that may outlive static destruction.
DeviceRegistry<PowerEntry>& mtbf_registry() {
  static auto* r = new DeviceRegistry<PowerEntry>();
  return *r;
}
// Holds the same entry type as the MTBF registry but stays separate: the two are fed by different
// frame types, and each needs its own state and power-on times.
DeviceRegistry<PowerEntry>& mtbd_registry() {
  static auto* r = new DeviceRegistry<PowerEntry>();
  return *r;
}
DeviceRegistry<CodeReportEntry>& code_report_registry() {
  static auto* r = new DeviceRegistry<CodeReportEntry>();
  return *r;
}
DeviceRegistry<CodeCountEntry>& code_count_registry() {
  static auto* r = new DeviceRegistry<CodeCountEntry>();
  return *r;
}
DeviceRegistry<SoftLimitEntry>& soft_limit_registry() {
  static auto* r = new DeviceRegistry<SoftLimitEntry>();
  return *r;
}

void install_code_telemetry() {
  // The table is handed over by address, so it has static storage and stays valid after this
  // function returns.
  static const error_codes::CodeTelemetry feeds{
      .on_frame =
          [](const std::string& serial, std::optional<std::uint64_t> generation, const HmsCodesFrame& f, bool hand) {
            (void)report_frame_to_telemetry(serial, generation, f);
            (void)report_new_codes(serial, generation, f, hand);
          },
      .generation = [](const std::string& serial) -> std::optional<std::uint64_t> {
        if (auto ctx = telemetry_event_policy(serial)) return ctx->generation;
        return std::nullopt;
      },
      .running = [] { return telemetry_state() != nullptr; },
      .period_log = &run_mtbd_period_log,
  };
  static std::once_flag once;
  std::call_once(once, [] { error_codes::set_code_telemetry(&feeds); });
}

// Ties one device generation to its feeds. MTBD and code counting are optional and get an entry
// only when the matching flag in res is set. The result is the receiving end of the code-count
// trigger, or nullopt when counting is off or the insert is refused.
std::optional<CodeCountTrigger> register_code_feeds(const std::string& serial, std::uint8_t family,
                                                    std::uint64_t generation, CodeFeedResources res) {
  install_code_telemetry();
  (void)mtbf_registry().insert_if_newer(serial, PowerEntry{generation, family});
  if (res.mtbd) (void)mtbd_registry().insert_if_newer(serial, PowerEntry{generation, family});
  (void)code_report_registry().insert_if_newer(serial, CodeReportEntry{generation, family, {}});
  std::optional<CodeCountTrigger> trigger;
  if (res.code_counts) {
    // The channel carries no data, only a wakeup, so one slot is enough. The sender lives in the
    // registry entry, where report_new_codes finds it.
    auto [tx, rx] = rt::mpsc::channel<std::monostate>(1);
    CodeCountEntry e;
    e.generation = generation;
    e.family = family;
    e.trigger = std::move(tx);
    // The receiver is passed on only if the entry holding its sender went in; otherwise the caller
    // would wait on a trigger nobody fires.
    if (code_count_registry().insert_if_newer(serial, std::move(e))) trigger = std::move(rx);
  }
  (void)soft_limit_registry().insert_if_newer(serial, SoftLimitEntry{generation, family, {}});
  return trigger;
}

namespace {
const tovi_core::catalogue::ErrorCatalogueEntry* entry_of(std::uint8_t family, std::uint16_t code) {
  return error_codes::catalogue_entry_for(family, code);
}
std::vector<ComponentCode> codes_of(const HmsCodesFrame& f) {
  std::vector<ComponentCode> v;
  v.reserve(f.codes.size());
  for (const auto& c : f.codes) v.push_back({c.component_id, c.code});
  return v;
}
}  // namespace

// A code absent from the catalogue is reported rather than dropped. A known one is held back if
// its level is "Warning" or its test field is nonzero.
bool should_report_code(std::uint8_t family, std::uint16_t code) {
  const auto* e = entry_of(family, code);
  if (e == nullptr) return true;
  return e->level != "Warning" && e->test == 0;
}

// Builds one report from a batch of samples. error_codes, iq_a and speed_rad_s are parallel: index
// i in each comes from sample i. Returns nullopt for an empty batch, a family other than hand or
// glove, or a catalogue with no "SoftLimitHit" entry.
std::optional<JointSoftLimit> build_joint_soft_limit_report(std::uint8_t family, std::span<const SoftLimitSample> s) {
  if (s.empty() || (family != error_codes::kHandFamily && family != error_codes::kGloveFamily)) return std::nullopt;
  std::optional<std::uint16_t> code;
  const auto table = family == error_codes::kHandFamily ? tovi_core::catalogue::hand_error_catalogue()
                                                          : tovi_core::catalogue::glove_error_catalogue();
  for (const auto& e : table) {
    if (e.name == "SoftLimitHit") {
      code = e.code;
      break;
    }
  }
  if (!code) return std::nullopt;
  JointSoftLimit r;
  r.trigger = "softlimit";
  r.count = static_cast<std::uint32_t>(s.size());
  // Seeded from the first sample so the loop finds the true minimum; the empty check above makes
  // front() valid.
  r.active_min = s.front().active_min;
  for (const auto& x : s) {
    r.error_codes.push_back(error_codes::format_error_code(family, x.node_id, *code));
    r.iq_a.push_back(x.iq_a);
    r.speed_rad_s.push_back(x.speed_rad_s);
    r.active_min = std::min(r.active_min, x.active_min);
  }
  return r;
}

FrameReports report_frame_to_telemetry(const std::string& serial, std::optional<std::uint64_t> generation,
                                       const HmsCodesFrame& f) {
  FrameReports out;
  (void)mtbf_registry().with(serial, generation, [&](PowerEntry& e) {
    // State is overwritten with 0 or 1 a few lines down, so the first power-on time is taken only
    // from a frame that still finds 2 here. This test must stay ahead of that assignment.
    if (e.state == 2) e.first_power_on_s = f.power_on_s;
    e.power_on_s = f.power_on_s;
    e.power_on_total_s = f.power_on_total_s;
    e.last_fall_s = f.last_fall_s;
    e.state = f.codes.empty() ? 0 : 1;
    // Only the rising edge yields a report, so a fault that persists over many frames is counted
    // once. If every code is filtered out, the report still goes out with an empty code list.
    if (!f.codes.empty() && f.fault_rising) {
      MtbfReport r;
      for (const auto& c : f.codes) {
        if (should_report_code(e.family, c.code)) {
          r.error_codes.push_back(error_codes::format_error_code(e.family, c.component_id, c.code));
        }
      }
      r.healthy_sec = f.fault_free_sec;
      r.active_min = f.power_on_total_s / 60;
      out.mtbf = std::move(r);
    }
  });
  if (out.mtbf && device_telemetry_enabled()) track_mtbf_report(*out.mtbf, serial);
  std::vector<SoftLimitSample> samples;
  std::uint8_t family = 0;
  (void)soft_limit_registry().with(serial, generation, [&](SoftLimitEntry& e) {
    // Swapping empties pending, so each sample goes into one batch only. If the callback does not
    // run, samples stays empty and the builder returns nullopt.
    samples.swap(e.pending);
    family = e.family;
  });
  out.soft_limit = build_joint_soft_limit_report(family, samples);
  if (out.soft_limit && device_telemetry_enabled()) track_joint_softlimit(*out.soft_limit, serial);
  return out;
}

std::optional<CodeReport> report_new_codes(const std::string& serial, std::optional<std::uint64_t> generation,
                                           const HmsCodesFrame& f, bool truncation) {
  std::vector<std::string> texts;
  (void)code_report_registry().with(serial, generation, [&](CodeReportEntry& e) {
    const auto listed = codes_of(f);
    // The set removes duplicates, so a code listed twice for one component gives one text.
    std::set<ComponentCode> current(listed.begin(), listed.end());
    const error_codes::ListedCodes view{listed, f.truncated_components};
    for (const auto& c : current) {
      if (!e.reported.count(c) && should_report_code(e.family, c.second)) {
        texts.push_back(error_codes::format_error_code(e.family, c.first, c.second));
      }
    }
    // The remembered set is rebuilt, not just extended. With A and B remembered and a frame
    // listing B and C, only C is new; afterwards B and C are remembered, and A too if truncation
    // may have hidden it. Otherwise A is forgotten and is reported again when it returns. Filtered
    // codes are remembered as well.
    std::set<ComponentCode> reported = current;
    for (const auto& c : e.reported) {
      if (error_codes::possibly_hidden(view, truncation, c)) reported.insert(c);
    }
    e.reported = std::move(reported);
  });
  if (texts.empty()) return std::nullopt;
  CodeReport r{std::move(texts), f.power_on_total_s / 60};
  (void)code_count_registry().with(serial, generation, [](CodeCountEntry& e) { (void)e.trigger.try_send(std::monostate{}); });
  if (device_telemetry_enabled()) track_code_report(r, serial);
  return r;
}

std::optional<MtbdReport> report_mtbd_period(const std::string& serial, std::optional<std::uint64_t> generation,
                                             const MtbdPeriodFrame& f) {
  std::optional<MtbdReport> out;
  bool silent_edge = false;
  (void)mtbd_registry().with(serial, generation, [&](PowerEntry& e) {
    if (e.state == 2) e.first_power_on_s = f.power_on_s;
    e.power_on_s = f.power_on_s;
    e.power_on_total_s = f.power_on_total_s;
    e.last_fall_s = f.last_fall_s;
    e.state = f.active ? 1 : 0;
    // Leaves only the callback; the power fields above are already updated for frames without a
    // rising edge.
    if (!f.rising) return;
    bool reportable = false;
    if (f.rise_code != 0) {
      const auto* c = entry_of(e.family, f.rise_code);
      // A catalogued code needs only test == 0 here, so warnings qualify, unlike in
      // should_report_code. An unknown code is judged by its low byte: 0x0201 is rejected, 0x0202
      // is accepted. Code 0 is never reportable.
      reportable = c ? c->test == 0 : (f.rise_code & 0xFF) != 1;
    }
    if (reportable) {
      out = MtbdReport{{error_codes::format_error_code(e.family, f.rise_component_id, f.rise_code)}, f.free_sec,
                       f.power_on_total_s / 60};
    } else {
      silent_edge = true;
    }
  });
  if (silent_edge) {
    TOVI_LOG_DEBUG(kMtbdTarget, "{} MTBD rising edge at power_on_s={} carries no reportable code (0x{:04X}), no sample",
                   log_text(serial), f.power_on_s, f.rise_code);
  }
  if (out && device_telemetry_enabled()) track_mtbd_report(*out, serial);
  return out;
}

namespace {
template <class T>
rt::Task<tovi_core::Result<T, rt::JoinError>> joined(rt::JoinHandle<T> h) {
  co_return co_await h;
}
}  // namespace

// Subscribes to the period stream and feeds each frame to report_mtbd_period until the stream
// ends. The parameters are taken by value so they live in the coroutine frame across suspensions.
rt::Task<void> run_mtbd_period_log(device::ToviDevice dev, std::string serial, std::optional<std::uint64_t> generation) {
  // The job is made in its own statement: a lambda temporary inside a co_await expression is
  // destroyed twice by GCC 12.
  auto job = subscription_hub::hub_runtime().spawn_blocking([dev] { return dev.subscribe_raw("mtbd_periods"); });
  // Two results are nested: the outer one tells whether the blocking task completed, the inner one
  // whether the subscription succeeded. Both must be checked before the stream is taken out.
  auto sub = co_await joined(std::move(job));
  if (!sub) {
    TOVI_LOG_DEBUG(kMtbdTarget, "[{}] period stream task failed to start: {}", log_text(serial), sub.error().to_string());
    co_return;
  }
  if (!*sub) {
    TOVI_LOG_DEBUG(kMtbdTarget, "[{}] mtbd_periods subscribe failed, MTBD disabled: {}", log_text(serial),
                   sub->error().to_string());
    co_return;
  }
  auto stream = std::move(*sub).value();
  for (;;) {
    auto r = co_await stream.recv_async();
    if (!r) {
      // Lagging loses frames but leaves the stream usable, so the loop goes on; any other receive
      // error ends the task.
      if (r.error().kind() == tovi_client::ClientError::Kind::Lagged) {
        TOVI_LOG_WARN(kMtbdTarget, "{} mtbd_periods stream lagged, {} frames dropped", log_text(serial), r.error().count());
        continue;
      }
      TOVI_LOG_DEBUG(kMtbdTarget, "{} mtbd_periods stream ended: {}", log_text(serial), r.error().to_string());
      co_return;
    }
    auto f = tovi_core::codec::from_postcard<MtbdPeriodFrame>(**r);
    if (!f) {
      TOVI_LOG_WARN(kMtbdTarget, "{} mtbd_periods frame decode failed ({} bytes): {}", log_text(serial), (*r)->size(),
                    tovi_core::codec::to_string(f.error()));
      // A frame that cannot be decoded costs only itself; the subscription is kept.
      continue;
    }
    (void)report_mtbd_period(serial, generation, *f);
  }
}

}  // namespace tovi_sdk::telemetry
