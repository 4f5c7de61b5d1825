/*
 * Trains the contact network on recorded bags, derives per-taxel calibration arrays from it and
 * publishes both as a model directory. `train_contact_model` validates the bags, builds normalized
 * matrices with `assemble_training_data`, splits the rows, runs `train_epoch` until the epoch
 * limit or early stopping, and restores the best weights. `calibrate_and_publish` then evaluates
 * that network over all frames, stages the two files, backs up what is already published and
 * publishes the staged bytes. Cancellation is polled between epochs and once more before published
 * files are touched. Fixed seeds drive the split, initial weights, noise and dropout, so the order
 * of random draws is part of the result.
 */
#include "tovi_tactile_calibrator/train.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/num.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/inference.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"

namespace tovi_tactile_calibrator {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::platform::UniqueFd;

namespace {

constexpr char kTrainTarget[] = "tovi_tactile_calibrator::train";
// Applies to frames left after the side and pose filters, not to the bags' raw total.
constexpr std::uint32_t kMinFrames = 100;
// Rows per optimizer step; the last batch of an epoch may be smaller.
constexpr std::size_t kBatch = 512;
// Rows per forward pass during calibration, which bounds the size of the pass buffers however long
// the recordings are.
constexpr std::size_t kChunk = 1024;
// Epochs in a row without a better validation loss before training stops.
constexpr std::int32_t kPatience = 20;
// Seeds of the generators: the split and batch order (0), the initial weights, the input
// noise and dropout.
constexpr std::uint64_t kSplitSeed = 0, kInitSeed = 1, kNoiseSeed = 2;

// Marks the failure as not cancelled; `TrainFailure::cancel` is the one that sets the flag, and
// `train_contact_model_entry` tells the two apart by it.
TrainFailure fail(std::string message, std::vector<std::string> causes = {}) {
  return TrainFailure{std::move(message), std::move(causes), false};
}
auto err(std::string message, std::vector<std::string> causes = {}) { return make_err(fail(std::move(message), std::move(causes))); }

void log(const TrainSink& sink, std::string message) {
  if (sink) sink(TrainLog{std::move(message)});
}
// An empty probe means that the run can't be cancelled.
bool cancelled(const CancelProbe& cancel) { return cancel && cancel(); }

// Creates or truncates `path` and writes `bytes` to it, flushed.
TrainResult<void> write_whole(const fs::path& path, std::span<const std::uint8_t> bytes, const std::string& create_ctx,
                              const std::string& write_ctx) {
  namespace platform = tovi_core::platform;
  // Refuses to follow a symbolic link at `path`, so the truncation can't land on a link's target.
  auto opened = platform::open_file(path, platform::kWrite | platform::kCreate | platform::kTruncate | platform::kNoFollow, 0644);
  if (!opened) return err(create_ctx, {opened.error().to_string()});
  UniqueFd fd = std::move(opened).value();
  if (auto r = tovi_core::platform::write_all(fd.get(), std::as_bytes(bytes)); !r) return err(write_ctx, {r.error().to_string()});
  // Sync and close are checked like the write itself, because a storage error may only be reported
  // there and callers rename the file into place right afterwards.
  if (auto r = platform::sync_file(fd.get()); !r) return err(write_ctx, {r.error().to_string()});
  if (auto r = platform::close_file(std::move(fd)); !r) return err(write_ctx, {r.error().to_string()});
  return {};
}

TrainResult<void> rename_file(const fs::path& from, const fs::path& to) {
  if (auto r = tovi_core::platform::rename_replace(from, to); !r) {
    return err(fmt::format("rename {} → {}", from.string(), to.string()), {r.error().to_string()});
  }
  return {};
}

TrainResult<std::vector<std::uint8_t>> read_whole(const fs::path& path, const std::string& ctx) {
  auto fd = tovi_core::platform::open_file(path, tovi_core::platform::kRead | tovi_core::platform::kNoFollow);
  if (!fd) return err(ctx, {fd.error().to_string()});
  std::vector<std::uint8_t> out;
  if (auto r = tovi_core::platform::read_to_end(fd->get(), out); !r) return err(ctx, {r.error().to_string()});
  return out;
}

// An entry whose information can't be read, for whatever reason, counts as absent.
bool exists_entry(const fs::path& p) {
  return static_cast<bool>(tovi_core::platform::path_info(p));
}

bool all_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

TrainFailure TrainFailure::cancel() { return TrainFailure{TrainingCancellationMarker{}.to_string(), {}, true}; }

// Joins message and causes outermost first, as in `write x: disk full`.
std::string TrainFailure::to_string() const {
  std::string s = message;
  for (const auto& c : causes) s += ": " + c;
  return s;
}

// Stacks the kept bags' frames into one row each: joint positions followed by joint velocities,
// with pressure and mask alongside. An unset filter keeps everything. The states come back already
// normalized, together with the mean and deviation used, which must travel with the model.
TrainingData assemble_training_data(std::span<const CalibrationBag> bags, const std::optional<std::string>& hand_side_filter,
                                    const std::optional<std::string>& pose_filter) {
  auto kept = [&](const CalibrationBag& b) {
    return (!hand_side_filter || *hand_side_filter == b.hand_side) && (!pose_filter || *pose_filter == b.pose);
  };
  // Counts first so that the matrices are sized once; both passes must use the same `kept` test or
  // rows would be left unset or overrun.
  std::size_t total = 0;
  for (const auto& b : bags) {
    if (kept(b)) total += b.frames;
  }
  const auto rows = static_cast<Eigen::Index>(total);
  TrainingData d;
  d.states.resize(rows, STATE_DIM);
  d.pressure.resize(rows, TAXEL_COUNT);
  d.mask.resize(rows, TAXEL_COUNT);
  Eigen::Index row = 0;
  std::array<double, QPOS_DIM> vel{};
  for (const auto& b : bags) {
    if (!kept(b)) continue;
    for (std::size_t f = 0; f < b.frames; ++f, ++row) {
      std::span<const double> q(b.qpos.data() + f * QPOS_DIM, QPOS_DIM);
      std::optional<PrevJointSample> prev;
      // `f` restarts with each bag, so a bag's first frame has no predecessor and no velocity is
      // formed across two recordings.
      if (f > 0) prev = PrevJointSample{{b.qpos.data() + (f - 1) * QPOS_DIM, QPOS_DIM}, b.t[f - 1]};
      (void)joint_velocity(q, prev, b.t[f], false, 0.0, vel);
      for (std::size_t i = 0; i < QPOS_DIM; ++i) {
        d.states(row, static_cast<Eigen::Index>(i)) = tovi_core::num::f64_to_f32(q[i]);
        d.states(row, static_cast<Eigen::Index>(QPOS_DIM + i)) = tovi_core::num::f64_to_f32(vel[i]);
      }
      const float* p = b.pressure.data() + f * TAXEL_COUNT;
      for (std::size_t k = 0; k < TAXEL_COUNT; ++k) {
        // NaN marks a missing reading. It becomes pressure 0 with mask 0, which keeps NaN out of
        // the arithmetic while the mask still tells it from a true zero.
        const bool has = !std::isnan(p[k]);
        d.pressure(row, static_cast<Eigen::Index>(k)) = has ? p[k] : 0.0f;
        d.mask(row, static_cast<Eigen::Index>(k)) = has ? 1.0f : 0.0f;
      }
    }
  }
  // These defaults are what a caller gets when no frame was kept; the early return also avoids
  // dividing by zero rows.
  d.state_mean.assign(STATE_DIM, 0.0);
  d.state_std.assign(STATE_DIM, 0.001);
  if (rows == 0) return d;
  for (Eigen::Index c = 0; c < STATE_DIM; ++c) {
    double sum = 0.0;
    for (Eigen::Index r = 0; r < rows; ++r) sum += d.states(r, c);
    const double mean = sum / static_cast<double>(rows);
    double ss = 0.0;
    for (Eigen::Index r = 0; r < rows; ++r) {
      const double x = static_cast<double>(d.states(r, c)) - mean;
      ss += x * x;
    }
    // The floor keeps a column that never changes usable: its spread is 0, the deviation becomes
    // 0.001, and the division below stays finite.
    const double sd = std::max(std::sqrt(ss / static_cast<double>(rows)) + 1e-8, 0.001);
    d.state_mean[static_cast<std::size_t>(c)] = mean;
    d.state_std[static_cast<std::size_t>(c)] = sd;
    // Normalizes with the values rounded to float, while the returned statistics stay in double.
    const float m32 = tovi_core::num::f64_to_f32(mean), s32 = tovi_core::num::f64_to_f32(sd);
    for (Eigen::Index r = 0; r < rows; ++r) d.states(r, c) = (d.states(r, c) - m32) / s32;
  }
  return d;
}

namespace {

// Copies the rows `idx[begin, end)` of `src` into `dst`.
void gather(const RowMatrix<float>& src, std::span<const std::uint32_t> idx, RowMatrix<float>& dst) {
  // `idx` may be in any order, but each index must be below `src.rows()`. Resizing lets the last,
  // shorter batch reuse the same buffer.
  dst.resize(static_cast<Eigen::Index>(idx.size()), src.cols());
  for (std::size_t i = 0; i < idx.size(); ++i) dst.row(static_cast<Eigen::Index>(i)) = src.row(idx[i]);
}

}  // namespace

// Runs one pass over the training rows in a fresh order and returns the plain mean of the batch
// losses, in which a short last batch weighs as much as a full one. `net`, `adam`, both generators
// and the work buffers carry over from epoch to epoch.
float train_epoch(ContactNetT<float>& net, AdamW<float>& adam, const TrainingData& data,
                  std::span<const std::uint32_t> train_rows, ChaCha12Rng& order_rng, ChaCha12Rng& noise_rng,
                  EpochWork& w) {
  const std::size_t n_tr = train_rows.size();
  w.order.resize(n_tr);
  for (std::size_t i = 0; i < n_tr; ++i) w.order[i] = static_cast<std::uint32_t>(i);
  shuffle(w.order, order_rng);
  float sum = 0.0f;
  std::size_t batches = 0;
  // With 1000 training rows this gives batches of 512 and 488.
  for (std::size_t start = 0; start < n_tr; start += kBatch) {
    const std::size_t n = std::min(kBatch, n_tr - start);
    w.batch.resize(n);
    // Two lookups: `order` holds positions within `train_rows`, whose entries are the actual rows
    // of `data`. Using `order` directly would pull in validation rows.
    for (std::size_t i = 0; i < n; ++i) w.batch[i] = train_rows[w.order[start + i]];
    gather(data.states, w.batch, w.x);
    gather(data.pressure, w.batch, w.y);
    gather(data.mask, w.batch, w.mask);
    // Noise goes onto the gathered copy, so `data.states` stays clean for the next epoch and for
    // calibration. It is added after normalization, so 0.1 is a tenth of a column's deviation.
    for (Eigen::Index i = 0; i < w.x.size(); ++i) w.x.data()[i] += static_cast<float>(0.1 * noise_rng.normal());
    // Shares `noise_rng` with the input noise above; swapping the two draws would change the
    // results for the same seed.
    net.draw_dropout(w.x.rows(), noise_rng, w.pass);
    net.forward(w.x, w.pass, true);
    // Also fills `loss_grad`, which `backward` needs; `backward` in turn must run before `step`,
    // which uses its gradients.
    const float loss = contact_nll(w.pass.mu, w.pass.sigma, w.y, w.mask, &w.loss_grad);
    net.backward(w.x, w.pass, w.loss_grad, w.grads);
    adam.step(net.params, w.grads);
    sum += loss;
    ++batches;
  }
  // The lower bound of 1 returns 0 for an empty row set instead of dividing by zero.
  return sum / static_cast<float>(std::max<std::size_t>(batches, 1));
}

// Cuts the flat parameter vector into named tensors at the offsets from `net_offset`. A table
// entry with 0 columns is a one-dimensional tensor and gets a single dimension.
std::vector<std::uint8_t> contact_net_weights(const ContactNetT<float>& net) {
  std::vector<F32Tensor> tensors;
  for (std::size_t slot = 0; slot < CONTACT_NET_TENSORS.size(); ++slot) {
    const auto& t = CONTACT_NET_TENSORS[slot];
    std::vector<std::uint64_t> shape = {t.rows};
    if (t.cols) shape.push_back(t.cols);
    const float* p = net.params.data() + net_offset(slot);
    tensors.push_back({std::string(t.name), std::move(shape), std::vector<float>(p, p + t.size())});
  }
  return encode_safetensors(std::move(tensors));
}

TrainResult<TrainOutcome> train_contact_model(std::span<const CalibrationBag> bags, const fs::path& out_dir,
                                              std::optional<std::string> device_sn, std::uint32_t max_epoch,
                                              const std::optional<std::string>& hand_side_filter,
                                              const std::optional<std::string>& pose_filter, const TrainSink& sink,
                                              const CancelProbe& cancel) {
  if (bags.empty()) return err("no bags provided");
  if (max_epoch == 0) return err("max_epoch must be >= 1");
  // Runs over all the bags, including ones the filters would drop, so one malformed bag fails the
  // run.
  for (std::size_t i = 0; i < bags.size(); ++i) {
    if (auto r = validate_bag_series(bags[i]); !r) {
      return err(fmt::format("bag {} fails the training contract: {}", i, r.error().to_string()));
    }
  }
  log(sink, fmt::format("bags discovered: {}", bags.size()));

  TrainingData data = assemble_training_data(bags, hand_side_filter, pose_filter);
  const auto total = static_cast<std::size_t>(data.states.rows());
  if (total < kMinFrames) return err(fmt::format("only {} frames after filtering — need ≥100", total));
  log(sink, fmt::format("loaded T={}  bags={}", total, bags.size()));

  // The same generator first makes the split and later shuffles each epoch's batches, so the split
  // must come first for runs to repeat.
  ChaCha12Rng order_rng(kSplitSeed);
  std::vector<std::uint32_t> rows(total);
  for (std::size_t i = 0; i < total; ++i) rows[i] = static_cast<std::uint32_t>(i);
  shuffle(rows, order_rng);
  // A tenth of the frames, rounded: 1234 frames give 123 for validation and 1111 for training.
  const std::size_t n_val = std::max<std::size_t>(1, static_cast<std::size_t>(std::round(0.1 * static_cast<double>(total))));
  // A view into `rows`, so `rows` must not be shuffled or resized after this point; `train_rows`
  // is its own copy.
  const std::span<const std::uint32_t> val_rows(rows.data(), n_val);
  const std::vector<std::uint32_t> train_rows(rows.begin() + static_cast<std::ptrdiff_t>(n_val), rows.end());
  const std::size_t n_tr = train_rows.size();
  log(sink, fmt::format("split tr={} va={}", n_tr, n_val));
  // Gathered once, since the validation set stays the same and gets no noise.
  RowMatrix<float> val_x, val_y, val_m;
  gather(data.states, val_rows, val_x);
  gather(data.pressure, val_rows, val_y);
  gather(data.mask, val_rows, val_m);

  ChaCha12Rng init_rng(kInitSeed), noise_rng(kNoiseSeed);
  ContactNetT<float> net = ContactNetT<float>::init(init_rng);
  AdamW<float> adam;
  log(sink, fmt::format("fit start max_epoch={}", max_epoch));

  // Infinity lets the first finite loss count as an improvement. If none ever does, the value
  // stays infinite and `calibrate_and_publish` refuses to publish.
  float best_val = std::numeric_limits<float>::infinity();
  std::int32_t patience_left = kPatience;
  std::optional<std::vector<float>> snapshot;
  std::uint32_t epochs = 0;
  EpochWork work;
  for (std::uint32_t e = 0; e < max_epoch; ++e) {
    // Polled once per epoch, so a request waits until the running epoch ends.
    if (cancelled(cancel)) return make_err(TrainFailure::cancel());
    epochs = e + 1;
    // Cosine decay from 0.001 towards 0.00001. With 100 epochs, epoch index 0 gives 0.001 and
    // index 50 gives 0.000505; the lower end is approached but not reached, because `e` stays
    // below `max_epoch`.
    const double lr = 0.00001 + 0.000495 * (1.0 + std::cos(std::numbers::pi * e / std::max<double>(max_epoch, 1)));
    adam.lr = lr;
    const float train_loss = train_epoch(net, adam, data, train_rows, order_rng, noise_rng, work);
    // Reuses the training pass's buffers; nothing from the last batch is needed any more.
    NetPass<float>& pass = work.pass;
    net.forward(val_x, pass, false);
    const float val_loss = contact_nll(pass.mu, pass.sigma, val_y, val_m);
    // Requires a gain of more than 1e-7, so rounding jitter doesn't renew the patience. A NaN loss
    // makes the comparison false and counts as an epoch without improvement.
    if (best_val - 1e-7f > val_loss) {
      best_val = val_loss;
      patience_left = kPatience;
      // A full copy, because later steps go on changing `net.params` in place.
      snapshot = net.params;
    } else {
      --patience_left;
    }
    if (sink) sink(TrainEpoch{e + 1, max_epoch, train_loss, val_loss, best_val, patience_left, lr});
    if (patience_left <= 0) {
      log(sink, fmt::format("early-stop at epoch {}", e + 1));
      break;
    }
  }
  if (cancelled(cancel)) return make_err(TrainFailure::cancel());
  // Goes back to the best epoch's weights, which after an early stop are `kPatience` epochs old.
  // `epochs` still reports the number that were run.
  if (snapshot) net.params = std::move(*snapshot);
  log(sink, "fit done");
  return calibrate_and_publish(net, data, out_dir, std::move(device_sn), epochs, best_val, sink, cancel);
}

// Turns the training failure into the calibrator's error type. Cancellation keeps its own error,
// so callers needn't inspect text; other failures are flattened into one message with their
// causes.
CalResult<TrainOutcome> train_contact_model_entry(std::span<const CalibrationBag> bags, const fs::path& out_dir,
                                                  std::optional<std::string> device_sn, std::uint32_t max_epoch,
                                                  const std::optional<std::string>& hand_side_filter,
                                                  const std::optional<std::string>& pose_filter, const TrainSink& sink,
                                                  const CancelProbe& cancel) {
  auto r = train_contact_model(bags, out_dir, std::move(device_sn), max_epoch, hand_side_filter, pose_filter, sink, cancel);
  if (r) return std::move(*r);
  if (r.error().cancelled) return make_err(CalibratorError::training_cancelled());
  return make_err(CalibratorError::train(r.error().to_string()));
}

TrainResult<TrainOutcome> calibrate_and_publish(const ContactNetT<float>& net, const TrainingData& data, const fs::path& out_dir,
                                                std::optional<std::string> device_sn, std::uint32_t epochs, float best_val,
                                                const TrainSink& sink, const CancelProbe& cancel) {
  // A run whose losses went non-finite has nothing worth publishing.
  if (!std::isfinite(best_val)) return err("training diverged: no finite validation loss");
  // A finite best loss doesn't prove that the weights are finite, so each tensor is checked and
  // the first bad one is named.
  for (std::size_t slot = 0; slot < CONTACT_NET_TENSORS.size(); ++slot) {
    const auto& t = CONTACT_NET_TENSORS[slot];
    if (!all_finite({net.params.data() + net_offset(slot), t.size()})) {
      return err(fmt::format("training diverged: non-finite {}", t.name));
    }
  }
  const auto total = static_cast<std::size_t>(data.states.rows());
  const Eigen::Index taxels = TAXEL_COUNT;
  NetPass<float> pass;

  // 1. Thresholds: the 0.99 quantile of each taxel's contact score over all frames.
  log(sink, "computing z_threshold");
  // Each taxel's scores lie next to each other, `total` floats per taxel, so the quantile step can
  // reorder one taxel's slice in place.
  std::vector<float> z(total * TAXEL_COUNT);  // taxel-major
  for (std::size_t start = 0; start < total; start += kChunk) {
    const std::size_t n = std::min(kChunk, total - start);
    net.forward(data.states.middleRows(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(n)), pass, false);
    for (std::size_t f = 0; f < n; ++f) {
      for (Eigen::Index k = 0; k < taxels; ++k) {
        const float d = data.pressure(static_cast<Eigen::Index>(start + f), k) - pass.mu(static_cast<Eigen::Index>(f), k);
        const float s = pass.sigma(static_cast<Eigen::Index>(f), k);
        // Readings below the prediction score 0. The explicit NaN tests let NaN through both
        // clamps rather than hiding it as 0 or as the smallest divisor; the quantile step deals
        // with it.
        const float num = std::isnan(d) || d > 0.0f ? d : 0.0f;
        const float den = std::isnan(s) || s > 0.000001f ? s : 0.000001f;
        z[static_cast<std::size_t>(k) * total + start + f] = num / den;
      }
    }
  }
  std::vector<float> z_threshold(TAXEL_COUNT, 2.0f);
  if (total > 0) {
    // Interpolates between two ranks: 151 frames give position 148.5, so ranks 148 and 149 are
    // mixed half and half.
    const float pos = static_cast<float>(total - 1) * 0.99f;
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    // With a single frame there is no next rank, so `hi` falls back to `lo`.
    const std::size_t hi = std::min(lo + 1, total - 1);
    const float frac = pos - static_cast<float>(lo);
    for (std::size_t k = 0; k < TAXEL_COUNT; ++k) {
      auto* b = z.data() + k * total;
      auto* e = b + total;
      // Selects one rank without a full sort. A plain `<` is not a valid ordering once NaN is
      // present, hence the separate comparator.
      std::nth_element(b, b + lo, e, tovi_core::num::TotalLess{});
      const float z_lo = b[lo];
      // After the selection, the elements past `lo` are not smaller than `b[lo]`, so their minimum
      // is exactly the next rank.
      const float z_hi = hi == lo ? z_lo : *std::min_element(b + lo + 1, e, tovi_core::num::TotalLess{});
      const float q = z_lo * (1.0f - frac) + z_hi * frac;
      // Floor first, then margin: a quantile of 1.0 gives 2.0, one of 3.0 gives 3.5, and NaN gives
      // 2.0, so 2.0 is the lowest threshold possible.
      z_threshold[k] = std::isnan(q) ? 2.0f : std::max(q, 1.5f) + 0.5f;
    }
  }
  // Swapping with an empty vector frees the score table now; `clear` would keep its memory for the
  // rest of the function.
  std::vector<float>().swap(z);

  // 2. Taxels read in every frame with a usable range.
  log(sink, "computing valid_mask");
  std::vector<std::uint8_t> valid(TAXEL_COUNT, 1);
  for (Eigen::Index k = 0; k < taxels; ++k) {
    // One missing frame is enough to disqualify a taxel. The check precedes the range scan, which
    // would otherwise take the zeros put in for missing readings as real values.
    if (total == 0 || (data.mask.col(k).array() == 0.0f).any()) {
      valid[static_cast<std::size_t>(k)] = 0;
      continue;
    }
    float lo = data.pressure(0, k), hi = lo;
    for (Eigen::Index f = 1; f < data.pressure.rows(); ++f) {
      const float v = data.pressure(f, k);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    // A taxel that moves by less than 0.01 over all the recordings is treated as giving no signal.
    if (hi - lo < 0.01f) valid[static_cast<std::size_t>(k)] = 0;
  }

  // 3. Mean clamped difference between reading and predicted mean.
  log(sink, "computing bias_offset");
  std::vector<double> bias_sum(TAXEL_COUNT, 0.0);
  std::vector<std::uint64_t> bias_count(TAXEL_COUNT, 0);
  // Applied twice below, to the prediction and to the difference. For a reading of 5 and a
  // prediction of -3, the prediction becomes -2, the difference 7, and 2 is added.
  auto clamp2 = [](float v) { return v < -2.0f ? -2.0f : (v > 2.0f ? 2.0f : v); };
  for (std::size_t start = 0; start < total; start += kChunk) {
    const std::size_t n = std::min(kChunk, total - start);
    net.forward(data.states.middleRows(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(n)), pass, false);
    for (std::size_t f = 0; f < n; ++f) {
      for (std::size_t k = 0; k < TAXEL_COUNT; ++k) {
        if (!valid[k]) continue;
        const float y = data.pressure(static_cast<Eigen::Index>(start + f), static_cast<Eigen::Index>(k));
        // Such readings are left out of both the sum and the count, so they don't pull the mean
        // towards zero.
        if (!std::isfinite(y) || y < 0.0f) continue;
        const float mu = pass.mu(static_cast<Eigen::Index>(f), static_cast<Eigen::Index>(k));
        const float m = std::isfinite(mu) ? clamp2(mu) : 0.0f;
        bias_sum[k] += clamp2(y - m);
        ++bias_count[k];
      }
    }
  }
  std::vector<float> bias_offset(TAXEL_COUNT, 0.0f);
  for (std::size_t k = 0; k < TAXEL_COUNT; ++k) {
    // Taxels that are invalid or had no usable reading keep offset 0, and the test avoids dividing
    // by zero.
    if (bias_count[k] > 0) bias_offset[k] = static_cast<float>(bias_sum[k] / static_cast<double>(bias_count[k]));
  }

  // 4.-6. The arrays and weights files, staged.
  {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return err(fmt::format("create_dir_all {}", out_dir.string()), {IoError::from_error_code(ec).to_string()});
  }
  log(sink, fmt::format("saving to {}", out_dir.string()));
  // Each file is written and synced under its temporary name, then renamed to the staging name, so
  // a staging name doesn't refer to a half-written file.
  const fs::path npz_staging = out_dir / "contact.npz.staging", npz_tmp = out_dir / "contact.npz.npz.tmp";
  const fs::path st_staging = out_dir / "contact.safetensors.staging",
                 st_tmp = out_dir / "contact.safetensors.safetensors.tmp";
  {
    NpzWriter w;
    const std::uint64_t taxel_shape[] = {TAXEL_COUNT};
    const float one[] = {1.0f};
    // Each later write runs only if the one before succeeded, so `r` ends up holding the first
    // failure.
    TextResult<void> r = write_npz_f32(w, "z_threshold", taxel_shape, z_threshold);
    if (r) r = write_npz_u8(w, "valid_mask", taxel_shape, valid);
    if (r) r = write_npz_f64(w, "state_mean", data.state_mean);
    if (r) r = write_npz_f64(w, "state_std", data.state_std);
    // The empty shape stores a scalar, which is why exactly one value is passed.
    if (r) r = write_npz_f32(w, "thr_scale_user", {}, one);
    if (r) r = write_npz_f32(w, "bias_offset", taxel_shape, bias_offset);
    if (!r) return err(r.error());
    auto bytes = w.finish();
    if (!bytes) return err(fmt::format("npz zip finish: {}", bytes.error()));
    if (auto wr = write_whole(npz_tmp, *bytes, fmt::format("create {}", npz_tmp.string()),
                              fmt::format("write {}", npz_tmp.string()));
        !wr) {
      return make_err(std::move(wr.error()));
    }
    if (auto rn = rename_file(npz_tmp, npz_staging); !rn) return make_err(std::move(rn.error()));
  }
  {
    const auto bytes = contact_net_weights(net);
    if (auto wr = write_whole(st_tmp, bytes, "safetensors save", "safetensors save"); !wr) {
      return err("safetensors save", {wr.error().to_string()});
    }
    if (auto rn = rename_file(st_tmp, st_staging); !rn) return make_err(std::move(rn.error()));
  }
  // Clean-up is best effort: a file that can't be removed doesn't change the outcome of the run.
  auto drop_staging = [&] {
    std::error_code ignore;
    fs::remove(npz_staging, ignore);
    fs::remove(st_staging, ignore);
  };

  // 7. Last chance to stop before anything published is touched.
  if (cancelled(cancel)) {
    drop_staging();
    return make_err(TrainFailure::cancel());
  }

  // 8. Backups: the published files are renamed aside. A rename that fails leaves the file in
  // place and only warns; the publication replaces the whole model directory either way.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch would give a negative number; 0 keeps the backup name to digits.
  const std::int64_t seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  for (std::string_view name : {CONTACT_NPZ, CONTACT_SAFETENSORS, CONTACT_JSON}) {
    const fs::path file = out_dir / name;  // narrow-path-ok: an ASCII file name of the model
    if (!exists_entry(file)) continue;
    fs::path backup = out_dir / fmt::format("{}.bak.{}", name, seconds);  // narrow-path-ok: ASCII, digits
    // Looks for a free name, since the rename would replace an existing backup. For second 50 it
    // tries `.bak.50`, then `.bak.50.1`, `.bak.50.2` and so on.
    for (std::uint64_t n = 1; exists_entry(backup); ++n) {
      backup = out_dir / fmt::format("{}.bak.{}.{}", name, seconds, n);  // narrow-path-ok: ASCII, digits
    }
    if (auto r = tovi_core::platform::rename_replace(file, backup); !r) {
      TOVI_LOG_WARN(kTrainTarget, "tactile train: backup {} -> {} failed: {}", file.string(), backup.string(),
                    r.error().to_string());
    }
  }

  // 9.-11. Publish exactly the staged bytes.
  auto arrays = read_whole(npz_staging, fmt::format("read staged npz {}", npz_staging.string()));
  if (!arrays) return make_err(std::move(arrays.error()));
  auto weights = read_whole(st_staging, fmt::format("read staged weights {}", st_staging.string()));
  if (!weights) return make_err(std::move(weights.error()));
  // Comes after the backups because it replaces the model's files. If it fails, the staged files
  // are left in `out_dir`, as `drop_staging` has not run yet.
  if (auto p = publish_contact_model(out_dir, *weights, *arrays, Provenance{std::move(device_sn), {}, {}}); !p) {
    return err(fmt::format("write contact model to {}", out_dir.string()), {p.error().to_string()});
  }
  drop_staging();

  // 12.-13.
  const auto alive = static_cast<std::uint64_t>(std::count(valid.begin(), valid.end(), std::uint8_t{1}));
  // Counts taxels whose `valid` entry is 0; a quarter of them invalid gives 25.
  const float dead_pct = static_cast<float>(TAXEL_COUNT - alive) * 100.0f / static_cast<float>(TAXEL_COUNT);
  log(sink, fmt::format("saved (alive {}/{} taxels, dead {:.1f}%, epochs {}, best_val {:.4f})", alive, TAXEL_COUNT, dead_pct,
                        epochs, best_val));
  return TrainOutcome{out_dir / CONTACT_SAFETENSORS, out_dir / CONTACT_NPZ, alive, epochs, best_val, dead_pct};
}

// Loads the model the way a consumer would and summarizes it. A load failure is an error, while a
// directory without a model gives a default report, so callers must look at `loaded` before the
// other fields.
CalResult<InstalledModelReport> installed_model_check(const fs::path& model_dir) {
  // The loader takes only absolute directories; a run's relative out_dir is the same model.
  std::error_code ec;
  fs::path dir = fs::absolute(model_dir, ec);
  // If the path can't be made absolute, the original is passed on and the loader decides about it.
  if (ec) dir = model_dir;
  auto model = open_contact_model(dir);
  if (!model) return make_err(std::move(model.error()));
  if (!*model) return InstalledModelReport{};
  const ContactArrays& a = (*model)->arrays;
  InstalledModelReport r;
  r.loaded = true;
  r.alive_taxels = static_cast<std::uint64_t>(std::count_if(a.valid_mask.begin(), a.valid_mask.end(), [](auto v) { return v != 0; }));
  // Tells a usable threshold table from one in which no taxel has a finite limit.
  r.any_finite_threshold = std::any_of(a.z_threshold.begin(), a.z_threshold.end(), [](float v) { return std::isfinite(v); });
  return r;
}

}  // namespace tovi_tactile_calibrator
