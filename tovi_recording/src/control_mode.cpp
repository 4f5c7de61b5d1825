/*
 * Records a timeline of a device's joint control modes as JSON frames in the recording's frame
 * queue. The tracker wakes on a resource write, on a periodic tick or on cancellation; it records
 * pending write events, then reads the modes from the device and records a snapshot. The write
 * subscription's revision and in-flight count, taken before and after the read, decide whether the
 * snapshot can be tied to one state. Every record goes through write_control_mode_record, which
 * drops it when the recording is paused or its period has ended.
 */
#include <charconv>
#include <chrono>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/schemas/generated/control_mode_vec.hpp"
#include "tovi_recording/control_mode.hpp"
#include "tovi_sdk/device/typed_params.hpp"

namespace tovi_recording::control_mode {

namespace rt = tovi_core::rt;
namespace json = tovi_core::codec::json;
using tovi_core::Result;
using tovi_sdk::device::ResourceWriteEvent;
using ControlModeVec = tovi_core::schemas::generated::control_mode_vec::ControlModeVec;

namespace {

constexpr auto kSamplePeriod = std::chrono::milliseconds(200);

json::Value obj(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}
json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }
json::Value type_of(const char* t) { return obj({{"type", str(t)}}); }
// Gives a record without applied codes arrays of the length that the schema demands, since "modes"
// and "effort_units" are required in every record.
json::Value nulls() { return json::Value::array(std::vector<json::Value>(kJointCount)); }

json::Value enum_array(std::initializer_list<const char*> names) {
  // Null is an allowed item because a code without a name or a unit is recorded as null.
  std::vector<json::Value> items{json::Value::null()};
  for (const char* n : names) items.push_back(str(n));
  return obj({{"type", str("array")},
              {"minItems", json::Value::from_u64(kJointCount)},
              {"maxItems", json::Value::from_u64(kJointCount)},
              {"items", obj({{"enum", json::Value::array(std::move(items))}})}});
}

Result<void, RecordingError> ok() { return {}; }

// Wraps the join handle in a Task, which run_control_mode_tracker then awaits together with
// cancellation.
rt::Task<Result<tovi_sdk::SdkResult<ControlModeVec>, rt::JoinError>> joined(
    rt::JoinHandle<tovi_sdk::SdkResult<ControlModeVec>> h) {
  co_return co_await h;
}

}  // namespace

// additionalProperties is false, so a key added to a record must be added here too or the record
// no longer validates. Keys that only some kinds carry, such as "path" or "read_started_ns", are
// left out of the required list.
std::string write_control_mode_timeline_schema() {
  std::vector<json::Value> required;
  for (const char* r : {"format_version", "clock", "timestamp_ns", "kind", "status", "modes", "effort_units"})
    required.push_back(str(r));
  json::Value root = obj({
      {"$schema", str("http://json-schema.org/draft-07/schema#")},
      {"title", str(kSchemaTitle)},
      {"type", str("object")},
      {"required", json::Value::array(std::move(required))},
      {"additionalProperties", json::Value::from_bool(false)},
      {"properties",
       obj({{"format_version", obj({{"const", json::Value::from_u64(1)}})},
            {"clock", obj({{"const", str("host_unix_ns")}})},
            {"timestamp_ns", obj({{"type", str("integer")}, {"minimum", json::Value::from_u64(0)}})},
            {"kind", type_of("string")},
            {"status", type_of("string")},
            {"sequence", type_of("integer")},
            {"write_revision", type_of("integer")},
            {"capture_epoch", type_of("integer")},
            {"device_sn", type_of("string")},
            {"resource", obj({{"const", str(kResource)}})},
            {"path", type_of("string")},
            {"read_started_ns", type_of("integer")},
            {"read_finished_ns", type_of("integer")},
            {"modes", enum_array({"Off", "MIT", "Position", "MIT_V2"})},
            {"effort_units", enum_array({"A", "N*m"})}})},
  });
  return json::to_string(root);
}

ControlModeContext new_control_mode_context(tovi_sdk::device::ToviDevice device, std::uint16_t channel_id,
                                            recorder::FrameSender frames,
                                            std::shared_ptr<recorder::PauseState> pause,
                                            rt::CancellationToken cancel) {
  auto writes = tovi_sdk::device::subscribe_resource_writes(device, std::string(kResource));
  // Read before `pause` is moved into the context: in the braced list below, the pointer would
  // already be null when the epoch's turn comes.
  const std::uint64_t epoch = pause->epoch.load();
  return ControlModeContext{std::move(device), std::move(writes), std::move(frames), std::move(pause),
                            std::move(cancel),  0,                 epoch,             channel_id};
}

std::optional<std::string_view> mode_name(std::uint8_t code) {
  switch (code) {
    case 0: return "Off";
    case 1: return "MIT";
    case 2: return "Position";
    case 5: return "MIT_V2";
    default: return std::nullopt;
  }
}

// Code 0 has a name, "Off", but no unit, so a null unit alone does not mean an unknown code.
std::optional<std::string_view> effort_unit(std::uint8_t code) {
  switch (code) {
    case 1: return "A";
    case 2:
    case 5: return "N*m";
    default: return std::nullopt;
  }
}

json::Value serialize_control_mode_record(ControlModeContext& ctx, std::string_view kind, std::string_view status,
                                          std::uint64_t timestamp_ns) {
  // The number is used up even when the record is later dropped, for example during a pause, so a
  // jump in "sequence" does not by itself mean that write events were lost.
  ++ctx.sequence;
  // This is the revision at the time of the call; write events and snapshots replace it with the
  // one they belong to.
  const auto [revision, in_flight] = ctx.writes.state();
  (void)in_flight;
  return obj({{"format_version", json::Value::from_u64(1)},
              {"clock", str("host_unix_ns")},
              {"timestamp_ns", json::Value::from_u64(timestamp_ns)},
              {"sequence", json::Value::from_u64(ctx.sequence)},
              {"write_revision", json::Value::from_u64(revision)},
              {"capture_epoch", json::Value::from_u64(ctx.pause->epoch.load())},
              {"device_sn", str(ctx.device.serial_number())},
              {"resource", str(kResource)},
              {"kind", str(kind)},
              {"status", str(status)},
              {"modes", nulls()},
              {"effort_units", nulls()}});
}

// Fills in the mode arrays and returns the status to record. A wrong number of codes leaves the
// record untouched. Codes 0, 1 and 9 among the joints become "Off", "MIT" and null, with units
// null, "A" and null; the 9 makes the status "partial", whereas the missing unit of 0 would not.
std::string_view apply_mode_codes(json::Value& record, const std::vector<std::uint8_t>& codes) {
  if (codes.size() != kJointCount) return "unavailable";
  json::Value modes = json::Value::array(), units = json::Value::array();
  bool all_named = true;
  for (std::uint8_t c : codes) {
    auto n = mode_name(c);
    auto u = effort_unit(c);
    all_named = all_named && n.has_value();
    modes.push(n ? str(*n) : json::Value::null());
    units.push(u ? str(*u) : json::Value::null());
  }
  record.set("modes", std::move(modes));
  record.set("effort_units", std::move(units));
  return all_named ? "ok" : "partial";
}

rt::Task<Result<void, RecordingError>> write_control_mode_record(json::Value record, ControlModeContext& ctx,
                                                                 std::uint64_t epoch) {
  // A record from an ended period is dropped and reported as success, since this is no error of
  // the tracker.
  if (ctx.pause->paused.load(std::memory_order_acquire) || ctx.pause->epoch.load() != epoch) co_return ok();
  recorder::RecordingFrame f;
  f.receive_time_ns = recorder::now_unix_ns();
  // The digits are parsed as an integer because nanoseconds since 1970 exceed 2^53, where a double
  // would round them. Text that is not wholly an unsigned 64-bit integer gives 0: "1e9" stops at
  // the "e" and fails the end check.
  if (const json::Value* t = record.find("timestamp_ns"); t && t->type == json::Value::Type::Number) {
    std::uint64_t v = 0;
    const char* end = t->text.data() + t->text.size();
    auto [p, ec] = std::from_chars(t->text.data(), end, v);
    f.publish_time_ns = ec == std::errc() && p == end ? v : 0;
  }
  const std::string text = json::to_string(record);
  f.data.assign(text.begin(), text.end());
  // The frame carries its epoch, so the encoder can still discard it if a pause comes after the
  // check above.
  f.pause_epoch = epoch;
  f.channel_id = ctx.channel_id;
  // Cancellation is awaited along with the send, so a send that cannot complete does not hold up
  // the stop. The record may then be lost, and a failed send is ignored as well.
  if (ctx.cancel.is_cancelled()) co_return ok();
  (void)co_await rt::select(ctx.cancel.cancelled(), ctx.frames.send(std::move(f)));
  co_return ok();
}

rt::Task<Result<void, RecordingError>> record_write_event(const ResourceWriteEvent& event, ControlModeContext& ctx,
                                                          std::uint64_t epoch) {
  static constexpr std::string_view kKinds[] = {"write_started", "write_succeeded", "write_failed", "write_aborted"};
  // The event kind is used as an index, so kKinds must keep the order of that enum; a value past
  // the end is recorded as "write_aborted".
  const auto phase = static_cast<std::size_t>(event.kind);
  json::Value r = serialize_control_mode_record(ctx, kKinds[phase < 4 ? phase : 3], "uncertain", event.time_ns);
  // The event's own number replaces the current revision, which may have moved on since the event
  // was queued.
  r.set("write_revision", json::Value::from_u64(event.seq));
  r.set("path", str(event.path ? *event.path : std::string()));
  co_return co_await write_control_mode_record(std::move(r), ctx, epoch);
}

namespace {

// A received write event's record, or a "gap" for a lag; none when nothing came (the channel
// was empty or closed).
template <class Received>
rt::Task<std::optional<Result<void, RecordingError>>> record_received(Received& ev, ControlModeContext& ctx,
                                                                      std::uint64_t epoch) {
  if (ev.ok()) co_return co_await record_write_event(ev.value(), ctx, epoch);
  // The timestamp is when the lag was noticed, not when the events were lost.
  if (ev.error().is_lagged())
    co_return co_await write_control_mode_record(
        serialize_control_mode_record(ctx, "gap", "uncertain", recorder::now_unix_ns()), ctx, epoch);
  co_return std::nullopt;
}

}  // namespace

// Records what is queued without waiting for more. A lag writes its "gap" and the loop goes on; an
// empty or closed channel ends it.
rt::Task<Result<void, RecordingError>> drain_write_events(ControlModeContext& ctx, std::uint64_t epoch) {
  for (;;) {
    if (ctx.cancel.is_cancelled()) co_return ok();
    auto ev = ctx.writes.try_recv();
    auto r = co_await record_received(ev, ctx, epoch);
    if (!r) co_return ok();
    if (!*r) co_return std::move(*r);
  }
}

rt::Task<Result<void, RecordingError>> run_control_mode_tracker(ControlModeContext ctx) {
  // With Skip, ticks missed during a slow device read are not made up for by a burst of reads.
  rt::Interval ticker(kSamplePeriod, rt::MissedTickBehavior::Skip);
  std::uint64_t last_epoch = ctx.initial_epoch;
  const rt::Handle runtime = rt::Handle::current();
  for (;;) {
    // A write wakes the loop as a tick does, and both go on to the snapshot, so a change is
    // followed by a read without waiting for the next period.
    auto wake = co_await rt::select(ctx.cancel.cancelled(), ctx.writes.recv(), ticker.tick());
    if (wake.index() == 0) co_return ok();
    const std::uint64_t epoch = ctx.pause->epoch.load();
    // A write event that caused this wake is not recorded, as it may belong to the period that
    // ended. A pause raises the epoch too, but its "epoch_changed" record is dropped while the
    // recording is paused.
    if (epoch != last_epoch) {
      last_epoch = epoch;
      ctx.writes.resubscribe();
      auto r = co_await write_control_mode_record(
          serialize_control_mode_record(ctx, "epoch_changed", "uncertain", recorder::now_unix_ns()), ctx,
          last_epoch);
      if (!r) co_return r;
    } else if (wake.index() == 1) {
      auto r = co_await record_received(std::get<1>(wake), ctx, last_epoch);
      if (!r) co_return ok();  // closed
      if (!*r) co_return std::move(*r);
    }

    // The snapshot cycle.
    if (auto r = co_await drain_write_events(ctx, last_epoch); !r) co_return r;
    // No device read is started during a pause, as its record would be dropped.
    if (ctx.pause->paused.load(std::memory_order_acquire)) continue;
    const auto before = ctx.writes.state();
    const std::uint64_t read_started = recorder::now_unix_ns();
    // The read blocks, so it runs on the blocking pool. The job holds its own device object
    // because the tracker can return on cancellation while the read is still running.
    auto job = runtime.spawn_blocking([device = ctx.device] {
      return tovi_sdk::device::device_param_get_typed<ControlModeVec>(device, std::string(kResource));
    });
    auto read = co_await rt::select(ctx.cancel.cancelled(), joined(std::move(job)));
    if (read.index() == 0) co_return ok();
    const std::uint64_t read_finished = recorder::now_unix_ns();
    const auto after = ctx.writes.state();
    // Writes reported during the read go out ahead of the snapshot.
    if (auto r = co_await drain_write_events(ctx, last_epoch); !r) co_return r;
    json::Value record = serialize_control_mode_record(ctx, "snapshot", "unavailable", read_finished);
    // Uses the revision taken right after the read; the drain above can wait, and the current
    // revision may be newer by now.
    record.set("write_revision", json::Value::from_u64(after.first));
    record.set("read_started_ns", json::Value::from_u64(read_started));
    record.set("read_finished_ns", json::Value::from_u64(read_finished));
    std::string_view status = "unavailable";
    auto& got = std::get<1>(read);
    // The codes are used only if no write overlapped the read and the clock did not step back.
    // Revision 7 before and 8 after gives "uncertain", as does 7 both times with a write in flight
    // at either end; the mode arrays then keep their placeholders.
    if (before.first != after.first || before.second != 0 || after.second != 0 || read_finished < read_started) {
      status = "uncertain";
    } else if (got.ok() && got.value().ok()) {
      status = apply_mode_codes(record, got.value().value().joints);
    }
    record.set("status", str(status));
    if (auto r = co_await write_control_mode_record(std::move(record), ctx, last_epoch); !r) co_return r;
  }
}

}  // namespace tovi_recording::control_mode
