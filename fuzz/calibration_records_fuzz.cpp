// The C calibration records on arbitrary input: the first byte picks the reader (glove summary,
// tactile summary, progress record, pose review), the rest is its JSON text. No crash, no leak,
// and every reader is all or nothing: a failure leaves its record empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "calibration_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string text(reinterpret_cast<const char*>(body.data()), body.size());
  switch (data[0] & 3) {
    case 0: {
      auto s = tovi_sdk_c::parse_calibration_summary(body);
      if (!s) break;
      ToviGloveCalibrationResult r;
      std::memset(&r, 0, sizeof r);
      if (tovi_sdk_c::convert_calibration_result(*s, &r) == TOVI_OK) {
        if (r.frames_per_pose_count != s->frames_per_pose.size()) std::abort();
      } else if (r.calibrated_urdf != nullptr || r.frames_per_pose != nullptr) {
        std::abort();
      }
      tovi_sdk_c::free_calibration_result(&r);
      break;
    }
    case 1: {
      ToviTactileCalibrationSummary s;
      std::memset(&s, 0, sizeof s);
      if (tovi_sdk_c::read_tactile_summary(body, &s) != TOVI_OK) {
        ToviTactileCalibrationSummary zero;
        std::memset(&zero, 0, sizeof zero);
        if (std::memcmp(&s, &zero, sizeof s) != 0) std::abort();
      } else if (!(s.dead_pct >= 0.0f && s.dead_pct <= 100.0f)) {
        std::abort();
      }
      tovi_sdk_c::free_tactile_summary(&s);
      break;
    }
    case 2: {
      auto f = tovi_sdk::device::ExecuteFeedback("calibrate").with_str("diag_metrics_json", text).with_str("step_name", text);
      auto rec = tovi_sdk_c::build_calibration_progress(f);
      if (rec && (*rec)->record.hints_count > (*rec)->record.metrics_count) std::abort();
      break;
    }
    default: {
      const tovi_sdk_c::TactilePoseReview r((data[0] & 4) ? "pose_ready" : "pose_review", text);
      if ((r.record.warnings == nullptr) != (r.record.warnings_len == 0)) std::abort();
      for (std::uint64_t i = 0; i < r.record.warnings_len; ++i) (void)std::strlen(r.record.warnings[i]);
      break;
    }
  }
  return 0;
}
