// The hand's diagnostics tasks: the reader of the device's frames, the monitor loop around
// DiagnosticsMonitor, the registry of entries and the publisher of the "diagnostics" topic.
#include <fmt/format.h>

#include "tovi_client/backend/typed.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics/monitor.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::devices::tovi_hand_2::diagnostics {

namespace rt = tovi_core::rt;
namespace sh = subscription_hub;
using Clock = std::chrono::steady_clock;
using device::log_text;

// Only the sender half is kept. The receiver made with it is dropped at once, so receiver_count()
// counts just the later subscribers, which the monitor's own exit test relies on.
DiagnosticsRegistryEntry::DiagnosticsRegistryEntry() : reports(rt::broadcast::channel<ReportPtr>(64).first) {}

namespace {

// mu guards the map alone. Lookups copy the shared_ptr out and release mu before they take an
// entry's own lock, so the two locks are not held together.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<DiagnosticsRegistryEntry>> by_serial;
};
Registry& registry() {
  static Registry* r = new Registry();  // reached from tasks that may outlive static destruction
  return *r;
}

// The arrival time travels with the frame, so time spent waiting in the channel does not make the
// frame look newer to the monitor.
struct Received {
  DeviceFrame frame;
  Clock::time_point at;
};

// A system clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a
// huge unsigned value.
std::uint64_t unix_us_now() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

HostTotals host_totals(const device::ToviDevice& dev) {
  HostTotals t;
  t.connected = dev.is_connected();
  t.streams = sh::sum_device_stream_stats(dev.serial_number());
  t.requests = dev.client().request_stats();
  return t;
}

// Both tests are needed. A restart raises the generation and clears closed, so an old task is
// found by its number; a plain close leaves the generation alone and is found by the flag.
bool current(const DiagnosticsRegistryEntry& e, std::uint64_t generation) {
  return e.generation.load() == generation && !e.closed.load();
}

// Turns a join handle into a Task that select can wait on. The handle is moved into the parameter,
// so it lives in this coroutine's frame until the wait ends.
template <class T>
rt::Task<tovi_core::Result<T, rt::JoinError>> joined(rt::JoinHandle<T> h) {
  co_return co_await h;
}

// Feeds decoded frames to the monitor. Each way out ends the coroutine and with it tx, which
// closes the channel; the monitor then carries on from its timer, so a failed subscribe costs the
// frames but not the host side of the reports.
rt::Task<void> run_diagnostics_reader(device::ToviDevice dev, std::string serial, std::string topic,
                                      std::shared_ptr<DiagnosticsRegistryEntry> entry, rt::CancellationToken stop,
                                      std::uint64_t generation, rt::mpsc::Sender<Received> tx) {
  const rt::Handle runtime = subscription_hub::hub_runtime();
  // The job is made in its own statement: a lambda temporary inside a co_await expression is
  // destroyed twice by GCC 12.
  auto job = runtime.spawn_blocking([dev, topic] { return dev.subscribe_raw(topic); });
  auto sub = co_await joined(std::move(job));
  if (!sub) {
    TOVI_LOG_DEBUG(kDiagnosticsTarget, "[{}] diagnostics reader failed to start: {}", log_text(serial),
                   sub.error().to_string());
    co_return;
  }
  // Two results are nested here: the outer one tells whether the blocking job ran to its end, the
  // inner one whether the subscribe itself worked.
  if (!*sub) {
    TOVI_LOG_DEBUG(kDiagnosticsTarget, "[{}] {} subscribe failed, diagnostics has no device frame: {}",
                   log_text(serial), topic, sub->error().to_string());
    co_return;
  }
  auto stream = std::move(*sub).value();
  // The topic name decides the decoder for the whole life of the stream, so it has to match the
  // payload type that start_hand_diagnostics chose it for.
  const bool full = topic == "diag_frame";
  while (current(*entry, generation)) {
    auto got = co_await rt::select(stop.cancelled(), stream.recv_async());
    if (got.index() == 0) co_return;
    auto& r = std::get<1>(got);
    if (!r) {
      // Lag means that frames were lost while the subscription still works, so it is logged and
      // reading goes on. Other errors end the reader.
      if (r.error().kind() == tovi_client::ClientError::Kind::Lagged) {
        TOVI_LOG_WARN(kDiagnosticsTarget, "{} {} stream lagged, {} frames dropped", log_text(serial), topic,
                      r.error().count());
        continue;
      }
      TOVI_LOG_DEBUG(kDiagnosticsTarget, "{} {} stream ended: {}", log_text(serial), topic, r.error().to_string());
      co_return;
    }
    const auto& bytes = **r;
    std::optional<DeviceFrame> frame;
    tovi_core::codec::PostcardError err{};
    if (full) {
      auto d = tovi_core::codec::from_postcard<DiagFrame>(bytes);
      if (d) frame.emplace(std::move(*d)); else err = d.error();
    } else {
      auto d = tovi_core::codec::from_postcard<HmsCodesFrame>(bytes);
      if (d) frame.emplace(std::move(*d)); else err = d.error();
    }
    // A frame that does not decode is dropped by itself; the next one may be good.
    if (!frame) {
      TOVI_LOG_WARN(kDiagnosticsTarget, "{} {} frame decode failed ({} bytes): {}", log_text(serial), topic,
                    bytes.size(), tovi_core::codec::to_string(err));
      continue;
    }
    // A named value: GCC 12 mishandles an aggregate temporary inside a co_await expression.
    Received item{std::move(*frame), Clock::now()};
    // With the channel full, send waits for the monitor. Waiting on stop as well keeps a cancelled
    // reader from hanging there, and a failed send means that the monitor's receiver is gone.
    auto sent = co_await rt::select(stop.cancelled(), tx.send(std::move(item)));
    if (sent.index() == 0 || !std::get<1>(sent)) co_return;
  }
}

// Runs the monitor: each pass waits for a frame, the monitor's deadline or stop, gathers the
// host's figures, calls wake and hands out the results. rx_open is false when no reader was
// started, and then the deadline alone drives the loop.
rt::Task<void> run_diagnostics_escalation(device::ToviDevice dev, std::shared_ptr<DiagnosticsRegistryEntry> entry,
                                          rt::CancellationToken stop, std::uint64_t generation,
                                          DiagnosticsSource source, rt::mpsc::Receiver<Received> rx, bool rx_open) {
  const std::string serial = dev.serial_number();
  const rt::Handle runtime = subscription_hub::hub_runtime();
  // The typed read blocks, so it runs on the blocking pool and not on the runtime's task threads.
  // A failed read gives an empty mode rather than an error.
  auto mode_job = runtime.spawn_blocking([dev]() -> std::optional<std::uint8_t> {
    auto r = tovi_client::backend::get_typed<std::uint8_t>(dev.client(), "device_mode");
    if (!r) {
      TOVI_LOG_DEBUG(kDiagnosticsTarget, "{} device_mode read failed: {}", log_text(dev.serial_number()),
                     r.error().to_string());
      return std::nullopt;
    }
    return *r;
  });
  auto first = co_await rt::select(stop.cancelled(), joined(std::move(mode_job)));
  if (first.index() == 0) co_return;
  std::optional<std::uint8_t> mode;
  // A job that failed to join leaves mode empty too, so audience_limit_for has one case for "mode
  // unknown".
  if (auto& j = std::get<1>(first); j) mode = *j;
  const auto path = escalation_path(serial);
  // The monitor begins from the record stored under this serial's path, the same path that later
  // wakes write to, so escalation state carries over from one run to the next.
  DiagnosticsMonitor mon(serial, source, audience_limit_for(mode), load_escalation_record(path), host_totals(dev),
                         Clock::now());
  auto stopped = [&] { TOVI_LOG_DEBUG(kDiagnosticsTarget, "{} diagnostics stopped", log_text(serial)); };
  for (;;) {
    WakeInput in;
    if (rx_open) {
      auto w = co_await rt::select(stop.cancelled(), rx.recv(), rt::sleep_until(mon.deadline()));
      if (w.index() == 0) {
        stopped();
        co_return;
      }
      // Index 2, the deadline, falls through with in.frame empty; the monitor is still woken and
      // makes a report from the host's figures and the time.
      if (w.index() == 1) {
        auto& got = std::get<1>(w);
        if (got) {
          in.frame = std::move(got->frame);
          in.frame_at = got->at;
        } else {
          // A closed channel answers recv at once. Selecting on it again would spin the loop, so
          // later passes use the timer-only branch below.
          rx_open = false;
        }
      }
    } else {
      auto w = co_await rt::select(stop.cancelled(), rt::sleep_until(mon.deadline()));
      if (w.index() == 0) {
        stopped();
        co_return;
      }
    }
    // Tested after the wait and before wake, so that a task replaced or closed while it slept does
    // not store a record or log events for its successor.
    if (!current(*entry, generation)) {
      stopped();
      co_return;
    }
    in.host = host_totals(dev);
    // Read after the wait and from the same steady clock as frame_at, so the frame's age cannot
    // come out negative.
    in.now = Clock::now();
    in.now_unix_us = unix_us_now();
    WakeOutput out = mon.wake(in);
    if (out.store_escalation) store_escalation_record(mon.escalation(), path);
    if (!out.host_events.empty()) error_codes::write_code_log_events(error_codes::kHandFamily, log_text(serial), out.host_events);
    {
      // The trigger is chosen under evidence_mu, but the request goes to the device after the lock
      // is released, so other users of the evidence state do not wait for it.
      std::optional<EvidenceRequest> request;
      {
        std::lock_guard lk(entry->evidence_mu);
        request = select_evidence_trigger(entry->evidence, out.full->report, in.now);
      }
      if (request) request_evidence(dev, std::move(*request));
    }
    if (entry->generation.load() != generation) {
      stopped();
      co_return;
    }
    {
      std::lock_guard lk(entry->mu);
      // The full report stays in the entry for find_device_diagnostics; subscribers of the channel
      // get out.user instead.
      entry->latest = std::make_pair(out.full, in.now);
    }
    (void)entry->reports.send(std::make_shared<const Diagnostics>(std::move(out.user)));
    // The loop ends by itself only when the device is disconnected and nobody listens; with a
    // subscriber left it goes on reporting the disconnected state. The latest report is cleared so
    // that lookups find nothing instead of an old state.
    if (!in.host.connected && entry->reports.receiver_count() == 0) {
      {
        std::lock_guard lk(entry->mu);
        entry->latest.reset();
      }
      stopped();
      co_return;
    }
  }
}

// Turns each report into a postcard sample for one started topic. Every start_topic call has its
// own publisher, so several can read the same entry's reports.
rt::Task<void> run_diagnostics_publisher(rt::broadcast::Receiver<ReportPtr> reports,
                                         rt::broadcast::Sender<tovi_client::RawSample> out) {
  for (;;) {
    auto w = co_await rt::select(reports.recv(), rt::sleep(std::chrono::seconds(5)));
    // Index 1 is five seconds without a report. The wait is bounded so that a quiet report channel
    // still leads to a look at whether anyone receives the output.
    if (w.index() == 1) {
      if (out.receiver_count() == 0) co_return;
      continue;
    }
    auto& r = std::get<0>(w);
    if (!r) {
      // Lag skips the reports that were overwritten and goes on with the newer ones; another error
      // means that no more will come.
      if (r.error().is_lagged()) continue;
      co_return;
    }
    std::vector<std::uint8_t> bytes;
    // Encoding can throw. Catching it here costs one report and keeps the topic running.
    try {
      const DiagnosticsFrame f = to_diagnostics_frame(**r);
      tovi_core::codec::postcard::encode(tovi_core::codec::type_desc<DiagnosticsFrame>(), &f, bytes);
    } catch (const std::exception& e) {
      TOVI_LOG_WARN(kDiagnosticsTarget, "diagnostics: serialize failed: {}", e.what());
      continue;
    }
    (void)out.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  }
}

}  // namespace

// Creates the entry on first use, so a topic subscribed before the diagnostics start and the
// monitor started later meet on the same channel.
std::shared_ptr<DiagnosticsRegistryEntry> diagnostics_entry(const std::string& serial) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto& slot = r.by_serial[serial];
  if (!slot) slot = std::make_shared<DiagnosticsRegistryEntry>();
  return slot;
}

// Empty for an unknown serial, a closed entry and a monitor without a report yet. Unlike
// diagnostics_entry, a lookup adds nothing to the map.
std::optional<std::pair<std::shared_ptr<const FullReport>, Clock::time_point>> find_device_diagnostics(
    const std::string& serial) {
  std::shared_ptr<DiagnosticsRegistryEntry> e;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.by_serial.find(serial);
    if (it == r.by_serial.end()) return std::nullopt;
    e = it->second;
  }
  if (e->closed.load()) return std::nullopt;
  std::lock_guard lk(e->mu);
  return e->latest;
}

// The entry stays in the map, so subscribers keep their channel and a later start reuses it.
// closed is set before the cancel so that woken tasks already see it, and stop is touched under mu
// because start_hand_diagnostics swaps it under the same lock.
void close_device_diagnostics(const std::string& serial) {
  std::shared_ptr<DiagnosticsRegistryEntry> e;
  {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    auto it = r.by_serial.find(serial);
    if (it == r.by_serial.end()) return;
    e = it->second;
  }
  e->closed.store(true);
  std::lock_guard lk(e->mu);
  e->stop.cancel();
  e->latest.reset();
}

// Replaces any earlier run for the serial: it cancels the old token, takes a new generation,
// clears the latest report and the evidence state, and then spawns the tasks. They are detached,
// so the token, the generation and the closed flag are the means to end them.
void start_hand_diagnostics(const std::string& serial, const device::ToviDevice& dev) {
  bind_diagnostics_topic();
  // The full frame is preferred; the codes-only topic is the fallback, and with neither the
  // reports rest on the host's figures alone.
  const DiagnosticsSource source = dev.resource_info("diag_frame")   ? DiagnosticsSource::Full
                                   : dev.resource_info("hms_codes") ? DiagnosticsSource::HmsOnly
                                                                    : DiagnosticsSource::None;
  auto entry = diagnostics_entry(serial);
  rt::CancellationToken stop;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(entry->mu);
    // After the swap the entry holds the fresh token and the local holds the old one, which is
    // cancelled before the local is set to the fresh one for the new tasks.
    std::swap(entry->stop, stop);
    stop.cancel();  // the earlier reader and monitor
    stop = entry->stop;
    // fetch_add returns the value before the addition, hence the + 1: with 4 stored, the entry
    // moves to 5 and this run holds 5.
    generation = entry->generation.fetch_add(1) + 1;
    entry->closed.store(false);
    entry->latest.reset();
  }
  {
    std::lock_guard lk(entry->evidence_mu);
    entry->evidence.restart();
  }
  TOVI_LOG_DEBUG(kDiagnosticsTarget, "{} diagnostics started ({})", log_text(serial), source_name(source));
  auto [tx, rx] = rt::mpsc::channel<Received>(16);
  const rt::Handle runtime = subscription_hub::hub_runtime();
  const bool open = source != DiagnosticsSource::None;
  if (open) {
    const std::string topic = source == DiagnosticsSource::Full ? "diag_frame" : "hms_codes";
    runtime.spawn(run_diagnostics_reader(dev, serial, topic, entry, stop, generation, std::move(tx))).detach();
  } else {
    // No reader will send, so the sender ends here. The monitor still takes rx but is told that it
    // is not open and does not wait on it.
    auto dropped = std::move(tx);
  }
  runtime.spawn(run_diagnostics_escalation(dev, entry, stop, generation, source, std::move(rx), open)).detach();
}

namespace {
rt::broadcast::Receiver<tovi_client::RawSample> start_topic(const std::string& serial, const rt::Handle& runtime) {
  auto [tx, rx] = rt::broadcast::channel<tovi_client::RawSample>(64);
  // Subscribed here and not inside the task, so reports sent before the publisher first runs are
  // already queued for it.
  auto reports = diagnostics_entry(serial)->reports.subscribe();
  runtime.spawn(run_diagnostics_publisher(std::move(reports), std::move(tx))).detach();
  return std::move(rx);
}
}  // namespace

rt::broadcast::Receiver<tovi_client::RawSample> start_diagnostics_topic(const device::ToviDevice& dev) {
  return start_topic(dev.serial_number(), subscription_hub::hub_runtime());
}

void bind_diagnostics_topic() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The hand's own operations (the online joint count, the communication snapshot) read the
    // monitor's latest report through this lookup.
    set_device_diagnostics_lookup([](std::string_view serial) -> std::optional<DeviceDiagnosticsEntry> {
      auto latest = find_device_diagnostics(std::string(serial));
      if (!latest) return std::nullopt;
      DeviceDiagnosticsEntry e;
      e.updated_at = latest->second;
      // The components are copied even when the report is not fresh, so a caller has to test
      // components_valid before it uses them.
      e.components_valid = latest->first->fresh;
      e.components = latest->first->report.components;
      return e;
    });
    (void)sh::bind_spawn_fn(
        sh::kKindHand2, "diagnostics",
        [](sh::SampleReceiver, std::shared_ptr<params::SdkParamStore> store, sh::DepParams,
           const rt::Handle& runtime) -> SdkResult<sh::SampleReceiver> {
          // The topic has no upstream samples: its data comes from the registry entry, so the
          // input receiver and the parameters are ignored and only the serial is taken from the
          // store.
          return start_topic(store->device_sn(), runtime);
        });
  });
}

}  // namespace tovi_sdk::devices::tovi_hand_2::diagnostics
