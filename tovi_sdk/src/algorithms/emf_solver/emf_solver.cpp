/*
 * Turns raw amplitude and phase readings into one position, orientation and confidence per receive
 * channel. The constructor prepares a gain matrix per channel, and apply_spatial_calibration may
 * replace that path with full correction matrices, typically decoded by parse_spatial_calib.
 * EmfSolver::solve signs and corrects each 3x3 block, decomposes it by SVD, then resolves the sign
 * ambiguities against the previous frame. That history lives in the solver, so frames have to be
 * solved in time order.
 */
#include "tovi_sdk/algorithms/emf_solver.hpp"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <fmt/format.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::algorithms::emf_solver {

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeHalfPi = 4.712389f;

Eigen::Matrix3f row_major(const std::array<float, 9>& v) {
  Eigen::Matrix3f m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

Eigen::Matrix3f row_major(std::span<const float> v) {
  Eigen::Matrix3f m;
  m << v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8];
  return m;
}

bool all_finite(const std::array<float, 9>& v) {
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

std::string SpatialCalibError::name() const {
  switch (kind) {
    case Kind::NotProvided: return "NotProvided";
    case Kind::Undecodable: return "Undecodable";
    case Kind::Empty: return "Empty";
    case Kind::UnsupportedModel: return fmt::format("UnsupportedModel({})", model_id);
  }
  return "NotProvided";
}

tovi_core::Result<EmfSpatialCalibrationData, SpatialCalibError> parse_spatial_calib(
    std::optional<std::span<const std::uint8_t>> bytes) {
  using K = SpatialCalibError::Kind;
  if (!bytes) return tovi_core::make_err(SpatialCalibError{K::NotProvided, 0});
  auto d = tovi_core::codec::from_postcard<EmfSpatialCalibrationData>(*bytes);
  if (!d) return tovi_core::make_err(SpatialCalibError{K::Undecodable, 0});
  // Model id 0 is reported as Empty even when channels are present, so this test has to come
  // before the one for unsupported models.
  if (d->model_id == 0 || d->channels.empty()) return tovi_core::make_err(SpatialCalibError{K::Empty, 0});
  if (d->model_id != 1) return tovi_core::make_err(SpatialCalibError{K::UnsupportedModel, d->model_id});
  return std::move(d).value();
}

// Gives the sign of the cosine of the phase. The angle is first folded into one turn: 3.0 lies
// between a quarter and three quarters of a turn and gives -1, while -0.5 folds to about 5.78 and
// gives +1.
float emf_phase_sign(float phase) {
  float w = std::fmod(phase, kTwoPi);
  if (w < 0) w += kTwoPi;
  return (w > kHalfPi && w < kThreeHalfPi) ? -1.0f : 1.0f;
}

// Measures how far the singular values are from the 2:1:1 ratio of an ideal dipole field,
// independent of overall strength. For (2.2, 1, 0.8), k is 1, e is about 0.283 and the confidence
// about 0.717; (2, 1, 1) gives 1.
float emf_confidence(float s1, float s2, float s3) {
  const float k = (s1 + s2 + s3) * 0.25f;
  // The negated comparison also rejects a NaN sum, which a plain "k <= 1e-10" would let through.
  if (!(k > 1e-10f)) return 0.0f;
  const float a = s1 / k - 2, b = s2 / k - 1, c = s3 / k - 1;
  const float e = std::sqrt(a * a + b * b + c * c);
  const float conf = 1.0f - e;
  return conf > 0 ? conf : 0.0f;  // NaN gives 0
}

EmfSolver::EmfSolver(EmfCalibrationData calibration) : calibration_(std::move(calibration.channels)) {
  const std::size_t n = calibration_.size();
  if (n == 0) {
    TOVI_LOG_WARN(kEmfSolverTarget, "EMF calibration has no channels; solver will output empty poses");
  }
  sgm_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& rx = calibration_[i].rx_coef;
    // The transmit coefficients are taken from channel 0 for all channels; only the receive side
    // varies with i.
    const auto& tx = calibration_[0].tx_coef;
    Eigen::Matrix3f m;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) m(r, c) = rx[r] * tx[c];
    if (!(m.norm() >= 1e-20f)) {
      TOVI_LOG_WARN(kEmfSolverTarget,
                    "EMF channel {} has near-zero SGM matrix, pose solving for this channel will produce invalid results",
                    i);
    }
    // Pushed even after the warning, so that sgm_ keeps the same indices as calibration_.
    sgm_.push_back(m);
  }
  prev_pos_.assign(n, std::nullopt);
  prev_ori_.assign(n, std::nullopt);
  spatial_.assign(n, std::nullopt);
}

// Returns how many entries were accepted; bad ones are skipped without failing the rest. Accepted
// corrections stay in place, so a later call cannot replace a channel that already has one.
std::size_t EmfSolver::apply_spatial_calibration(const EmfSpatialCalibrationData& spatial) {
  const std::size_t n = channels();
  std::size_t count = 0;
  for (const auto& ch : spatial.channels) {
    const std::size_t id = ch.rx_id;
    const auto& rt = ch.runtime;
    if (id >= n) {
      TOVI_LOG_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} out of range (channels={}); skipped", id, n);
      continue;
    }
    if (spatial_[id]) {
      TOVI_LOG_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} duplicated; keeping the first", id);
      continue;
    }
    if (!all_finite(rt.rx_full_correction_matrix) || !all_finite(rt.tx_full_correction_matrix) ||
        !all_finite(rt.fixed_phase)) {
      TOVI_LOG_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} has non-finite values; skipped", id);
      continue;
    }
    const Eigen::Matrix3f rx = row_major(rt.rx_full_correction_matrix);
    const Eigen::Matrix3f tx = row_major(rt.tx_full_correction_matrix);
    if (rx.norm() < 1e-20f || tx.norm() < 1e-20f) {
      TOVI_LOG_WARN(kEmfSolverTarget, "EMF spatial calibration rx_id {} has a zero correction matrix; skipped", id);
      continue;
    }
    // The transmit matrix is stored already transposed because solve multiplies by it from the
    // right.
    spatial_[id] = SpatialCorrection{rx, tx.transpose(), row_major(rt.fixed_phase)};
    ++count;
  }
  return count;
}

// Negates the remembered position, so the next solve prefers the opposite of the two mirror
// solutions. Does nothing for an unknown channel or one without history.
void EmfSolver::flip_previous_position(std::size_t channel) {
  if (channel < prev_pos_.size() && prev_pos_[channel]) *prev_pos_[channel] = -*prev_pos_[channel];
}

EmfPoseArray EmfSolver::solve(const EmfRawData& raw, std::string_view frame_id) {
  const std::size_t n = channels();
  const auto& d = raw.data;
  const std::size_t len = d.size();
  Eigen::Vector3f tx_a = Eigen::Vector3f::Zero(), tx_b = Eigen::Vector3f::Zero();
  // The buffer holds 18 floats per channel, then three transmit amplitudes and three transmit
  // phases. With five channels the feedback sits at 90 to 95 and the length must be at least 96.
  if (len >= 18 * n + 6) {
    tx_a << d[18 * n], d[18 * n + 1], d[18 * n + 2];
    tx_b << d[18 * n + 3], d[18 * n + 4], d[18 * n + 5];
  } else {
    TOVI_LOG_DEBUG(kEmfSolverTarget, "EMF raw data missing TX feedback (len={}, expected>={}), using defaults", len,
                   18 * n + 6);
  }
  // Normalisation is all or nothing: one amplitude that is tiny, zero or NaN leaves the whole
  // frame unscaled, which also avoids dividing by it.
  const bool normalise = tx_a[0] > 1e-10f && tx_a[1] > 1e-10f && tx_a[2] > 1e-10f;

  EmfPoseArray out;
  out.header = raw.header;
  out.header.frame_id = std::string(frame_id);
  out.poses.resize(n);
  // Solved channels: position, orientation (w, x, y, z), confidence.
  struct Channel {
    bool solved = false;
    Eigen::Vector3f p = Eigen::Vector3f::Zero();
    Eigen::Vector4f o{1, 0, 0, 0};
    float confidence = 0;
  };
  std::array<Channel, 8> small;
  std::vector<Channel> large;
  Channel* ch = small.data();
  // Up to eight channels fit in the fixed array, so the common small case needs no heap allocation
  // for this scratch data.
  if (n > small.size()) {
    large.resize(n);
    ch = large.data();
  } else {
    for (std::size_t i = 0; i < n; ++i) small[i] = Channel{};
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (len < 18 * (i + 1)) {
      TOVI_LOG_WARN(kEmfSolverTarget, "EMF channel {} data incomplete (offset={}, need={}, have={}), using default pose",
                    i, 18 * i, 18, len > 18 * i ? len - 18 * i : 0);
      continue;
    }
    const std::span<const float> block(d.data() + 18 * i, 18);
    const Eigen::Matrix3f amp = row_major(block.first(9));
    const Eigen::Matrix3f ph = row_major(block.subspan(9, 9));
    const Eigen::Matrix3f phi = spatial_[i] ? spatial_[i]->phase : row_major(calibration_[i].fixed_phase);
    Eigen::Matrix3f as;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Rows are receive axes and columns transmit axes, hence the feedback is indexed by c.
        const float p = ph(r, c) - tx_b[c] - phi(r, c);
        const float an = normalise ? amp(r, c) / tx_a[c] : amp(r, c);
        as(r, c) = an * emf_phase_sign(p);
      }
    }
    Eigen::Matrix3f ac;
    if (spatial_[i]) {
      // The full correction path first forces the determinant to be non-positive, matching the
      // sign of an ideal dipole matrix, whose factors 2, -1, -1 multiply to 2 with a receiver of
      // opposite handedness.
      if (as.determinant() > 0) as.row(2) = -as.row(2);
      ac = spatial_[i]->rx * as * spatial_[i]->tx_transposed;
    } else {
      ac = as.cwiseProduct(sgm_[i]);
    }
    if (!ac.allFinite()) {
      // Nothing sound can be solved from it; the decomposition never sees it.
      TOVI_LOG_WARN(kEmfSolverTarget, "EMF channel {} has non-finite values, using default pose", i);
      continue;
    }
    const float m = ac.norm();
    if (m < 1e-10f) {
      TOVI_LOG_WARN(kEmfSolverTarget,
                    "EMF channel {} corrected amplitude matrix is near-zero (norm={}), likely due to missing/invalid "
                    "calibration data",
                    i, tovi_core::text::disp(m));
      // Counts as solved with zero position, identity orientation and zero confidence, so the last
      // loop also stores it as history. An unsolved channel leaves its history untouched.
      ch[i].solved = true;
      continue;
    }
    // Dipole field strength falls with the cube of distance, so distance goes with the inverse
    // cube root. A norm of 0.001 gives a scale of 10 and, after the division by 1000, a position
    // of length 0.01.
    const float scale = std::pow(m, -0.33333334f);
    Eigen::JacobiSVD<Eigen::Matrix3f> svd(ac, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3f& u = svd.matrixU();
    const Eigen::Matrix3f& v = svd.matrixV();
    const Eigen::Vector3f s = svd.singularValues();
    ch[i].p = v.col(0) * scale / 1000.0f;
    // Along the dipole direction the field keeps its sign and across it the sign reverses; this
    // diagonal puts those signs back, since singular values are never negative.
    const Eigen::Matrix3f flip = Eigen::Vector3f(1, -1, -1).asDiagonal();
    Eigen::Matrix3f r0 = (u * flip * v.transpose()).transpose();
    // Negating one column turns a reflection into a proper rotation, which the quaternion
    // conversion requires.
    if (r0.determinant() < 0) r0.col(2) = -r0.col(2);
    const Eigen::Quaternionf q(r0);
    ch[i].o = Eigen::Vector4f(q.w(), q.x(), q.y(), q.z());
    ch[i].confidence = emf_confidence(s[0], s[1], s[2]);
    ch[i].solved = true;
  }

  // The SVD cannot tell p from -p, so the one nearer the last position wins. With 0.1 before and
  // -0.09 now on one axis, the distances are 0.19 and 0.01, and p is flipped. Without history the
  // raw sign stands.
  for (std::size_t j = 0; j < n; ++j) {
    if (!ch[j].solved || !prev_pos_[j]) continue;
    const Eigen::Vector3f& q = *prev_pos_[j];
    const float d1 = (ch[j].p - q).norm(), d2 = (-ch[j].p - q).norm();
    if (d2 < d1) ch[j].p = -ch[j].p;
  }
  for (std::size_t j = 0; j < n; ++j) {
    auto& pose = out.poses[j];
    if (!ch[j].solved) {
      pose.pose.position = {0, 0, 0};
      pose.pose.orientation = {0, 0, 0, 1};
      pose.confidence = 0;
      continue;
    }
    prev_pos_[j] = ch[j].p;
    Eigen::Vector4f o = ch[j].o;
    // q and -q are the same rotation; choosing the sign that agrees with the last frame keeps the
    // components continuous.
    if (prev_ori_[j] && prev_ori_[j]->dot(o) < 0) o = -o;
    prev_ori_[j] = o;
    pose.pose.position = {ch[j].p.x(), ch[j].p.y(), ch[j].p.z()};
    pose.pose.orientation = {o[1], o[2], o[3], o[0]};
    pose.confidence = ch[j].confidence;
  }
  return out;
}

}  // namespace tovi_sdk::algorithms::emf_solver
