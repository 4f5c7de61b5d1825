#pragma once
// Device-side telemetry: reassembly of a device's 32-byte event records into events, the report
// switch (TOVI_DEVICE_TELEMETRY_DISABLE), self-test reports and the error-code counter table.
//
//   DeviceEventAssembler a;
//   for (const SubRecord& r : records)
//     if (auto ev = a.push(r)) report_device_selftest(*ev, serial, device_telemetry_enabled());
//   a.drops();   // what could not be assembled, by reason
//
// Per connected device the manager runs run_device_telemetry_relay (the "telemetry/events"
// stream) and, for a glove or hand with "hms_codes" and "telemetry/code_counts",
// run_code_count_relay (the counter table, read again on each trigger burst).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovi_core/rt/task.hpp"
#include "tovi_core/schemas/handwrite/telemetry_event.hpp"
#include "tovi_sdk/records/telemetry.hpp"
#include "tovi_sdk/telemetry/code_feeds.hpp"

namespace tovi_sdk::device {
class ToviDevice;
}

namespace tovi_sdk::telemetry {

using tovi_core::schemas::handwrite::telemetry_event::SubRecord;

/// True unless TOVI_DEVICE_TELEMETRY_DISABLE is set; read each time.
bool device_telemetry_enabled();

/// Total payload length of an event the relay understands; none for any other id.
std::optional<std::size_t> device_event_length(std::uint16_t event_id);

struct DropCounts {
  std::uint32_t orphan_continuation = 0;
  std::uint32_t seq_gap = 0;
  std::uint32_t replaced_incomplete = 0;
  std::uint32_t unknown_event = 0;
  std::uint32_t lagged_partial = 0;
  bool operator==(const DropCounts&) const = default;
};
/// "DropCounts { orphan_continuation: 0, seq_gap: 1, … }"
std::string debug_text(const DropCounts& d);

struct DeviceEvent {
  std::vector<std::uint8_t> data;
  std::uint64_t ts_ms = 0;
  std::uint32_t active_min = 0;
  std::uint16_t event_id = 0;
  bool synthesized = false;
  bool important = false;
  std::uint8_t node_id = 0;
  std::uint8_t seq = 0;
};

class DeviceEventAssembler {
 public:
  /// The completed event, if this record finished one.
  std::optional<DeviceEvent> push(const SubRecord& r);
  /// Throws away every open slot (the stream lagged) and counts them.
  void discard_open_slots();
  const DropCounts& drops() const { return drops_; }

 private:
  struct Slot {
    std::vector<std::uint8_t> data;
    std::uint8_t seq = 0;
    SubRecord first;
  };
  std::map<std::pair<std::uint8_t, std::uint16_t>, Slot> slots_;
  DropCounts drops_;
};

/// True when the switch is on and the event is not synthesized (logs why not otherwise).
bool should_report_device_event(const DeviceEvent& e, bool enabled);
/// Tracks "status.device_selftest" for a self-test event; true when one was tracked.
bool report_device_selftest(const DeviceEvent& e, const std::string& serial, bool enabled);

struct CodeCounter {
  std::uint16_t code = 0;
  std::uint16_t count = 0;
};
struct CodeCountTable {
  std::uint32_t active_sec = 0;
  std::uint32_t count_start_sec = 0;
  std::vector<CodeCounter> counters;
};
/// The counter table (after the outer byte-string decoding); none when it is shorter than its
/// 12-byte head plus 4 bytes per counter.
std::optional<CodeCountTable> parse_code_count_table(std::span<const std::uint8_t> bytes);

// ---- the relays ----

struct RelayCounts {
  std::uint64_t received = 0;  // records
  std::uint64_t reported = 0;
};
/// One sample of "telemetry/events" (a postcard byte string of 32-byte records): assembles its
/// records, reports completed self-test events and collects soft-limit hits into the device's
/// soft-limit entry (a report of every 128 samples). `generation` is none when the relay
/// started without a telemetry context.
void relay_event_sample(DeviceEventAssembler& a, std::span<const std::uint8_t> sample, const std::string& serial,
                        std::optional<std::uint64_t> generation, RelayCounts& counts);
/// Stores a counter table in the serial's code-count entry (when it has this generation) and
/// returns the reports of the counters that are new or changed, in table order.
std::vector<records::telemetry::CodeCountReport> code_count_changes(const std::string& serial,
                                                                    std::uint64_t generation,
                                                                    const CodeCountTable& table);

tovi_core::rt::Task<void> run_device_telemetry_relay(device::ToviDevice dev, bool has_context,
                                                     std::uint64_t generation);
/// Reads the table at start and 1 s after each trigger burst; ends when the trigger closes.
tovi_core::rt::Task<void> run_code_count_relay(device::ToviDevice dev, std::string serial, std::uint64_t generation,
                                               CodeCountTrigger trigger);

}  // namespace tovi_sdk::telemetry
