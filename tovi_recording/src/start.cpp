#include <chrono>
#include <set>

#include <fmt/format.h>

#include "tovi_client/stream/schema_registry.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"
#include "tovi_recording/encoder.hpp"
#include "tovi_recording/schema_dispatch.hpp"
#include "tovi_recording/alert.hpp"
#include "tovi_recording/control_mode.hpp"
#include "tovi_recording/stats.hpp"
#include "tovi_recording/status.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_recording/start.hpp"

namespace tovi_recording::recorder {

namespace rt = tovi_core::rt;
using tovi_core::make_err;
using tovi_core::Result;

namespace {

std::string_view strip_leading(std::string_view t) {
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  return t;
}

std::string start_time_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(s < 0 ? 0 : s);
}

}  // namespace

Result<handle::RecordingHandle, RecordingError> start_recording_with(const std::filesystem::path& output,
                                                                     const RecordingConfig& config,
                                                                     const std::vector<std::string>& devices,
                                                                     const SourceOpener& open_source,
                                                                     const DeviceMap* companion_devices) {
  if (config.channels.empty()) return make_err(RecordingError::invalid_config("no channels configured"));
  // Companion topics may clash with a configured topic or an earlier companion: refused before
  // any file exists.
  std::set<std::string> topics;
  for (const auto& c : config.channels) topics.insert(std::string(strip_leading(c.topic)));
  for (const auto& c : config.channels) {
    if (!needs_control_mode_channel(c, config.published_topics.count(c.topic) > 0)) continue;
    std::string companion = control_mode_topic(c);
    if (!topics.insert(companion).second) return make_err(RecordingError::duplicate_channel(companion));
  }

  auto writer = encoder::create_mcap_writer(output, config.compression, config.chunk_size);
  if (!writer) return make_err(std::move(writer).error());

  auto [frames_tx, frames_rx] = rt::mpsc::channel<RecordingFrame>(kFrameBufferCapacity);
  auto pause = std::make_shared<PauseState>();
  rt::CancellationToken cancel;
  std::vector<control_mode::ControlModeContext> contexts;
  std::vector<std::uint16_t> companion_ids;
  std::map<std::string, std::string> companion_topics;
  struct Opened {
    std::unique_ptr<RecordingSource> source;
    std::uint16_t channel_id;
  };
  std::vector<Opened> sources;
  std::set<std::string> device_set(devices.begin(), devices.end());
  for (const auto& c : config.channels) {
    auto schema = tovi_client::stream::recording_schema_json(c.schema_id);
    auto id = encoder::register_channel(*writer, c.topic, "jsonschema",
                                        schema ? *schema : encoder::kFallbackSchema);
    if (!id) return make_err(std::move(id).error());
    const std::string resource = c.resource.value_or(c.topic);
    if (c.scope == ChannelScope::Device) {
      if (!c.device_sn) {
        TOVI_LOG_ERROR(kTarget, "Device-scope channel missing device_sn channel={}", c.topic);
        return make_err(RecordingError::invalid_config(
            fmt::format("channel '{}' has Device scope but no device_sn", c.topic)));
      }
      if (!device_set.count(*c.device_sn)) {
        TOVI_LOG_ERROR(kTarget, "Device not found for channel subscription channel={} device_sn={}", c.topic,
                       *c.device_sn);
        return make_err(RecordingError::invalid_config(fmt::format("device '{}' not found", *c.device_sn)));
      }
    }
    auto source = open_source(c, resource);
    if (!source) return make_err(std::move(source).error());
    sources.push_back(Opened{std::move(*source), *id});
    if (!needs_control_mode_channel(c, config.published_topics.count(c.topic) > 0)) continue;
    const std::string companion = control_mode_topic(c);
    auto cid = encoder::register_channel(*writer, companion, "jsonschema",
                                         control_mode::write_control_mode_timeline_schema());
    if (!cid) return make_err(std::move(cid).error());
    const auto dev = companion_devices ? companion_devices->find(*c.device_sn) : DeviceMap::const_iterator{};
    if (!companion_devices || dev == companion_devices->end())
      return make_err(RecordingError::invalid_config(fmt::format("device '{}' not found", *c.device_sn)));
    contexts.push_back(control_mode::new_control_mode_context(dev->second, *cid, frames_tx, pause,
                                                              cancel.child_token()));
    companion_ids.push_back(*cid);
    companion_topics[c.topic] = companion;
  }

  std::map<std::string, std::string> info;
  info["channel_count"] = std::to_string(config.channels.size() + companion_ids.size());
  if (!companion_ids.empty()) {
    auto map = tovi_core::codec::json::Value::object();
    for (const auto& [topic, companion] : companion_topics)
      map.set(topic, tovi_core::codec::json::Value::string(companion));
    info["control_mode_contexts"] = tovi_core::codec::json::to_string(map);
    info.emplace("control_mode_timeline_version", "1");  // GCC 12 at -O3 warns falsely on assigning a literal here
  }
  info["compression"] = std::string(compression_name(config.compression));
  std::string joined;
  for (std::size_t i = 0; i < devices.size(); ++i) joined += (i ? "," : "") + devices[i];
  info["devices"] = joined;
  info["start_time"] = start_time_now();
  if (auto r = encoder::write_metadata(*writer, "recording_info", info); !r) return make_err(std::move(r).error());
  // The opening records reach the file now, not with the first chunk: a recording that is killed
  // before that leaves a file that names its channels.
  if (auto r = encoder::flush_writer(*writer); !r) return make_err(std::move(r).error());

  const rt::Handle runtime = rt::Handle::current();
  std::vector<handle::ChannelTask> tasks;
  std::map<std::uint16_t, std::shared_ptr<ChannelLoss>> losses;
  for (auto& s : sources) {
    auto loss = std::make_shared<ChannelLoss>();
    losses[s.channel_id] = loss;
    tasks.push_back(runtime.spawn(run_channel_recorder(std::move(s.source), frames_tx, pause, cancel.child_token(),
                                                       pause->epoch.load(), s.channel_id, std::move(loss))));
  }
  for (auto& ctx : contexts) tasks.push_back(runtime.spawn(control_mode::run_control_mode_tracker(std::move(ctx))));
  auto [control_tx, control_rx] = rt::mpsc::channel<encoder::RecordingControl>(encoder::kControlCapacity);
  auto [status_tx, status_rx] = rt::watch::channel<RecordingStatus>(RecordingStatus{});
  auto [metrics_tx, metrics_rx] = rt::watch::channel<RecordingMetrics>(RecordingMetrics{});
  auto [alerts, alert_rx] = alert::default_alert_rules();
  AlertSender handle_alert_tx = alert::clone_alert_sender(alerts);
  alert_rx = {};
  std::map<std::uint16_t, std::uint32_t> expected_rates;
  std::map<std::uint16_t, std::string> topics_by_id;
  std::vector<std::uint16_t> channel_ids;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    expected_rates[sources[i].channel_id] = config.channels[i].expected_rate_hz;
    topics_by_id[sources[i].channel_id] = config.channels[i].topic;
    channel_ids.push_back(sources[i].channel_id);
  }
  auto fault = std::make_shared<RecordingFault>();
  encoder::EncoderState state{std::move(*writer), std::move(frames_rx), std::move(control_rx), pause, 0, {},
                              runtime, {}, fault, false};
  state.stats = stats::new_statistics(std::move(status_tx), std::move(metrics_tx), std::move(alerts),
                                      std::move(expected_rates), channel_ids, std::move(topics_by_id));
  state.stats.excluded_channels.insert(companion_ids.begin(), companion_ids.end());
  state.stats.producer_losses = std::move(losses);
  auto encoder_task = runtime.spawn(encoder::run_encoder(std::move(state)));
  frames_tx = {};
  TOVI_LOG_INFO(kTarget, "Recording started path={} channels={}", tovi_core::text::from_utf8_lossy(tovi_core::platform::path_text(output)),
                config.channels.size());
  handle::RecordingHandle h(std::move(control_tx), std::move(status_rx), std::move(metrics_rx),
                            std::move(handle_alert_tx), std::move(cancel), std::move(tasks), std::move(encoder_task));
  h.set_fault(std::move(fault));
  return h;
}

Result<handle::RecordingHandle, RecordingError> start_recording(const std::filesystem::path& output,
                                                                const RecordingConfig& config,
                                                                const DeviceMap& devices) {
  std::vector<std::string> serials;
  for (const auto& [sn, _] : devices) serials.push_back(sn);
  auto open = [&](const ChannelConfig& c, const std::string& resource) -> schema_dispatch::SourceResult {
    if (c.scope == ChannelScope::Global) return schema_dispatch::dispatch_global_recording_subscription(c.schema_id, resource);
    const auto& device = devices.at(*c.device_sn);  // checked by the start before it asks
    if (config.published_topics.count(c.topic))
      return schema_dispatch::dispatch_published_observation(device, c.schema_id, resource);
    return schema_dispatch::dispatch_recording_subscription(device, c.schema_id, resource);
  };
  return start_recording_with(output, config, serials, open, &devices);
}

Result<handle::RecordingHandle, RecordingError> start_recording_blocking(const std::filesystem::path& output,
                                                                         const RecordingConfig& config,
                                                                         const DeviceMap& devices) {
  return tovi_sdk::manager::sdk_runtime_handle().block_on(
      [](const std::filesystem::path& o, const RecordingConfig& c,
         const DeviceMap& d) -> rt::Task<Result<handle::RecordingHandle, RecordingError>> {
        co_return start_recording(o, c, d);
      }(output, config, devices));
}

}  // namespace tovi_recording::recorder
