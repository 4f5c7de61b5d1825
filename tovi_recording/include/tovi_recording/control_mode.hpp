#pragma once
// Control-mode companion channels: a timeline of a device's per-joint control modes written
// beside its joint states. One tracker task per companion channel samples the device's
// "control_mode" every 200 ms (and right after every write it sees), records every write of
// that resource that goes through the device model, and marks where its knowledge is
// incomplete: lost write events ("gap"), a new pause epoch ("epoch_changed"), reads that
// overlapped a write ("uncertain"). Records are compact JSON with members in ascending byte
// order of their names; they enter the frame queue like every other channel's, except that
// the tracker waits for room. Nothing here logs.
//
//   auto schema = write_control_mode_timeline_schema();     // the channel's JSON Schema
//   auto ctx = new_control_mode_context(device, channel_id, frames, pause, cancel.child_token());
//   runtime.spawn(run_control_mode_tracker(std::move(ctx)));

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_recording/error.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/device/resource_writes.hpp"

namespace tovi_recording::control_mode {

inline constexpr std::size_t kJointCount = 20;
inline constexpr std::string_view kResource = "control_mode";
inline constexpr std::string_view kSchemaTitle = "ControlModeTimelineV1";

struct ControlModeContext {
  tovi_sdk::device::ToviDevice device;
  tovi_sdk::device::ResourceWriteSubscription writes;
  recorder::FrameSender frames;
  std::shared_ptr<recorder::PauseState> pause;
  tovi_core::rt::CancellationToken cancel;
  std::uint64_t sequence = 0;
  std::uint64_t initial_epoch = 0;
  std::uint16_t channel_id = 0;
};

// The JSON Schema (draft-07) of the records, compact, members sorted.
std::string write_control_mode_timeline_schema();

// Subscribes to the device's writes of "control_mode" and reads the pause epoch once.
ControlModeContext new_control_mode_context(tovi_sdk::device::ToviDevice device, std::uint16_t channel_id,
                                            recorder::FrameSender frames,
                                            std::shared_ptr<recorder::PauseState> pause,
                                            tovi_core::rt::CancellationToken cancel);

// A mode code's name and effort unit; none for the codes that name no mode.
std::optional<std::string_view> mode_name(std::uint8_t code);
std::optional<std::string_view> effort_unit(std::uint8_t code);

// The twelve members every record has, with 20 null modes and units; takes the next sequence.
tovi_core::codec::json::Value serialize_control_mode_record(ControlModeContext& ctx, std::string_view kind,
                                                            std::string_view status, std::uint64_t timestamp_ns);
// Fills "modes" and "effort_units" from a read's codes and returns the status: "ok", "partial"
// (a code without a name) or "unavailable" (not exactly 20 codes; the entries stay null).
std::string_view apply_mode_codes(tovi_core::codec::json::Value& record, const std::vector<std::uint8_t>& codes);

// Queues the record as a frame of the companion channel, waiting for room; discards it while
// paused or once the epoch moved on, on cancellation or a closed queue.
tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> write_control_mode_record(
    tovi_core::codec::json::Value record, ControlModeContext& ctx, std::uint64_t epoch);
tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> record_write_event(
    const tovi_sdk::device::ResourceWriteEvent& event, ControlModeContext& ctx, std::uint64_t epoch);
// Records every write event already queued, and a "gap" for every lag, without waiting.
tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> drain_write_events(ControlModeContext& ctx,
                                                                                std::uint64_t epoch);

// The tracker task: ends with success on cancellation or a closed write channel.
tovi_core::rt::Task<tovi_core::Result<void, RecordingError>> run_control_mode_tracker(ControlModeContext ctx);

}  // namespace tovi_recording::control_mode
