/*
 * Builds a recording's channel configuration, decides by schema id what may be recorded, and
 * derives the topic of the control mode channel that goes with a joint state channel.
 */
#include <fmt/format.h>

#include "tovi_recording/recorder.hpp"

namespace tovi_recording::recorder {

std::string_view compression_name(RecordingCompression c) {
  switch (c) {
    case RecordingCompression::Lz4: return "Lz4";
    case RecordingCompression::Zstd: return "Zstd";
    case RecordingCompression::None: break;
  }
  return "None";
}

RecordingConfig RecordingConfig::make(std::uint64_t chunk_size, RecordingCompression compression) {
  RecordingConfig c;
  c.chunk_size = chunk_size == 0 ? kDefaultChunkSize : chunk_size;
  c.compression = compression;
  return c;
}

tovi_core::Result<void, RecordingError> RecordingConfig::add_channel(ChannelConfig channel) {
  // Both checks come before the push, so a refused channel leaves the list as it was.
  if (channel.scope == ChannelScope::Device && !channel.device_sn)
    return tovi_core::make_err(RecordingError::invalid_config(
        fmt::format("channel '{}' has Device scope but no device_sn", channel.topic)));
  // Topics are compared as exact text: "/arm" and "arm" count as two channels.
  for (const auto& c : channels)
    if (c.topic == channel.topic) return tovi_core::make_err(RecordingError::duplicate_channel(channel.topic));
  channels.push_back(std::move(channel));
  return {};
}

bool is_recordable_schema_id(std::uint16_t id) {
  struct Range {
    std::uint16_t lo, hi;
  };
  static constexpr Range kIn[] = {{0x0001, 0x000C}, {0x0011, 0x0015}, {0x0100, 0x0178}, {0x0211, 0x0212},
                                  {0x0215, 0x0215}, {0x0220, 0x022C}, {0x022E, 0x022E}, {0x0232, 0x0233},
                                  {0x0240, 0x0245}, {0x8001, 0x8009}, {0x8101, 0x8103}};
  static constexpr Range kOut[] = {{0x0107, 0x0109}, {0x010C, 0x010F}, {0x0111, 0x0113}, {0x0119, 0x0119},
                                   {0x011D, 0x011E}, {0x0158, 0x0159}, {0x015D, 0x016F}, {0x0174, 0x0176}};
  auto in = [id](const auto& ranges) {
    for (const auto& r : ranges)
      if (id >= r.lo && id <= r.hi) return true;
    return false;
  };
  // Bounds are inclusive and kOut cuts holes into kIn: 0x0108 lies in 0x0100-0x0178 but also in
  // 0x0107-0x0109, so it is refused, while 0x010A passes. A new id inside a hole needs kOut
  // changed, not kIn.
  return in(kIn) && !in(kOut);
}

bool needs_control_mode_channel(const ChannelConfig& channel, bool host_published) {
  return channel.schema_id == kJointStateFrameId && channel.scope == ChannelScope::Device && !host_published;
}

// Outer slashes are stripped before the suffix is added, so "/arm/joints/" gives
// "arm/joints/control_mode".
std::string control_mode_topic(const ChannelConfig& channel) {
  std::string_view t = channel.topic;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string out = std::string(t) + "/control_mode";
  // A topic that is empty or only slashes leaves "/control_mode" here; dropping the leading slash
  // gives "control_mode".
  std::size_t lead = out.find_first_not_of('/');
  return out.substr(lead == std::string::npos ? out.size() : lead);
}

}  // namespace tovi_recording::recorder
