// The inverse-kinematics front: five measured receiver-coil poses -> the 21 hand joint angles,
// on a calibrated (wrist-rooted) hand description.
#pragma once

#include "tovi_caliber/api/ik_pool.hpp"
#include "tovi_caliber/qp_ik.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber::api {

/// Log target of the IK front.
inline constexpr std::string_view kLogTarget = "tovi_caliber::api::solve_ik";

class IkApiError {
 public:
  enum class Kind { UrdfFormat, Io, Config, ThreadPoolBuild };
  IkApiError(Kind kind, std::string context, std::string cause)
      : kind_(kind), context_(std::move(context)), cause_(std::move(cause)) {}

  Kind kind() const { return kind_; }
  const std::string& context() const { return context_; }
  /// The underlying failure's text; not part of the display text.
  const std::string& cause() const { return cause_; }
  std::string to_string() const;

 private:
  Kind kind_;
  std::string context_;
  std::string cause_;
};

/// One measured receiver-coil pose, laid out like the glove's EMF pose record.
struct FingerObservation {
  std::array<float, 4> orientation{0, 0, 0, 1};  // x, y, z, w; normalised before use
  std::array<float, 3> position{0, 0, 0};        // metres, transmitter frame
  float confidence = 0.0f;                       // not read
};

struct IkSolution {
  std::array<double, 21> angles{};
  std::array<double, 5> confidence{};
  std::array<double, 5> position_error{};         // metres
  std::array<double, 5> orientation_error_deg{};  // degrees

  const std::array<double, 21>& joint_angles() const { return angles; }
  const std::array<double, 5>& confidences() const { return confidence; }
};

struct LandmarkPose {
  std::array<float, 4> rotation{0, 0, 0, 1};  // x, y, z, w
  std::array<float, 3> position{0, 0, 0};     // metres, wrist frame
};

struct HandIkResult {
  IkSolution solution;
  std::array<std::array<LandmarkPose, 4>, 5> landmarks{};
};

/// max(0, 1 - min(error / 0.02 m, 1)); a NaN error gives 0.
double finger_confidence(double position_error_m);

/// The info line written when a solver is built.
std::string ik_solver_info_line(bool left_hand);

/// A temporary file created exclusively (O_EXCL, mode 0600) with a chosen suffix, removed when
/// the object goes away.
class TempFile {
 public:
  static tovi_core::Result<TempFile, IkApiError> create(std::string_view suffix);
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();
  /// Writes the whole text and closes the descriptor.
  tovi_core::Result<void, IkApiError> write_all(std::string_view text);
  const std::filesystem::path& path() const { return path_; }

 private:
  TempFile(std::filesystem::path p, int fd) : path_(std::move(p)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

class IkApiSolver {
 public:
  static tovi_core::Result<IkApiSolver, IkApiError> from_urdf_str(std::string_view wrist_base_urdf,
                                                                  std::optional<QpIkConfig> config = std::nullopt);

  tovi_core::Result<void, IkApiError> set_parallel(bool enabled);
  bool parallel() const { return parallel_; }

  HandIkResult solve_fingers(std::span<const FingerObservation, 5> obs);
  IkSolution solve_observations(std::span<const FingerObservation, 5> obs);
  void reset_all();

  const QpIkSolver& finger_solver(std::size_t i) const { return solvers_.at(i); }
  bool left_hand() const { return left_; }

 private:
  IkApiSolver(std::vector<QpIkSolver> solvers, bool left) : solvers_(std::move(solvers)), left_(left) {}
  tovi_core::Result<void, IkApiError> build_ik_pool();

  std::vector<QpIkSolver> solvers_;
  std::array<FingerSolveResult, 5> results_;  // the last solve's per-finger results
  std::unique_ptr<IkPool> pool_;
  bool parallel_ = false;
  bool left_ = false;
};

}  // namespace tovi_caliber::api
