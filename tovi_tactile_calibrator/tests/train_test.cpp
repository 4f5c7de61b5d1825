// Training of the contact model: the random stream, the hand-written gradients, AdamW, the
// run's checks, split and schedule, and a fit on bags with a known truth.
#include <array>
#include <cmath>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "synthetic_bags.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/inference.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_tactile_calibrator/train.hpp"
#include "tovi_testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tovi_tactile_calibrator;
using tovi_tactile_calibrator::testing::synthetic_bag;
using tovi_tactile_calibrator::testing::SyntheticBagShape;

namespace {

// A file that cannot be opened reads as an empty vector, so tests that compare two files first
// assert that the run which wrote them succeeded.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Collects what a training run reports. The sink captures `this`, so the recorder must stay in
// place for as long as the sink may be called; entries pile up across runs, which is why a test
// with two runs uses two recorders.
struct Recorder {
  std::vector<std::string> logs;
  std::vector<TrainEpoch> epochs;
  TrainSink sink() {
    return [this](TrainEvent e) {
      if (auto* l = std::get_if<TrainLog>(&e)) logs.push_back(l->message);
      if (auto* ep = std::get_if<TrainEpoch>(&e)) epochs.push_back(*ep);
    };
  }
  // Matches a whole log message, not a part of one, so the wording and spacing of the expected
  // strings count.
  bool has(std::string_view s) const { return std::find(logs.begin(), logs.end(), s) != logs.end(); }
};

const CancelProbe kNever = [] { return false; };

// Fixes the serial and leaves both optional arguments after max_epoch empty, so that tests using
// it vary only bags, directory, epoch limit and cancellation.
CalResult<TrainOutcome> run(const std::vector<CalibrationBag>& bags, const fs::path& dir, std::uint32_t max_epoch,
                            Recorder& rec, const CancelProbe& cancel = kNever) {
  return train_contact_model_entry(bags, dir, std::string("SN-1"), max_epoch, std::nullopt, std::nullopt, rec.sink(), cancel);
}

}  // namespace

TEST(ChaCha12Rng, BlockFunctionAndSeededStream) {
  // The block function with 20 rounds against the published ChaCha20 test vector (key 00..1f,
  // counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00).
  std::array<std::uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                      0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  std::array<std::uint32_t, 16> out{};
  // The caller passes the complete 16-word state, constants and counter included, and the round
  // count is an argument. That lets this vector for 20 rounds check the same function the 12-round
  // generator is built on.
  chacha_block(in, 20, out);
  const std::array<std::uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                              0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                              0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(out, want);
  // Seed 0: PCG32-expanded key, 12 rounds; values from an independent reference of the
  // published algorithms, across the first block boundary.
  ChaCha12Rng rng(0);
  // Twenty words against 16 per block: the last four are right only if the counter advances and
  // the buffer is refilled.
  const std::uint32_t stream[] = {3442241407u, 3140108210u, 2384947579u, 3321986196u, 3476097558u, 111001858u,
                                  2883974864u, 2508944925u, 3739319057u, 1126014292u, 527549474u,  3315658513u,
                                  302217491u,  939296079u,  3388957127u, 3408973338u, 2651684780u, 3218384046u,
                                  2276997204u, 4161555939u};
  for (std::uint32_t w : stream) EXPECT_EQ(rng.next_u32(), w);
  // A fresh generator, since `rng` has already consumed 20 words and the permutation depends on
  // where in the stream the shuffle starts.
  ChaCha12Rng a(0);
  std::vector<int> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  shuffle(v, a);
  EXPECT_EQ(v, (std::vector<int>{5, 2, 9, 1, 6, 3, 4, 0, 7, 8}));
  std::vector<std::uint32_t> w(100);
  for (std::uint32_t i = 0; i < 100; ++i) w[i] = i;
  ChaCha12Rng b(0);
  shuffle(w, b);
  EXPECT_EQ(std::vector<std::uint32_t>(w.begin(), w.begin() + 12),
            (std::vector<std::uint32_t>{17, 4, 76, 81, 5, 41, 26, 62, 92, 87, 21, 29}));
}

// Checks backward() against slopes measured from the loss itself. Everything runs in double,
// because float rounding would swamp a relative tolerance of 1e-6. One seeded generator supplies
// weights, data, dropout and the choice of entries, so reordering the draws changes the sampled
// case.
TEST(ContactNet, GradientsMatchCentralDifferences) {
  ChaCha12Rng rng(5);
  ContactNetT<double> net = ContactNetT<double>::init(rng);
  // Larger spread-head weights than the initial 0.01, so that its gradients are not tiny.
  for (std::size_t i = net_offset(LsW); i < net_offset(LsB); ++i) net.params[i] *= 20.0;
  const Eigen::Index rows = 3;
  // Forty inputs are 20 joint positions followed by 20 velocities; 744 outputs are the taxels.
  RowMatrix<double> x(rows, 40), y(rows, 744), mask(rows, 744);
  for (Eigen::Index i = 0; i < x.size(); ++i) x.data()[i] = 2.0 * rng.uniform01() - 1.0;
  // y and mask have the same shape and storage order, so one flat index addresses the same element
  // in both. About a fifth of the elements are masked out, which exercises the gradient with gaps
  // in the readings.
  for (Eigen::Index i = 0; i < y.size(); ++i) {
    y.data()[i] = 3.0 * rng.uniform01() - 1.0;
    mask.data()[i] = rng.uniform01() < 0.2 ? 0.0 : 1.0;
  }
  NetPass<double> pass;
  // Dropout is drawn once, before any loss is computed. Were it redrawn per evaluation, the
  // differences below would measure the change of dropped units instead of the slope.
  net.draw_dropout(rows, rng, pass);
  auto loss_of = [&](const ContactNetT<double>& n) {
    // Works on a copy, so each evaluation keeps the drawn dropout while the activations that
    // backward() needs in `pass` are not overwritten.
    NetPass<double> p = pass;
    n.forward(x, p, true);
    return contact_nll(p.mu, p.sigma, y, mask);
  };
  // The order is fixed: forward fills mu and sigma, contact_nll turns them into loss gradients,
  // and backward carries those to the parameters.
  net.forward(x, pass, true);
  LossGrad<double> lg;
  contact_nll(pass.mu, pass.sigma, y, mask, &lg);
  std::vector<double> grads;
  net.backward(x, pass, lg, grads);
  for (std::size_t slot = 0; slot < 8; ++slot) {
    const auto& t = CONTACT_NET_TENSORS[slot];
    int checked = 0;
    for (std::size_t tries = 0; tries < 400 && checked < 5; ++tries) {
      // Parameters lie in one flat vector; the tensor's offset plus a random index below its size
      // picks an entry of this tensor only.
      const std::size_t i = net_offset(slot) + rng.below(static_cast<std::uint32_t>(t.size()));
      if (std::fabs(grads[i]) < 1e-6) continue;  // a unit dropped or inactive for every row
      // Fourth-order central difference: small truncation error at a step large enough that
      // the rounding of the loss (a sum over 2,232 elements) stays far below 1e-6 relative.
      const double h = 1e-4 * std::max(1.0, std::fabs(net.params[i]));
      auto at = [&](double dx) {
        ContactNetT<double> n = net;
        n.params[i] += dx;
        return loss_of(n);
      };
      // The weights cancel the cubic error term. For a loss equal to the parameter itself, at
      // zero, the numerator is -2h + 8h + 8h - 2h = 12h, giving slope 1.
      const double fd = (-at(2 * h) + 8 * at(h) - 8 * at(-h) + at(-2 * h)) / (12 * h);
      EXPECT_NEAR(fd, grads[i], 1e-6 * std::fabs(grads[i]) + 1e-10) << t.name << " entry " << i - net_offset(slot);
      ++checked;
    }
    // Without this count a tensor whose gradients are all near zero would skip every try and pass
    // unchecked.
    EXPECT_EQ(checked, 5) << t.name;
  }
}

TEST(ContactNet, LossCountsOnlyMaskedElements) {
  RowMatrix<double> mu(1, 3), sigma(1, 3), y(1, 3), mask(1, 3);
  mu << 0.0, 1.0, 5.0;
  sigma << 0.5, 2.0, 1.0;
  y << 1.0, 0.0, 1e30;  // the third element has no reading
  mask << 1.0, 1.0, 0.0;
  LossGrad<double> g;
  const double loss = contact_nll(mu, sigma, y, mask, &g);
  // Each counted element adds |mu - y| / sigma + log(sigma), and the sum is divided by the number
  // of counted elements plus 1e-8. Here that is (2 - 0.693) + (0.5 + 0.693) = 2.5, over 2, so
  // 1.25.
  const double want = ((1.0 / 0.5 + std::log(0.5)) + (1.0 / 2.0 + std::log(2.0))) / (2.0 + 1e-8);
  EXPECT_NEAR(loss, want, 1e-15);
  // Exactly zero, not merely small: a missing reading must not move the weights at all.
  EXPECT_EQ(g.mu(0, 2), 0.0);
  EXPECT_EQ(g.sigma(0, 2), 0.0);
  // The slope in mu is sign(mu - y) / sigma over the count; mu is below y, so -1 / 0.5 / 2 = -1.
  EXPECT_NEAR(g.mu(0, 0), -1.0 / 0.5 / (2.0 + 1e-8), 1e-15);
}

TEST(ContactNet, AdamWStepMatchesHandComputation) {
  AdamW<double> adam;
  adam.lr = 0.01;
  std::vector<double> p = {1.0, -2.0, 0.0}, g1 = {0.5, -0.1, 0.0}, g2 = {-0.3, 0.2, 1.0};
  adam.step(p, g1);
  // t = 1: m = 0.1 g, v = 0.001 g^2, m^ = g, v^ = g^2.
  const double wd = 1 - 0.01 * 1e-4;
  // Decay multiplies the parameter and stays out of the gradient averages. The first step is then
  // close to lr times the gradient's sign: 0.999999 - 0.01 = 0.989999.
  EXPECT_NEAR(p[0], 1.0 * wd - 0.01 * 0.5 / (0.5 + 1e-8), 1e-15);
  EXPECT_NEAR(p[1], -2.0 * wd - 0.01 * -0.1 / (0.1 + 1e-8), 1e-15);
  // With a zero gradient both averages are zero, and the 1e-8 in the denominator keeps 0/0 from
  // turning the parameter into NaN.
  EXPECT_EQ(p[2], 0.0);
  // step() updates in place, so the values before the second step have to be saved for the
  // expected result.
  const std::vector<double> p1 = p;
  adam.step(p, g2);
  for (int i = 0; i < 3; ++i) {
    // At t = 2 the corrections are 1 - 0.9^2 = 0.19 and 1 - 0.999^2 = 0.001999. The third
    // parameter, idle until now, has m = 0.1 and v = 0.001 and moves by about -0.0074, which shows
    // that the step count is shared and not kept per parameter.
    const double m = 0.9 * (0.1 * g1[i]) + 0.1 * g2[i];
    const double v = 0.999 * (0.001 * g1[i] * g1[i]) + 0.001 * g2[i] * g2[i];
    const double want = p1[i] * wd - (0.01 / (1 - 0.81)) * m / (std::sqrt(v) / std::sqrt(1 - 0.998001) + 1e-8);
    EXPECT_NEAR(p[i], want, 1e-14) << i;
  }
}

TEST(TrainContactModel, ArgumentAndBagChecks) {
  tovi_testing::TempDir tmp;
  Recorder rec;
  auto text = [&](const std::vector<CalibrationBag>& bags, std::uint32_t max_epoch, std::optional<std::string> pose = {}) {
    auto r = train_contact_model_entry(bags, tmp.path() / "m", {}, max_epoch, std::nullopt, pose, rec.sink(), kNever);
    return r ? std::string("ok") : r.error().to_string();
  };
  SyntheticBagShape shape;
  // One frame short of the minimum of 100.
  shape.frames = 99;
  const auto b99 = synthetic_bag(shape);
  auto bad = b99;
  bad.schema = "x";
  // Both arguments are bad here; the empty bag list is reported first.
  EXPECT_EQ(text({}, 0), "training failed: no bags provided");
  // The epoch limit is reported ahead of the frame count, which is also too small.
  EXPECT_EQ(text({b99}, 0), "training failed: max_epoch must be >= 1");
  // The pose "none" matches neither bag, yet the bad one is still reported: bags are validated
  // before filtering, and their index counts from 0.
  EXPECT_EQ(text({b99, bad}, 1, "none"),
            "training failed: bag 1 fails the training contract: invalid calibration bag: bag schema x != ravovuvi_zi");
  EXPECT_EQ(text({b99}, 1), "training failed: only 99 frames after filtering — need ≥100");
  EXPECT_EQ(text({b99, b99}, 1, "none"), "training failed: only 0 frames after filtering — need ≥100");
  // None of these failures may create the output directory.
  EXPECT_FALSE(fs::exists(tmp.path() / "m"));
}

TEST(TrainContactModel, AssemblyVelocitiesAndStillJoints) {
  SyntheticBagShape shape;
  shape.frames = 100;
  shape.still_joints = {3};
  auto bag = synthetic_bag(shape);
  for (std::uint32_t f = 0; f < 100; ++f) {
    // Dividing by the real step of 0.5e-6 s would give velocities of 20000; with dt replaced by
    // 1.0 the velocity is the plain position difference, 0.01.
    bag.t[f] = f * 0.5e-6;  // every step below 1e-6 s: dt 1.0
    bag.qpos[f * 20 + 0] = 0.01 * f;
  }
  auto other = bag;
  other.hand_side = "right";
  const CalibrationBag bags[] = {bag, other};
  const TrainingData d = assemble_training_data(bags, std::string("left"), std::nullopt);
  ASSERT_EQ(d.states.rows(), 100);
  // The first frame has no predecessor and gets velocity 0, so the mean is 99 times 0.01 over 100
  // frames, 0.0099. Column 20 is the velocity of joint 0.
  EXPECT_NEAR(d.state_mean[20], 0.01 * 99 / 100, 1e-7);  // velocity 0.01 from the second frame on
  // A joint that never moves has zero deviation; the floor of 0.001 keeps the standardisation from
  // dividing by zero, for its position (3) and its velocity (23) alike.
  EXPECT_EQ(d.state_std[3], 0.001);
  EXPECT_EQ(d.state_std[23], 0.001);
  EXPECT_TRUE((d.states.col(3).array() == 0.0f).all());
  // Both bags: the velocity restarts at 0 in the first frame of the second bag.
  const TrainingData both = assemble_training_data(bags, std::nullopt, std::nullopt);
  ASSERT_EQ(both.states.rows(), 200);
  // A difference taken across the seam would add 0 - 0.99 with dt 1.0 and halve the mean to
  // 0.00495.
  EXPECT_NEAR(both.state_mean[20], 0.01 * 99 / 100, 1e-7);
  // NaN readings are zeros with mask 0.
  auto holes = bag;
  holes.pressure[5] = std::numeric_limits<float>::quiet_NaN();
  const CalibrationBag one[] = {holes};
  const TrainingData h = assemble_training_data(one, std::nullopt, std::nullopt);
  EXPECT_EQ(h.pressure(0, 5), 0.0f);
  EXPECT_EQ(h.mask(0, 5), 0.0f);
  // The mask is kept per reading: the same taxel counts again in the next frame.
  EXPECT_EQ(h.mask(1, 5), 1.0f);
}

TEST(TrainContactModel, SplitSizesAndOneEpoch) {
  tovi_testing::TempDir tmp;
  struct Case {
    std::uint32_t frames;
    const char* split;
  };
  // A tenth of the frames is held out, rounded to nearest: 10.4 gives 10 and 10.5 gives 11.
  // Training gets the rest.
  for (Case c : {Case{100, "split tr=90 va=10"}, Case{104, "split tr=94 va=10"}, Case{105, "split tr=94 va=11"}}) {
    SyntheticBagShape shape;
    shape.frames = c.frames;
    Recorder rec;
    auto r = run({synthetic_bag(shape)}, tmp.path() / std::to_string(c.frames), 1, rec);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(rec.has(c.split)) << c.frames;
    ASSERT_EQ(rec.epochs.size(), 1u);
    EXPECT_EQ(rec.epochs[0].epoch, 1u);
    EXPECT_EQ(rec.epochs[0].max_epoch, 1u);
    EXPECT_EQ(rec.epochs[0].lr, 0.001);
    // The first epoch improves on having no result yet, so patience is still full after it.
    EXPECT_EQ(rec.epochs[0].patience_left, 20);
    EXPECT_EQ(r->epochs, 1u);
    EXPECT_TRUE(rec.has(fmt::format("loaded T={}  bags=1", c.frames)));
  }
}

TEST(TrainContactModel, NoGainAfterFirstEpochStopsAtEpoch21WithFirstWeights) {
  tovi_testing::TempDir tmp;
  SyntheticBagShape shape;
  shape.frames = 120;
  auto bag = synthetic_bag(shape);
  // No readings at all: the loss is 0 in every epoch, so only the first one improves.
  std::fill(bag.pressure.begin(), bag.pressure.end(), std::numeric_limits<float>::quiet_NaN());
  Recorder long_run, one_epoch;
  auto a = run({bag}, tmp.path() / "long", 100, long_run);
  ASSERT_TRUE(a) << a.error().to_string();
  // Epoch 1 sets the best loss with patience 20, and epochs 2 to 21 each use up one.
  EXPECT_EQ(a->epochs, 21u);
  EXPECT_EQ(long_run.epochs.size(), 21u);
  EXPECT_EQ(long_run.epochs.back().patience_left, 0);
  EXPECT_TRUE(long_run.has("early-stop at epoch 21"));
  EXPECT_GT(long_run.epochs[0].lr, long_run.epochs[20].lr);
  // The reference for the long run, ending right after epoch 1. Weight decay moves the weights
  // even at zero gradient, so publishing the last epoch's weights instead of the best would show
  // up as different bytes.
  auto b = run({bag}, tmp.path() / "one", 1, one_epoch);
  ASSERT_TRUE(b) << b.error().to_string();
  // The first epoch's weights are published, and the same bags give the same bytes.
  EXPECT_EQ(slurp(a->weights_path), slurp(b->weights_path));
  auto aa = open_contact_arrays(tmp.path() / "long");
  auto ba = open_contact_arrays(tmp.path() / "one");
  // Two levels are checked: the outer result reports a read error, the inner one whether a model
  // is there.
  ASSERT_TRUE(aa && *aa && ba && *ba);
  EXPECT_EQ((*aa)->z_threshold, (*ba)->z_threshold);
  EXPECT_EQ((*aa)->bias_offset, (*ba)->bias_offset);
  EXPECT_EQ(a->alive_taxels, 0u);
}

TEST(TrainContactModel, CancelledBeforeTheFirstEpoch) {
  tovi_testing::TempDir tmp;
  SyntheticBagShape shape;
  shape.frames = 100;
  Recorder rec;
  auto r = run({synthetic_bag(shape)}, tmp.path() / "m", 5, rec, [] { return true; });
  ASSERT_FALSE(r);
  // Cancellation has its own error kind and text, without the "training failed" prefix, so callers
  // can tell it from a failure.
  EXPECT_EQ(r.error().kind, CalibratorErrorKind::TrainingCancelled);
  EXPECT_EQ(r.error().to_string(), "training cancelled");
  EXPECT_TRUE(rec.epochs.empty());
  EXPECT_FALSE(fs::exists(tmp.path() / "m"));
}

TEST(TrainContactModel, DivergedRunPublishesNothing) {
  tovi_testing::TempDir tmp;
  const fs::path dir = tmp.path() / "m";
  const auto old = blank_contact_model_files(0.5f);
  // Installs a model first, so that the test can see whether a failed run overwrites or removes
  // it.
  ASSERT_TRUE(publish_contact_model(dir, old.safetensors, old.npz, {}));
  SyntheticBagShape shape;
  shape.frames = 100;
  auto bag = synthetic_bag(shape);
  std::fill(bag.pressure.begin(), bag.pressure.end(), 3e38f);  // finite, but the loss overflows
  Recorder rec;
  auto r = run({bag}, dir, 3, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "training failed: training diverged: no finite validation loss");
  EXPECT_EQ(slurp(dir / "contact.safetensors"), old.safetensors);
  EXPECT_EQ(slurp(dir / "contact.npz"), old.npz);
  auto still = open_contact_model(dir);
  ASSERT_TRUE(still && *still);
  // The failed run must not leave staging entries next to the installed model either.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find("staging"), std::string::npos) << e.path();
  }
}

// The smallest set the trainer takes (100 frames, 80 to train on) and 90 epochs: the fit's cost is
// about rows times epochs, and these pass each check below with room (the run is seeded).
TEST(TrainContactModel, LearnsTheTruthOfSyntheticBags) {
  tovi_testing::TempDir tmp;
  SyntheticBagShape shape;
  shape.frames = 50;
  shape.noise_scale = 0.5;
  shape.offset = 0.0;
  shape.amplitude = 1.0;
  shape.dead = {0, 100, 743};
  shape.constant = {50, 51};
  std::vector<CalibrationBag> bags = {synthetic_bag(shape)};
  // Another seed gives other joint motions and noise, while the mapping from joints to readings
  // stays the same for both bags.
  shape.seed = 2;
  bags.push_back(synthetic_bag(shape));
  Recorder rec;
  auto r = run(bags, tmp.path() / "m", 90, rec);
  ASSERT_TRUE(r) << r.error().to_string();
  // Constant taxels count as not alive just like the NaN ones: three plus two leaves 739.
  EXPECT_EQ(r->alive_taxels, 744u - 5u);
  EXPECT_NEAR(r->dead_pct, 5.0f * 100.0f / 744.0f, 1e-4);

  // The best constant predictor per taxel (median and mean absolute deviation) over the same
  // frames, scored by the same loss, on the live taxels.
  const TrainingData d = assemble_training_data(bags, std::nullopt, std::nullopt);
  double const_loss = 0;
  std::size_t n = 0;
  for (Eigen::Index k = 0; k < 744; ++k) {
    // A zero in the mask column means a missing reading, which drops the NaN taxels from the
    // baseline.
    if (d.mask.col(k).minCoeff() == 0.0f) continue;
    std::vector<float> col(d.pressure.col(k).data(), d.pressure.col(k).data() + 0);
    for (Eigen::Index f = 0; f < d.pressure.rows(); ++f) col.push_back(d.pressure(f, k));
    // Only the middle element has to be in place, so a full sort is not needed; with 100 values
    // this takes index 50, the upper median.
    std::nth_element(col.begin(), col.begin() + col.size() / 2, col.end());
    const double med = col[col.size() / 2];
    double mad = 0;
    for (float v : col) mad += std::fabs(v - med);
    // The floor avoids 0/0 for the constant taxels, which then contribute log(0.1), about -2.3,
    // per frame.
    mad = std::max(mad / col.size(), 0.1);
    for (float v : col) const_loss += std::fabs(v - med) / mad + std::log(mad);
    n += col.size();
  }
  const_loss /= static_cast<double>(n);
  // Beating the best constants requires predictions that follow the joint state.
  EXPECT_LT(r->best_val_loss, const_loss);

  // The predicted spread of the live taxels is the noise scale.
  auto model = open_contact_model(tmp.path() / "m");
  ASSERT_TRUE(model && *model) << (model ? "none" : model.error().to_string());
  ResidualInferState s = new_residual_state(**model);
  double spread = 0;
  std::size_t count = 0;
  // Samples frames 0 and 25 of the first bag, in time order.
  for (std::uint32_t f = 0; f < bags[0].frames; f += 25) {
    std::vector<float> frame(bags[0].pressure.begin() + f * 744, bags[0].pressure.begin() + (f + 1) * 744);
    std::span<const double> q(bags[0].qpos.data() + f * 20, 20);
    // Bag times are in seconds and the call takes an integer count of microseconds: frame 25 at
    // 0.25 s becomes 250000.
    ASSERT_TRUE(contact_residual_infer(s, frame, q, static_cast<std::uint64_t>(bags[0].t[f] * 1e6)));
    for (std::size_t k = 0; k < 744; ++k) {
      // Taxels outside the valid mask have no learned noise level and would distort the average.
      if (!(*model)->arrays.valid_mask[k]) continue;
      spread += s.sigma[k];
      ++count;
    }
  }
  spread /= static_cast<double>(count);
  // Accepts 0.375 to 0.625 around the true scale of 0.5.
  EXPECT_NEAR(spread, shape.noise_scale, 0.25 * shape.noise_scale);

  auto report = installed_model_check(tmp.path() / "m");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_TRUE(report->loaded);
  EXPECT_EQ(report->alive_taxels, r->alive_taxels);
  EXPECT_TRUE(report->any_finite_threshold);
  // A directory without a model is an ordinary answer, not an error: the check succeeds and
  // reports nothing loaded.
  auto none = installed_model_check(tmp.path() / "empty");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->loaded);
  EXPECT_EQ(none->alive_taxels, 0u);
  EXPECT_FALSE(none->any_finite_threshold);
}
