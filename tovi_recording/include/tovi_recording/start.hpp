#pragma once
// Starting a recording (see recorder.hpp for the configuration).
//
//   auto h = start_recording_blocking(path, cfg, {{"S1", device}});  // any thread but a worker
//   auto g = start_recording(path, cfg, devices);                      // on the task runtime
//   auto t = start_recording_with(path, cfg, {"S1"}, open_source);     // sources of the caller's own
//   ... co_await handle::stop_recording(std::move(*h));

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tovi_recording/handle.hpp"
#include "tovi_recording/recorder.hpp"
#include "tovi_sdk/device/device.hpp"

namespace tovi_recording::recorder {

// Opens the source of one channel (the schema-id dispatch): the channel and its resource path.
using SourceOpener = std::function<tovi_core::Result<std::unique_ptr<RecordingSource>, RecordingError>(
    const ChannelConfig& channel, const std::string& resource)>;

/// The devices a start needs, by serial number.
using DeviceMap = std::map<std::string, tovi_sdk::device::ToviDevice>;

// Starts a recording on the current task runtime, never waiting: checks the configuration,
// creates the file, registers every channel and opens its source (configuration order), each
// joint-state channel of a device followed by its control-mode companion, writes
// "recording_info", then starts the recorders, the companion trackers and the encoder.
// `devices`: the serial numbers of the devices handed to the start (each Device channel's
// device_sn must be among them); `companion_devices`: where the companions find their devices
// (a companion whose device is not there fails the start as a missing device).
// A failure after the file exists leaves it finished with what was registered.
tovi_core::Result<handle::RecordingHandle, RecordingError> start_recording_with(
    const std::filesystem::path& output, const RecordingConfig& config, const std::vector<std::string>& devices,
    const SourceOpener& open_source, const DeviceMap* companion_devices = nullptr);

// start_recording_with over the schema-id dispatch: a Global channel is a global subscription, a
// Device channel of a host-published topic a published observation of its device, any other
// Device channel a subscription on its device. "recording_info"'s "devices" are the map's keys.
tovi_core::Result<handle::RecordingHandle, RecordingError> start_recording(const std::filesystem::path& output,
                                                                           const RecordingConfig& config,
                                                                           const DeviceMap& devices);

// start_recording run to completion on the SDK task runtime while the calling thread waits.
tovi_core::Result<handle::RecordingHandle, RecordingError> start_recording_blocking(
    const std::filesystem::path& output, const RecordingConfig& config, const DeviceMap& devices);

}  // namespace tovi_recording::recorder
