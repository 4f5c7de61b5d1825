/*
 * Reads telemetry from a connected device and turns it into reports. One relay follows the raw
 * event stream: samples are unpacked into sub-records, DeviceEventAssembler joins these into whole
 * events, and an event can become a self-test report or a sample in a soft-limit batch. The other
 * relay rereads the device's code count table when triggered and reports the counts that changed.
 * Blocking device calls run through spawn_blocking while the coroutines wait. Pending batches and
 * last counts live in registries looked up by serial and connection generation.
 */
#include "tovi_sdk/telemetry/device_source.hpp"

#include <fmt/format.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_sdk/device/device.hpp"
#include "tovi_sdk/error_codes/error_codes.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tovi_sdk::telemetry {

namespace te = tovi_core::schemas::handwrite::telemetry_event;
namespace rt = tovi_core::rt;
using device::log_text;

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

// The number of payload bytes that completes an event, by id. The assembler drops ids without an
// entry, so a new event needs its length here first.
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

// Events are gathered in one slot per (node, event id) pair, so parts from different nodes may
// interleave. A record without the continuation flag opens a slot, later ones append to it, and
// the event comes out once the bytes reach the length for its id. If 12 bytes are needed and each
// record brings 8, the first push returns nothing and the second returns the event with the last 4
// bytes cut off.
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
    // The sequence number is one byte and wraps, so 255 is followed by 0; without the cast the sum
    // would be 256 and the wrap would count as a gap.
    if (r.seq != static_cast<std::uint8_t>(it->second.seq + 1)) {
      ++drops_.seq_gap;
      // A gap leaves a hole in the bytes, so the whole slot goes; its later continuations then
      // count as orphans.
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
  // Time, flags and sequence come from the first record, not from the one that completed the
  // event.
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
  // Summed in 64 bits and clamped, so the counter stays at UINT32_MAX instead of wrapping.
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
  // These two ids do not become self-test reports. A soft-limit hit gets here when it could not be
  // decoded as one, and is then not reported.
  if (e.event_id == te::EVENT_FAULT_EDGE || e.event_id == te::EVENT_SOFT_LIMIT_HIT) return false;
  DeviceSelftest p;
  p.event_id = e.event_id;
  p.node_id = e.node_id;
  p.active_min = e.active_min;
  // A device without a synchronised clock leaves occurred_at_ms unset instead of sending the
  // marker as a time.
  if (e.ts_ms != te::TS_UNSYNCED) p.occurred_at_ms = e.ts_ms;
  p.data_len = static_cast<std::uint32_t>(e.data.size());
  p.important = e.important;
  track_device_selftest(p, serial);
  return true;
}

// The table has a 12-byte header with the entry count at byte 4, then 4 bytes per entry: code and
// count, 16 bits each. Three entries need 12 + 4 * 3 = 24 bytes; a longer input is accepted and
// its tail ignored. The count is one byte, so the size sum cannot overflow.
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

// ---- the relays ----

namespace {

constexpr std::size_t kSoftLimitBatch = 128;

template <class T>
rt::Task<tovi_core::Result<T, rt::JoinError>> joined(rt::JoinHandle<T> h) {
  co_return co_await h;
}

// A soft-limit hit: appended to the device's entry; the 128th sample makes the report.
// Counts as reported whenever it may be reported, entry or not.
bool collect_soft_limit(const DeviceEvent& e, const te::SoftLimitHit& hit, const std::string& serial,
                        std::optional<std::uint64_t> generation) {
  if (!should_report_device_event(e, device_telemetry_enabled()) || !generation) return false;
  std::vector<SoftLimitSample> full;
  std::uint8_t family = 0;
  (void)soft_limit_registry().with(serial, generation, [&](SoftLimitEntry& entry) {
    entry.pending.push_back({hit.iq_a, hit.speed_rad_s, e.active_min, e.node_id});
    if (entry.pending.size() >= kSoftLimitBatch) {
      // The full batch is swapped out and the report built after with() returns, which keeps that
      // work out of the callback and leaves an empty list for the next samples.
      full.swap(entry.pending);
      family = entry.family;
    }
  });
  if (!full.empty()) {
    if (auto report = build_joint_soft_limit_report(family, full)) track_joint_softlimit(*report, serial);
  }
  return true;
}

}  // namespace

void relay_event_sample(DeviceEventAssembler& a, std::span<const std::uint8_t> sample, const std::string& serial,
                        std::optional<std::uint64_t> generation, RelayCounts& counts) {
  // The sub-records are wrapped in a postcard byte vector, so two decodings are needed; if either
  // fails, the whole sample is dropped before the assembler sees any of it.
  auto bytes = tovi_core::codec::from_postcard<std::vector<std::uint8_t>>(sample);
  if (!bytes) {
    TOVI_LOG_WARN(kTarget, "[telemetry] 设备埋点事件流外层 postcard 解码失败, 整包丢弃");
    return;
  }
  auto records = te::decode_sub_records(*bytes);
  if (!records) {
    TOVI_LOG_WARN(kTarget, "[telemetry] 设备埋点事件流一包 {} 字节, 不是 {} 的整数倍, 整包丢弃", bytes->size(),
                  te::SUB_RECORD_SIZE);
    return;
  }
  counts.received += records->size();
  for (const SubRecord& r : *records) {
    auto ev = a.push(r);
    if (!ev) continue;
    bool reported = false;
    const auto decoded =
        ev->event_id == te::EVENT_SOFT_LIMIT_HIT ? te::decode_telemetry_event(ev->event_id, ev->data) : std::nullopt;
    if (decoded && std::holds_alternative<te::SoftLimitHit>(*decoded)) {
      reported = collect_soft_limit(*ev, std::get<te::SoftLimitHit>(*decoded), serial, generation);
    } else {
      reported = report_device_selftest(*ev, serial, device_telemetry_enabled());
    }
    if (reported) ++counts.reported;
  }
}

rt::Task<void> run_device_telemetry_relay(device::ToviDevice dev, bool has_context, std::uint64_t generation) {
  struct Setup {
    std::optional<std::uint32_t> contract;
    std::optional<tovi_client::backend::RawStream> stream;
    std::string serial;
  };
  // The job is made in its own statement: a lambda temporary inside a co_await expression is
  // destroyed twice by GCC 12.
  auto job = subscription_hub::hub_runtime().spawn_blocking([dev] {
    Setup s;
    auto cap = dev.get("telemetry/capability");
    if (!cap) return s;
    auto version = tovi_core::codec::from_postcard<std::uint32_t>(*cap);
    if (!version) return s;
    auto sub = dev.subscribe_raw("telemetry/events");
    if (!sub) return s;
    // Set only after the subscription succeeded: the coroutine tests contract alone and then uses
    // stream without a check.
    s.contract = *version;
    s.stream.emplace(std::move(sub).value());
    s.serial = dev.serial_number();
    return s;
  });
  auto setup = co_await joined(std::move(job));
  if (!setup || !setup->contract) {
    TOVI_LOG_DEBUG(kTarget, "[telemetry] 设备无埋点能力或订阅失败, 本层停用");
    co_return;
  }
  TOVI_LOG_DEBUG(kTarget, "[telemetry] 设备埋点已挂载 contract=v{} 上报={}", *setup->contract,
                 device_telemetry_enabled() ? "云端" : "关闭, 事件只进日志");
  auto& stream = *setup->stream;
  const std::string serial = std::move(setup->serial);
  const std::optional<std::uint64_t> gen = has_context ? std::optional<std::uint64_t>(generation) : std::nullopt;
  DeviceEventAssembler a;
  RelayCounts counts;
  for (;;) {
    auto r = co_await stream.recv_async();
    if (!r) {
      if (r.error().kind() == tovi_client::ClientError::Kind::Lagged) {
        const std::uint64_t before = a.drops().lagged_partial;
        // The lost samples may have held continuations of any open slot, so half-built events are
        // given up while reading goes on.
        a.discard_open_slots();
        TOVI_LOG_WARN(kTarget, "[telemetry] 埋点事件流落后丢 {} 包, 清掉 {} 个未凑满的槽后继续", r.error().count(),
                      a.drops().lagged_partial - before);
        continue;
      }
      TOVI_LOG_DEBUG(kTarget, "[telemetry] 设备埋点流结束, 收 {} 条报 {} 条 丢 {}", counts.received, counts.reported,
                     debug_text(a.drops()));
      co_return;
    }
    relay_event_sample(a, **r, serial, gen, counts);
  }
}

// Reports codes seen for the first time and codes whose count differs from the last one, lower
// counts included. If 5 was stored and the table says 5, nothing is added; 7 adds a report and is
// remembered. Seconds become whole minutes by integer division, so 119 s gives 1.
std::vector<CodeCountReport> code_count_changes(const std::string& serial, std::uint64_t generation,
                                                const CodeCountTable& t) {
  std::vector<CodeCountReport> out;
  (void)code_count_registry().with(serial, generation, [&](CodeCountEntry& e) {
    for (const auto& c : t.counters) {
      auto [it, fresh] = e.last_counts.try_emplace(c.code, c.count);
      if (!fresh && it->second == c.count) continue;
      it->second = c.count;
      out.push_back({error_codes::format_error_code(e.family, 0, c.code), c.count, t.active_sec / 60,
                     t.count_start_sec / 60});
    }
  });
  return out;
}

rt::Task<void> run_code_count_relay(device::ToviDevice dev, std::string serial, std::uint64_t generation,
                                    CodeCountTrigger trigger) {
  for (;;) {
    auto job = subscription_hub::hub_runtime().spawn_blocking([dev] { return dev.get("telemetry/code_counts"); });
    auto raw = co_await joined(std::move(job));
    std::optional<CodeCountTable> table;
    if (raw && *raw) {
      if (auto bytes = tovi_core::codec::from_postcard<std::vector<std::uint8_t>>(**raw)) {
        table = parse_code_count_table(*bytes);
      }
    }
    if (!table) {
      TOVI_LOG_DEBUG(kTarget, "[telemetry] {} 错误码计次表本次没读到, 等下次", log_text(serial));
    } else {
      // The comparison runs even with reporting switched off, so counts seen meanwhile are
      // remembered and not reported later as changes.
      const auto reports = code_count_changes(serial, generation, *table);
      if (device_telemetry_enabled()) {
        for (const auto& r : reports) track_code_count_report(r, serial);
      }
    }
    if (!co_await trigger.recv()) co_return;  // the entry is gone: the device disconnected
    // One second lets a burst of triggers gather; the loop after it empties the queue, so the
    // burst costs one read.
    co_await rt::sleep(std::chrono::seconds(1));
    while (trigger.try_recv()) {
    }
  }
}

}  // namespace tovi_sdk::telemetry
