/*
 * Builds CalibratorError values and turns them into text. The factory functions fill one record
 * whose kind decides which of reason, path and io carry meaning, so kind has to be read before the
 * other fields. to_string gives the sentence for people, debug_string the structured form with
 * quoted fields, and source exposes the I/O error beneath a contextual one.
 */
#include "tovi_tactile_calibrator/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tovi_tactile_calibrator {

namespace {

// Shared by the factories below: path and io stay at their defaults, and a factory that needs them
// sets them afterwards.
CalibratorError with(CalibratorErrorKind k, std::string reason) {
  CalibratorError e;
  e.kind = k;
  e.reason = std::move(reason);
  return e;
}

// A text as a quoted literal with the usual escapes.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

std::string io_debug(const IoError& e) {
  if (e.is_os_error()) {
    const char* text = std::strerror(e.code);
    return fmt::format("Os {{ code: {}, message: {} }}", e.code, quote_text(text ? text : ""));
  }
  // An error without an OS code has only its own message to show.
  return fmt::format("Custom {{ message: {} }}", quote_text(e.message));
}

}  // namespace

CalibratorError CalibratorError::invalid_bag(std::string r) { return with(CalibratorErrorKind::InvalidBag, std::move(r)); }
CalibratorError CalibratorError::model_load(std::filesystem::path p, std::string r) {
  CalibratorError e = with(CalibratorErrorKind::ModelLoad, std::move(r));
  e.path = std::move(p);
  return e;
}
CalibratorError CalibratorError::model_parse(std::string r) { return with(CalibratorErrorKind::ModelParse, std::move(r)); }
CalibratorError CalibratorError::unsupported(std::string r) { return with(CalibratorErrorKind::Unsupported, std::move(r)); }
CalibratorError CalibratorError::contract(std::string r) { return with(CalibratorErrorKind::Contract, std::move(r)); }
CalibratorError CalibratorError::train(std::string r) { return with(CalibratorErrorKind::Train, std::move(r)); }
CalibratorError CalibratorError::training_cancelled() { return with(CalibratorErrorKind::TrainingCancelled, {}); }
CalibratorError CalibratorError::from_io(IoError io) {
  CalibratorError e = with(CalibratorErrorKind::Io, {});
  e.io = std::move(io);
  return e;
}
// The context is kept in reason, so to_string prints it before the I/O text, as in "inspect /m:
// ...".
CalibratorError CalibratorError::io_ctx(std::string context, IoError source) {
  CalibratorError e = with(CalibratorErrorKind::IoCtx, std::move(context));
  e.io = std::move(source);
  return e;
}

std::string_view CalibratorError::variant_name() const {
  switch (kind) {
    case CalibratorErrorKind::InvalidBag: return "InvalidBag";
    case CalibratorErrorKind::ModelLoad: return "ModelLoad";
    case CalibratorErrorKind::ModelParse: return "ModelParse";
    case CalibratorErrorKind::Unsupported: return "Unsupported";
    case CalibratorErrorKind::Contract: return "Contract";
    case CalibratorErrorKind::Train: return "Train";
    case CalibratorErrorKind::TrainingCancelled: return "TrainingCancelled";
    case CalibratorErrorKind::Io: return "Io";
    case CalibratorErrorKind::IoCtx: return "IoCtx";
  }
  // Reached only if kind holds a value outside the enumerators, since the switch has no default.
  return "ModelParse";
}

std::string CalibratorError::to_string() const {
  // Computed before the switch because Io and IoCtx both use it; an absent io gives empty text.
  std::string io_text = io ? io->to_string() : std::string();
  switch (kind) {
    case CalibratorErrorKind::InvalidBag: return fmt::format("invalid calibration bag: {}", reason);
    case CalibratorErrorKind::ModelLoad: return fmt::format("contact model load failed at {}: {}", path.string(), reason);
    case CalibratorErrorKind::ModelParse: return fmt::format("model parse: {}", reason);
    case CalibratorErrorKind::Unsupported: return fmt::format("unsupported: {}", reason);
    case CalibratorErrorKind::Contract: return fmt::format("contract violation: {}", reason);
    case CalibratorErrorKind::Train: return fmt::format("training failed: {}", reason);
    case CalibratorErrorKind::TrainingCancelled: return "training cancelled";
    case CalibratorErrorKind::Io: return io_text;
    case CalibratorErrorKind::IoCtx: return fmt::format("{}: {}", reason, io_text);
  }
  return reason;
}

std::string CalibratorError::debug_string() const {
  switch (kind) {
    case CalibratorErrorKind::ModelLoad:
      return fmt::format("ModelLoad {{ path: {}, reason: {} }}", quote_text(path.string()), quote_text(reason));
    case CalibratorErrorKind::TrainingCancelled: return "TrainingCancelled";
    case CalibratorErrorKind::Io: return fmt::format("Io({})", io ? io_debug(*io) : std::string());
    case CalibratorErrorKind::IoCtx:
      return fmt::format("IoCtx {{ context: {}, source: {} }}", quote_text(reason), io ? io_debug(*io) : std::string());
    // The kinds that carry a reason alone share this form: InvalidBag with the reason a"b prints
    // as InvalidBag("a\"b").
    default: return fmt::format("{}({})", variant_name(), quote_text(reason));
  }
}

// The pointer refers to this object's own io and is valid only as long as the error lives and io
// is not replaced. Io gives null although it holds an I/O error, because its to_string already is
// that error's text.
const IoError* CalibratorError::source() const {
  if (kind == CalibratorErrorKind::IoCtx && io) return &*io;
  return nullptr;
}

}  // namespace tovi_tactile_calibrator
