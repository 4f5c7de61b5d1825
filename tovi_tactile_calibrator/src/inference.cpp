/*
 * Turns tactile frames and joint positions into contact decisions in two stages.
 * contact_residual_infer predicts each taxel's mean and spread from joint position and velocity
 * with a small network, subtracts the mean from the reading and scores the smoothed rest as z.
 * contact_binary_infer then thresholds z, asks neighbouring taxels for support and waits for a
 * second frame. Each stage keeps its memory in a state struct that the caller owns and passes in
 * frame order. A value of -1 marks a taxel without data and is handed on through both stages.
 */
#include "tovi_tactile_calibrator/inference.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <Eigen/Core>
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif
#include <fmt/format.h>

#include "tovi_core/num.hpp"

namespace tovi_tactile_calibrator {

using tovi_core::make_err;

namespace {

std::string shape_text(std::span<const std::uint64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += fmt::format("{}{}", i ? ", " : "", shape[i]);
  return s + "]";
}

using RowMat = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatMap = Eigen::Map<const RowMat>;
using VecMap = Eigen::Map<Eigen::VectorXf>;
using CVecMap = Eigen::Map<const Eigen::VectorXf>;

// out = relu(W x + b) with a NaN sum giving 0 (or without the ReLU when `relu` is false).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOVI_DENSE_AVX2 1
// y = W x for a row-major W, four rows at a time over eight columns at a time. The network's
// products read about 1.8 MB of weights per frame: they are bound by how fast the weights
// stream in, which wants the wide loads. Products and sums stay separate roundings (no fused
// multiply-add), as everywhere else in the library, so a CPU with FMA gives the same result.
__attribute__((target("avx2"))) inline float hsum(__m256 v) {
  // Folds the lanes in halves: 1 to 8 becomes 6, 8, 10, 12, then 16 and 20, then 36. The order of
  // the additions fixes the rounding, so changing it can change the last bits of a result.
  const __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 h = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

// Takes unaligned pointers and writes rows values to y, which must not overlap x or w. Call it
// only after have_avx2, because the instructions fault on a CPU without them.
__attribute__((target("avx2"))) void gemv_avx2(const float* w, std::size_t rows, std::size_t cols, const float* x,
                                                    float* y) {
  // Largest multiple of 8 not above cols: 13 gives 8, and the scalar loops then handle columns 8
  // to 12.
  const std::size_t c8 = cols & ~std::size_t{7};
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < c8; k += 8) {
      const __m256 xv = _mm256_loadu_ps(x + k);
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(w0 + k), xv));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(w1 + k), xv));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(w2 + k), xv));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(w3 + k), xv));
    }
    float s0 = hsum(a0), s1 = hsum(a1), s2 = hsum(a2), s3 = hsum(a3);
    for (std::size_t k = c8; k < cols; ++k) {
      s0 += w0[k] * x[k];
      s1 += w1[k] * x[k];
      s2 += w2[k] * x[k];
      s3 += w3[k] * x[k];
    }
    y[r] = s0;
    y[r + 1] = s1;
    y[r + 2] = s2;
    y[r + 3] = s3;
  }
  // The one to three rows left when rows is not a multiple of 4, with the same order of additions
  // as the blocks above.
  for (; r < rows; ++r) {
    const float* wr = w + r * cols;
    __m256 a = _mm256_setzero_ps();
    for (std::size_t k = 0; k < c8; k += 8) a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(wr + k), _mm256_loadu_ps(x + k)));
    float sum = hsum(a);
    for (std::size_t k = c8; k < cols; ++k) sum += wr[k] * x[k];
    y[r] = sum;
  }
}

bool have_avx2() {
  // Asks the CPU once; later calls reuse the answer.
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// w must hold rows * cols values, b must hold rows and x at least cols; nothing here checks this.
// out must not be the storage behind x, since both product paths write it while still reading x.
// Resizing keeps the capacity, so a buffer reused from frame to frame is not allocated again.
void dense(const std::vector<float>& w, const std::vector<float>& b, std::size_t rows, std::size_t cols,
           std::span<const float> x, std::vector<float>& out, bool relu) {
  out.resize(rows, 0.0f);
#ifdef TOVI_DENSE_AVX2
  if (have_avx2()) {
    gemv_avx2(w.data(), rows, cols, x.data(), out.data());
  } else
#endif
  {
    VecMap y(out.data(), static_cast<Eigen::Index>(rows));
    y.noalias() = MatMap(w.data(), static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols)) *
                  CVecMap(x.data(), static_cast<Eigen::Index>(cols));
  }
  for (std::size_t j = 0; j < rows; ++j) {
    float v = out[j] + b[j];
    if (relu) v = v > 0.0f ? v : 0.0f;  // NaN compares false: 0
    out[j] = v;
  }
}

inline float clamp_f(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }  // NaN stays

}  // namespace

// Copies one tensor out of the archive once its shape and type match exactly. dense indexes the
// weights without bounds checks, so a wrong shape has to be refused here.
CalResult<std::vector<float>> load_mlp_tensor(const SafetensorsArchive& archive, std::string_view name,
                                              std::span<const std::uint64_t> shape) {
  auto t = archive.tensor(name);
  if (!t) return make_err(CalibratorError::model_parse(fmt::format("baseline_mlp_fast: tensor {}: {}", name, t.error())));
  const TensorView& v = **t;
  // The four-iterator form also compares the lengths, so a tensor with a different number of
  // dimensions fails too.
  if (!std::equal(v.shape.begin(), v.shape.end(), shape.begin(), shape.end())) {
    return make_err(CalibratorError::model_parse(fmt::format("baseline_mlp_fast: tensor {} shape {} != expected {}", name,
                                                             shape_text(v.shape), shape_text(shape))));
  }
  if (v.dtype != "F32") {
    return make_err(CalibratorError::model_parse(fmt::format("baseline_mlp_fast: tensor {} dtype {} != F32", name, v.dtype)));
  }
  if (v.data.size() % 4 != 0) {
    return make_err(CalibratorError::model_parse(
        fmt::format("baseline_mlp_fast: tensor {} byte length {} not divisible by 4", name, v.data.size())));
  }
  static_assert(std::endian::native == std::endian::little, "tensor data is little-endian");
  std::vector<float> out(v.data.size() / 4);
  // A byte copy needs no alignment from the archive's data. The empty case is skipped because
  // memcpy may not be given null pointers, even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), v.data.data(), v.data.size());
  return out;
}

CalResult<BaselineMlp> baseline_mlp_fast(std::span<const std::uint8_t> bytes, std::uint64_t in_dim,
                                         std::uint64_t out_dim, float sigma_min) {
  auto archive = SafetensorsArchive::parse(bytes);
  if (!archive) {
    return make_err(CalibratorError::model_parse(fmt::format("baseline_mlp_fast: parse safetensors: {}", archive.error())));
  }
  BaselineMlp m;
  m.in_dim = in_dim;
  m.out_dim = out_dim;
  m.sigma_min = sigma_min;
  const std::uint64_t h = HIDDEN_WIDTH;
  // Ties a tensor name and its expected shape to the member that receives it. Weights are
  // {outputs, inputs}, which is the row-major layout dense reads.
  struct Slot {
    const char* name;
    std::vector<std::uint64_t> shape;
    std::vector<float>* into;
  };
  const Slot slots[] = {
      {"fc1.weight", {h, in_dim}, &m.fc1_weight},
      {"fc1.bias", {h}, &m.fc1_bias},
      {"fc2.weight", {h, h}, &m.fc2_weight},
      {"fc2.bias", {h}, &m.fc2_bias},
      {"mu_head.weight", {out_dim, h}, &m.mu_head_weight},
      {"mu_head.bias", {out_dim}, &m.mu_head_bias},
      {"log_sigma_head.weight", {out_dim, h}, &m.log_sigma_head_weight},
      {"log_sigma_head.bias", {out_dim}, &m.log_sigma_head_bias},
  };
  for (const Slot& s : slots) {
    auto t = load_mlp_tensor(*archive, s.name, s.shape);
    // The first tensor that fails ends the load, and the partly filled model is dropped.
    if (!t) return make_err(std::move(t.error()));
    *s.into = std::move(*t);
  }
  return m;
}

// Runs two ReLU layers, then two linear heads that both read hidden2. The caller's vectors are
// resized and overwritten, so they can be reused between frames but must be distinct from each
// other and from input.
CalResult<void> forward_into(const BaselineMlp& mlp, std::span<const float> input, std::vector<float>& hidden1,
                             std::vector<float>& hidden2, std::vector<float>& mu, std::vector<float>& sigma,
                             std::vector<float>& log_sigma_raw) {
  if (input.size() != mlp.in_dim) {
    return make_err(CalibratorError::contract(fmt::format("forward_into: input.len()={} != in_dim={}", input.size(), mlp.in_dim)));
  }
  const std::size_t h = HIDDEN_WIDTH, out = static_cast<std::size_t>(mlp.out_dim);
  dense(mlp.fc1_weight, mlp.fc1_bias, h, input.size(), input, hidden1, true);
  dense(mlp.fc2_weight, mlp.fc2_bias, h, h, hidden1, hidden2, true);
  dense(mlp.mu_head_weight, mlp.mu_head_bias, out, h, hidden2, mu, false);
  dense(mlp.log_sigma_head_weight, mlp.log_sigma_head_bias, out, h, hidden2, log_sigma_raw, false);
  sigma.resize(out, 0.0f);
  // Softplus in its overflow-safe form, on whole packets.
  const auto s = CVecMap(log_sigma_raw.data(), static_cast<Eigen::Index>(out)).array();
  // Equals log(1 + e^s) + sigma_min. At s = 0 it gives 0.693 + sigma_min; at s = 100 the direct
  // form would overflow a float, while this one gives 100 + sigma_min. The spread therefore does
  // not drop below sigma_min for finite s.
  VecMap(sigma.data(), static_cast<Eigen::Index>(out)).array() =
      ((-s.abs()).exp().log1p() + s.max(0.0f)) + mlp.sigma_min;
  return {};
}

// With all weights zero the mean is 0 for every finite input and the spread is ln 2 + sigma_min,
// about 0.793 for 0.1.
BaselineMlp zero_baseline_mlp(std::uint64_t in_dim, std::uint64_t out_dim, float sigma_min) {
  BaselineMlp m;
  const auto h = static_cast<std::size_t>(HIDDEN_WIDTH);
  const auto in = static_cast<std::size_t>(in_dim), out = static_cast<std::size_t>(out_dim);
  m.fc1_weight.assign(h * in, 0.0f);
  m.fc1_bias.assign(h, 0.0f);
  m.fc2_weight.assign(h * h, 0.0f);
  m.fc2_bias.assign(h, 0.0f);
  m.mu_head_weight.assign(out * h, 0.0f);
  m.mu_head_bias.assign(out, 0.0f);
  m.log_sigma_head_weight.assign(out * h, 0.0f);
  m.log_sigma_head_bias.assign(out, 0.0f);
  m.in_dim = in_dim;
  m.out_dim = out_dim;
  m.sigma_min = sigma_min;
  return m;
}

// Neutral values that never report a contact: no z exceeds an infinite threshold, and the empty
// mask keeps the residual at 0. Mean 0 and spread 1 leave the state unscaled.
ContactArrays default_contact_arrays() {
  ContactArrays a;
  a.z_threshold.assign(TAXEL_COUNT, std::numeric_limits<float>::infinity());
  a.valid_mask.assign(TAXEL_COUNT, 0);
  a.state_mean.assign(STATE_DIM, 0.0);
  a.state_std.assign(STATE_DIM, 1.0);
  a.bias_offset.assign(TAXEL_COUNT, 0.0f);
  a.thr_scale_user = 1.0f;
  return a;
}

ContactModel default_contact_model() {
  return {default_contact_arrays(), std::make_shared<const BaselineMlp>(zero_baseline_mlp(STATE_DIM, TAXEL_COUNT, 0.1f))};
}

// Finite difference against the previous sample, or all zeros without one. Both length checks
// return an error before out is written.
CalResult<void> joint_velocity(std::span<const double> qpos, const std::optional<PrevJointSample>& prev, double t_s,
                               bool clamp, double max_abs, std::span<double> out) {
  if (out.size() != qpos.size()) return make_err(CalibratorError::contract("velocity output length mismatch"));
  if (!prev) {
    std::fill(out.begin(), out.end(), 0.0);
    return {};
  }
  if (prev->qpos.size() != qpos.size()) return make_err(CalibratorError::contract("prev qpos length mismatch"));
  double dt = t_s - prev->t_s;
  // A repeated, backward or NaN time step counts as one second, which avoids dividing by zero or
  // flipping the sign. A change of 0.02 over 0.01 s gives 2; with a repeated timestamp it gives
  // 0.02.
  if (!(dt > 1e-6)) dt = 1.0;
  for (std::size_t i = 0; i < qpos.size(); ++i) {
    double v = (qpos[i] - prev->qpos[i]) / dt;
    if (clamp) v = v < -max_abs ? -max_abs : (v > max_abs ? max_abs : v);
    out[i] = v;
  }
  return {};
}

ResidualInferState new_residual_state(ContactModel model) {
  ResidualInferState s;
  // These and the hidden buffers are what forward_into resizes, so reserving here spares the first
  // frame from growing them.
  for (auto* v : {&s.delta, &s.z_buf, &s.mu, &s.sigma, &s.log_sigma_raw}) v->reserve(TAXEL_COUNT);
  s.delta.assign(TAXEL_COUNT, 0.0f);
  s.z_buf.assign(TAXEL_COUNT, 0.0f);
  s.hidden1.reserve(HIDDEN_WIDTH);
  s.hidden2.reserve(HIDDEN_WIDTH);
  s.velocity.assign(QPOS_DIM, 0.0);
  s.state.assign(STATE_DIM, 0.0f);
  s.model = std::move(model);
  return s;
}

// Forgets what links one frame to the next and keeps the model and buffers. The next frame then
// sees zero velocity and starts its smoothing afresh.
void reset_residual_state(ResidualInferState& s) {
  s.prev_sample.reset();
  s.baseline.reset();
}

// Returns nothing and resets the state when the input or the model does not fit, so a later good
// frame is never differenced or smoothed against one from before the gap.
std::optional<ResidualOutput> contact_residual_infer(ResidualInferState& s, std::span<const float> frame,
                                                     std::optional<std::span<const double>> qpos,
                                                     std::uint64_t timestamp_us) {
  if (frame.size() != TAXEL_COUNT || !qpos || qpos->size() != QPOS_DIM || !s.model.mlp) {
    reset_residual_state(s);
    return std::nullopt;
  }
  const ContactArrays& a = s.model.arrays;
  const double t = static_cast<double>(timestamp_us) * 1e-6;
  std::optional<PrevJointSample> prev;
  if (s.prev_sample) prev = PrevJointSample{s.prev_sample->prev_qpos, s.prev_sample->prev_t_s};
  (void)joint_velocity(*qpos, prev, t, true, 50.0, s.velocity);  // lengths checked above
  if (!s.prev_sample) s.prev_sample.emplace();
  // Stored only after the velocity was taken from the older sample; stored earlier, the difference
  // would come out as zero.
  s.prev_sample->prev_qpos.assign(qpos->begin(), qpos->end());
  s.prev_sample->prev_t_s = t;

  s.state.resize(STATE_DIM);
  for (std::size_t i = 0; i < STATE_DIM; ++i) {
    // The state is the joint positions followed by their velocities.
    const double x = i < QPOS_DIM ? (*qpos)[i] : s.velocity[i - QPOS_DIM];
    const double sd = a.state_std[i];
    const double spread = sd > 0.001 ? sd : 0.001;  // a NaN spread counts as 0.001
    // With mean 0.4 and spread 0.2, a position of 1.0 becomes 3. The limit of 5 either way keeps a
    // joint with a tiny spread from swamping the network.
    s.state[i] = clamp_f(tovi_core::num::f64_to_f32((x - a.state_mean[i]) / spread), -5.0f, 5.0f);
  }
  if (!forward_into(*s.model.mlp, s.state, s.hidden1, s.hidden2, s.mu, s.sigma, s.log_sigma_raw)) {
    reset_residual_state(s);
    return std::nullopt;
  }
  // forward_into sizes mu by the model's own out_dim, while the loop below reads TAXEL_COUNT
  // entries from mu and sigma.
  if (s.mu.size() != TAXEL_COUNT) {
    reset_residual_state(s);
    return std::nullopt;
  }

  s.delta.resize(TAXEL_COUNT);
  s.z_buf.resize(TAXEL_COUNT);
  // The first frame seeds the average with its own value; blending with the zeros just allocated
  // would let only 0.4 of it through.
  const bool first = !s.baseline;
  if (first) s.baseline.emplace(TAXEL_COUNT);
  ResidualOutput out{std::vector<float>(TAXEL_COUNT), std::vector<float>(TAXEL_COUNT)};
  float* base = s.baseline->data();
  for (std::size_t j = 0; j < TAXEL_COUNT; ++j) {
    // Deviation from the (bounded) predicted mean; 0 outside the mask and without a reading.
    const bool valid = a.valid_mask[j] != 0;
    const float mu = s.mu[j], x = frame[j];
    const float m = std::isfinite(mu) ? clamp_f(mu, -2.0f, 2.0f) : 0.0f;
    const float d = valid && std::isfinite(x) && x >= 0.0f ? clamp_f(x - m, -2.0f, 2.0f) : 0.0f;
    // Smoothed over frames, then scored against the predicted spread.
    const float fresh = d - a.bias_offset[j];
    const float b = first ? fresh : 0.6f * base[j] + 0.4f * fresh;
    base[j] = b;
    const float sg = s.sigma[j];
    // Only a rise above the prediction scores; a negative average gives 0. The lower bound, which
    // also replaces a NaN spread, keeps the divisor positive.
    const float z = (b > 0.0f ? b : 0.0f) / (sg > 1e-6f ? sg : 1e-6f);
    const float residual = valid ? fresh : 0.0f;
    s.delta[j] = residual;
    s.z_buf[j] = z;
    // A negative reading still feeds the average as a deviation of 0, but its outputs are
    // overwritten with the marker.
    const bool marked = x < 0.0f;
    out.residual[j] = marked ? -1.0f : residual;
    out.z[j] = marked ? -1.0f : z;
  }
  return out;
}

// Output in the same format without a model: the -1 marks are kept and the rest is 0. Entries
// beyond a short frame are 0, and extra ones are ignored.
ResidualOutput neutral_residual_output(std::span<const float> frame) {
  std::vector<float> v(TAXEL_COUNT, 0.0f);
  for (std::size_t j = 0; j < TAXEL_COUNT && j < frame.size(); ++j) v[j] = frame[j] < 0.0f ? -1.0f : 0.0f;
  return {v, v};
}

BinaryInferState new_binary_state(ContactArrays arrays) {
  BinaryInferState s;
  s.raw.assign(TAXEL_COUNT, 0);
  s.spatial.assign(TAXEL_COUNT, 0);
  s.contact.assign(TAXEL_COUNT, 0);
  s.debounce_count.assign(TAXEL_COUNT, 0);
  s.sensitivity = 1.0f;
  replace_binary_arrays(s, std::move(arrays));
  return s;
}

// Swaps the thresholds but leaves the sensitivity alone. Missing thresholds are filled with
// infinity, so those taxels cannot fire. Clearing the counters makes a contact prove itself for
// two frames under the new thresholds.
void replace_binary_arrays(BinaryInferState& s, ContactArrays arrays) {
  s.z_threshold = std::move(arrays.z_threshold);
  s.z_threshold.resize(TAXEL_COUNT, std::numeric_limits<float>::infinity());
  s.thr_scale_user = arrays.thr_scale_user;
  std::fill(s.debounce_count.begin(), s.debounce_count.end(), 0);
}

void set_binary_sensitivity(BinaryInferState& s, float value) {
  // Must come before the clamp, which lets NaN through.
  if (!std::isfinite(value)) value = 1.0f;
  s.sensitivity = clamp_f(value, 0.5f, 3.0f);
}

// Expects the z output of the residual stage, one call per frame, because the counters advance
// with each call.
std::vector<float> contact_binary_infer(BinaryInferState& s, std::span<const float> z) {
  if (z.size() != TAXEL_COUNT) {
    // Not a frame of this grid: no data anywhere, and no confirmation carries over.
    std::fill(s.debounce_count.begin(), s.debounce_count.end(), 0);
    return std::vector<float>(TAXEL_COUNT, -1.0f);
  }
  // Higher sensitivity lowers the thresholds: scale 1.2 at sensitivity 1.5 gives k = 0.8, so a
  // threshold of 2.5 acts as 2.0.
  const float k = s.thr_scale_user / std::max(s.sensitivity, 0.001f);
  // The test for z >= 0 keeps the -1 marker out even where a threshold is negative. NaN fails both
  // comparisons.
  for (std::size_t i = 0; i < TAXEL_COUNT; ++i) s.raw[i] = z[i] >= 0.0f && z[i] > s.z_threshold[i] * k;
  std::fill(s.spatial.begin(), s.spatial.end(), 0);
  for (int r = 0; r < TAXEL_ROWS; ++r) {
    for (int c = 0; c < TAXEL_COLS; ++c) {
      // Only taxels above their own threshold can pass, so neighbours confirm a contact but never
      // fill a hole.
      if (!s.raw[static_cast<std::size_t>(r * TAXEL_COLS + c)]) continue;
      // The 3x3 window is cut at the grid's border, leaving n = 9 cells inside, 6 on an edge and 4
      // in a corner.
      const int r0 = std::max(r - 1, 0), r1 = std::min(r + 1, TAXEL_ROWS - 1);
      const int c0 = std::max(c - 1, 0), c1 = std::min(c + 1, TAXEL_COLS - 1);
      const int n = (r1 - r0 + 1) * (c1 - c0 + 1);
      int count = 0;
      for (int rr = r0; rr <= r1; ++rr) {
        for (int cc = c0; cc <= c1; ++cc) count += s.raw[static_cast<std::size_t>(rr * TAXEL_COLS + cc)];
      }
      // 4n/9 rounded up, with the taxel itself counted: 4 of 9, 3 of 6 and 2 of 4, so the border
      // is judged by the same share.
      const int required = std::min(n, std::max(1, (4 * n + 8) / 9));
      // Written to a separate array, because changing raw during the scan would alter the counts
      // of later taxels.
      if (count >= required) s.spatial[static_cast<std::size_t>(r * TAXEL_COLS + c)] = 1;
    }
  }
  std::vector<float> out(TAXEL_COUNT);
  for (std::size_t i = 0; i < TAXEL_COUNT; ++i) {
    if (s.spatial[i]) {
      // The cap bounds the counter during a long press; anything from 2 up means the same.
      if (s.debounce_count[i] < 255) ++s.debounce_count[i];
      s.contact[i] = s.debounce_count[i] >= 2;
    } else {
      // One unsupported frame releases the contact at once, and the next needs two frames again.
      s.debounce_count[i] = 0;
      s.contact[i] = 0;
    }
    out[i] = z[i] < 0.0f ? -1.0f : (s.contact[i] ? 1.0f : 0.0f);
  }
  return out;
}

}  // namespace tovi_tactile_calibrator
