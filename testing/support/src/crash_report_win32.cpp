// Unhandled exceptions and aborts of a test program under Windows (and wine, where a crashed
// program's exit status can be 0): one line on the standard error, then the process ends with a
// status that is not 0. The line is written with WriteFile, never through the C runtime, whose
// locks or heap a crash may have left broken.
#include <windows.h>

#include <csignal>

#include "tovi_testing/crash_report.hpp"

namespace tovi_testing {
namespace {

void write_stderr(const char* text, DWORD size) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(err, text, size, &written, nullptr);
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
  const DWORD code = info != nullptr && info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 0;
  char line[] = "\ntovi-test: unhandled exception 0x00000000\n";
  char* last = line + sizeof line - 3;  // the last hex digit (before the newline and the NUL)
  for (int i = 0; i < 8; ++i) last[-i] = "0123456789abcdef"[(code >> (4 * i)) & 0xf];
  write_stderr(line, sizeof line - 1);
  TerminateProcess(GetCurrentProcess(), code != 0 ? static_cast<UINT>(code) : 3u);
  return EXCEPTION_EXECUTE_HANDLER;
}

void on_abort(int) {
  static const char line[] = "\ntovi-test: abort\n";
  write_stderr(line, sizeof line - 1);
  TerminateProcess(GetCurrentProcess(), 3u);
}

}  // namespace

void report_crashes() {
  SetUnhandledExceptionFilter(on_unhandled);
  std::signal(SIGABRT, on_abort);
}

}  // namespace tovi_testing
