#pragma once
// Status codes and the per-thread last-error text of the C interface.

#include <string>
#include <string_view>

#include "tovi/tovi.h"

namespace tovi_sdk_c {

// Stores the text as this thread's last error (a text holding a NUL byte is
// stored as "<error contained NUL>").
void set_last_error(std::string_view text);
void set_last_error_owned(std::string text);
// The stored text or nullptr.
const char* last_error();

// The status's text form ("Ok", "ErrInvalidArg", ...); unknown values are "ErrInternal".
std::string_view status_name(int status);

// The common error exit: stores the display text, returns the status.
ToviStatus report_error(ToviStatus status, std::string display_text);

}  // namespace tovi_sdk_c
