#include "tovi_caliber/api/solve_ik.hpp"

#include "tovi_caliber/builtin_urdf.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_core/log.hpp>
#include <tovi_testing/temp_home.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <mutex>
#include <set>
#include <sys/stat.h>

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
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("caliber-ik-", 0) == 0) names.push_back(name);
  }
  ::closedir(d);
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

TEST(IkApi, TemporaryFilesAreRemovedOnEveryPath) {
  tovi_testing::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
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

  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  auto none = IkApiSolver::from_urdf_str(wrist_base());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "io error during tempfile create");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(IkApi, PoolHasFiveNamedThreads) {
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

}  // namespace
