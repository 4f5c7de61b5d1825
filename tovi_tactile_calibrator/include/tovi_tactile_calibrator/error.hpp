#pragma once
// CalibratorError: the one failure value of the tactile contact-model library (bags, model
// files, publication, loading, training). Its display texts are part of the interface:
//
//   auto r = tovi_tactile_calibrator::read_bag_file(path);
//   if (!r) fmt::print("{}\n", r.error().to_string());   // "invalid calibration bag: ..."

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/result.hpp"

namespace tovi_tactile_calibrator {

using IoError = tovi_core::platform::IoError;

enum class CalibratorErrorKind : std::uint8_t {
  InvalidBag,         // reason
  ModelLoad,          // path, reason
  ModelParse,         // reason
  Unsupported,        // reason
  Contract,           // reason
  Train,              // reason
  TrainingCancelled,  // nothing
  Io,                 // io
  IoCtx,              // reason (the context), io (the source)
};

struct CalibratorError {
  CalibratorErrorKind kind = CalibratorErrorKind::ModelParse;
  std::string reason;             // text payload; the context of IoCtx
  std::filesystem::path path;     // ModelLoad
  std::optional<IoError> io;      // Io, IoCtx

  static CalibratorError invalid_bag(std::string reason);
  static CalibratorError model_load(std::filesystem::path path, std::string reason);
  static CalibratorError model_parse(std::string reason);
  static CalibratorError unsupported(std::string reason);
  static CalibratorError contract(std::string reason);
  static CalibratorError train(std::string reason);
  static CalibratorError training_cancelled();
  static CalibratorError from_io(IoError e);
  static CalibratorError io_ctx(std::string context, IoError source);

  /// "invalid calibration bag: {}", "contact model load failed at {}: {}", "model parse: {}", ...
  std::string to_string() const;
  /// The variant name and its payload: `ModelParse("...")`, `ModelLoad { path: "...", reason: "..." }`.
  std::string debug_string() const;
  /// The underlying I/O error of IoCtx; null for every other variant (Io is transparent and
  /// an I/O error links to nothing further).
  const IoError* source() const;
  std::string_view variant_name() const;
};

template <class T>
using CalResult = tovi_core::Result<T, CalibratorError>;

/// The error the training loop fails with when it is asked to stop.
struct TrainingCancellationMarker {
  std::string to_string() const { return "training cancelled"; }
  std::string debug_string() const { return "TrainingCancellationMarker"; }
};

}  // namespace tovi_tactile_calibrator
