#include "status.hpp"

#include <optional>

namespace tovi_sdk_c {
namespace {
thread_local std::optional<std::string> t_last_error;
}  // namespace

void set_last_error_owned(std::string text) {
  if (text.find('\0') != std::string::npos) text = "<error contained NUL>";
  t_last_error = std::move(text);
}

void set_last_error(std::string_view text) { set_last_error_owned(std::string(text)); }

const char* last_error() { return t_last_error ? t_last_error->c_str() : nullptr; }

std::string_view status_name(int status) {
  switch (status) {
    case TOVI_OK: return "Ok";
    case TOVI_ERR_INVALID_ARG: return "ErrInvalidArg";
    case TOVI_ERR_NOT_INITIALIZED: return "ErrNotInitialized";
    case TOVI_ERR_NOT_FOUND: return "ErrNotFound";
    case TOVI_ERR_TIMEOUT: return "ErrTimeout";
    case TOVI_ERR_PROTOCOL: return "ErrProtocol";
    case TOVI_ERR_DISCONNECTED: return "ErrDisconnected";
    case TOVI_ERR_BUFFER_TOO_SMALL: return "ErrBufferTooSmall";
    case TOVI_ERR_UNSUPPORTED: return "ErrUnsupported";
    case TOVI_ERR_CANCELLED: return "ErrCancelled";
    case TOVI_ERR_INVALID_DATA: return "ErrInvalidData";
    case TOVI_ERR_ALGORITHM: return "ErrAlgorithm";
    case TOVI_ERR_NODE_OFFLINE: return "ErrNodeOffline";
    case TOVI_ERR_IO: return "ErrIo";
    case TOVI_ERR_SESSION_EXISTS: return "ErrSessionExists";
    case TOVI_ERR_AMBIGUOUS_TARGET: return "ErrAmbiguousTarget";
    case TOVI_ERR_BUSY: return "ErrBusy";
    case TOVI_ERR_STORAGE: return "ErrStorage";
    default: return "ErrInternal";
  }
}

ToviStatus report_error(ToviStatus status, std::string display_text) {
  set_last_error_owned(std::move(display_text));
  return status;
}

}  // namespace tovi_sdk_c

extern "C" TOVI_API const char* tovi_last_error(void) { return tovi_sdk_c::last_error(); }
