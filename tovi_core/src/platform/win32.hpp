#pragma once
// Helpers shared by the Windows files of the platform layer (never included elsewhere).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "tovi_core/platform/io_error.hpp"

namespace tovi_core::platform::win32 {

// UTF-8 <-> UTF-16 through the wide-character API; invalid input is replaced (U+FFFD), never
// dropped silently.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The errno value that stands for a Windows error, 0 when there is none.
int errno_from(DWORD error);
// An IoError for a Windows error: its errno value when one fits, else the system's own text
// followed by "(os error N)".
IoError from_error(DWORD error);
inline IoError last_error() { return from_error(::GetLastError()); }

// The system's message for a Windows error (no trailing line break).
std::string error_text(DWORD error);

}  // namespace tovi_core::platform::win32
