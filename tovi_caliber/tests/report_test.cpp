#include "tovi_caliber/report.hpp"

#include <tovi_testing/synthetic_hand.hpp>
#include "tovi_caliber/api/solve_ik.hpp"
#include "tovi_caliber/calibration.hpp"
#include "tovi_caliber/urdf_tools.hpp"
#include "tovi_caliber/urdf_writer.hpp"

#include <tovi_testing/temp_home.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Report inputs from a known hand, without a fit: the fitted model is the true one.
struct Inputs {
  HandModel initial = syn::builtin_model();
  HandModel fitted = syn::perturbed_model();
  JointLimits limits = syn::builtin_limits();
  std::vector<PoseRecord> poses;
  std::vector<std::vector<double>> angles;
  CalibrationWeights weights;
  std::string wrist;
  std::optional<api::TempFile> tx;

  Inputs() {
    angles = syn::true_angles(fitted, limits);
    testing::internal::CaptureStderr();
    poses = transform_poses(syn::recording(fitted, angles, false), false).value();
    testing::internal::GetCapturedStderr();
    // Angles a little off the recorded ones, so that every table shows sizeable errors.
    for (auto& a : angles)
      for (std::size_t k = 0; k < a.size(); ++k) a[k] += 0.02 * (static_cast<double>(k % 3) - 1.0);
    const std::string tx_text = write_calibrated_urdf(fitted).value();
    wrist = reroot_urdf(tx_text, tx_base_to_wrist_base_args()).value();
    tx.emplace(api::TempFile::create(".urdf").value());
    EXPECT_TRUE(tx->write_all(tx_text).ok());
  }
  ReportInputs view() const { return {initial, fitted, poses, angles, weights, limits, wrist, tx->path()}; }
};

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) tovi_core::platform::set_env_var(name, value);
    else tovi_core::platform::unset_env_var(name);
  }
  ~EnvVar() {
    if (old_) tovi_core::platform::set_env_var(name_, old_->c_str());
    else tovi_core::platform::unset_env_var(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Report, MatchesTheGoldenFile) {
  const Inputs in;
  const CalibrationReportData data = build_report_data(in.view(), "2025-03-04 05:06:07");
  EXPECT_EQ(report_file_stem(data), "right_2025-03-04-050607");
  const std::string text = write_calibration_report(data);
  const fs::path golden = tovi_testing::source_dir() / "tovi_caliber/tests/data/caliber_report_right.md";
  if (std::getenv("TOVI_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(golden, std::ios::binary) << text;
  }
  EXPECT_EQ(text, read(golden));
}

TEST(Report, SectionsFollowTheRules) {
  const Inputs in;
  const std::string text = write_calibration_report(build_report_data(in.view(), "2025-03-04 05:06:07"));
  EXPECT_EQ(text.rfind("# 基础矫正报告\n\n| 字段 | 值 |\n|------|------|\n| Hand | `right` |\n| Timestamp | 2025-03-04 05:06:07 |\n", 0),
            0u);
  // Switched-off terms: sigma inf and weight 0; a rad one shows inf (inf°).
  EXPECT_NE(text.find("| `sigma_emf_base_ratio` | mm | inf | 0.0000 | "), std::string::npos);
  EXPECT_NE(text.find("| `sigma_emf_tx_rpy` | rad | inf (inf°) | 0.0000 | "), std::string::npos);
  EXPECT_NE(text.find("| `sigma_emf_rot` | rad | 0.1745 (10.0°) | 32.8281 | "), std::string::npos);
  // The mcp_x_zero row never shows with the default sigmas, the two "-> base" items neither.
  EXPECT_EQ(text.find("| mcp_x_zero (palmFlat / tableTop) |"), std::string::npos);
  EXPECT_EQ(text.find("emf_tx_pos.x → base"), std::string::npos);
  EXPECT_NE(text.find("| global: emf_base_ratio | 0.0000 | 0.0%"), std::string::npos);
  // Fixed parameters show +0.0000.
  EXPECT_NE(text.find("| `thumb.meta_pos.x` | mm | 34.4340 | 34.4340 | +0.0000 |"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 3), "|\n\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Report, IkFailureBecomesTheSectionThreeErrorLine) {
  Inputs in;
  in.wrist = "<robot";  // not a description the IK front can build from
  const std::string text = write_calibration_report(build_report_data(in.view(), "2025-03-04 05:06:07"));
  const std::string head = "## Section 3: IK Report (用 IkApiSolver 跑各标定 pose)\n\n> **错误**：IK 子流程失败 —— IkApiSolver::from_urdf_str 失败: ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos);
  const std::size_t next = text.find("\n\n## Section 4: ", at);
  ASSERT_NE(next, std::string::npos);
  EXPECT_EQ(text.find('\n', at + head.size()), next);
}

TEST(Report, GrandTotalZeroGivesZeroShares) {
  CalibrationReportData d;
  d.hand = "left";
  d.timestamp = "2025-01-02 03:04:05";
  d.breakdown.poses.push_back({"p`q", {}, {}, 0.0});
  d.breakdown.globals.push_back({"skeleton_ratio", 0.0});
  d.ik = std::vector<IkPoseReport>{};
  const std::string text = write_calibration_report(d);
  EXPECT_NE(text.find("| pose: `p`q` | 0.0000 | 0.0% |\n| global: skeleton_ratio | 0.0000 | 0.0% |\n| **总和** | **0.0000** | **100.0%** |"),
            std::string::npos);
  EXPECT_EQ(report_file_stem(d), "left_2025-01-02-030405");
}

TEST(Report, SameSecondReportsDoNotOverwriteEachOther) {
  tovi_testing::TempDir dir;
  const fs::path sub = dir.path() / "a" / "b";
  const auto first = write_report_file(sub, "right_2025-03-04-050607", "one\n").value();
  const auto second = write_report_file(sub, "right_2025-03-04-050607", "two\n").value();
  EXPECT_EQ(first.filename(), "right_2025-03-04-050607.md");
  EXPECT_EQ(second.filename(), "right_2025-03-04-050607-2.md");
  EXPECT_EQ(read(first), "one\n");
  EXPECT_EQ(read(second), "two\n");
  // A path below a regular file cannot be created.
  std::ofstream(dir.path() / "file") << "x";
  const auto bad = write_report_file(dir.path() / "file" / "sub", "s", "t");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("os error"), std::string::npos) << bad.error();
}

TEST(Report, RunWritesAReportOnlyWhenAsked) {
  const HandModel truth = syn::perturbed_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  tovi_testing::TempDir dir;
  const fs::path reports = dir.path() / "reports";
  {
    EnvVar env("CALIBER_REPORT_DIR", "");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_calibration(syn::recording(truth, angles, true), true).ok());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[caliber]"), std::string::npos);
  }
  {
    EnvVar env("CALIBER_REPORT_DIR", tovi_core::platform::path_text(reports).c_str());
    testing::internal::CaptureStderr();
    auto r = run_calibration(syn::recording(truth, angles, true), true);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(reports)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("left_", 0), 0u);
    EXPECT_NE(err.find("[caliber] basic report written: " + files[0].string() + "\n"), std::string::npos) << err;
    // The quaternion line, the solver's line and the report line: nothing else.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    const std::string text = read(files[0]);
    EXPECT_NE(text.find("| Hand | `left` |"), std::string::npos);
    EXPECT_NE(text.find("### Pose: `tableTop`"), std::string::npos);
    EXPECT_EQ(text.find("IK 子流程失败"), std::string::npos);
  }
  {
    std::ofstream(dir.path() / "blocker") << "x";
    EnvVar env("CALIBER_REPORT_DIR", tovi_core::platform::path_text(dir.path() / "blocker" / "reports").c_str());
    testing::internal::CaptureStderr();
    auto r = run_calibration(syn::recording(truth, angles, false), false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->quality.quality_grade, "A");
    EXPECT_NE(err.find("[caliber] basic report write failed: "), std::string::npos) << err;
  }
}
