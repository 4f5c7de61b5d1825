/*
 * Turns the hms_codes frames of a glove or hand into error-code log lines, with a detached task
 * for the device. attach_error_code_streams picks and spawns the task; it subscribes, decodes
 * frames in follow_codes and passes them to a GloveCodeLog or HandCodeLog, which feeds telemetry,
 * lets its tracker work out what became active or cleared, and writes the events. A glove also
 * mixes in codes raised by the SDK, read from a shared registry, and adjusts the fault statistics
 * to match; without hms_codes it polls that registry alone.
 */
#include "tovi_sdk/error_codes/streams.hpp"

#include <algorithm>
#include <atomic>

#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_sdk::error_codes {

namespace rt = tovi_core::rt;
using device::log_text;
using Kind = LogEvent::Kind;

namespace {

// Borrowed, not owned: an installed table must stay alive while a reader may still use it, even
// after being replaced. The release store and acquire load pair up, so a reader that sees the
// pointer also sees the table's contents.
std::atomic<const CodeTelemetry*> g_code_telemetry{nullptr};

const CodeTelemetry* code_telemetry() { return g_code_telemetry.load(std::memory_order_acquire); }

void feed_frame(const std::string& serial, std::optional<std::uint64_t> generation, const HmsCodesFrame& f,
                bool hand) {
  // Does nothing without a table or without an on_frame hook, so callers need no check.
  if (const auto* t = code_telemetry(); t && t->on_frame) t->on_frame(serial, generation, f, hand);
}

}  // namespace

void set_code_telemetry(const CodeTelemetry* feeds) { g_code_telemetry.store(feeds, std::memory_order_release); }

// Needs top nibble 2 and a low byte other than 1, with 0x2001 as the exception. 0x2102 passes,
// 0x2101 fails on its low byte and 0x3102 on its top nibble.
bool is_error_level_code(std::uint16_t code) {
  if ((code & 0xF000) != 0x2000) return false;
  return (code & 0xFF) != 1 || code == 0x2001;  // 0x2001: raised by the SDK on a finger
}

namespace {

std::vector<ComponentCode> codes_of(const HmsCodesFrame& f) {
  std::vector<ComponentCode> v;
  v.reserve(f.codes.size());
  for (const auto& c : f.codes) v.push_back({c.component_id, c.code});
  return v;
}

bool any_error_level(const std::vector<ComponentCode>& v) {
  return std::any_of(v.begin(), v.end(), [](const ComponentCode& c) { return is_error_level_code(c.second); });
}

void append_changes(std::vector<LogEvent>& out, const std::vector<CodeEvent>& changes) {
  for (const auto& c : changes) {
    out.push_back(code_event(c.kind == CodeEvent::Kind::Active ? Kind::Active : Kind::Cleared, {c.component, c.code}));
  }
}

// The first frame's StreamAttached and before-power-off events.
void attach_events(std::vector<LogEvent>& out, const HmsCodesFrame& f) {
  LogEvent a{Kind::StreamAttached};
  a.fault_rising = f.fault_rising;
  a.power_on_total_s = f.power_on_total_s;
  a.power_on_s = f.power_on_s;
  a.fault_free_sec = f.fault_free_sec;
  a.last_fall_s = f.last_fall_s;
  out.push_back(a);
  std::vector<ComponentCode> bpo;
  for (const auto& c : f.before_power_off) bpo.push_back({c.component_id, c.code});
  // Sorted by component, then code, so the log order does not depend on the order in the frame.
  std::sort(bpo.begin(), bpo.end());
  for (const auto& c : bpo) out.push_back(code_event(Kind::ActiveBeforePowerOff, c));
  if (f.before_power_off_missed != 0) {
    LogEvent o{Kind::PowerOffOverflow};
    o.count = f.before_power_off_missed;
    out.push_back(o);
  }
}

// The lines of one update, then every tenth update the still-active summary.
void write_update(std::uint8_t family, const std::string& serial, const std::vector<LogEvent>& events,
                  const CodeTracker& tracker) {
  write_code_log_events(family, serial, events);
  if (!tracker.summary_due()) return;
  const std::vector<ComponentCode> active(tracker.active().begin(), tracker.active().end());
  if (family == kGloveFamily) {
    (void)glove::still_active_summary(serial, active);
  } else {
    (void)hand::still_active_summary(serial, active);
  }
}

}  // namespace

// ---- glove ----

void GloveFaultStats::apply(HmsCodesFrame& f, const std::vector<ComponentCode>& sdk_codes) {
  // Power-on time running backwards means the device restarted: remembered times belong to an
  // earlier count and are dropped, and this frame is treated as a first one. 5 s after 900 s is a
  // restart; an equal value is not.
  const bool restart = seen_ && f.power_on_s < prev_power_on_s_;
  if (restart) {
    sdk_fall_s_ = fall_s_ = held_free_s_ = 0;
    sdk_seen_ = present_prev_ = sdk_active_prev_ = false;
  }
  const bool first = !seen_ || restart;
  seen_ = true;
  prev_power_on_s_ = f.power_on_s;
  const bool dev = any_error_level(codes_of(f));
  const bool sdk = any_error_level(sdk_codes);
  if (first) {
    // The state before the first frame is inferred from the device: an error with fault_rising set
    // was absent before, one without it was already there and must not count as a new rise.
    present_prev_ = dev ? !f.fault_rising : false;
    fall_s_ = f.last_fall_s;
    held_free_s_ = f.fault_free_sec;
  }
  sdk_seen_ = sdk_seen_ || sdk;
  // Until an error-level SDK code shows up, the device's numbers pass through unchanged and are
  // mirrored as the starting point for the merged path. sdk_seen_ then holds until a restart,
  // because the device's statistics do not include SDK faults.
  if (!sdk_seen_) {
    present_prev_ = dev;
    fall_s_ = f.last_fall_s;
    held_free_s_ = f.fault_free_sec;
    return;
  }
  // Noted even if a device error keeps the fault present. Must run before the falling branch,
  // which reads sdk_fall_s_.
  if (!sdk && sdk_active_prev_) sdk_fall_s_ = f.power_on_s;
  sdk_active_prev_ = sdk;
  const bool present = dev || sdk;
  const bool rising = present && !present_prev_;
  const bool falling = present_prev_ && !present;
  // The combined fault ends with the later of the two sources. If the SDK falls at 100 s and the
  // device's last_fall_s is 40, fall_s_ becomes 100; free is 0 in this frame and 30 at 130 s. If
  // the device fell last, the times match and its own fault_free_sec is used.
  if (falling) fall_s_ = std::max(sdk_fall_s_, f.last_fall_s);
  const std::uint32_t free = fall_s_ == f.last_fall_s ? f.fault_free_sec
                             : f.power_on_s > fall_s_ ? f.power_on_s - fall_s_
                                                      : 0;
  // Freezes the fault-free span that this rise ended; the frame reports the held value for as long
  // as the fault is present.
  if (rising) held_free_s_ = free;
  present_prev_ = present;
  f.fault_rising = rising;
  f.last_fall_s = fall_s_;
  f.fault_free_sec = present ? held_free_s_ : free;
}

void GloveCodeLog::set_history(const HmsErrorHistory& h) {
  // Entries wait here until on_frame writes them with the first frame, so this must be called
  // before that frame. A second call replaces the earlier set.
  pending_history_.clear();
  for (const auto& e : h.entries) {
    LogEvent ev{Kind::History};
    ev.first_active_us = e.first_active_us;
    ev.last_active_us = e.last_active_us;
    ev.last_cleared_us = e.last_cleared_us;
    ev.code = e.code;
    ev.count = e.count;
    ev.component = e.component_id;
    ev.active = e.active;
    pending_history_.push_back(ev);
  }
  if (h.overflow != 0) {
    LogEvent o{Kind::HistoryFull};
    o.count = h.overflow;
    pending_history_.push_back(o);
  }
}

HmsCodesFrame GloveCodeLog::on_frame(HmsCodesFrame f) {
  const auto sdk = reg_ ? reg_->snapshot() : std::vector<ComponentCode>{};
  // Must come before the merge below: apply reads f.codes as the device's own list, and merged SDK
  // codes would pass for device faults.
  stats_.apply(f, sdk);
  // std::unique drops only neighbouring duplicates, hence the sort; a pair reported by both device
  // and SDK is then listed once. Without SDK codes the device's order is kept.
  if (!sdk.empty()) {
    auto all = codes_of(f);
    all.insert(all.end(), sdk.begin(), sdk.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    f.codes.clear();
    for (const auto& c : all) f.codes.push_back({c.first, c.second});
  }
  // Telemetry gets the merged codes and adjusted statistics, whereas the hand's feed gets the
  // frame as received.
  feed_frame(serial_, generation_, f, false);
  std::vector<LogEvent> events;
  if (first_) {
    first_ = false;
    attach_events(events, f);
    events.insert(events.end(), pending_history_.begin(), pending_history_.end());
    pending_history_.clear();
  }
  const auto listed = codes_of(f);
  append_changes(events, tracker_.apply(ListedCodes{listed, {}}, false, false));
  if (f.missed != 0) {
    LogEvent t{Kind::TableFull};
    t.count = f.missed;
    events.push_back(t);
  }
  write_update(kGloveFamily, label_, events, tracker_);
  return f;
}

void GloveCodeLog::on_tick() {
  // The registry snapshot stands in for a frame's code list. There is no device data here, so no
  // attach, history or table-full events arise and telemetry is not fed.
  const auto sdk = reg_ ? reg_->snapshot() : std::vector<ComponentCode>{};
  std::vector<LogEvent> events;
  append_changes(events, tracker_.apply(ListedCodes{sdk, {}}, false, false));
  write_update(kGloveFamily, label_, events, tracker_);
}

// ---- hand ----

void HandCodeLog::on_frame(const HmsCodesFrame& f) {
  feed_frame(serial_, generation_, f, true);
  std::vector<LogEvent> events;
  if (first_) {
    first_ = false;
    attach_events(events, f);
  }
  const auto listed = codes_of(f);
  append_changes(events, tracker_.apply(ListedCodes{listed, f.truncated_components}, true, true));
  if (f.missed != 0) {
    LogEvent t{Kind::ActivationsNotListed};
    t.count = f.missed;
    events.push_back(t);
  }
  write_update(kHandFamily, label_, events, tracker_);
}

// ---- tasks ----

namespace {

// The handle is taken by value so that it lives in this coroutine's frame until the await is done.
template <class T>
rt::Task<tovi_core::Result<T, rt::JoinError>> joined(rt::JoinHandle<T> h) {
  co_return co_await h;
}

// Carries the blocking job's outcome back to the task. history and history_error are never both
// set, and both stay empty when no history was requested.
struct Startup {
  SdkResult<tovi_client::backend::RawStream> sub;
  std::optional<std::vector<std::uint8_t>> history;
  std::optional<std::string> history_error;
};

// Receives frames until the stream ends; `frame` is called with each decoded one.
template <class F>
rt::Task<void> follow_codes(tovi_client::backend::RawStream& stream, const std::string& serial, F frame) {
  // The caller must keep stream and serial alive until this task ends, as both are references. Lag
  // or an undecodable frame costs only the frames concerned; other receive errors end the loop.
  for (;;) {
    auto r = co_await stream.recv_async();
    if (!r) {
      if (r.error().kind() == tovi_client::ClientError::Kind::Lagged) {
        TOVI_LOG_WARN(kErrorCodesTarget, "{} hms_codes stream lagged, {} frames dropped", log_text(serial),
                      r.error().count());
        continue;
      }
      TOVI_LOG_DEBUG(kErrorCodesTarget, "{} hms_codes stream ended: {}", log_text(serial), r.error().to_string());
      co_return;
    }
    auto f = tovi_core::codec::from_postcard<HmsCodesFrame>(**r);
    if (!f) {
      TOVI_LOG_WARN(kErrorCodesTarget, "{} hms_codes frame decode failed ({} bytes): {}", log_text(serial),
                    (*r)->size(), tovi_core::codec::to_string(f.error()));
      continue;
    }
    frame(std::move(*f));
  }
}

rt::Task<void> run_glove_error_code_log(device::ToviDevice dev, std::string serial, bool has_codes, bool has_history,
                                        std::shared_ptr<SdkCodeRegistry> reg,
                                        std::optional<std::uint64_t> generation) {
  GloveCodeLog log(serial, generation, reg);
  if (!has_codes) {
    write_error_code_line(false, kLevelInfo,
                          fmt::format("{} SDK error-code log attached without device hms_codes", log_text(serial)));
    rt::Interval tick(std::chrono::seconds(1), rt::MissedTickBehavior::Skip);
    for (;;) {
      (void)co_await tick.tick();
      // With no stream whose end could stop the task, a lost connection is noticed here, at the
      // next tick.
      if (!dev.is_connected()) {
        unregister_error_code_log(serial, reg);
        co_return;
      }
      log.on_tick();
    }
  }
  // The job is made in its own statement: a lambda temporary inside a co_await expression is
  // destroyed twice by GCC 12.
  auto job = subscription_hub::hub_runtime().spawn_blocking([dev, has_history] {
    // Subscribing and reading run on a blocking thread so they do not stall the runtime's tasks.
    // The subscription is requested first, so it is not delayed by the history read.
    Startup s{dev.subscribe_raw("hms_codes"), std::nullopt, std::nullopt};
    if (has_history) {
      auto h = dev.get("hms_history");
      if (h) s.history = std::move(*h);
      else s.history_error = h.error().to_string();
    }
    return s;
  });
  auto start = co_await joined(std::move(job));
  if (!start) {
    TOVI_LOG_DEBUG(kErrorCodesTarget, "[{}] error-code log task failed to start: {}", log_text(serial),
                   start.error().to_string());
    unregister_error_code_log(serial, reg);
    co_return;
  }
  // A failed history read is not fatal. A good one must reach the log before follow_codes delivers
  // the first frame.
  if (start->history_error) {
    TOVI_LOG_WARN(kErrorCodesTarget, "{} error history read failed: {}", log_text(serial), *start->history_error);
  } else if (start->history) {
    auto h = tovi_core::codec::from_postcard<HmsErrorHistory>(*start->history);
    if (h) {
      log.set_history(*h);
    } else {
      TOVI_LOG_WARN(kErrorCodesTarget, "{} error history decode failed ({} bytes): {}", log_text(serial),
                    start->history->size(), tovi_core::codec::to_string(h.error()));
    }
  }
  if (!start->sub) {
    TOVI_LOG_DEBUG(kErrorCodesTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}", log_text(serial),
                   start->sub.error().to_string());
    unregister_error_code_log(serial, reg);
    co_return;
  }
  auto stream = std::move(start->sub).value();
  co_await follow_codes(stream, serial, [&](HmsCodesFrame f) { (void)log.on_frame(std::move(f)); });
  unregister_error_code_log(serial, reg);
}

rt::Task<void> run_hand_2_error_code_log(device::ToviDevice dev, std::string serial,
                                         std::optional<std::uint64_t> generation) {
  auto job = subscription_hub::hub_runtime().spawn_blocking([dev] { return dev.subscribe_raw("hms_codes"); });
  auto sub = co_await joined(std::move(job));
  if (!sub) {
    TOVI_LOG_DEBUG(kErrorCodesTarget, "[{}] error-code log task failed to start: {}", log_text(serial),
                   sub.error().to_string());
    co_return;
  }
  // Two results are nested: the outer one says whether the job ran, the inner one whether the
  // subscription succeeded.
  if (!*sub) {
    TOVI_LOG_DEBUG(kErrorCodesTarget, "[{}] hms_codes subscribe failed, error-code log disabled: {}", log_text(serial),
                   sub->error().to_string());
    co_return;
  }
  auto stream = std::move(*sub).value();
  HandCodeLog log(serial, generation);
  co_await follow_codes(stream, serial, [&](HmsCodesFrame f) { log.on_frame(f); });
}

}  // namespace

void attach_error_code_streams(const std::string& serial, const device::ToviDevice& dev) {
  const auto kind = dev.device_type();
  if (kind != device::kKindGlove && kind != device::kKindHand2) return;
  const bool has_codes = dev.resource_info("hms_codes").has_value();
  if (!has_codes) {
    TOVI_LOG_DEBUG(kErrorCodesTarget, "{} error-code stream not provided by this firmware, skipped", log_text(serial));
  }
  // Loaded once, so the hooks used below come from one table even if another is installed
  // meanwhile.
  const CodeTelemetry* telemetry = code_telemetry();
  std::optional<std::uint64_t> generation;
  if (telemetry && telemetry->generation) generation = telemetry->generation(serial);
  const rt::Handle runtime = subscription_hub::hub_runtime();
  // A glove gets a task even without hms_codes, since SDK codes still need logging; a hand without
  // it gets none.
  if (kind == device::kKindGlove) {
    const bool has_history = dev.resource_info("hms_history").has_value();
    auto reg = SdkCodeRegistry::for_glove();
    // Registered before the spawn: a task that ends at once unregisters itself, and registering
    // after that would leave a stale entry.
    register_error_code_log(serial, reg, dev);
    runtime.spawn(run_glove_error_code_log(dev, serial, has_codes, has_history, reg, generation)).detach();
    return;
  }
  if (has_codes) runtime.spawn(run_hand_2_error_code_log(dev, serial, generation)).detach();
  // Decided once, at attach: telemetry that starts running later does not add a period log here. A
  // table whose running hook returns true must also supply period_log.
  if (telemetry && telemetry->running && telemetry->running() && has_codes) {
    if (!dev.resource_info("mtbd_periods")) {
      TOVI_LOG_DEBUG(kErrorCodesTarget, "{} period stream not provided by this firmware, skipped", log_text(serial));
    } else {
      runtime.spawn(telemetry->period_log(dev, serial, generation)).detach();
    }
  }
}

}  // namespace tovi_sdk::error_codes
