#include "tovi_sdk/telemetry/device_source.hpp"

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::telemetry {

namespace te = tovi_core::schemas::handwrite::telemetry_event;

namespace {
constexpr const char* kTarget = "tovi_sdk::telemetry::device_source";

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
}  // namespace

bool device_telemetry_enabled() {
  (void)env_flag("TOVI_DEVICE_TELEMETRY_FORCE");  // read with the switch; changes nothing
  return !env_flag("TOVI_DEVICE_TELEMETRY_DISABLE");
}

std::optional<std::size_t> device_event_length(std::uint16_t id) {
  switch (id) {
    case 0x0001:
    case 0x0002:
    case 0xFF01:
    case 0xFF02: return 12;
    case 0xFF03: return 20;
    case 0xFF04: return 28;
    default: return std::nullopt;
  }
}

std::string debug_text(const DropCounts& d) {
  return fmt::format(
      "DropCounts {{ orphan_continuation: {}, seq_gap: {}, replaced_incomplete: {}, unknown_event: {}, "
      "lagged_partial: {} }}",
      d.orphan_continuation, d.seq_gap, d.replaced_incomplete, d.unknown_event, d.lagged_partial);
}

std::optional<DeviceEvent> DeviceEventAssembler::push(const SubRecord& r) {
  const auto len = device_event_length(r.event_id);
  if (!len) {
    ++drops_.unknown_event;
    return std::nullopt;
  }
  const auto key = std::make_pair(r.node_id, r.event_id);
  auto it = slots_.find(key);
  if ((r.flags & te::FLAG_CONTINUATION) == 0) {
    if (it != slots_.end()) {
      ++drops_.replaced_incomplete;
      slots_.erase(it);
    }
    it = slots_.emplace(key, Slot{std::vector<std::uint8_t>(r.payload.begin(), r.payload.end()), r.seq, r}).first;
  } else {
    if (it == slots_.end()) {
      ++drops_.orphan_continuation;
      return std::nullopt;
    }
    if (r.seq != static_cast<std::uint8_t>(it->second.seq + 1)) {
      ++drops_.seq_gap;
      slots_.erase(it);
      return std::nullopt;
    }
    it->second.data.insert(it->second.data.end(), r.payload.begin(), r.payload.end());
    it->second.seq = r.seq;
  }
  Slot& s = it->second;
  if (s.data.size() < *len) return std::nullopt;
  DeviceEvent e;
  e.data.assign(s.data.begin(), s.data.begin() + static_cast<std::ptrdiff_t>(*len));
  e.ts_ms = s.first.ts_ms;
  e.active_min = s.first.active_min;
  e.event_id = s.first.event_id;
  e.synthesized = (s.first.flags & te::FLAG_SYNTHESIZED) != 0;
  e.important = (s.first.flags & te::FLAG_IMPORTANT) != 0;
  e.node_id = s.first.node_id;
  e.seq = s.first.seq;
  slots_.erase(it);
  return e;
}

void DeviceEventAssembler::discard_open_slots() {
  const std::uint64_t sum = static_cast<std::uint64_t>(drops_.lagged_partial) + slots_.size();
  drops_.lagged_partial = sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
  slots_.clear();
}

bool should_report_device_event(const DeviceEvent& e, bool enabled) {
  if (enabled && !e.synthesized) return true;
  TOVI_LOG_DEBUG(kTarget, "[telemetry] 设备事件不上报 node={} id=0x{:04X} seq={} {} 字节 重要={} 合成={}", e.node_id,
                 e.event_id, e.seq, e.data.size(), e.important, e.synthesized);
  return false;
}

bool report_device_selftest(const DeviceEvent& e, const std::string& serial, bool enabled) {
  if (!should_report_device_event(e, enabled)) return false;
  if (e.event_id == te::EVENT_FAULT_EDGE || e.event_id == te::EVENT_SOFT_LIMIT_HIT) return false;
  DeviceSelftest p;
  p.event_id = e.event_id;
  p.node_id = e.node_id;
  p.active_min = e.active_min;
  if (e.ts_ms != te::TS_UNSYNCED) p.occurred_at_ms = e.ts_ms;
  p.data_len = static_cast<std::uint32_t>(e.data.size());
  p.important = e.important;
  track_device_selftest(p, serial);
  return true;
}

std::optional<CodeCountTable> parse_code_count_table(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return std::nullopt;
  const std::size_t n = b[4];
  if (b.size() < 12 + 4 * n) return std::nullopt;
  CodeCountTable t;
  t.active_sec = le32(b, 0);
  t.count_start_sec = le32(b, 8);
  t.counters.reserve(n);
  for (std::size_t i = 0; i < n; ++i) t.counters.push_back({le16(b, 12 + 4 * i), le16(b, 14 + 4 * i)});
  return t;
}

}  // namespace tovi_sdk::telemetry
