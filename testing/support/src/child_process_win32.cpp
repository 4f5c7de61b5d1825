#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cwctype>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "tovi_testing/child_process.hpp"

namespace tovi_testing {
namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// One argument as the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') cmd.append(backslashes * 2 + 1, L'\\');
    else cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

bool same_key(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(a[i]) != std::towupper(b[i])) return false;
  }
  return true;
}

// Handles are made inheritable only while one child is created, so that a child started by
// another thread at the same time does not inherit this one's pipe (and keep it open).
std::mutex g_spawn;

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                           bool with_stderr) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  std::wstring cmd;
  for (const auto& a : argv) {
    if (!cmd.empty()) cmd += L' ';
    append_quoted(cmd, widen(a));
  }
  // The environment block: ours, with `env` added or replacing (names compare without case).
  std::wstring block;
  if (wchar_t* all = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = all; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring_view var(e);
      const std::wstring_view key = var.substr(0, var.find(L'=', 1));
      bool replaced = false;
      for (const auto& [k, v] : env) replaced = replaced || same_key(widen(k), key);
      if (!replaced) (block += var) += L'\0';
    }
    ::FreeEnvironmentStringsW(all);
  }
  for (const auto& [k, v] : env) ((block += widen(k)) += L'=' + widen(v)) += L'\0';
  block += L'\0';

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) throw std::runtime_error("CreatePipe");
  PROCESS_INFORMATION pi{};
  BOOL made = FALSE;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> lock(g_spawn);
    ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = write_end;
    si.hStdError = with_stderr ? write_end : ::GetStdHandle(STD_ERROR_HANDLE);
    made = ::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, block.data(), nullptr, &si, &pi);
    error = ::GetLastError();
    ::CloseHandle(write_end);
  }
  if (!made) {
    ::CloseHandle(read_end);
    throw std::runtime_error("cannot start " + argv[0] + " (error " + std::to_string(error) + ")");
  }
  ::CloseHandle(pi.hThread);
  pid_ = pi.dwProcessId;
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(read_end);
    return;
  }
  out_ = ::_fdopen(fd, "rb");
}

void ChildProcess::signal(int sig) {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (sig != SIGKILL && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid_)) &&
      ::WaitForSingleObject(h, 10000) == WAIT_OBJECT_0) {
    return;
  }
  ::TerminateProcess(h, 137);
}

int ChildProcess::reap() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  ::WaitForSingleObject(h, INFINITE);
  DWORD code = 0;
  const bool got = ::GetExitCodeProcess(h, &code) != 0;
  ::CloseHandle(h);
  handle_ = 0;
  pid_ = -1;
  return got ? static_cast<int>(code) : -1;
}

std::string self_exe() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tovi_testing
