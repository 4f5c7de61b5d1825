/*
 * Supplies the small numerics that the calibration solvers share: order statistics, a sliding
 * mean, an axis fit, rotation helpers and a rotation fit between two sets of directions. The
 * functions keep no state between calls and work on copies or on read-only views, so they need no
 * order of calls. The longest path is robust_wahba, which sums weighted outer products, solves
 * them with kabsch_rotation and drops the worst pairs by percentile before it solves again.
 */
#include <algorithm>
#include <cmath>
#include <numeric>

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <fmt/format.h>

#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/algorithms/kf_calib.hpp"

namespace tovi_sdk::algorithms::kf_calib {

using tovi_core::text::disp;

std::string KfCalibError::to_string() const {
  switch (kind_) {
    case Kind::Failed: return "identification failed: " + text_;
    case Kind::TooFewPairs:
      return fmt::format("identification failed: only {} valid sample pairs (need {}): {}", got_, need_, text_);
    case Kind::AxisSpread:
      return fmt::format(
          "identification failed: axis spread sigma2/sigma1={:.2} (< 0.15), single-axis blind spot; add pitch, roll "
          "and twist motion",
          disp(ratio_));
    case Kind::EmptyInput: return "failed: empty input stream: " + text_;
  }
  return {};
}

// Interpolates linearly between sorted neighbours. For four values and p = 75, pos is 75 * 3 / 100
// = 2.25, so the result lies a quarter of the way from v[2] to v[3]. An empty input gives NaN.
double percentile(std::span<const double> values, double p) {
  if (values.empty()) return std::nan("");
  std::vector<double> v(values.begin(), values.end());
  // A plain < is not a strict weak ordering once a NaN is present, and std::sort requires one.
  std::sort(v.begin(), v.end(), tovi_core::num::TotalLess{});
  const double pos = p * static_cast<double>(v.size() - 1) / 100.0;
  // pos is within [0, count - 1] for p in [0, 100]; other p are clipped to the ends.
  const std::size_t last = v.size() - 1;
  std::size_t i = std::min<std::size_t>(tovi_core::num::saturating_cast<std::size_t>(std::floor(pos)), last);
  // At p = 100 i is already the last index, so j stays there too instead of reading past the end.
  const std::size_t j = std::min(i + 1, last);
  const double frac = std::isfinite(pos) ? pos - static_cast<double>(i) : 0.0;
  return v[i] + (v[j] - v[i]) * frac;
}

// Sorts a copy, so the caller's order survives. An even count averages the two middle values: {1,
// 2, 4, 9} gives 3.
double median(std::span<const double> values) {
  if (values.empty()) return std::nan("");
  std::vector<double> v(values.begin(), values.end());
  std::sort(v.begin(), v.end(), tovi_core::num::TotalLess{});
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// The strict comparison keeps the earliest index on ties: {-3, 3, 1} gives 0. An empty input also
// gives 0, so check the size before indexing with it.
std::size_t argmax_abs(std::span<const double> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (std::abs(values[i]) > std::abs(values[best])) best = i;
  }
  return best;
}

// Uses prefix sums, so each output costs two lookups whatever the window length. The divisor stays
// h at the edges, where absent values count as zero: {3, 3, 3} with h = 3 gives {2, 3, 2}.
std::vector<double> moving_average(std::span<const double> values, std::size_t h) {
  const std::size_t n = values.size();
  std::vector<double> out(n, 0.0);
  if (n == 0) return out;
  h = std::max<std::size_t>(h, 1);
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
  // An even h reaches one sample further back than ahead: h = 4 covers k - 2 to k + 1.
  const std::size_t ahead = (h - 1) / 2;
  const double div = static_cast<double>(h);
  for (std::size_t k = 0; k < n; ++k) {
    // Window [k + ahead + 1 - h, k + ahead], clipped to the list.
    const std::size_t last = k + ahead;  // h < n + k + 1 is not assumed: clip both ends
    const std::size_t end = last >= n ? n : last + 1;
    // The indices are unsigned, so the comparison must come before the subtraction or it would
    // wrap round.
    const std::size_t begin = last + 1 >= h ? std::min(last + 1 - h, n) : 0;
    out[k] = begin < end ? (prefix[end] - prefix[begin]) / div : 0.0;
  }
  return out;
}

// Fits a line through directions whose signs may differ, since u and -u give the same outer
// product. The main eigenvector only settles the signs; the axis itself is the weighted sum after
// flipping. With positive weights, coherence is 1 when the directions are all parallel or
// opposite.
AxisFit axis_fit(std::span<const Vec3> units, std::span<const double> weights) {
  AxisFit out;
  const std::size_t n = std::min(units.size(), weights.size());
  double w_sum = 0.0;
  Mat3 m = Mat3::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    w_sum += weights[i];
    m += weights[i] * units[i] * units[i].transpose();
  }
  m /= std::max(w_sum, 1e-12);
  // Stays the reference direction if the matrix is not finite or the eigen solver fails.
  Vec3 e = Vec3::UnitX();
  if (m.allFinite()) {
    Eigen::SelfAdjointEigenSolver<Mat3> es(m);
    if (es.info() == Eigen::Success) {
      // Eigenvalues come ascending; the first of the equal largest ones wins.
      const auto& ev = es.eigenvalues();
      Eigen::Index best = 2;
      for (Eigen::Index i = 1; i >= 0; --i) {
        if (ev(i) >= ev(best)) best = i;
      }
      e = es.eigenvectors().col(best);
    }
  }
  Vec3 s = Vec3::Zero();
  for (std::size_t i = 0; i < n; ++i) s += (units[i].dot(e) >= 0.0 ? 1.0 : -1.0) * weights[i] * units[i];
  out.axis = s / std::max(s.norm(), 1e-12);
  out.coherence = s.norm() / std::max(w_sum, 1e-12);
  if (n == 0) {
    out.cone_p90_deg = 90.0;
    return out;
  }
  std::vector<std::pair<double, double>> aw(n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The absolute value measures the angle to the line, from 0 to 90 degrees, and the cap at 1
    // keeps rounding from making acos return NaN.
    aw[i] = {std::acos(std::min(std::abs(units[i].dot(out.axis)), 1.0)) * kRadToDeg, weights[i]};
    total += weights[i];
  }
  std::stable_sort(aw.begin(), aw.end(),
                   [](const auto& a, const auto& b) { return tovi_core::num::total_cmp(a.first, b.first) < 0; });
  double run = 0.0;
  // Covers the case where the running sum never reaches the limit. Otherwise the first angle that
  // covers 90% of the weight is taken: 2, 5 and 9 degrees with weights 5, 4 and 1 give 5.
  out.cone_p90_deg = aw.back().first;
  for (const auto& [angle, w] : aw) {
    run += w;
    if (run >= 0.9 * total) {
      out.cone_p90_deg = angle;
      break;
    }
  }
  return out;
}

// Rodrigues' formula with the angle in radians. The axis may have any length but zero, which would
// divide by zero.
Mat3 axis_angle_matrix(const Vec3& axis, double angle) {
  const Vec3 u = axis / axis.norm();
  Mat3 k;
  k << 0.0, -u.z(), u.y(), u.z(), 0.0, -u.x(), -u.y(), u.x(), 0.0;
  return Mat3::Identity() + std::sin(angle) * k + (1.0 - std::cos(angle)) * k * k;
}

std::size_t lower_bound(std::span<const double> times, double x) {
  // A plain binary search: well defined whatever the order of the times.
  std::size_t lo = 0, hi = times.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (times[mid] < x)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Returns axis times angle in radians. The antisymmetric part v equals 2 sin(theta) times the
// axis, and below 1e-9 the factor theta / (2 sin(theta)) is replaced by its limit of one half.
// Keep the angle well short of half a turn, where the sine goes back to zero.
Vec3 rotation_log_small(const Mat3& r) {
  const double theta = std::acos(std::clamp((r.trace() - 1.0) / 2.0, -1.0, 1.0));
  const Vec3 v(r(2, 1) - r(1, 2), r(0, 2) - r(2, 0), r(1, 0) - r(0, 1));
  if (!(theta >= 1e-9)) return v * 0.5;
  return v * theta / (2.0 * std::sin(theta));
}

// With b summed as weight * target * source^T, r is the rotation that best turns sources onto
// targets. A non-finite b leaves r at its default and sets the singular values to NaN.
Kabsch kabsch_rotation(const Mat3& b) {
  Kabsch out;
  if (!b.allFinite()) {
    out.s1 = out.s2 = out.s3 = std::nan("");
    return out;
  }
  Eigen::JacobiSVD<Mat3> svd(b, Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Mat3& u = svd.matrixU();
  const Mat3& v = svd.matrixV();  // singular values come descending
  // Flips the direction with the smallest singular value when the plain product would be a
  // reflection, so r has determinant +1.
  const double d = (u * v.transpose()).determinant() >= 0.0 ? 1.0 : -1.0;
  out.r = u * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * v.transpose();
  out.s1 = svd.singularValues()(0);
  out.s2 = svd.singularValues()(1);
  out.s3 = svd.singularValues()(2);
  return out;
}

namespace {
Mat3 weighted_outer(std::span<const Vec3> a, std::span<const Vec3> b, std::span<const double> w,
                    const std::vector<std::size_t>& idx) {
  Mat3 m = Mat3::Zero();
  for (std::size_t i : idx) m += w[i] * a[i] * b[i].transpose();
  return m;
}
}  // namespace

// Solves four times and trims three times, each time keeping residuals up to the 75th percentile.
// With 400 pairs of distinct residuals the kept count goes 400, 300, 225, 169.
RobustWahba robust_wahba(std::span<const Vec3> targets, std::span<const Vec3> sources, std::span<const double> weights) {
  RobustWahba out;
  const std::size_t n = std::min({targets.size(), sources.size(), weights.size()});
  out.kept.resize(n);
  std::iota(out.kept.begin(), out.kept.end(), std::size_t{0});
  std::vector<double> res;
  for (int iter = 0; iter < 4; ++iter) {
    out.solve = kabsch_rotation(weighted_outer(targets, sources, weights, out.kept));
    // Leaves before another trim, so kept is exactly the set that the returned rotation was fitted
    // to.
    if (iter == 3) break;
    res.clear();
    for (std::size_t i : out.kept) {
      res.push_back(std::acos(std::clamp(targets[i].dot(out.solve.r * sources[i]), -1.0, 1.0)));
    }
    const double p75 = percentile(res, 75.0);
    std::vector<std::size_t> next;
    for (std::size_t k = 0; k < out.kept.size(); ++k) {
      // res[k] belongs to kept[k], so the new list is built apart and swapped in after the loop.
      if (res[k] <= p75) next.push_back(out.kept[k]);
    }
    out.kept = std::move(next);
  }
  return out;
}

}  // namespace tovi_sdk::algorithms::kf_calib
