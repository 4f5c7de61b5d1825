#pragma once
// Training of a glove's contact model from its training bags, the calibration arrays derived
// from the fitted network, and the publication of the model directory.
//
//   TrainSink sink = [](TrainEvent e) { ... };          // Log texts and one Epoch per epoch
//   CancelProbe cancel = [&] { return stop.load(); };
//   auto r = train_contact_model_entry(bags, dir / "trained_model", serial, 200, {}, {}, sink, cancel);
//   if (!r && r.error().kind == CalibratorErrorKind::TrainingCancelled) ...
//   auto report = installed_model_check(model_dir);     // alive taxels of the installed model
//
// A run is one synchronous call on the caller's thread. Every random draw (split, batch order,
// initialisation, input noise, dropout) comes from a fixed seed and the arithmetic is
// single-threaded, so the same bags give the same weights and arrays. Nothing is written
// before the calibration stage; the previous model stays in place until the new one is
// published whole, and a cancelled or failed run publishes nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/contact_net.hpp"
#include "tovi_tactile_calibrator/error.hpp"

namespace tovi_tactile_calibrator {

struct TrainLog {
  std::string message;
};
struct TrainEpoch {
  std::uint32_t epoch = 0;  // from 1
  std::uint32_t max_epoch = 0;
  float train_loss = 0.0f;
  float val_loss = 0.0f;
  float best_val = 0.0f;
  std::int32_t patience_left = 0;
  double lr = 0.0;
};
using TrainEvent = std::variant<TrainLog, TrainEpoch>;
using TrainSink = std::function<void(TrainEvent)>;
using CancelProbe = std::function<bool()>;

struct TrainOutcome {
  std::filesystem::path weights_path;  // <out_dir>/contact.safetensors
  std::filesystem::path arrays_path;   // <out_dir>/contact.npz
  std::uint64_t alive_taxels = 0;
  std::uint32_t epochs = 0;
  float best_val_loss = 0.0f;
  float dead_pct = 0.0f;
};

/// A failed run: its message and the messages of its causes, outermost first. A cancelled run
/// carries the cancellation marker's text and `cancelled`.
struct TrainFailure {
  std::string message;
  std::vector<std::string> causes;
  bool cancelled = false;

  static TrainFailure cancel();
  /// The message, then ": " and each cause.
  std::string to_string() const;
};
template <class T>
using TrainResult = tovi_core::Result<T, TrainFailure>;

/// The training frames of a run: normalised states, pressure (NaN as 0) and its mask.
struct TrainingData {
  RowMatrix<float> states;    // T x 40
  RowMatrix<float> pressure;  // T x 744
  RowMatrix<float> mask;      // T x 744, 1 where the taxel had a value
  std::vector<double> state_mean, state_std;
};

/// Frames of the kept bags (velocities within a bag), population mean and floored spread per
/// state feature, normalised states. No checks of the bags themselves.
TrainingData assemble_training_data(std::span<const CalibrationBag> bags, const std::optional<std::string>& hand_side_filter,
                                    const std::optional<std::string>& pose_filter);

/// The buffers one epoch reuses from batch to batch.
struct EpochWork {
  NetPass<float> pass;
  LossGrad<float> loss_grad;
  std::vector<float> grads;
  RowMatrix<float> x, y, mask;
  std::vector<std::uint32_t> order, batch;
};
/// One pass over `train_rows` (row indices into `data`) in a new order drawn from `order_rng`:
/// batches of 512 rows with input noise and dropout drawn from `noise_rng`, one AdamW step per
/// batch. Returns the mean of the batch losses.
float train_epoch(ContactNetT<float>& net, AdamW<float>& adam, const TrainingData& data,
                  std::span<const std::uint32_t> train_rows, ChaCha12Rng& order_rng, ChaCha12Rng& noise_rng,
                  EpochWork& work);

/// The weights file of a network: its eight tensors as F32, ascending by name, no metadata.
std::vector<std::uint8_t> contact_net_weights(const ContactNetT<float>& net);

TrainResult<TrainOutcome> train_contact_model(std::span<const CalibrationBag> bags, const std::filesystem::path& out_dir,
                                              std::optional<std::string> device_sn, std::uint32_t max_epoch,
                                              const std::optional<std::string>& hand_side_filter,
                                              const std::optional<std::string>& pose_filter, const TrainSink& sink,
                                              const CancelProbe& cancel);
/// train_contact_model with its failure as TrainingCancelled or Train "{message}: {cause}...".
CalResult<TrainOutcome> train_contact_model_entry(std::span<const CalibrationBag> bags, const std::filesystem::path& out_dir,
                                                  std::optional<std::string> device_sn, std::uint32_t max_epoch,
                                                  const std::optional<std::string>& hand_side_filter,
                                                  const std::optional<std::string>& pose_filter, const TrainSink& sink,
                                                  const CancelProbe& cancel);

/// The calibration arrays of a fitted network over all frames, the staged files, backups of
/// the published model (each file renamed aside to "<name>.bak.<seconds>", a counter added when
/// that is taken; a failed rename only warns), the publication and the result.
TrainResult<TrainOutcome> calibrate_and_publish(const ContactNetT<float>& net, const TrainingData& data,
                                                const std::filesystem::path& out_dir, std::optional<std::string> device_sn,
                                                std::uint32_t epochs, float best_val, const TrainSink& sink,
                                                const CancelProbe& cancel);

struct InstalledModelReport {
  std::uint64_t alive_taxels = 0;
  bool loaded = false;
  bool any_finite_threshold = false;
};
/// What the model installed in `model_dir` (relative to the working directory when it is not
/// absolute) covers; {0, false, false} without a model.
CalResult<InstalledModelReport> installed_model_check(const std::filesystem::path& model_dir);

}  // namespace tovi_tactile_calibrator
