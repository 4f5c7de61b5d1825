#include "tovi_caliber/api/solve_ik.hpp"

#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_core/log.hpp>
#include <tovi_testing/temp_home.hpp>
#include <tovi_testing/thread_stats.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <mutex>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"

using namespace tovi_caliber;
using namespace tovi_caliber::api;

namespace {

std::string wrist_base() { return reroot_urdf(builtin_hand_urdf(), tx_base_to_wrist_base_args()).value(); }

IkApiSolver make_solver(std::optional<QpIkConfig> cfg = std::nullopt, std::string text = wrist_base()) {
  auto r = IkApiSolver::from_urdf_str(text, cfg);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return std::move(r).value();
}

// Observations produced by the chain model at known angles (21, finger order).
std::array<FingerObservation, 5> observe(const std::array<double, 21>& angles) {
  HandChainModel m = *make_solver().finger_solver(0).hand_model();
  std::array<FingerObservation, 5> obs{};
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    set_finger_angles(m, f, std::span<const double>(angles.data() + finger_angle_offset(f), n));
    const RigidTransform p = coil_pose(m, f);
    for (std::size_t c = 0; c < 4; ++c) obs[f].orientation[c] = static_cast<float>(p.rotation[c]);
    for (std::size_t c = 0; c < 3; ++c) obs[f].position[c] = static_cast<float>(p.translation[c]);
    obs[f].confidence = 1.0f;
  }
  return obs;
}

std::array<double, 21> sample_angles(std::mt19937& rng, const JointLimits& l) {
  std::array<double, 21> a{};
  for (std::size_t f = 0; f < 5; ++f) {
    const std::size_t n = f == 0 ? 5 : 4;
    for (std::size_t k = 0; k < n; ++k) {
      const double lo = l[f][k].lower, hi = l[f][k].upper;
      a[finger_angle_offset(f) + k] =
          std::uniform_real_distribution<double>(lo + 0.25 * (hi - lo), hi - 0.25 * (hi - lo))(rng);
    }
  }
  return a;
}

std::vector<std::string> pool_thread_names() {
  std::vector<std::string> names;
  for (auto& name : tovi_testing::thread_names()) {
    if (name.rfind("caliber-ik-", 0) == 0) names.push_back(std::move(name));
  }
  return names;
}

class CaptureSink : public tovi_core::log::Sink {
 public:
  bool enabled(const tovi_core::log::Metadata&) const override { return true; }
  void log(const tovi_core::log::Record& r) override {
    std::lock_guard<std::mutex> lk(mu);
    lines.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  struct Line {
    tovi_core::log::LogLevel level;
    std::string target, message;
  };
  std::mutex mu;
  std::vector<Line> lines;
};

TEST(IkApi, InfoLineGoesThroughTheFacade) {
  auto sink = std::make_shared<CaptureSink>();
  {
    tovi_core::log::ScopedSink scope(sink, tovi_core::log::LogLevel::Info);
    (void)make_solver();
    (void)make_solver(std::nullopt, mirror_urdf_y(wrist_base()).value());
  }
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0].level, tovi_core::log::LogLevel::Info);
  EXPECT_EQ(sink->lines[0].target, "tovi_caliber::api::solve_ik");
  EXPECT_EQ(sink->lines[0].message, "caliber IK solver: detected right-hand URDF, joint limits default");
  EXPECT_EQ(sink->lines[1].message,
            "caliber IK solver: detected left-hand URDF, joint limits Y-mirrored (X/Z joints flipped)");
  // Below info nothing is written.
  auto quiet = std::make_shared<CaptureSink>();
  {
    tovi_core::log::ScopedSink scope(quiet, tovi_core::log::LogLevel::Warn);
    (void)make_solver();
  }
  EXPECT_TRUE(quiet->lines.empty());
}

TEST(IkApi, BuildsRightAndLeftHands) {
  const JointLimits loaded = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  IkApiSolver right = make_solver();
  EXPECT_FALSE(right.left_hand());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(right.finger_solver(i).limits(), loaded);
  EXPECT_EQ(ik_solver_info_line(false), "caliber IK solver: detected right-hand URDF, joint limits default");

  IkApiSolver left = make_solver(std::nullopt, mirror_urdf_y(wrist_base()).value());
  EXPECT_TRUE(left.left_hand());
  EXPECT_EQ(left.finger_solver(2).limits(), mirror_joint_limits(loaded));
  EXPECT_EQ(ik_solver_info_line(true),
            "caliber IK solver: detected left-hand URDF, joint limits Y-mirrored (X/Z joints flipped)");
  // Rest angles follow the mirrored limits.
  EXPECT_EQ(left.finger_solver(1).finger_angles(1), (std::vector<double>{-0.26, 0, -0.35, -0.17}));
}

TEST(IkApi, ConstructionErrors) {
  auto tx = IkApiSolver::from_urdf_str(builtin_hand_urdf());
  ASSERT_FALSE(tx.ok());
  EXPECT_EQ(tx.error().kind(), IkApiError::Kind::UrdfFormat);
  EXPECT_EQ(tx.error().to_string(),
            "URDF format error: expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed");
  EXPECT_EQ(tx.error().cause(),
            "missing expected joint 'emf_tx_base_fixed' \u2014 input URDF is not in wrist-base form");

  QpIkConfig bad = default_qp_config();
  bad.gain = 0;
  auto cfg = IkApiSolver::from_urdf_str(wrist_base(), bad);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().to_string(), "config error during QpIkSolver from_urdf");
  EXPECT_EQ(cfg.error().cause(), "QpIkConfig: gain must be in (0, 1] (got 0)");

  // A wrist-base text whose chains are broken fails with the model-building message.
  std::string broken = wrist_base();
  broken.replace(broken.find("\"pinky_rx_coil_fixed\""), 21, "\"pinky_rx_coil_other\"");
  auto b = IkApiSolver::from_urdf_str(broken);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().cause(), "URDF missing joint 'pinky_rx_coil_fixed'");
}

#ifndef _WIN32  // POSIX only
TEST(IkApi, TemporaryFilesAreRemovedOnEveryPath) {
  tovi_testing::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  tovi_core::platform::set_env_var("TMPDIR", tovi_core::platform::path_text(dir.path()));
  {
    auto f = TempFile::create(".urdf");
    ASSERT_TRUE(f.ok());
    const auto p = f.value().path();
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_EQ(p.extension(), ".urdf");
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_TRUE(f.value().write_all("abc").ok());
    EXPECT_EQ(std::filesystem::file_size(p), 3u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  (void)make_solver();
  QpIkConfig bad = default_qp_config();
  bad.dt = -1;
  EXPECT_FALSE(IkApiSolver::from_urdf_str(wrist_base(), bad).ok());
  std::string broken = wrist_base();
  broken.replace(broken.find("\"thumb_ip\""), 10, "\"thumb_iq\"");
  EXPECT_FALSE(IkApiSolver::from_urdf_str(broken).ok());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  tovi_core::platform::set_env_var("TMPDIR", tovi_core::platform::path_text((dir.path() / "missing")));
  auto none = IkApiSolver::from_urdf_str(wrist_base());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "io error during tempfile create");
  if (old) {
    tovi_core::platform::set_env_var("TMPDIR", saved);
  } else {
    tovi_core::platform::unset_env_var("TMPDIR");
  }
}
#endif

TEST(IkApi, PoolHasFiveNamedThreads) {
#ifdef _WIN32
  GTEST_SKIP() << "the process's threads are listed by name from /proc; the test support lists none on Windows";
#endif
  EXPECT_TRUE(pool_thread_names().empty());
  IkApiSolver s = make_solver();
  EXPECT_TRUE(pool_thread_names().empty());
  ASSERT_TRUE(s.set_parallel(true).ok());
  ASSERT_TRUE(s.set_parallel(true).ok());
  const auto names = pool_thread_names();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"caliber-ik-0", "caliber-ik-1", "caliber-ik-2", "caliber-ik-3", "caliber-ik-4"}));
  EXPECT_EQ(names.size(), 5u);
  ASSERT_TRUE(s.set_parallel(false).ok());
  EXPECT_FALSE(s.parallel());
  EXPECT_EQ(pool_thread_names().size(), 5u);  // disabling keeps the pool
  {
    IkApiSolver moved = std::move(s);
    EXPECT_EQ(pool_thread_names().size(), 5u);
  }
  EXPECT_TRUE(pool_thread_names().empty());
}

TEST(IkApi, SequentialAndParallelAreBitwiseEqual) {
  std::mt19937 rng(21);
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  IkApiSolver seq = make_solver();
  IkApiSolver par = make_solver();
  ASSERT_TRUE(par.set_parallel(true).ok());
  for (int frame = 0; frame < 20; ++frame) {
    const auto obs = observe(sample_angles(rng, l));
    const HandIkResult a = seq.solve_fingers(obs);
    const HandIkResult b = par.solve_fingers(obs);
    EXPECT_EQ(std::memcmp(&a.solution, &b.solution, sizeof a.solution), 0) << frame;
    for (std::size_t f = 0; f < 5; ++f)
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(a.landmarks[f][k].rotation, b.landmarks[f][k].rotation);
        EXPECT_EQ(a.landmarks[f][k].position, b.landmarks[f][k].position);
      }
  }
}

TEST(IkApi, ConfidenceFormula) {
  struct Case {
    double err, conf;
  };
  for (const Case c : {Case{0.0, 1.0}, Case{0.01, 0.5}, Case{0.02, 0.0}, Case{0.5, 0.0}, Case{std::nan(""), 0.0}}) {
    EXPECT_DOUBLE_EQ(finger_confidence(c.err), c.conf) << c.err;
  }
}

TEST(IkApi, ReachedObservationHasFullConfidence) {
  IkApiSolver s = make_solver();
  std::array<double, 21> rest{};
  for (std::size_t f = 0; f < 5; ++f) {
    const auto q = s.finger_solver(f).finger_angles(f);
    std::copy(q.begin(), q.end(), rest.begin() + static_cast<std::ptrdiff_t>(finger_angle_offset(f)));
  }
  const auto obs = observe(rest);
  const IkSolution sol = s.solve_observations(obs);
  for (std::size_t f = 0; f < 5; ++f) {
    EXPECT_GT(sol.confidence[f], 0.999) << f;
    EXPECT_LT(sol.position_error[f], 1e-6);
  }
}

TEST(IkApi, ZeroQuaternionLeavesOneFingerAlone) {
  std::mt19937 rng(4);
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  IkApiSolver s = make_solver();
  IkApiSolver ref = make_solver();
  auto obs = observe(sample_angles(rng, l));
  const auto good = ref.solve_observations(obs);
  const auto before = s.finger_solver(2).finger_angles(2);
  obs[2].orientation = {0, 0, 0, 0};
  const IkSolution sol = s.solve_observations(obs);
  EXPECT_EQ(sol.confidence[2], 0.0);
  EXPECT_TRUE(std::isnan(sol.position_error[2]));
  EXPECT_TRUE(std::isnan(sol.orientation_error_deg[2]));
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(sol.angles[9 + k], before[k]);
  EXPECT_EQ(s.finger_solver(2).finger_angles(2), before);
  for (std::size_t i : {0u, 5u, 13u, 17u}) EXPECT_EQ(sol.angles[i], good.angles[i]);
}

TEST(IkApi, ResetAllMatchesAFreshSolver) {
  std::mt19937 rng(8);
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  const auto first = observe(sample_angles(rng, l));
  const auto second = observe(sample_angles(rng, l));
  IkApiSolver s = make_solver();
  (void)s.solve_fingers(first);
  s.reset_all();
  IkApiSolver fresh = make_solver();
  const auto a = s.solve_observations(second), b = fresh.solve_observations(second);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(IkApi, RoundTripRecoversAnglesAndLandmarks) {
  // Rest pull and temporal smoothing bias the answer by design; the round trip checks the pure task.
  QpIkConfig cfg = default_qp_config();
  cfg.rest_pose_weight = 0;
  cfg.temporal_smooth_weight = 0;
  std::mt19937 rng(13);
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  IkApiSolver s = make_solver(cfg);
  for (int pose = 0; pose < 5; ++pose) {
    const auto goal = sample_angles(rng, l);
    const auto obs = observe(goal);
    HandIkResult r;
    for (int frame = 0; frame < 30; ++frame) r = s.solve_fingers(obs);
    for (std::size_t i = 0; i < 21; ++i) EXPECT_NEAR(r.solution.angles[i], goal[i], 1e-3) << pose << " " << i;
    // Landmarks are those of the chain model at the solved angles, in the wrist frame.
    const HandChainModel& m = *s.finger_solver(3).hand_model();
    const auto lm = landmark_poses(m, 3, std::span<const double>(r.solution.angles.data() + 13, 4));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(r.landmarks[3][k].position[c], static_cast<float>(lm[k].translation[c]));
  }
}

// A pose inside the limits: each joint at its own fraction of its range, fixed by the index.
std::array<double, 21> pinned_pose(int i) {
  const JointLimits l = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON).value();
  std::array<double, 21> a{};
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t k = 0; k < (f == 0 ? 5u : 4u); ++k) {
      const double lo = l[f][k].lower, hi = l[f][k].upper;
      const double u = 0.5 + 0.3 * std::sin(1.7 * i + 0.9 * static_cast<double>(k) + 0.4 * static_cast<double>(f));
      a[finger_angle_offset(f) + k] = lo + u * (hi - lo);
    }
  }
  return a;
}

// Solutions of the built-in description, cold, after a reset, warm and for a left hand, as the
// solver gives them (within 1e-9 rad and 1e-12 m): a change of the solver's arithmetic that moves an
// answer shows here. Cold solves from the rest pose end on their trial budgets, some fingers a few
// millimetres short, which is what they are pinned at.
TEST(IkApi, SolutionsArePinned) {
  struct Pinned {
    const char* what;
    std::array<double, 21> angles;
    std::array<double, 5> position_error;
  };
  const Pinned pinned[] = {
      {"a fresh solver, pose 0",
      {
       0.12221277677769599, 0.64428639295304735, 0.39137041571311781,
       0.81622184440707246, 0.41882645884236197, 0.93898416953053676,
       0.42191367219389397, 1.0381093065456766, 0.62169393325313371,
       1.0687487408165499, 0.45582055783862729, 0.95348866326079429,
       0.51845652695580047, 1.1306463495575576, 0.42306390424663848,
       0.84044899853335309, 0.42133720837585847, 1.0678157201846517,
       0.31696057657663784, 0.74868478147369943, 0.3815687977981107,
      },
      {
       0.0048712364157098113, 0.0069952516871429771, 0.0057960925445591782,
       0.0053020806384047924, 0.0062979255150578577,
      }},
      {"after reset_all, pose 1",
      {
       0.16325238328698782, 0.31079750497634157, -0.12841317268531871,
       0.36563839766584422, 0.1615094148946194, 1.0083089284998656,
       0.14122278387381063, 0.64392999168726706, 0.29324283557435865,
       0.87182593997979152, -0.019208441540888584, 0.59353897516533949,
       0.27451240418159095, 0.71462698543622527, -0.1627652179578063,
       0.55814717865392705, 0.28985437100730849, 0.56104146111557229,
       -0.25351746430464767, 0.55940072289953569, 0.34221960277115221,
      },
      {
       0.001206812026160338, 0.0048892496941337687, 0.0039026611832865838,
       0.0027541104945900713, 0.0021325934699451612,
      }},
      {"warm: the last of poses 10, 11, 12 in turn",
      {
       0.11835395987260877, 0.15533061390487932, 0.017296344753632478,
       0.62336825982424615, 0.37698353799650586, 0.94751360864481904,
       0.23663084515201394, 0.83913865869950877, 0.53583864108978685,
       0.8525582875911909, 0.072162280935759965, 0.75190386302757894,
       0.46037874421837238, 0.73209701551298567, -0.084421989096125347,
       0.67847871903639456, 0.41674057265647646, 0.60717768843951392,
       -0.18352809130770653, 0.64185587478506889, 0.42292659091200463,
      },
      {
       0.0050616424801627567, 0.0069089388133323432, 0.006196360088842728,
       0.0051922575613464715, 0.0050953513562956385,
      }},
      {"a left hand, cold",
      {
       -0.043263552715642667, 0.0035972627136578307, 0.47520768941226199,
       -0.61338696211882082, -0.54277678598012113, -0.41097069226787009,
       0.30359418582106446, -0.60907645782957331, -0.43412010591081091,
       -0.31487101463595546, 0.2689251723872132, -0.71870387266348257,
       -0.54469851156239457, -0.27154423078675882, 0.18035832218128123,
       -0.85239112789886529, -0.6515823941497364, -0.36840653686353886,
       0.051489738660821155, -0.92611105777596925, -0.72048153622654798,
      },
      {
       0.0084086793365446433, 0.0030996169499916651, 0.0056826853524718614,
       0.0076243977787320916, 0.0094008329141910089,
      }},
  };
  IkApiSolver right = make_solver();
  const HandChainModel right_model = *right.finger_solver(0).hand_model();
  const std::string left_text = mirror_urdf_y(wrist_base()).value();
  IkApiSolver left = make_solver(std::nullopt, left_text);
  const HandChainModel left_model = *left.finger_solver(0).hand_model();
  const auto observe_on = [](const HandChainModel& m0, const std::array<double, 21>& angles) {
    HandChainModel m = m0;
    std::array<FingerObservation, 5> obs{};
    for (std::size_t f = 0; f < 5; ++f) {
      set_finger_angles(m, f, std::span<const double>(angles.data() + finger_angle_offset(f), f == 0 ? 5 : 4));
      const RigidTransform p = coil_pose(m, f);
      for (std::size_t c = 0; c < 4; ++c) obs[f].orientation[c] = static_cast<float>(p.rotation[c]);
      for (std::size_t c = 0; c < 3; ++c) obs[f].position[c] = static_cast<float>(p.translation[c]);
    }
    return obs;
  };
  IkSolution got[4];
  got[0] = right.solve_observations(observe_on(right_model, pinned_pose(0)));
  right.reset_all();
  got[1] = right.solve_observations(observe_on(right_model, pinned_pose(1)));
  right.reset_all();
  for (int i = 10; i < 13; ++i) got[2] = right.solve_observations(observe_on(right_model, pinned_pose(i)));
  std::array<double, 21> negated = pinned_pose(2);
  for (double& v : negated) v = -v;
  got[3] = left.solve_observations(observe_on(left_model, negated));
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t i = 0; i < 21; ++i) EXPECT_NEAR(got[c].angles[i], pinned[c].angles[i], 1e-9) << pinned[c].what << " " << i;
    for (std::size_t f = 0; f < 5; ++f) {
      EXPECT_NEAR(got[c].position_error[f], pinned[c].position_error[f], 1e-12) << pinned[c].what << " " << f;
    }
  }
}

}  // namespace
