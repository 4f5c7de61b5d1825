#pragma once
// The trainable contact network and what trains it: the ChaCha12 generator behind every
// random draw, ContactNet (40 -> 256 -> 256 -> 744 means and 744 spreads) with its forward and
// hand-written backward pass, the Laplace loss contact_nll and AdamW. Templated on the scalar:
// training runs in float, gradient checks in double.
//
//   ContactNetT<float> net = ContactNetT<float>::init(init_rng);
//   NetPass<float> pass;
//   net.draw_dropout(x.rows(), rng, pass);                  // training mode only
//   net.forward(x, pass, /*training=*/true);
//   LossGrad<float> g;
//   float loss = contact_nll(pass.mu, pass.sigma, y, mask, &g);
//   net.backward(x, pass, g, grads);
//   adam.step(net.params, grads);
//
// Everything here is single-threaded and every draw comes from a seeded generator, so the
// same inputs give the same weights bit for bit.

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "tovi_tactile_calibrator/bag.hpp"

namespace tovi_tactile_calibrator {

/// The ChaCha stream cipher with 12 rounds as a random generator: a 256-bit key, a 64-bit block
/// counter (words 12 and 13) and a 64-bit stream id (words 14 and 15, zero); words are handed
/// out in block order. Seeded from a 64-bit integer, the key words are the first eight outputs
/// of a PCG32 generator (multiplier 6364136223846793005, increment 11634580027462260723)
/// started at that integer.
class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(std::uint64_t seed);
  static ChaCha12Rng from_key(const std::array<std::uint32_t, 8>& key);

  std::uint32_t next_u32();
  std::uint64_t next_u64();  // low word first
  /// Uniform in [0, n), n >= 1: a 32 x 32 -> 64-bit multiply, rejecting draws whose low half
  /// falls above the largest multiple-aligned zone.
  std::uint32_t below(std::uint32_t n);
  /// Uniform in [0, 1) from the top 24 bits of one word.
  float uniform01();
  /// Standard normal: Box-Muller over two 53-bit uniforms.
  double normal();

 private:
  ChaCha12Rng() = default;
  void refill();
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
};

/// One ChaCha block: `rounds` rounds (two per double round) over `in`, then `in` added.
void chacha_block(const std::array<std::uint32_t, 16>& in, int rounds, std::array<std::uint32_t, 16>& out);

/// Fisher-Yates from the last position down: for i = n-1 .. 1, swap i with j uniform in [0, i].
template <class T>
void shuffle(std::vector<T>& v, ChaCha12Rng& rng) {
  for (std::size_t i = v.size(); i-- > 1;) {
    const std::size_t j = rng.below(static_cast<std::uint32_t>(i + 1));
    std::swap(v[i], v[j]);
  }
}

template <class S>
using RowMatrix = Eigen::Matrix<S, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// The eight tensors in the order of the weights file: a weight [rows, cols] or a bias [rows]
/// (cols 0).
struct TensorSlot {
  std::string_view name;
  std::size_t rows;
  std::size_t cols;
  constexpr std::size_t size() const { return cols ? rows * cols : rows; }
};
inline constexpr std::array<TensorSlot, 8> CONTACT_NET_TENSORS = {{
    {"fc1.weight", HIDDEN_WIDTH, STATE_DIM},
    {"fc1.bias", HIDDEN_WIDTH, 0},
    {"fc2.weight", HIDDEN_WIDTH, HIDDEN_WIDTH},
    {"fc2.bias", HIDDEN_WIDTH, 0},
    {"mu_head.weight", TAXEL_COUNT, HIDDEN_WIDTH},
    {"mu_head.bias", TAXEL_COUNT, 0},
    {"log_sigma_head.weight", TAXEL_COUNT, HIDDEN_WIDTH},
    {"log_sigma_head.bias", TAXEL_COUNT, 0},
}};
enum NetTensor : std::size_t { Fc1W, Fc1B, Fc2W, Fc2B, MuW, MuB, LsW, LsB };

constexpr std::size_t net_offset(std::size_t slot) {
  std::size_t off = 0;
  for (std::size_t i = 0; i < slot; ++i) off += CONTACT_NET_TENSORS[i].size();
  return off;
}
inline constexpr std::size_t NET_PARAMS = net_offset(8);

inline constexpr double SIGMA_MIN = 0.1;
inline constexpr double SIGMA_INIT = 0.2;
inline constexpr double DROPOUT_P = 0.2;

/// The activations of one pass over a batch (rows x width each).
template <class S>
struct NetPass {
  RowMatrix<S> a1, h1, a2, h2, mu, r, sigma;
  RowMatrix<S> m1, m2;  // dropout factors (0 or 1 / (1 - p)) of the training mode
};

/// d loss / d mu and d loss / d sigma.
template <class S>
struct LossGrad {
  RowMatrix<S> mu, sigma;
};

template <class S>
struct ContactNetT {
  std::vector<S> params = std::vector<S>(NET_PARAMS, S(0));  // the eight tensors, flat, in slot order
  S dropout_p = S(DROPOUT_P);
  S sigma_min = S(SIGMA_MIN);

  using Weight = Eigen::Map<const RowMatrix<S>>;
  using Bias = Eigen::Map<const Eigen::Matrix<S, 1, Eigen::Dynamic>>;
  Weight weight(std::size_t slot) const {
    const auto& t = CONTACT_NET_TENSORS[slot];
    return Weight(params.data() + net_offset(slot), static_cast<Eigen::Index>(t.rows), static_cast<Eigen::Index>(t.cols));
  }
  Bias bias(std::size_t slot) const {
    return Bias(params.data() + net_offset(slot), static_cast<Eigen::Index>(CONTACT_NET_TENSORS[slot].rows));
  }

  /// Layers drawn uniformly from [-1/sqrt(in), 1/sqrt(in)]; the spread head's weights normal
  /// with spread 0.01 and its biases ln(exp(max(sigma_init - sigma_min, 0.001)) - 1).
  static ContactNetT init(ChaCha12Rng& rng) {
    ContactNetT n;
    for (std::size_t slot = 0; slot < 8; ++slot) {
      const auto& t = CONTACT_NET_TENSORS[slot];
      const std::size_t in = slot < MuW ? (slot < Fc2W ? STATE_DIM : HIDDEN_WIDTH) : HIDDEN_WIDTH;
      const double b = 1.0 / std::sqrt(static_cast<double>(in));
      S* p = n.params.data() + net_offset(slot);
      for (std::size_t i = 0; i < t.size(); ++i) {
        if (slot == LsW) {
          p[i] = static_cast<S>(0.01 * rng.normal());
        } else if (slot == LsB) {
          p[i] = static_cast<S>(std::log(std::exp(std::max(SIGMA_INIT - SIGMA_MIN, 0.001)) - 1.0));
        } else {
          p[i] = static_cast<S>(-b + 2.0 * b * static_cast<double>(rng.uniform01()));
        }
      }
    }
    return n;
  }

  /// Dropout factors for a training pass over `rows` rows.
  void draw_dropout(Eigen::Index rows, ChaCha12Rng& rng, NetPass<S>& pass) const {
    const S keep = S(1) / (S(1) - dropout_p);
    for (RowMatrix<S>* m : {&pass.m1, &pass.m2}) {
      m->resize(rows, static_cast<Eigen::Index>(HIDDEN_WIDTH));
      for (Eigen::Index i = 0; i < m->size(); ++i) {
        m->data()[i] = static_cast<S>(rng.uniform01()) < dropout_p ? S(0) : keep;
      }
    }
  }

  /// Fills the pass for the batch `x` (rows x 40). Training mode applies pass.m1 and pass.m2.
  void forward(const RowMatrix<S>& x, NetPass<S>& pass, bool training) const {
    auto relu = [](S v) { return v > S(0) ? v : S(0); };
    pass.a1.noalias() = x * weight(Fc1W).transpose();
    pass.a1.rowwise() += bias(Fc1B);
    pass.h1 = pass.a1.unaryExpr(relu);
    if (training) pass.h1.array() *= pass.m1.array();
    pass.a2.noalias() = pass.h1 * weight(Fc2W).transpose();
    pass.a2.rowwise() += bias(Fc2B);
    pass.h2 = pass.a2.unaryExpr(relu);
    if (training) pass.h2.array() *= pass.m2.array();
    pass.mu.noalias() = pass.h2 * weight(MuW).transpose();
    pass.mu.rowwise() += bias(MuB);
    pass.r.noalias() = pass.h2 * weight(LsW).transpose();
    pass.r.rowwise() += bias(LsB);
    const S floor = sigma_min;
    pass.sigma = pass.r.unaryExpr(
        [floor](S v) { return (v > S(0) ? v : S(0)) + std::log1p(std::exp(-std::fabs(v))) + floor; });
  }

  /// Gradients of every parameter (flat, slot order) from the loss gradients of a pass.
  void backward(const RowMatrix<S>& x, const NetPass<S>& pass, const LossGrad<S>& g, std::vector<S>& grads,
                bool training = true) const {
    grads.resize(NET_PARAMS);
    auto out = [&](std::size_t slot) {
      const auto& t = CONTACT_NET_TENSORS[slot];
      return Eigen::Map<RowMatrix<S>>(grads.data() + net_offset(slot), static_cast<Eigen::Index>(t.rows),
                                      static_cast<Eigen::Index>(t.cols ? t.cols : 1));
    };
    auto out_bias = [&](std::size_t slot) {
      return Eigen::Map<Eigen::Matrix<S, 1, Eigen::Dynamic>>(grads.data() + net_offset(slot),
                                                             static_cast<Eigen::Index>(CONTACT_NET_TENSORS[slot].rows));
    };
    // d sigma / d r of the safe softplus is the logistic function of r.
    RowMatrix<S> gr = pass.r.unaryExpr([](S v) {
      return v >= S(0) ? S(1) / (S(1) + std::exp(-v)) : std::exp(v) / (S(1) + std::exp(v));
    });
    gr.array() *= g.sigma.array();
    out(MuW).noalias() = g.mu.transpose() * pass.h2;
    out_bias(MuB) = g.mu.colwise().sum();
    out(LsW).noalias() = gr.transpose() * pass.h2;
    out_bias(LsB) = gr.colwise().sum();
    RowMatrix<S> gh(g.mu.rows(), static_cast<Eigen::Index>(HIDDEN_WIDTH));
    gh.noalias() = g.mu * weight(MuW);
    gh.noalias() += gr * weight(LsW);
    auto through = [training](RowMatrix<S>& gh_, const RowMatrix<S>& a, const RowMatrix<S>& m) {
      gh_.array() *= a.array().unaryExpr([](S v) { return v > S(0) ? S(1) : S(0); });
      if (training) gh_.array() *= m.array();
    };
    through(gh, pass.a2, pass.m2);
    out(Fc2W).noalias() = gh.transpose() * pass.h1;
    out_bias(Fc2B) = gh.colwise().sum();
    RowMatrix<S> gh1(gh.rows(), static_cast<Eigen::Index>(HIDDEN_WIDTH));
    gh1.noalias() = gh * weight(Fc2W);
    through(gh1, pass.a1, pass.m1);
    out(Fc1W).noalias() = gh1.transpose() * x;
    out_bias(Fc1B) = gh1.colwise().sum();
  }
};

/// Laplace negative log-likelihood without ln 2, averaged over the elements whose mask is 1:
/// sum(mask * (|y - mu| / sigma + ln sigma)) / (sum(mask) + 1e-8). With `grad`, also its
/// gradients with respect to mu and sigma.
template <class S>
S contact_nll(const RowMatrix<S>& mu, const RowMatrix<S>& sigma, const RowMatrix<S>& y, const RowMatrix<S>& mask,
              LossGrad<S>* grad = nullptr) {
  S count = S(0);
  for (Eigen::Index i = 0; i < mask.size(); ++i) count += mask.data()[i];
  const S n = count + S(1e-8);
  S total = S(0);
  if (grad) {
    grad->mu.resize(mu.rows(), mu.cols());
    grad->sigma.resize(mu.rows(), mu.cols());
  }
  for (Eigen::Index i = 0; i < mu.size(); ++i) {
    const S m = mask.data()[i], s = sigma.data()[i], d = y.data()[i] - mu.data()[i];
    const S ad = std::fabs(d);
    total += m * (ad / s + std::log(s));
    if (grad) {
      const S sign = d > S(0) ? S(1) : (d < S(0) ? S(-1) : S(0));
      grad->mu.data()[i] = m * (-sign / s) / n;
      grad->sigma.data()[i] = m * (S(1) / s - ad / (s * s)) / n;
    }
  }
  return total / n;
}

/// AdamW with decoupled weight decay and bias-corrected moments.
template <class S>
struct AdamW {
  double lr = 0.001, beta1 = 0.9, beta2 = 0.999, eps = 1e-8, weight_decay = 0.0001;
  std::uint64_t steps = 0;
  std::vector<S> m, v;

  void step(std::vector<S>& p, const std::vector<S>& g) {
    if (m.size() != p.size()) {
      m.assign(p.size(), S(0));
      v.assign(p.size(), S(0));
    }
    ++steps;
    const S decay = static_cast<S>(1.0 - lr * weight_decay);
    const S b1 = static_cast<S>(beta1), b2 = static_cast<S>(beta2);
    const S step_size = static_cast<S>(lr / (1.0 - std::pow(beta1, static_cast<double>(steps))));
    const S bc2_sqrt = static_cast<S>(std::sqrt(1.0 - std::pow(beta2, static_cast<double>(steps))));
    const S e = static_cast<S>(eps);
    for (std::size_t i = 0; i < p.size(); ++i) {
      p[i] *= decay;
      m[i] = b1 * m[i] + (S(1) - b1) * g[i];
      v[i] = b2 * v[i] + (S(1) - b2) * g[i] * g[i];
      p[i] -= step_size * m[i] / (std::sqrt(v[i]) / bc2_sqrt + e);
    }
  }
};

}  // namespace tovi_tactile_calibrator
