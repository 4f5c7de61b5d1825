/*
 * Turns an SdkError into one line of text, a prefix picked by its kind followed by its own text,
 * with the internal prefix also covering unlisted kinds.
 */
#include "tovi_sdk/users/sdk_error.hpp"

namespace tovi_sdk {

std::string SdkError::to_string() const {
  switch (kind) {
    case SdkErrorKind::PathNotFound: return "Path not found: " + text;
    case SdkErrorKind::ParamNotSet: return "Parameter not set: " + text;
    case SdkErrorKind::UnsupportedOperation: return "Unsupported operation: " + text;
    case SdkErrorKind::InvalidData: return "Invalid data: " + text;
    case SdkErrorKind::Internal: break;
  }
  return "Internal error: " + text;
}

}  // namespace tovi_sdk
