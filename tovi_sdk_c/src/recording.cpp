// Recording: the topic recorder, the recording handle and its summary.

#include "recording.hpp"

#include <fmt/format.h>

#include <cstring>

#include "devices.hpp"
#include "export.hpp"
#include "markers.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_recording/start.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace tovi_sdk_c {

namespace rec = tovi_recording;
using rec::recorder::ChannelConfig;
using rec::recorder::ChannelScope;
using rec::recorder::RecordingCompression;
using tovi_core::make_err;
using tovi_sdk::manager::SdkManager;

RecordingMonitor::~RecordingMonitor() {
  if (thread && thread->joinable()) thread->detach();
}

void close_monitor(RecordingMonitor& m) {
  std::optional<std::thread> t;
  {
    std::lock_guard lk(m.join_mu);
    t = std::exchange(m.thread, std::nullopt);
  }
  if (t && t->joinable()) t->join();
  rec::handle::close_recording_monitor(*m.watch);
}

tovi_core::Result<rec::RecordingSummary, rec::handle::RecordingCallError> stop_active_recording(ActiveRecording& r) {
  auto result = rec::handle::stop_recording_handle(r.control);
  // The engine's stop has waited for every monitor thread's end; joining them is now quick.
  std::vector<std::shared_ptr<RecordingMonitor>> monitors;
  {
    std::lock_guard lk(r.control.watches_mu);
    monitors = r.monitors;
  }
  if (result || result.error().error) {
    for (auto& m : monitors) close_monitor(*m);
  }
  return result;
}

namespace {

ToviStatus refuse(std::string_view text) { return report_error(TOVI_ERR_INVALID_ARG, std::string(text)); }

ToviStatus report_call_error(const rec::handle::RecordingCallError& e) {
  if (e.error) return report_recording_error(*e.error);
  return refuse(e.text);
}

struct ResolvedTopic {
  std::uint16_t schema_id = 0;
  bool can_sub = false;
  bool global = false;
};

ResolvedTopic from_global(const tovi_sdk::manager::GlobalTopicInfo& e) { return {e.schema_id, e.can_sub, e.global}; }

CResult<ResolvedTopic> resolve_recording_topic(const tovi_sdk::device::ToviDevice* dev, const std::string& topic) {
  if (dev == nullptr) {
    if (auto g = SdkManager::global_topic_entry(topic)) return from_global(*g);
    return make_err(refuse("NULL device is only valid for global topics"));
  }
  switch (dev->subscription_route(topic)) {
    case 0:
    case 1:
      for (const auto& t : dev->list_topics()) {
        if (t.path == topic) return ResolvedTopic{t.schema_id, t.can_sub, false};
      }
      return make_err(report_error(TOVI_ERR_UNSUPPORTED, "resource does not expose a SUB topic"));
    case 2: return make_err(report_error(TOVI_ERR_NOT_FOUND, "recording topic not found"));
    default:
      if (auto g = SdkManager::global_topic_entry(topic)) return from_global(*g);
      return make_err(report_error(TOVI_ERR_NOT_FOUND, fmt::format("recording topic '{}' not found", topic)));
  }
}

bool recordable(const ResolvedTopic& t) { return t.can_sub && rec::recorder::is_recordable_schema_id(t.schema_id); }

ToviStatus not_recordable() { return report_error(TOVI_ERR_UNSUPPORTED, "topic does not support subscriptions"); }

// The connected device with this serial number.
std::optional<tovi_sdk::device::ToviDevice> connected_device(SdkManager& m, const std::string& serial) {
  for (const auto& name : m.device_names()) {
    auto d = m.find_device(name);
    if (d && d->serial_number() == serial && d->is_connected()) return d;
  }
  return std::nullopt;
}

void fill_summary(ToviRecordingSummary& out, const rec::RecordingSummary& s) {
  ToviRecordingSummary r{};
  r.frames_written = s.frames_written;
  r.file_size_bytes = s.file_size_bytes;
  r.duration_s = s.duration_s;
  // Received: every frame of the recorded channels, in the file or lost on the way there; the
  // dropped ones are the late frames (none without an expected rate) and the lost ones.
  r.frames_received = s.stats.total_frames + s.stats.total_lost;
  r.frames_dropped = s.stats.total_gaps + s.stats.total_lost;
  r.frame_drop_rate = s.stats.mean_drop_rate_with_lost;
  r.sync_offset_mean_ms = s.stats.mean_sync_offset_ms;
  r.sync_offset_max_ms = s.stats.max_sync_offset_ms;
  r.sync_coverage_ratio = s.stats.sync_complete_ratio;
  r.alert_count = s.stats.alert_count;
  r.stats_duration_s = s.stats.duration_s;
  if (!s.channels.empty()) {
    r.channels = alloc_c_array<ToviRecordingChannelSummary>(s.channels.size());
    std::memset(static_cast<void*>(r.channels), 0, s.channels.size() * sizeof(ToviRecordingChannelSummary));
    r.channel_count = s.channels.size();
    try {
      for (std::size_t i = 0; i < s.channels.size(); ++i) {
        r.channels[i].channel_id = s.channels[i].channel_id;
        r.channels[i].message_count = s.channels[i].message_count;
        r.channels[i].topic = string_into_c_string(s.channels[i].topic);
      }
    } catch (...) {
      tovi_recording_summary_free(&r);
      throw;
    }
  }
  out = r;
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::ActiveRecording;
using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;
using tovi_sdk_c::refuse;

extern "C" TOVI_API ToviStatus tovi_topic_recorder_create(const ToviTopicRecorderOptions* options,
                                                         ToviTopicRecorder** out_recorder) {
  return c_export("tovi_topic_recorder_create", [&](const Export&) {
    if (out_recorder == nullptr) return refuse("NULL out_recorder");
    *out_recorder = nullptr;
    auto r = std::make_shared<tovi_sdk_c::TopicRecorder>();
    if (options != nullptr) {
      const auto c = static_cast<std::uint32_t>(options->compression);
      if (c >= 3) return refuse("invalid recording compression");
      r->compression = static_cast<tovi_sdk_c::RecordingCompression>(c);
      if (options->chunk_size != 0) r->chunk_size = options->chunk_size;
    }
    *out_recorder = ToviTopicRecorder::into_raw(std::move(r));
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_topic_recorder_free(ToviTopicRecorder* recorder) {
  c_export("tovi_topic_recorder_free", [&](const Export&) { ToviTopicRecorder::free(recorder); });
}

extern "C" TOVI_API ToviStatus tovi_topic_recorder_record(ToviTopicRecorder* recorder, const ToviDevice* device,
                                                         const char* topic) {
  return c_export("tovi_topic_recorder_record", [&](const Export&) {
    using namespace tovi_sdk_c;
    if (recorder == nullptr) return refuse("NULL recorder");
    auto text = c_str_arg(topic);
    if (!text) return text.error();
    if (text->empty()) return refuse("empty topic path");
    const std::string path(*text);
    const tovi_sdk::device::ToviDevice* dev = device != nullptr ? device->ref.get() : nullptr;
    auto entry = resolve_recording_topic(dev, path);
    if (!entry) return entry.error();
    if (!recordable(*entry)) return not_recordable();
    ChannelConfig ch;
    // No expected rate: a C channel's statistics count no late frame as a drop.
    ch.expected_rate_hz = 0;
    ch.resource = path;
    ch.schema_id = entry->schema_id;
    if (dev != nullptr && !entry->global) {
      ch.topic = dev->serial_number() + "/" + path;
      ch.device_sn = dev->serial_number();
      ch.scope = ChannelScope::Device;
    } else {
      ch.topic = path;
      ch.scope = entry->global ? ChannelScope::Global : ChannelScope::Device;
    }
    auto& r = ToviTopicRecorder::object(recorder);
    std::lock_guard lk(r.mu);
    for (const auto& c : r.channels) {
      if (c.topic == ch.topic) return refuse(fmt::format("duplicate channel: {}", ch.topic));
    }
    r.channels.push_back(std::move(ch));
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_topic_recorder_start(ToviTopicRecorder* recorder, const char* output_path,
                                                        ToviRecordingHandle** out_handle) {
  return c_export("tovi_topic_recorder_start", [&](const Export&) {
    using namespace tovi_sdk_c;
    if (out_handle == nullptr) return refuse("NULL out_handle");
    *out_handle = nullptr;
    if (recorder == nullptr) return refuse("NULL recorder");
    auto path = c_str_arg(output_path);
    if (!path) return path.error();
    if (path->empty()) return refuse("empty output path");
    std::vector<ChannelConfig> channels;
    rec::recorder::RecordingConfig config;
    {
      auto& r = ToviTopicRecorder::object(recorder);
      std::lock_guard lk(r.mu);
      channels = r.channels;
      config = rec::recorder::RecordingConfig::make(r.chunk_size, r.compression);
    }
    if (channels.empty()) return refuse("no channels registered");
    auto& manager = SdkManager::global();
    rec::recorder::DeviceMap devices;
    for (auto& ch : channels) {
      std::optional<tovi_sdk::device::ToviDevice> dev;
      if (ch.device_sn) {
        dev = connected_device(manager, *ch.device_sn);
        if (!dev) return report_error(TOVI_ERR_DISCONNECTED, fmt::format("device '{}' is disconnected", *ch.device_sn));
        devices.insert_or_assign(*ch.device_sn, *dev);
      }
      const std::string resource = ch.resource.value_or(ch.topic);
      auto entry = resolve_recording_topic(dev ? &*dev : nullptr, resource);
      if (!entry) return entry.error();
      if (!recordable(*entry)) return not_recordable();
      if (entry->schema_id != ch.schema_id || entry->global != (ch.scope == ChannelScope::Global)) {
        return refuse("recording topic metadata changed; register it again");
      }
      // Every device channel records the device's stream, whatever the host may publish there:
      // published_topics stays empty.
      if (auto added = config.add_channel(ch); !added) return report_recording_error(std::move(added).error());
    }
    auto started = rec::recorder::start_recording_blocking(tovi_core::platform::utf8_path(*path), config, devices);
    if (!started) return report_recording_error(std::move(started).error());
    auto active = std::make_shared<ActiveRecording>(started->status_watch(), started->metrics_watch(),
                                                    started->alert_sender());
    active->control.handle.emplace(std::move(*started));
    *out_handle = ToviRecordingHandle::into_raw(std::move(active));
    return TOVI_OK;
  });
}

namespace {

ToviStatus pause_or_resume(ToviRecordingHandle* handle, bool paused) {
  using namespace tovi_sdk_c;
  if (handle == nullptr) return refuse("NULL recording handle");
  auto& r = ToviRecordingHandle::object(handle);
  if (is_recording_callback_of(&r)) return refuse("recording control from its callback is not allowed");
  auto done = rec::handle::set_recording_paused(r.control, paused);
  if (!done) return report_call_error(done.error());
  return TOVI_OK;
}

}  // namespace

extern "C" TOVI_API ToviStatus tovi_recording_handle_pause(ToviRecordingHandle* handle) {
  return c_export("tovi_recording_handle_pause", [&](const Export&) { return pause_or_resume(handle, true); });
}

extern "C" TOVI_API ToviStatus tovi_recording_handle_resume(ToviRecordingHandle* handle) {
  return c_export("tovi_recording_handle_resume", [&](const Export&) { return pause_or_resume(handle, false); });
}

extern "C" TOVI_API ToviStatus tovi_recording_handle_stop(ToviRecordingHandle* handle, ToviRecordingSummary* summary) {
  return c_export("tovi_recording_handle_stop", [&](const Export&) {
    using namespace tovi_sdk_c;
    if (summary == nullptr) return refuse("NULL recording summary");
    *summary = ToviRecordingSummary{};
    if (handle == nullptr) return refuse("NULL recording handle");
    if (in_recording_callback()) return refuse("stop/free from a recording callback is not allowed");
    auto done = stop_active_recording(ToviRecordingHandle::object(handle));
    if (!done) return report_call_error(done.error());
    fill_summary(*summary, *done);
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_recording_handle_free(ToviRecordingHandle* handle) {
  c_export("tovi_recording_handle_free", [&](const Export&) {
    using namespace tovi_sdk_c;
    if (handle == nullptr) return;
    if (in_recording_callback()) return set_last_error("free from a recording callback is not allowed");
    auto& r = ToviRecordingHandle::object(handle);
    const auto state = r.control.state.load();
    if (state == 1) return set_last_error("cannot free a stopping recording");
    if (state == 0) {
      auto done = stop_active_recording(r);
      if (!done) {
        const ToviStatus s = report_call_error(done.error());
        TOVI_LOG_ERROR(kRecordingTarget, "implicit recording stop failed: {}", status_name(s));
      }
    }
    ToviRecordingHandle::free(handle);
  });
}

extern "C" TOVI_API void tovi_recording_summary_free(ToviRecordingSummary* summary) {
  c_export("tovi_recording_summary_free", [&](const Export&) {
    using namespace tovi_sdk_c;
    if (summary == nullptr) return;
    if (summary->channels != nullptr) {
      for (std::size_t i = 0; i < summary->channel_count; ++i) free_c_string(summary->channels[i].topic);
      free_c_array(summary->channels);
    }
    *summary = ToviRecordingSummary{};
  });
}
