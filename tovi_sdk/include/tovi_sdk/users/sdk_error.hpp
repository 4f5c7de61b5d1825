#pragma once
// The SDK error as the user store reports it: a kind and its text. Only the kinds the user
// store raises carry their exact message form here; the full error type of the device layer
// takes this one's place when it lands (same kind names, same display texts).
//
//   return make_err(SdkError::internal(fmt::format("failed to read {}: {}", p, e)));
//   err.to_string()   // "Internal error: failed to read ..."

#include <cstdint>
#include <string>

#include "tovi_core/result.hpp"

namespace tovi_sdk {

enum class SdkErrorKind : std::uint8_t {
  PathNotFound = 5,
  ParamNotSet = 6,
  UnsupportedOperation = 18,
  InvalidData = 23,
  Internal = 24,
};

struct SdkError {
  SdkErrorKind kind = SdkErrorKind::Internal;
  std::string text;

  static SdkError internal(std::string t) { return {SdkErrorKind::Internal, std::move(t)}; }
  static SdkError invalid_data(std::string t) { return {SdkErrorKind::InvalidData, std::move(t)}; }
  static SdkError path_not_found(std::string t) { return {SdkErrorKind::PathNotFound, std::move(t)}; }
  static SdkError param_not_set(std::string t) { return {SdkErrorKind::ParamNotSet, std::move(t)}; }
  static SdkError unsupported(std::string t) { return {SdkErrorKind::UnsupportedOperation, std::move(t)}; }

  /// The display text ("Internal error: {}", "Invalid data: {}", "Path not found: {}", ...).
  std::string to_string() const;
  friend bool operator==(const SdkError&, const SdkError&) = default;
};

template <class T>
using SdkResult = tovi_core::Result<T, SdkError>;

}  // namespace tovi_sdk
