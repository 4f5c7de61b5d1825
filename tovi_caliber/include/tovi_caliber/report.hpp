// The Markdown calibration report, written when CALIBER_REPORT_DIR names a directory.
#pragma once

#include "tovi_caliber/cost_breakdown.hpp"
#include "tovi_caliber/joint_limits.hpp"
#include "tovi_caliber/params.hpp"
#include "tovi_caliber/poses.hpp"
#include "tovi_caliber/replay.hpp"
#include "tovi_caliber/residuals.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

struct ReportInputs {
  const HandModel& initial;
  const HandModel& fitted;
  std::span<const PoseRecord> poses;
  std::span<const std::vector<double>> angles;
  const CalibrationWeights& weights;
  const JointLimits& limits;
  std::string_view wrist_urdf;              // the final (mirrored for a left hand) wrist-rooted text
  const std::filesystem::path& tx_urdf_path;  // the run's transmitter-rooted temporary file
};

struct CalibrationReportData {
  std::string timestamp;  // "%Y-%m-%d %H:%M:%S", local time
  SigmaTable weights;
  CostBreakdown breakdown;
  IkReport ik;
  std::vector<ParameterRow> parameters;
  std::string hand;  // "left" or "right"
};

/// The local time now as "%Y-%m-%d %H:%M:%S".
std::string local_timestamp();

/// Builds the report data; `timestamp` replaces the clock when given.
CalibrationReportData build_report_data(const ReportInputs& in,
                                        std::optional<std::string> timestamp = std::nullopt);

std::string write_calibration_report(const CalibrationReportData& data);

/// hand + "_" + timestamp with spaces turned into '-' and ':' removed.
std::string report_file_stem(const CalibrationReportData& data);

/// Writes `text` as <stem>.md in `dir` (created with its parents). A report of the same stem that
/// is already there is kept: the new one gets "-2", "-3", ... appended. Returns the path written.
tovi_core::Result<std::filesystem::path, std::string> write_report_file(const std::filesystem::path& dir,
                                                                       std::string_view stem, std::string_view text);

/// The run's report step: nothing unless CALIBER_REPORT_DIR is set and not empty; problems print
/// one line on standard error and never fail the run.
void write_report_if_requested(const ReportInputs& in);

}  // namespace tovi_caliber
