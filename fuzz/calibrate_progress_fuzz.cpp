// The calibrate progress parse on arbitrary records: the first byte picks which typed fields are
// set and of what type, the rest is the diag_metrics_json text. No crash, a fraction in [0, 1],
// and one parsed hint per array element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovi_sdk/execute/feedback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovi_sdk::device::ExecuteFeedback;
  using tovi_sdk::device::TypedValue;
  if (size < 3) return 0;
  const std::uint8_t sel = data[0];
  const std::uint8_t raw = data[1];
  ExecuteFeedback rec("calibrate");
  static const char* const states[] = {"collecting", "waiting_stable", "done", "waiting_movement"};
  rec = std::move(rec).with_str("state", states[sel & 3]);
  // Raw bytes under the float keys and the counters, with their own or a neighbour's schema id.
  const std::uint16_t id = (sel & 4) ? 9 : 10;
  const std::size_t n = std::min<std::size_t>(size - 2, raw & 7);
  for (const char* key : {"collect_elapsed", "collect_target", "hold_elapsed", "hold_target", "variance"}) {
    rec.fields[key] = TypedValue{{data + 2, data + 2 + n}, id};
  }
  rec.fields["step_index"] = TypedValue{{data + 2, data + 2 + n}, static_cast<std::uint16_t>((sel & 8) ? 3 : 12)};
  rec.fields["variance_ok"] = TypedValue{{data + 2, data + 2 + std::min<std::size_t>(n, 1)}, 11};
  if (sel & 16) {
    rec = std::move(rec).with_str("diag_metrics_json",
                                  std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  }
  const auto p = tovi_sdk::execute::parse_calibrate_progress(rec);
  if (!(p.progress >= 0.0f && p.progress <= 1.0f)) std::abort();
  if (p.parsed_hints.size() != p.pose_hints.size()) std::abort();
  if (p.active_hints.size() > p.parsed_hints.size()) std::abort();
  return 0;
}
