// Device telemetry input on arbitrary bytes: the event-record stream through the assembler (the
// first byte picks when the stream "lags"), the counter table and the relay's handling of one
// stream sample; never a crash, and every completed event has exactly its id's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/telemetry/device_source.hpp"

namespace te = tovi_core::schemas::handwrite::telemetry_event;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)tovi_sdk::telemetry::parse_code_count_table(in);
  if (size == 0) return 0;
  const std::uint8_t lag_every = data[0];
  tovi_sdk::telemetry::DeviceEventAssembler a;
  std::size_t n = 0;
  for (std::size_t at = 1; at + te::SUB_RECORD_SIZE <= size; at += te::SUB_RECORD_SIZE) {
    auto r = te::decode_sub_record(in.subspan(at, te::SUB_RECORD_SIZE));
    if (!r) continue;
    if (auto ev = a.push(*r)) {
      if (ev->data.size() != *tovi_sdk::telemetry::device_event_length(ev->event_id)) std::abort();
    }
    if (lag_every && ++n % lag_every == 0) a.discard_open_slots();
  }
  (void)tovi_sdk::telemetry::debug_text(a.drops());
  // The same bytes as one stream sample (outer byte string, record split, soft-limit hits).
  tovi_sdk::telemetry::DeviceEventAssembler relay;
  tovi_sdk::telemetry::RelayCounts counts;
  tovi_sdk::telemetry::relay_event_sample(relay, in, "FUZZ-SN", 1, counts);
  if (counts.reported > counts.received) std::abort();
  return 0;
}
