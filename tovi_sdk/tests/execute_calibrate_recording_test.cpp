// The calibration recording's names and times.
#include <gtest/gtest.h>

#include "tovi_sdk/execute/calibrate/recording.hpp"

namespace {

namespace rec = tovi_sdk::execute::calibrate::recording;

TEST(CalibrationRecordingNames, StepFilesAreNamedByIndexAndSanitisedPose) {
  struct Case {
    std::uint64_t index;
    const char* pose;
    const char* file;
  };
  const Case cases[] = {
      {3, "pinch index #2", "steps/003-pinch_index__2.mcap"},
      {0, "flat_open", "steps/000-flat_open.mcap"},
      {1234, "flat_open", "steps/1234-flat_open.mcap"},
      {1, "_.._", "steps/001-pose.mcap"},
      {1, "...", "steps/001-pose.mcap"},
      {1, "", "steps/001-pose.mcap"},
      {1, "\xE6\x8F\xA1", "steps/001-pose.mcap"},
      {2, "../../etc", "steps/002-.._etc.mcap"},  // no separator survives
  };
  for (const auto& c : cases) EXPECT_EQ(rec::step_file_name(c.index, c.pose), c.file) << c.pose;
}

TEST(CalibrationRecordingNames, TimesAreRfc3339WithMilliseconds) {
  EXPECT_EQ(rec::format_time_ns(1735732800123456789ULL), "2025-01-01T12:00:00.123Z");
  EXPECT_EQ(rec::format_time_ns(0), "1970-01-01T00:00:00.000Z");
}

TEST(CalibrationRecordingNames, AWarningIsListedOnceAndDegradingSticks) {
  rec::RecordingWarnings w;
  w.push("a");
  w.push("a");
  EXPECT_FALSE(w.degraded());
  w.warn_once(w.frame_queue_full_warned, "full");
  w.warn_once(w.frame_queue_full_warned, "full again");
  EXPECT_TRUE(w.degraded());
  EXPECT_EQ(w.snapshot(), (std::vector<std::string>{"a", "full"}));
}

}  // namespace
