#include "tovi_core/platform/system.hpp"

#include "win32.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tovi_core::platform {

bool process_ending() {
  // ntdll's own flag for the detach at the process's exit, looked up once (no import needed).
  using Query = BOOLEAN(WINAPI*)();
  static const Query query = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr
               ? reinterpret_cast<Query>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
               : nullptr;
  }();
  return query != nullptr && query() != 0;
}

void run_at_process_exit(void (*fn)()) {
  // This module is never unloaded once registered there (a FreeLibrary would leave the entry
  // pointing nowhere).
  HMODULE self = nullptr;
  const BOOL pinned = ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                           reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(fn)), &self);
  using AtExit = int(__cdecl*)(void (*)());
  const HMODULE crt = ::GetModuleHandleW(L"msvcrt.dll");
  const auto crt_atexit =
      crt != nullptr ? reinterpret_cast<AtExit>(reinterpret_cast<void*>(::GetProcAddress(crt, "atexit"))) : nullptr;
  if (pinned && crt_atexit != nullptr && crt_atexit(fn) == 0) return;
  std::atexit(fn);
}

std::int64_t process_id() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

ProcessState process_state(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return ProcessState::Unknown;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    // No such process gives "invalid parameter"; anything else (access denied) means it exists.
    return ::GetLastError() == ERROR_INVALID_PARAMETER ? ProcessState::Gone : ProcessState::Unknown;
  }
  // An ended process stays signalled (and keeps its id) while a handle to it is open.
  const DWORD wait = ::WaitForSingleObject(h, 0);
  DWORD code = 0;
  const BOOL ok = ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  if (wait == WAIT_TIMEOUT) return ProcessState::Alive;
  if (wait == WAIT_OBJECT_0) return ProcessState::Gone;
  if (!ok) return ProcessState::Unknown;
  return code == STILL_ACTIVE ? ProcessState::Alive : ProcessState::Gone;
}

std::string user_tag() {
  wchar_t buf[257];
  DWORD n = 257;
  std::string name;
  if (::GetUserNameW(buf, &n) && n > 1) name = win32::narrow(std::wstring_view(buf, n - 1));
  // Only characters that are safe in a file name on every system.
  std::string out;
  for (char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    out += safe ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") out = "user";
  return out;
}

bool utc_time(std::time_t t, std::tm& out) { return ::gmtime_s(&out, &t) == 0; }
bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

std::string_view system_name() { return "Win"; }

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
  }
};

}  // namespace

// The hardware model as PowerShell reports it. The program is taken from the system directory by
// its full path (never searched for in the current directory or PATH); its output is read
// through a pipe, at most 4 KiB, and it gets 15 s before it is ended.
std::optional<std::string> host_model_text() {
  constexpr std::size_t kLimit = 4096;
  constexpr auto kTimeout = std::chrono::seconds(15);

  wchar_t sysdir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(sysdir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  const std::wstring exe = std::wstring(sysdir, n) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::wstring cmd =
      L"powershell -NoProfile -Command \"(Get-CimInstance -ClassName Win32_ComputerSystem).Model\"";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!::CreatePipe(&rd, &wr, &inherit, 0)) return std::nullopt;
  Handle read_end(rd), write_end(wr);
  ::SetHandleInformation(read_end.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr));
  if (nul.h == nullptr) return std::nullopt;

  // Only the two handles meant for the child are inherited.
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::nullopt;
  HANDLE inherited[2] = {write_end.h, nul.h};
  const bool listed = ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  sizeof inherited, nullptr, nullptr) != 0;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = write_end.h;
  si.StartupInfo.hStdError = nul.h;
  si.lpAttributeList = listed ? attrs : nullptr;
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return std::nullopt;
  Handle process(pi.hProcess), thread(pi.hThread);
  write_end.reset();  // the child holds the only write end: the pipe ends when it does

  std::string out;
  bool too_long = false;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  for (;;) {
    DWORD avail = 0;
    if (!::PeekNamedPipe(read_end.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: all read
    if (avail > 0) {
      char buf[512];
      DWORD got = 0;
      if (!::ReadFile(read_end.h, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0) break;
      out.append(buf, got);
      if (out.size() > kLimit) {
        too_long = true;
        break;
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      too_long = true;
      break;
    }
    ::WaitForSingleObject(process.h, 20);
  }
  if (too_long) {
    ::TerminateProcess(process.h, 1);
    ::WaitForSingleObject(process.h, 1000);
    return std::nullopt;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(process.h, static_cast<DWORD>(std::max<std::int64_t>(0, left.count()))) != WAIT_OBJECT_0) {
    ::TerminateProcess(process.h, 1);
    return std::nullopt;
  }
  DWORD code = 1;
  if (!::GetExitCodeProcess(process.h, &code) || code != 0) return std::nullopt;
  return out;
}

namespace {
std::mutex& env_mutex() {
  static std::mutex* m = new std::mutex;  // never destroyed: threads may read at exit
  return *m;
}
}  // namespace

// The process environment itself (not the C runtime's copy), read and written as wide text.
std::optional<std::string> env_var(const char* name) {
  std::lock_guard lock(env_mutex());
  const std::wstring wname = win32::widen(name);
  const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  if (got >= n) return std::nullopt;
  value.resize(got);
  return win32::narrow(value);
}

void set_env_var(const char* name, const std::string& value) {
  std::lock_guard lock(env_mutex());
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), win32::widen(value).c_str());
}

void unset_env_var(const char* name) {
  std::lock_guard lock(env_mutex());
  ::SetEnvironmentVariableW(win32::widen(name).c_str(), nullptr);
}

}  // namespace tovi_core::platform
