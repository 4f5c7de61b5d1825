/*
 * Turns five finger observations into joint angles, errors, confidences and landmark poses, with
 * one QP IK solver per finger. The factory re-roots the wrist-base URDF, hands it to the solvers
 * through a temporary file and chooses joint limits by handedness. Each solve scales the targets,
 * runs the fingers serially or on a pool, and packs the results into flat arrays, from which
 * solve_fingers derives the landmarks. Solvers and per-finger results are kept in the object
 * between calls, so two solves on one object must not overlap.
 */
#include "tovi_caliber/api/solve_ik.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/urdf_tools.hpp"

#include <tovi_core/log.hpp>
#include <tovi_core/platform/files.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tovi_caliber::api {

std::string IkApiError::to_string() const {
  switch (kind_) {
    case Kind::UrdfFormat: return fmt::format("URDF format error: {}", context_);
    case Kind::Io: return fmt::format("io error during {}", context_);
    case Kind::Config: return fmt::format("config error during {}", context_);
    case Kind::ThreadPoolBuild: return fmt::format("thread pool build error during {}", context_);
  }
  return {};
}

// Falls linearly with the error: 0.005 m gives 1 - 0.25 = 0.75, and 0.02 m or more gives 0.
double finger_confidence(double position_error_m) {
  // fmin / fmax take the other operand for NaN: a NaN error gives confidence 0.
  return std::fmax(0.0, 1.0 - std::fmin(position_error_m / 0.02, 1.0));
}

std::string ik_solver_info_line(bool left_hand) {
  return fmt::format("caliber IK solver: detected {} URDF, joint limits {}", left_hand ? "left-hand" : "right-hand",
                     left_hand ? "Y-mirrored (X/Z joints flipped)" : "default");
}

namespace {
std::string os_text(const tovi_core::platform::IoError& e) {
  return e.code != 0 ? std::string(std::strerror(e.code)) : e.message;
}
}  // namespace

tovi_core::Result<TempFile, IkApiError> TempFile::create(std::string_view suffix) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return tovi_core::make_err(IkApiError(IkApiError::Kind::Io, "tempfile create", ec.message()));
  // Created exclusively with mode 0600.
  auto made = tovi_core::platform::create_temp_file(dir, "tovi-caliber-", suffix);
  if (!made) return tovi_core::make_err(IkApiError(IkApiError::Kind::Io, "tempfile create", os_text(made.error())));
  // release() hands the descriptor to the TempFile; otherwise the temporary handle would close it
  // on return.
  return TempFile(std::move(made->path), made->fd.release());
}

// Closes the descriptor before deleting, since some platforms refuse to remove an open file. The
// removal result is dropped because a destructor cannot report it.
TempFile::~TempFile() {
  tovi_core::platform::UniqueFd(fd_).reset();
  if (!path_.empty()) (void)tovi_core::platform::remove_file(path_);
}

// Good for one successful call: it closes the file at the end, so a second call fails with EBADF.
// After a failed write the descriptor stays open for the destructor to close.
tovi_core::Result<void, IkApiError> TempFile::write_all(std::string_view text) {
  const auto fail = [](const tovi_core::platform::IoError& err) {
    return tovi_core::make_err(IkApiError(IkApiError::Kind::Io, "tempfile write", os_text(err)));
  };
  if (fd_ < 0) return fail(tovi_core::platform::IoError::from_errno(EBADF));
  if (auto w = tovi_core::platform::write_all(fd_, text); !w) return fail(w.error());
  // The close result is checked because a delayed write error may only show up here.
  auto closed = tovi_core::platform::close_file(tovi_core::platform::UniqueFd(fd_));
  // Cleared before the result is examined, so the destructor cannot close the same number again
  // even when the close failed.
  fd_ = -1;
  if (!closed) return fail(closed.error());
  return {};
}

tovi_core::Result<IkApiSolver, IkApiError> IkApiSolver::from_urdf_str(std::string_view wrist_base_urdf,
                                                                     std::optional<QpIkConfig> config) {
  const bool left = is_left_hand_urdf(wrist_base_urdf);
  auto tx = reroot_to_tx_base(wrist_base_urdf);
  if (!tx.ok()) {
    return tovi_core::make_err(IkApiError(
        IkApiError::Kind::UrdfFormat,
        "expected wrist-base URDF (from CalibrationResult::urdf_xml()); inverse reroot failed", tx.error().to_string()));
  }
  // Must stay in scope until the loop below has loaded the URDF by path; the file is deleted on
  // return.
  auto file = TempFile::create(".urdf");
  if (!file.ok()) return tovi_core::make_err(std::move(file).error());
  if (auto w = file.value().write_all(tx.value()); !w.ok()) return tovi_core::make_err(std::move(w).error());

  auto loaded = load_joint_limits(BUILTIN_JOINT_LIMITS_JSON);
  // These limits ship with the program, so a failure here is a contract violation and not an error
  // for the caller to handle.
  if (!loaded.ok()) contract_violation("built-in joint limits failed to load: " + loaded.error());
  const JointLimits limits = left ? mirror_joint_limits(loaded.value()) : loaded.value();
  const QpIkConfig cfg = config.value_or(default_qp_config());

  std::vector<QpIkSolver> solvers;
  solvers.reserve(5);
  // One solver per finger lets the parallel path give each task its own object.
  for (std::size_t i = 0; i < 5; ++i) {
    auto s = QpIkSolver::from_urdf(file.value().path(), limits, cfg);
    if (!s.ok()) {
      return tovi_core::make_err(IkApiError(IkApiError::Kind::Config, "QpIkSolver from_urdf", s.error()));
    }
    solvers.push_back(std::move(s).value());
  }
  if (tovi_core::log::enabled(tovi_core::log::LogLevel::Info, kLogTarget)) {
    tovi_core::log::write(tovi_core::log::LogLevel::Info, kLogTarget, ik_solver_info_line(left), __FILE__, __LINE__);
  }
  return IkApiSolver(std::move(solvers), left);
}

// If the pool's constructor throws, pool_ stays empty and a later call tries again.
tovi_core::Result<void, IkApiError> IkApiSolver::build_ik_pool() {
  if (pool_) return {};
  try {
    pool_ = std::make_unique<IkPool>(5, "caliber-ik-");
  } catch (const std::exception& e) {
    return tovi_core::make_err(IkApiError(IkApiError::Kind::ThreadPoolBuild, "lazy build IK parallel pool", e.what()));
  }
  return {};
}

// The mode changes only once a pool exists, so a failed build leaves the previous mode in force.
// Disabling keeps the pool for later use.
tovi_core::Result<void, IkApiError> IkApiSolver::set_parallel(bool enabled) {
  if (enabled) {
    if (auto r = build_ik_pool(); !r.ok()) return r;
  }
  parallel_ = enabled;
  return {};
}

void IkApiSolver::reset_all() {
  for (auto& s : solvers_) s.reset_all_fingers();
}

IkSolution IkApiSolver::solve_observations(std::span<const FingerObservation, 5> obs) {
  // One scale serves all fingers because the five solvers were loaded from the same file.
  const double s = solvers_[0].metres_to_length();
  std::array<Vec3, 5> tp;
  std::array<Mat3, 5> tr;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& o = obs[i];
    tp[i] = Vec3(static_cast<double>(o.position[0]) * s, static_cast<double>(o.position[1]) * s,
                 static_cast<double>(o.position[2]) * s);
    // Observations store w last, so index 3 is passed first.
    tr[i] = quat_wxyz_to_matrix(o.orientation[3], o.orientation[0], o.orientation[1], o.orientation[2]);
  }
  // Each finger's result lives with the solver, so its angle list is reused from call to call.
  std::array<FingerSolveResult, 5>& res = results_;
  // Task i writes only to solver i and res[i], so the parallel path needs no lock.
  const auto solve_one = [&](std::size_t i) { solvers_[i].solve_escalating_into(i, tp[i], tr[i], 40, 0.005, res[i]); };
  if (parallel_ && pool_) {
    pool_->parallel_for(5, solve_one);
  } else {
    for (std::size_t i = 0; i < 5; ++i) solve_one(i);
  }
  IkSolution sol;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::size_t off = finger_angle_offset(i);
    const std::size_t n = i == 0 ? 5 : 4;
    // The thumb has five angles and the others four. The size test keeps a short angle list from
    // being read past its end.
    for (std::size_t k = 0; k < n && k < res[i].angles.size(); ++k) sol.angles[off + k] = res[i].angles[k];
    sol.confidence[i] = finger_confidence(res[i].position_error);
    sol.position_error[i] = res[i].position_error;
    sol.orientation_error_deg[i] = res[i].orientation_error * 57.29577951308232;
  }
  return sol;
}

HandIkResult IkApiSolver::solve_fingers(std::span<const FingerObservation, 5> obs) {
  HandIkResult out;
  out.solution = solve_observations(obs);
  for (std::size_t i = 0; i < 5; ++i) {
    const HandChainModel* model = solvers_[i].hand_model();
    // Without a model the finger keeps its angles but gets no landmarks.
    if (model == nullptr) continue;
    const std::size_t n = i == 0 ? 5 : 4;
    const std::span<const double> q(out.solution.angles.data() + finger_angle_offset(i), n);
    const auto poses = landmark_poses(*model, i, q);
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t c = 0; c < 4; ++c) out.landmarks[i][k].rotation[c] = to_f32(poses[k].rotation[c]);
      for (std::size_t c = 0; c < 3; ++c) {
        out.landmarks[i][k].position[c] = to_f32(poses[k].translation[c]);
      }
    }
  }
  return out;
}

}  // namespace tovi_caliber::api
