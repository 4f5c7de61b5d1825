// The contact network read from safetensors bytes, its forward pass, and the residual and
// binary steps on frames with known answers.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "tovi_tactile_calibrator/inference.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"

using namespace tovi_tactile_calibrator;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A raw safetensors file from a header text and `data_len` data bytes.
std::vector<std::uint8_t> raw_safetensors(const std::string& header, std::size_t data_len, std::uint64_t claimed = 0) {
  std::vector<std::uint8_t> out(8);
  const std::uint64_t n = claimed ? claimed : header.size();
  std::memcpy(out.data(), &n, 8);
  out.insert(out.end(), header.begin(), header.end());
  out.resize(out.size() + data_len, 0);
  return out;
}

std::vector<F32Tensor> net_tensors(std::uint64_t in = 40, std::uint64_t out = 744) {
  auto t = [](std::string name, std::vector<std::uint64_t> shape, float base) {
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    std::vector<float> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = base * std::sin(0.37f * static_cast<float>(i) + base);
    return F32Tensor{std::move(name), std::move(shape), std::move(v)};
  };
  return {t("fc1.weight", {256, in}, 0.2f),        t("fc1.bias", {256}, 0.1f),
          t("fc2.weight", {256, 256}, 0.07f),      t("fc2.bias", {256}, 0.05f),
          t("mu_head.weight", {out, 256}, 0.06f),  t("mu_head.bias", {out}, 0.3f),
          t("log_sigma_head.weight", {out, 256}, 0.05f), t("log_sigma_head.bias", {out}, 0.4f)};
}

BaselineMlp test_mlp() {
  auto mlp = baseline_mlp_fast(encode_safetensors(net_tensors()), 40, 744, 0.1f);
  EXPECT_TRUE(mlp) << (mlp ? "" : mlp.error().to_string());
  return std::move(*mlp);
}

// A model whose network predicts mu = mu_bias and sigma = softplus(ls_bias) + 0.1 everywhere.
ContactModel bias_model(float mu_bias, float ls_bias, ContactArrays arrays) {
  BaselineMlp m = zero_baseline_mlp(40, 744, 0.1f);
  std::fill(m.mu_head_bias.begin(), m.mu_head_bias.end(), mu_bias);
  std::fill(m.log_sigma_head_bias.begin(), m.log_sigma_head_bias.end(), ls_bias);
  return {std::move(arrays), std::make_shared<const BaselineMlp>(std::move(m))};
}

ContactArrays all_valid() {
  ContactArrays a = default_contact_arrays();
  std::fill(a.valid_mask.begin(), a.valid_mask.end(), 1);
  std::fill(a.z_threshold.begin(), a.z_threshold.end(), 2.0f);
  return a;
}

std::vector<double> qpos(double v = 0.0) { return std::vector<double>(20, v); }

}  // namespace

TEST(SafetensorsArchive, RefusesHostileFiles) {
  const std::string good = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  ASSERT_TRUE(SafetensorsArchive::parse(raw_safetensors(good, 8)));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"shorter than the length", {1, 2, 3}, "shorter than its 8-byte header length"},
      {"header past the end", raw_safetensors(good, 8, 1u << 30), "exceeds the file's"},
      {"header length near 2^64", raw_safetensors(good, 8, ~0ull), "exceeds the file's"},
      {"offsets past the data", raw_safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4),
       "run past the 4 data bytes"},
      {"offsets reversed", raw_safetensors(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})", 8),
       "invalid data_offsets"},
      {"overlap",
       raw_safetensors(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                       12),
       "overlap"},
      {"shape overflows", raw_safetensors(R"({"a":{"dtype":"F64","shape":[4294967296,4294967296],"data_offsets":[0,8]}})", 8),
       "overflows"},
      {"shape disagrees with offsets", raw_safetensors(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 8),
       "spans 8 bytes, its dtype and shape need 12"},
      {"unknown dtype", raw_safetensors(R"({"a":{"dtype":"F128","shape":[1],"data_offsets":[0,16]}})", 16),
       "unknown dtype F128"},
      {"negative extent", raw_safetensors(R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4),
       "not a size"},
      {"not JSON", raw_safetensors("{\"a\":", 0), "line 1"},
      {"offsets not a pair", raw_safetensors(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4),
       "lacks two data_offsets"},
  };
  for (const auto& c : cases) {
    auto r = SafetensorsArchive::parse(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(BaselineMlpFast, DefectsNameTheTensor) {
  auto with = [](auto edit) {
    auto t = net_tensors();
    edit(t);
    return encode_safetensors(std::move(t));
  };
  // F64: the writer only makes F32, so patch the header's dtype word and double the data.
  auto f64 = [] {
    const std::string h =
        R"({"fc1.weight":{"dtype":"F64","shape":[256,40],"data_offsets":[0,81920]}})";
    return raw_safetensors(h, 81920);
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  };
  const Case cases[] = {
      {"F64 tensor", f64, "model parse: baseline_mlp_fast: tensor fc1.weight dtype F64 != F32"},
      {"missing fc2.bias", with([](auto& t) { t.erase(t.begin() + 3); }),
       "model parse: baseline_mlp_fast: tensor fc2.bias: tensor not found"},
      {"fc1.weight transposed", with([](auto& t) { t[0].shape = {40, 256}; }),
       "model parse: baseline_mlp_fast: tensor fc1.weight shape [40, 256] != expected [256, 40]"},
      {"not safetensors", {1, 2, 3},
       "model parse: baseline_mlp_fast: parse safetensors: file is shorter than its 8-byte header length"},
  };
  for (const auto& c : cases) {
    auto r = baseline_mlp_fast(c.bytes, 40, 744, 0.1f);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, CalibratorErrorKind::ModelParse) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
  }
}

TEST(ForwardInto, MatchesNaiveDoubleLoop) {
  const BaselineMlp m = test_mlp();
  std::vector<float> x(40);
  for (int i = 0; i < 40; ++i) x[i] = std::cos(0.7f * static_cast<float>(i)) * 2.0f;
  std::vector<float> h1, h2, mu, sigma, raw;
  ASSERT_TRUE(forward_into(m, x, h1, h2, mu, sigma, raw));
  auto layer = [](const std::vector<float>& w, const std::vector<float>& b, const std::vector<double>& in, bool relu) {
    std::vector<double> out(b.size());
    for (std::size_t j = 0; j < b.size(); ++j) {
      double s = b[j];
      for (std::size_t k = 0; k < in.size(); ++k) s += double(w[j * in.size() + k]) * in[k];
      out[j] = relu ? std::max(s, 0.0) : s;
    }
    return out;
  };
  std::vector<double> xd(x.begin(), x.end());
  auto d1 = layer(m.fc1_weight, m.fc1_bias, xd, true);
  auto d2 = layer(m.fc2_weight, m.fc2_bias, d1, true);
  auto dmu = layer(m.mu_head_weight, m.mu_head_bias, d2, false);
  auto dr = layer(m.log_sigma_head_weight, m.log_sigma_head_bias, d2, false);
  ASSERT_EQ(mu.size(), 744u);
  ASSERT_EQ(h1.size(), 256u);
  double worst = 0;
  for (std::size_t t = 0; t < 744; ++t) {
    const double ds = std::log1p(std::exp(-std::fabs(dr[t]))) + std::max(dr[t], 0.0) + 0.1;
    worst = std::max({worst, std::fabs(mu[t] - dmu[t]), std::fabs(raw[t] - dr[t]), std::fabs(sigma[t] - ds)});
  }
  EXPECT_LT(worst, 1e-5);
  // The buffers keep their storage from step to step.
  const float* before = mu.data();
  ASSERT_TRUE(forward_into(m, x, h1, h2, mu, sigma, raw));
  EXPECT_EQ(mu.data(), before);
}

TEST(ForwardInto, WrongInputLengthIsAnError) {
  const BaselineMlp m = zero_baseline_mlp(40, 744, 0.1f);
  std::vector<float> h1, h2, mu, sigma, raw;
  auto r = forward_into(m, std::vector<float>(39), h1, h2, mu, sigma, raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "contract violation: forward_into: input.len()=39 != in_dim=40");
  EXPECT_TRUE(mu.empty());
  // The zero network's spread is ln 2 + sigma_min.
  ASSERT_TRUE(forward_into(m, std::vector<float>(40, 3.0f), h1, h2, mu, sigma, raw));
  EXPECT_FLOAT_EQ(sigma[0], std::log(2.0f) + 0.1f);
  EXPECT_EQ(mu[743], 0.0f);
}

TEST(JointVelocity, Rules) {
  std::vector<double> q = {1.0, 2.0}, prev = {0.5, 3.0}, out(2);
  struct Case {
    const char* name;
    double t_prev, t;
    bool clamp;
    double max_abs;
    double v0, v1;
  };
  const Case cases[] = {
      {"plain", 1.0, 1.5, true, 50.0, 1.0, -2.0},
      {"0.5 us apart", 1.0, 1.0000005, true, 50.0, 0.5, -1.0},
      {"backwards", 2.0, 1.0, true, 50.0, 0.5, -1.0},
      {"clamped", 1.0, 1.001, true, 50.0, 50.0, -50.0},
      {"unclamped", 1.0, 1.001, false, 50.0, 500.0, -1000.0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(joint_velocity(q, PrevJointSample{prev, c.t_prev}, c.t, c.clamp, c.max_abs, out)) << c.name;
    EXPECT_NEAR(out[0], c.v0, 1e-6) << c.name;
    EXPECT_NEAR(out[1], c.v1, 1e-6) << c.name;
  }
  ASSERT_TRUE(joint_velocity(q, std::nullopt, 3.0, true, 50.0, out));
  EXPECT_EQ(out, (std::vector<double>{0.0, 0.0}));
  std::vector<double> nan_q = {std::nan(""), 0.0};
  ASSERT_TRUE(joint_velocity(nan_q, PrevJointSample{prev, 0.0}, 1.0, true, 50.0, out));
  EXPECT_TRUE(std::isnan(out[0]));
  std::vector<double> short_out(1), short_prev(1);
  EXPECT_EQ(joint_velocity(q, std::nullopt, 1.0, true, 50.0, short_out).error().reason, "velocity output length mismatch");
  EXPECT_EQ(joint_velocity(q, PrevJointSample{short_prev, 0.0}, 1.0, true, 50.0, out).error().reason,
            "prev qpos length mismatch");
}

TEST(ResidualInfer, RejectedInputResetsTheState) {
  ResidualInferState s = new_residual_state(bias_model(0.0f, 0.0f, all_valid()));
  std::vector<float> frame(744, 1.0f);
  auto q = qpos(0.0);
  ASSERT_TRUE(contact_residual_infer(s, frame, q, 1'000'000));
  ASSERT_TRUE(s.prev_sample && s.baseline);
  struct Case {
    const char* name;
    std::size_t len;
    bool with_q;
  };
  for (const Case& c : {Case{"743 values", 743, true}, Case{"745 values", 745, true}, Case{"no joints", 744, false}}) {
    ASSERT_TRUE(contact_residual_infer(s, frame, q, 1'000'000));
    std::vector<float> f(c.len, 1.0f);
    std::optional<std::span<const double>> qs;
    if (c.with_q) qs = q;
    EXPECT_FALSE(contact_residual_infer(s, f, qs, 2'000'000)) << c.name;
    EXPECT_FALSE(s.prev_sample) << c.name;
    EXPECT_FALSE(s.baseline) << c.name;
  }
  // The next good frame starts from zero velocity even after a jump of the joints.
  auto q2 = qpos(10.0);
  ASSERT_TRUE(contact_residual_infer(s, frame, q2, 3'000'000));
  EXPECT_EQ(s.velocity, std::vector<double>(20, 0.0));
}

TEST(ResidualInfer, VelocitiesAndNormalisation) {
  ContactArrays a = all_valid();
  a.state_std[0] = 0.0;   // counts as 0.001
  a.state_std[1] = 0.1;
  a.state_mean[20] = 1.0;
  ResidualInferState s = new_residual_state(bias_model(0.0f, 0.0f, a));
  std::vector<float> frame(744, 0.0f);
  auto q0 = qpos(0.0);
  auto q1 = qpos(0.0);
  q1[0] = 0.002;  // /0.001 = 2
  q1[1] = 1.0;    // /0.1 = 10 -> 5
  q1[2] = 1.0;    // 1.0 per 0.5 us: dt 1.0, velocity 1
  ASSERT_TRUE(contact_residual_infer(s, frame, q0, 10));
  ASSERT_TRUE(contact_residual_infer(s, frame, q1, 10));  // same time: dt 1.0
  EXPECT_DOUBLE_EQ(s.velocity[2], 1.0);
  EXPECT_FLOAT_EQ(s.state[0], 2.0f);
  EXPECT_FLOAT_EQ(s.state[1], 5.0f);
  EXPECT_FLOAT_EQ(s.state[20], (0.002 - 1.0) / 1.0);
  auto q2 = q1;
  q2[3] = 100.0;  // 100 per 0.01 s: clamped to 50
  q2[4] = -100.0;
  ASSERT_TRUE(contact_residual_infer(s, frame, q2, 10'010));
  EXPECT_DOUBLE_EQ(s.velocity[3], 50.0);
  EXPECT_DOUBLE_EQ(s.velocity[4], -50.0);
}

TEST(ResidualInfer, DeviationMarkersAndSmoothing) {
  ContactArrays a = all_valid();
  a.valid_mask[5] = 0;
  a.bias_offset[5] = 0.25f;  // outside the mask: residual 0, z follows -bias (0 after max)
  a.bias_offset[6] = -0.5f;
  struct Case {
    const char* name;
    float mu;
    float x;
    float residual;  // first frame
  };
  const Case cases[] = {
      {"mean 7 counts as 2", 7.0f, 3.0f, 1.0f},
      {"mean +inf counts as 0", kInf, 1.5f, 1.5f},
      {"mean NaN counts as 0", kNaN, 0.5f, 0.5f},
      {"deviation clamped", -2.0f, 9.0f, 2.0f},
      {"negative zero is a reading", 1.0f, -0.0f, -1.0f},
  };
  for (const auto& c : cases) {
    ResidualInferState s = new_residual_state(bias_model(c.mu, 0.0f, a));
    std::vector<float> frame(744, c.x);
    auto q = qpos();
    auto out = contact_residual_infer(s, frame, q, 0);
    ASSERT_TRUE(out) << c.name;
    EXPECT_FLOAT_EQ(out->residual[0], c.residual) << c.name;
    EXPECT_EQ(out->residual[5], 0.0f) << c.name;
    const float sigma = std::log(2.0f) + 0.1f;
    EXPECT_FLOAT_EQ(out->z[0], std::max(c.residual, 0.0f) / sigma) << c.name;
    EXPECT_FLOAT_EQ(out->residual[6], c.residual + 0.5f) << c.name;
  }
  // Markers: a negative reading is -1 in both outputs whatever the model says; NaN is not marked.
  ResidualInferState s = new_residual_state(bias_model(0.0f, 0.0f, a));
  std::vector<float> frame(744, 1.0f);
  frame[0] = -1.0f;
  frame[1] = kNaN;
  auto q = qpos();
  auto out = contact_residual_infer(s, frame, q, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->residual[0], -1.0f);
  EXPECT_EQ(out->z[0], -1.0f);
  EXPECT_EQ(out->residual[1], 0.0f);
  EXPECT_EQ(out->z[1], 0.0f);
  // Smoothing: the first frame sets the baseline, the second blends 0.6 old and 0.4 new.
  EXPECT_FLOAT_EQ((*s.baseline)[2], 1.0f);
  std::vector<float> frame2(744, 0.0f);
  ASSERT_TRUE(contact_residual_infer(s, frame2, q, 1000));
  EXPECT_FLOAT_EQ((*s.baseline)[2], 0.6f);
  EXPECT_FLOAT_EQ((*s.baseline)[5], 0.6f * -0.25f + 0.4f * -0.25f);
}

TEST(ResidualInfer, InertModelGivesZeroesAndNeverContact) {
  ResidualInferState s = new_residual_state(default_contact_model());
  BinaryInferState b = new_binary_state(default_contact_arrays());
  set_binary_sensitivity(b, 3.0f);
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-1.0f, 50.0f);
  for (int f = 0; f < 5; ++f) {
    std::vector<float> frame(744);
    for (auto& v : frame) v = d(gen);
    auto q = qpos(0.1 * f);
    auto out = contact_residual_infer(s, frame, q, static_cast<std::uint64_t>(f) * 10'000);
    ASSERT_TRUE(out);
    const auto neutral = neutral_residual_output(frame);
    EXPECT_EQ(out->residual, neutral.residual);
    EXPECT_EQ(out->z, neutral.z);
    std::vector<float> hot(744, 1e30f);
    for (float v : contact_binary_infer(b, hot)) ASSERT_EQ(v, 0.0f);
  }
}

TEST(BinaryInfer, NeighbourhoodConfirmation) {
  auto at = [](int r, int c) { return static_cast<std::size_t>(r * 31 + c); };
  struct Case {
    const char* name;
    std::vector<std::size_t> hot;
    std::vector<std::size_t> confirmed;
  };
  const Case cases[] = {
      {"single inside: 1 of 9", {at(10, 10)}, {}},
      {"2x2 block inside: 4 of 9 each", {at(10, 10), at(10, 11), at(11, 10), at(11, 11)},
       {at(10, 10), at(10, 11), at(11, 10), at(11, 11)}},
      {"corner with one neighbour: 2 of 4", {at(0, 0), at(0, 1)}, {at(0, 0)}},
      {"edge with one neighbour: 2 of 6", {at(0, 10), at(0, 11)}, {}},
      {"edge with two neighbours: 3 of 6", {at(0, 10), at(0, 11), at(0, 12)}, {at(0, 11)}},
      {"far corner, its edge neighbour unconfirmed", {at(23, 30), at(22, 30)}, {at(23, 30)}},
  };
  for (const auto& c : cases) {
    BinaryInferState s = new_binary_state(all_valid());
    std::vector<float> z(744, 0.0f);
    for (auto i : c.hot) z[i] = 5.0f;
    auto first = contact_binary_infer(s, z);
    for (float v : first) ASSERT_EQ(v, 0.0f) << c.name << ": contact only from the second frame";
    auto second = contact_binary_infer(s, z);
    for (std::size_t i = 0; i < 744; ++i) {
      const bool want = std::find(c.confirmed.begin(), c.confirmed.end(), i) != c.confirmed.end();
      EXPECT_EQ(second[i], want ? 1.0f : 0.0f) << c.name << " taxel " << i;
    }
  }
}

TEST(BinaryInfer, ThresholdDebounceAndArrays) {
  BinaryInferState s = new_binary_state(all_valid());  // thresholds 2.0
  std::vector<float> z(744, 2.0f);                     // not above the threshold
  contact_binary_infer(s, z);
  for (float v : contact_binary_infer(s, z)) ASSERT_EQ(v, 0.0f);
  std::fill(z.begin(), z.end(), 2.5f);
  z[0] = -1.0f;
  z[1] = kNaN;
  contact_binary_infer(s, z);
  auto on = contact_binary_infer(s, z);
  EXPECT_EQ(on[0], -1.0f);
  EXPECT_EQ(on[1], 0.0f);  // NaN never fires, and is no marker
  EXPECT_EQ(on[400], 1.0f);
  // One unconfirmed frame resets the count.
  contact_binary_infer(s, std::vector<float>(744, 0.0f));
  EXPECT_EQ(contact_binary_infer(s, z)[400], 0.0f);
  EXPECT_EQ(contact_binary_infer(s, z)[400], 1.0f);
  // New arrays: nothing on the next frame.
  replace_binary_arrays(s, all_valid());
  EXPECT_EQ(contact_binary_infer(s, z)[400], 0.0f);
  EXPECT_EQ(contact_binary_infer(s, z)[400], 1.0f);
  // Sensitivity lowers the threshold: 2.0 / 3 < 1.0.
  struct Sens {
    float in, stored;
  };
  for (Sens c : {Sens{kNaN, 1.0f}, Sens{10.0f, 3.0f}, Sens{0.1f, 0.5f}, Sens{kInf, 1.0f}, Sens{2.0f, 2.0f}}) {
    set_binary_sensitivity(s, c.in);
    EXPECT_EQ(s.sensitivity, c.stored) << c.in;
  }
  set_binary_sensitivity(s, 3.0f);
  std::vector<float> low(744, 1.0f);
  contact_binary_infer(s, low);
  EXPECT_EQ(contact_binary_infer(s, low)[400], 1.0f);
  // A z vector of the wrong length is no data, not a crash.
  auto bad = contact_binary_infer(s, std::vector<float>(10, 9.0f));
  ASSERT_EQ(bad.size(), 744u);
  EXPECT_EQ(bad[0], -1.0f);
}
