#pragma once
// The C records of the glove and tactile calibrations, and what fills them from a procedure's
// JSON result, progress messages and pose reviews.
//
//   auto summary = parse_calibration_summary(payload);     // GloveCalibrationSummary or SdkError
//   ToviStatus s = convert_calibration_result(std::move(outcome), &result);   // all or nothing
//   auto rec = build_calibration_progress(feedback);       // owns its texts; rec->record for C
//   ToviStatus t = read_tactile_summary(payload, &summary); // "<export>: ..." texts, ErrProtocol
//   TactilePoseReview review(kind, payload);               // review.record for C
//
// Records handed to a callback own their texts and arrays and release them when they end.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "strings.hpp"
#include "tovi/tovi.h"
#include "tovi_core/result.hpp"
#include "tovi_sdk/device/execute.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_sdk/records/registry.hpp"

namespace tovi_sdk_c {

// The validated result of a glove calibration.
struct GloveCalibrationSummary {
  std::string calibrated_urdf;
  tovi_sdk::records::registry::UserInfo sdk_user;
  std::map<std::string, std::uint32_t> frames_per_pose;
  std::int32_t handedness = TOVI_HANDEDNESS_LEFT;
  std::uint32_t poses_collected = 0;
};

// A run that failed: the last-error text to report and its status.
struct GloveCalibrationFailure {
  std::string text;
  ToviStatus status = TOVI_ERR_INTERNAL;
};

using GloveCalibrationOutcome = std::variant<GloveCalibrationSummary, GloveCalibrationFailure>;

// The procedure's JSON result: an object of the five keys (duplicates refused, others skipped)
// or an array of their values; Internal errors with the reader's text otherwise.
tovi_core::Result<GloveCalibrationSummary, tovi_sdk::SdkError> parse_calibration_summary(
    std::span<const std::uint8_t> payload);

// A failure becomes the last error; a summary is built completely, then written to *out at
// once (nothing is written when a text cannot be converted).
ToviStatus convert_calibration_result(GloveCalibrationOutcome outcome, ToviGloveCalibrationResult* out);

// Releases what a result owns; a second call frees nothing more.
void free_calibration_result(ToviGloveCalibrationResult* result) noexcept;

// One progress message as the C callback sees it.
class CalibrationProgressRecord {
 public:
  CalibrationProgressRecord() noexcept;
  ~CalibrationProgressRecord();
  CalibrationProgressRecord(const CalibrationProgressRecord&) = delete;
  CalibrationProgressRecord& operator=(const CalibrationProgressRecord&) = delete;

  ToviGloveCalibrationProgress record;

 private:
  friend CResult<std::unique_ptr<CalibrationProgressRecord>> build_calibration_progress(
      const tovi_sdk::device::ExecuteFeedback& feedback);
  std::vector<ToviGloveCalibrationMetric> metrics_;
  std::vector<const char*> hints_;
};

// A text with a NUL byte stores "calibration field '<field>' contains NUL byte" and gives
// TOVI_ERR_INTERNAL; nothing built so far survives.
CResult<std::unique_ptr<CalibrationProgressRecord>> build_calibration_progress(
    const tovi_sdk::device::ExecuteFeedback& feedback);

// The tactile calibration's JSON result read key by key into *out (zeroed by the caller). A
// failure stores "<export>: <reason>" and gives TOVI_ERR_PROTOCOL with *out left zero.
ToviStatus read_tactile_summary(std::span<const std::uint8_t> payload, ToviTactileCalibrationSummary* out);
void free_tactile_summary(ToviTactileCalibrationSummary* summary) noexcept;

// The tactile progress message as the C callback sees it.
class TactileProgressRecord {
 public:
  explicit TactileProgressRecord(const tovi_sdk::device::ExecuteFeedback& feedback);
  ToviTactileCalibrationProgress record;

 private:
  std::optional<std::string> state_, step_name_;
};

// A pose review as the C callback sees it; a payload that is not a JSON object reads as empty.
class TactilePoseReview {
 public:
  TactilePoseReview(std::string_view kind, std::string_view payload);
  ToviTactilePoseReview record;

 private:
  std::optional<std::string> step_name_;
  std::vector<std::string> warnings_;
  std::vector<const char*> warning_ptrs_;
};

// A positive finite number of seconds as a steady-clock duration, to the nearest nanosecond and
// saturated at the longest; none from 2^64 seconds on.
std::optional<std::chrono::steady_clock::duration> duration_from_seconds(double seconds) noexcept;

// The host's answer to a review: 0 accept, 1 retry, anything else abort.
tovi_sdk::device::PoseReviewDecision pose_review_decision(std::int32_t answer) noexcept;

}  // namespace tovi_sdk_c
