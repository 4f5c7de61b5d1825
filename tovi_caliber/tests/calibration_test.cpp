/*
 * Runs run_calibration on recordings synthesised from a known hand model, so that the fitted
 * geometry can be compared with the true one. The calibrate helper wraps each run and returns its
 * result together with what it wrote to standard error, which the tests use to tell how far the
 * run got. Two guard classes change environment variables for the length of a test and put them
 * back. The cases cover a right hand, its mirrored left hand, bad input, a solver failure and an
 * unusable temporary directory.
 */
#include "tovi_caliber/calibration.hpp"

#include <tovi_testing/synthetic_hand.hpp>
#include "tovi_caliber/urdf_tools.hpp"
#include <tovi_testing/urdf_check.hpp>

#include <tovi_testing/temp_home.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

using namespace tovi_caliber;
namespace syn = tovi_caliber::synthetic;
namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a private directory for the test's lifetime, so that the run's temporary
// files can be watched without seeing those of tests running in parallel.
class PrivateTmp {
 public:
  PrivateTmp() {
    // The optional keeps an unset variable apart from one set to an empty string, so the
    // destructor can restore either state.
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    tovi_core::platform::set_env_var("TMPDIR", tovi_core::platform::path_text(dir_.path()));
  }
  // This body runs before dir_ is destroyed, so TMPDIR has its former value back by the time the
  // directory object goes away.
  ~PrivateTmp() {
    if (old_) tovi_core::platform::set_env_var("TMPDIR", old_->c_str());
    else tovi_core::platform::unset_env_var("TMPDIR");
  }
  // Lists direct entries only. An empty set after a run means that nothing was left at the top
  // level of the private directory.
  std::set<fs::path> files() const {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.insert(e.path());
    return out;
  }

 private:
  tovi_testing::TempDir dir_;
  std::optional<std::string> old_;
};

struct RunOutput {
  tovi_core::Result<CalibrationResult, CaliberError> result;
  std::string err;
};

// Takes the recording by value because the run consumes it. Capture covers just the call, and
// reading the captured text ends it, so messages printed by the test itself do not mix in.
RunOutput calibrate(RecordedPoses rec, bool left) {
  testing::internal::CaptureStderr();
  auto r = run_calibration(std::move(rec), left);
  return {std::move(r), testing::internal::GetCapturedStderr()};
}

// Clears a variable for the guard's lifetime, so a value in the caller's environment cannot steer
// the run, then restores it.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    tovi_core::platform::unset_env_var(name);
  }
  ~EnvGuard() {
    if (old_) tovi_core::platform::set_env_var(name_, old_->c_str());
    else tovi_core::platform::unset_env_var(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals passed here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(Calibration, SyntheticPoseContactIsExact) {
  // The fixture itself: every pinch pose has the thumb tip on the target fingertip.
  const HandModel truth = syn::perturbed_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  // Pose t pairs the thumb with finger t. The loop starts at 1 because finger 0 is the thumb
  // itself.
  for (std::size_t t = 1; t < 5; ++t) {
    const auto& a = angles[t];
    const Vec3 d = finger_fk(truth, 0, finger_angles(0, a), true).frames[4].position -
                   finger_fk(truth, t, finger_angles(t, a), true).frames[4].position;
    EXPECT_LT(d.norm(), 0.05) << t;
  }
}

TEST(Calibration, RecoversKnownPerturbationsOfARightHand) {
  EnvGuard env("CALIBER_REPORT_DIR");
  const HandModel truth = syn::perturbed_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  const PrivateTmp tmp;
  // Three frames of six poses with five fingers each make the 90 quaternions expected in the log
  // line below.
  const RunOutput run = calibrate(syn::recording(truth, angles, false, 3), false);
  ASSERT_TRUE(run.result.ok()) << run.result.error().to_string();
  const CalibrationResult& r = run.result.value();
  EXPECT_LT(r.quality.position_rms_mm, 1.0);
  EXPECT_EQ(r.quality.quality_grade, "A");
  EXPECT_EQ(r.quality.hyperext_joints, 0u);
  EXPECT_EQ(r.quality.poses.size(), 6u);
  // The fitted EMF base and coil offsets are those of the true hand.
  const EmfBasePose base = emf_base_pose(truth);
  EXPECT_LT((r.emf_base_pos - base.pos).norm(), 3.0);  // the coil priors pull a little
  EXPECT_LT((r.coil_offsets[0] - truth.thumb.emf_rx_pos).norm(), 2.0);
  EXPECT_LT((r.coil_offsets[1] - truth.fingers[0].emf_rx_pos).norm(), 2.0);
  EXPECT_NE(r.tx_urdf.find("<robot name=\"right_hand\">"), std::string::npos);
  EXPECT_FALSE(is_left_hand_urdf(r.urdf_xml()));
  EXPECT_EQ(r.urdf_xml().find("emf_tx_to_wrist\""), std::string::npos);
  for (const auto& h : r.bound_hits) EXPECT_GE(h.name.find('.'), 1u);
  // Standard error holds the quaternion line and the solver's summary, nothing else.
  EXPECT_EQ(run.err.rfind("[INFO] transform_poses: all 90 quaternions are unit", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\n[lm] done: "), std::string::npos) << run.err;
  // Counting newlines over the whole output catches any extra message, which the two text checks
  // alone would let through.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
  // The guard was created before the run, so a temporary file left behind at its top level would
  // show up here.
  EXPECT_TRUE(tmp.files().empty());
  const auto check = tovi_caliber_test::check_urdf(r.urdf);
  if (check.ran) {
    EXPECT_EQ(check.exit_code, 0) << check.output;
  }
}

TEST(Calibration, LeftHandIsMirrored) {
  EnvGuard env("CALIBER_REPORT_DIR");
  const HandModel truth = syn::perturbed_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  const RunOutput right = calibrate(syn::recording(truth, angles, false), false);
  // Both hands come from the same true angles, so the two fits can be compared with each other
  // instead of with the truth, and the small bias of the priors drops out.
  const RunOutput left = calibrate(syn::recording(truth, angles, true), true);
  ASSERT_TRUE(right.result.ok());
  ASSERT_TRUE(left.result.ok()) << left.result.error().to_string();
  const CalibrationResult& l = left.result.value();
  const CalibrationResult& r = right.result.value();
  EXPECT_EQ(l.quality.quality_grade, "A");
  EXPECT_NE(l.urdf.find("<robot name=\"left_hand\">"), std::string::npos);
  EXPECT_NE(l.tx_urdf.find("<robot name=\"left_hand\">"), std::string::npos);
  EXPECT_TRUE(is_left_hand_urdf(l.urdf_xml()));
  // Mirroring negates y and keeps x and z. Among the angles, roll and yaw change sign while pitch,
  // the turn about the y axis, stays the same.
  EXPECT_NEAR(l.emf_base_pos.y(), -r.emf_base_pos.y(), 1e-3);
  EXPECT_NEAR(l.emf_base_pos.x(), r.emf_base_pos.x(), 1e-3);
  EXPECT_NEAR(l.emf_base_rpy.x(), -r.emf_base_rpy.x(), 1e-5);
  EXPECT_NEAR(l.emf_base_rpy.y(), r.emf_base_rpy.y(), 1e-5);
  EXPECT_NEAR(l.emf_base_rpy.z(), -r.emf_base_rpy.z(), 1e-5);
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_NEAR(l.coil_offsets[f].y(), -r.coil_offsets[f].y(), 1e-3) << f;
    EXPECT_NEAR(l.coil_offsets[f].z(), r.coil_offsets[f].z(), 1e-3) << f;
  }
  EXPECT_NEAR(l.quality.position_rms_mm, r.quality.position_rms_mm, 1e-3);
}

TEST(Calibration, InputErrorsComeBeforeAnyFit) {
  const HandModel truth = syn::builtin_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  const PrivateTmp tmp;
  RecordedPoses missing = syn::recording(truth, angles, false);
  missing.erase("pinch_ring");
  RecordedPoses empty = syn::recording(truth, angles, false);
  empty["four_finger_bend_90"].clear();
  // Four frames are recorded so that the damaged one has index 3, which the expected message must
  // name; the three frames before it are intact.
  RecordedPoses short_frame = syn::recording(truth, angles, false, 4);
  short_frame["flat_open"][3].poses.pop_back();
  struct Case {
    RecordedPoses rec;
    const char* text;
  };
  Case cases[] = {{missing, "missing required pose: pinch_ring"},
                  {empty, "pose 'four_finger_bend_90' has no frames"},
                  {short_frame, "pose 'flat_open' frame 3: expected 5 fingers, got 4"}};
  for (auto& c : cases) {
    // The recording is moved out of the case, so only the text may be used after this call.
    const RunOutput run = calibrate(std::move(c.rec), false);
    ASSERT_FALSE(run.result.ok());
    EXPECT_EQ(run.result.error().to_string(), c.text);
    // Without an [lm] line in the output, the solver printed nothing before the input was refused.
    EXPECT_EQ(run.err.find("[lm]"), std::string::npos);
  }
  EXPECT_TRUE(tmp.files().empty());
}

TEST(Calibration, SolverFailureRemovesTheTemporaryFileAndReportsTheStage) {
  // NaN observations make the initial cost non-finite: the optimizer stage fails.
  const HandModel truth = syn::builtin_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  RecordedPoses rec = syn::recording(truth, angles, false);
  // One NaN coordinate in a single finger of one frame is enough to make the whole cost NaN. The
  // input checks let it through, so the failure comes from the optimizer stage.
  rec["pinch_index"][0].poses[2].position[0] = std::numeric_limits<float>::quiet_NaN();
  const PrivateTmp tmp;
  const RunOutput run = calibrate(std::move(rec), false);
  ASSERT_FALSE(run.result.ok());
  // The message carries just the kind and the stage; the underlying cause has to be read from
  // source().
  EXPECT_EQ(run.result.error().to_string(), "config error during calibration optimizer");
  EXPECT_EQ(run.result.error().kind(), CaliberError::Kind::Config);
  ASSERT_TRUE(run.result.error().source().has_value());
  EXPECT_NE(run.result.error().source()->find("initial cost is not finite"), std::string::npos);
  EXPECT_TRUE(tmp.files().empty());
}

#ifndef _WIN32  // POSIX only
TEST(Calibration, UnusableTemporaryDirectoryFailsTheTempfileStage) {
  const HandModel truth = syn::perturbed_model();
  const auto angles = syn::true_angles(truth, syn::builtin_limits());
  tovi_testing::TempDir dir;
  std::optional<std::string> old;
  if (const char* v = std::getenv("TMPDIR")) old = v;
  // The path lies inside a fresh temporary directory but is not created, so opening a file there
  // must fail.
  tovi_core::platform::set_env_var("TMPDIR", tovi_core::platform::path_text((dir.path() / "missing")));
  const RunOutput run = calibrate(syn::recording(truth, angles, false), false);
  // Restored before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the bad path in place for later tests in this process.
  if (old) tovi_core::platform::set_env_var("TMPDIR", old->c_str());
  else tovi_core::platform::unset_env_var("TMPDIR");
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error().to_string(), "io error during tempfile create");
  EXPECT_TRUE(run.result.error().source().has_value());
}
#endif
