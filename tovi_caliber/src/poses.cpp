/*
 * Reduces the recorded frames of each required pose to one position and rotation per finger.
 * transform_poses walks POSE_NAME_MAP, so the output follows the table's order and not the
 * recording's, and the first missing or malformed pose ends the run with an error. The quaternion
 * check only prints a line to stderr and does not affect the result.
 */
#include "tovi_caliber/poses.hpp"

#include <Eigen/Eigenvalues>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace tovi_caliber {

std::vector<std::string> required_poses() {
  std::vector<std::string> out;
  out.reserve(POSE_NAME_MAP.size());
  for (const auto& row : POSE_NAME_MAP) out.emplace_back(row.recorded);
  return out;
}

// Covers all recorded poses, including ones the name table does not list. Returns nothing when
// there is no quaternion, and otherwise an info or a warning line.
std::optional<std::string> quaternion_check_line(const RecordedPoses& poses) {
  std::size_t total = 0, violations = 0;
  double max_dev = 0.0;
  std::string first_key;
  std::size_t first_frame = 0, first_finger = 0;
  double first_norm = 0.0;
  for (const auto& [key, frames] : poses) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& list = frames[i].poses;
      for (std::size_t k = 0; k < list.size(); ++k) {
        const auto& q = list[k].orientation;
        // Samples store x, y, z, w, so the scalar part is at index 3.
        const double w = q[3], x = q[0], y = q[1], z = q[2];
        const double norm = std::sqrt(w * w + x * x + y * y + z * z);
        const double dev = std::fabs(norm - 1.0);
        ++total;
        if (dev > max_dev) max_dev = dev;
        if (dev > 1e-4) {
          // The details belong to the first violation, so this test has to come before the
          // increment.
          if (violations == 0) {
            first_key = key;
            first_frame = i;
            first_finger = k;
            first_norm = norm;
          }
          ++violations;
        }
      }
    }
  }
  if (total == 0) return std::nullopt;
  if (violations == 0) {
    return fmt::format("[INFO] transform_poses: all {} quaternions are unit (max |norm - 1| = {})", total,
                       numfmt::exp(max_dev, 2));
  }
  const double pct = static_cast<double>(violations) * 100.0 / static_cast<double>(total);
  return fmt::format(
      "[WARN] transform_poses: non-unit quaternions detected: {}/{} ({}%), max |norm - 1| = {}, first at "
      "pose='{}' frame={} finger={} norm={}",
      violations, total, numfmt::fixed(pct, 2), numfmt::exp(max_dev, 2), first_key, first_frame, first_finger,
      numfmt::fixed(first_norm, 6));
}

namespace {

// Average orientation of one finger over the frames, as w, x, y, z.
Eigen::Vector4d average_orientation(const std::vector<EmfFrame>& frames, std::size_t k) {
  // Reorders the stored x, y, z, w to w, x, y, z, the order quat_wxyz_to_matrix is given later.
  const auto widen = [](const CoilSample& s) {
    return Eigen::Vector4d(s.orientation[3], s.orientation[0], s.orientation[1], s.orientation[2]);
  };
  if (frames.size() == 1) {
    Eigen::Vector4d q = widen(frames[0].poses[k]);
    const double n = q.norm();
    // A zero quaternion has no direction; the coil is taken as unrotated.
    if (!(n > 0.0) || !std::isfinite(n)) return {1.0, 0.0, 0.0, 0.0};
    return q / n;
  }
  // q and -q are the same rotation, and q * q^T is equal for both. A plain sum of (1, 0, 0, 0) and
  // (-1, 0, 0, 0) would cancel, whereas this matrix keeps its dominant eigenvector along that
  // axis.
  Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
  for (const auto& f : frames) {
    const Eigen::Vector4d q = widen(f.poses[k]);
    // Samples are not normalised first, so one of norm 2 weighs four times as much as a unit one.
    m += q * q.transpose();
  }
  m /= static_cast<double>(frames.size());
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> es(m);
  if (es.info() != Eigen::Success) return {1.0, 0.0, 0.0, 0.0};
  // Eigenvalues come in increasing order: the last column belongs to the largest.
  Eigen::Vector4d v = es.eigenvectors().col(3);
  // The sign of an eigenvector is arbitrary, which is harmless because both signs give the same
  // rotation matrix.
  const double n = v.norm();
  if (!(n > 0.0)) return {1.0, 0.0, 0.0, 0.0};
  return v / n;
}

}  // namespace

tovi_core::Result<std::vector<PoseRecord>, CaliberError> transform_poses(const RecordedPoses& poses, bool mirror_y) {
  if (auto line = quaternion_check_line(poses)) {
    std::fprintf(stderr, "%s\n", line->c_str());
  }

  std::vector<PoseRecord> records;
  records.reserve(POSE_NAME_MAP.size());
  for (const auto& row : POSE_NAME_MAP) {
    const std::string recorded(row.recorded);
    const auto it = poses.find(recorded);
    if (it == poses.end()) return tovi_core::make_err(CaliberError::missing_pose(recorded));
    const auto& frames = it->second;
    if (frames.empty()) return tovi_core::make_err(CaliberError::no_frames(recorded));
    // The averaging below indexes fingers 0 to 4 in each frame without a check, so all frames are
    // tested first.
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].poses.size() != 5) {
        return tovi_core::make_err(CaliberError::finger_count(recorded, i, 5, frames[i].poses.size()));
      }
    }
    PoseRecord rec;
    rec.name = std::string(row.calibration);
    const double n = static_cast<double>(frames.size());
    for (std::size_t k = 0; k < 5; ++k) {
      Vec3 sum = Vec3::Zero();
      for (const auto& f : frames) {
        const auto& p = f.poses[k].position;
        sum += Vec3(static_cast<double>(p[0]) * 1000.0, static_cast<double>(p[1]) * 1000.0,
                    static_cast<double>(p[2]) * 1000.0);
      }
      rec.coils[k].position = Vec3(sum.x() / n, sum.y() / n, sum.z() / n);
      const Eigen::Vector4d q = average_orientation(frames, k);
      rec.coils[k].rotation = quat_wxyz_to_matrix(q[0], q[1], q[2], q[3]);
    }
    records.push_back(std::move(rec));
  }

  if (mirror_y) {
    const Mat3 m = Eigen::Vector3d(1.0, -1.0, 1.0).asDiagonal();
    for (auto& rec : records) {
      for (auto& c : rec.coils) {
        c.position.y() = -c.position.y();
        // Multiplying on both sides keeps the determinant at +1; a single factor would leave a
        // reflection. A turn of +30 degrees about z becomes -30, and a turn about y stays as it
        // is.
        c.rotation = m * c.rotation * m;
      }
    }
  }

  for (auto& rec : records) {
    // Compares the calibration name, not the recorded key. This pose gets 21 zero reference
    // angles, 5 for the thumb and 4 for each other finger, and initial_params runs no IK for it.
    if (rec.name == "palmFlat") {
      rec.theta_ref = std::vector<double>(21, 0.0);
      rec.theta_init = false;
    } else {
      rec.theta_init = true;
    }
  }
  return records;
}

}  // namespace tovi_caliber
