#pragma once
// Residual and binary contact inference from a contact model: the network built from
// contact.safetensors, the per-frame residual step and the thresholded, neighbourhood-confirmed
// and debounced binary step.
//
//   auto mlp = baseline_mlp_fast(weights, STATE_DIM, TAXEL_COUNT, 0.1f);
//   ResidualInferState rs = new_residual_state(model);
//   if (auto out = contact_residual_infer(rs, frame, qpos, stamp_us)) {
//     publish(out->residual);
//     auto contact = contact_binary_infer(bs, out->z);   // 1, 0 or -1 per taxel
//   } else {
//     publish(neutral_residual_output(frame).residual);
//   }
//
// The steps reuse the buffers of their state: a residual step allocates only its two output
// vectors (and the baseline once), a binary step only its output. States belong to one thread
// at a time; a BaselineMlp is immutable and shared by reference count.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/error.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"

namespace tovi_tactile_calibrator {

/// The per-taxel arrays of a model (the keys of contact.npz). The loader guarantees the
/// lengths 744, 744, 40, 40, 744 and a finite thr_scale_user within [0.3, 2.0].
struct ContactArrays {
  std::vector<float> z_threshold;        // +inf: never in contact
  std::vector<std::uint8_t> valid_mask;  // nonzero: covered by the model
  std::vector<double> state_mean;
  std::vector<double> state_std;
  std::vector<float> bias_offset;
  float thr_scale_user = 1.0f;
};

/// The contact network: two ReLU layers of 256 and a mean and a spread head, weights
/// row-major with one row per output unit.
struct BaselineMlp {
  std::vector<float> fc1_weight, fc1_bias, fc2_weight, fc2_bias;
  std::vector<float> mu_head_weight, mu_head_bias, log_sigma_head_weight, log_sigma_head_bias;
  std::uint64_t in_dim = STATE_DIM;
  std::uint64_t out_dim = TAXEL_COUNT;
  float sigma_min = 0.1f;
};

struct ContactModel {
  ContactArrays arrays;
  std::shared_ptr<const BaselineMlp> mlp;
};

/// The tensor `name` of shape `shape`, stored as F32; ModelParse "baseline_mlp_fast: ..." otherwise.
CalResult<std::vector<float>> load_mlp_tensor(const SafetensorsArchive& archive, std::string_view name,
                                              std::span<const std::uint64_t> shape);
/// The network of a contact.safetensors file; every defect is ModelParse "baseline_mlp_fast: ...".
CalResult<BaselineMlp> baseline_mlp_fast(std::span<const std::uint8_t> bytes, std::uint64_t in_dim,
                                         std::uint64_t out_dim, float sigma_min);

/// One network pass. Each buffer is resized to its width (reusing its storage). An input of
/// the wrong length is a Contract error and leaves the buffers alone.
CalResult<void> forward_into(const BaselineMlp& mlp, std::span<const float> input, std::vector<float>& hidden1,
                             std::vector<float>& hidden2, std::vector<float>& mu, std::vector<float>& sigma,
                             std::vector<float>& log_sigma_raw);

BaselineMlp zero_baseline_mlp(std::uint64_t in_dim, std::uint64_t out_dim, float sigma_min);
/// Thresholds all +inf, nothing valid, mean 0, spread 1, no bias, scale 1.
ContactArrays default_contact_arrays();
/// The inert model: default arrays and the zero network (never reports contact).
ContactModel default_contact_model();

struct PrevJointSample {
  std::span<const double> qpos;
  double t_s = 0.0;
};
/// (q - q_prev) / dt with dt = 1.0 when t - t_prev is not above 1e-6; 0 without a previous
/// sample; limited to [-max_abs, max_abs] when `clamp` (NaN stays NaN). Contract errors for
/// lengths that differ ("velocity output length mismatch", "prev qpos length mismatch").
CalResult<void> joint_velocity(std::span<const double> qpos, const std::optional<PrevJointSample>& prev, double t_s,
                               bool clamp, double max_abs, std::span<double> out);

struct ResidualOutput {
  std::vector<float> residual;
  std::vector<float> z;
};

// Declared outside ResidualInferState: a nested struct with member initializers
// is not default-constructible (for std::optional) until its enclosing class is complete.
struct ResidualInferSample {
  std::vector<double> prev_qpos;
  double prev_t_s = 0.0;
};

struct ResidualInferState {
  using Sample = ResidualInferSample;
  std::optional<Sample> prev_sample;
  std::vector<float> delta, z_buf, mu, sigma, hidden1, hidden2, log_sigma_raw;
  std::optional<std::vector<float>> baseline;
  std::vector<double> velocity;
  ContactModel model;
  std::vector<float> state;  // the normalised network input of the last step
};

ResidualInferState new_residual_state(ContactModel model);
void reset_residual_state(ResidualInferState& s);
/// Nothing (and a reset) for a frame that is not 744 values or without joint positions (20).
std::optional<ResidualOutput> contact_residual_infer(ResidualInferState& s, std::span<const float> frame,
                                                     std::optional<std::span<const double>> qpos,
                                                     std::uint64_t timestamp_us);
/// -1 where the frame is negative, else 0, as both residual and z; `frame` holds at least 744 values.
ResidualOutput neutral_residual_output(std::span<const float> frame);

struct BinaryInferState {
  std::vector<float> z_threshold;
  std::vector<std::uint8_t> raw, spatial, contact, debounce_count;
  float thr_scale_user = 1.0f;
  float sensitivity = 1.0f;  // within [0.5, 3.0]
};

BinaryInferState new_binary_state(ContactArrays arrays);
/// New thresholds and scale; every debounce counter restarts (sensitivity stays).
void replace_binary_arrays(BinaryInferState& s, ContactArrays arrays);
/// NaN or infinite gives 1.0; then limited to [0.5, 3.0].
void set_binary_sensitivity(BinaryInferState& s, float value);
/// `z` holds exactly 744 values: 1 contact, 0 none, -1 no data, per taxel.
std::vector<float> contact_binary_infer(BinaryInferState& s, std::span<const float> z);

}  // namespace tovi_tactile_calibrator
