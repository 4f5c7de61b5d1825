#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <tlhelp32.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovi_testing/thread_stats.hpp"

namespace tovi_testing {

namespace {

// GetThreadDescription exists from Windows 10 1607 on: looked up at run time, as the library
// does.
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
GetDescription get_description() {
  static const auto f = [] {
    HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    return k == nullptr ? nullptr
                        : reinterpret_cast<GetDescription>(reinterpret_cast<void*>(::GetProcAddress(k, "GetThreadDescription")));
  }();
  return f;
}

std::string narrow(const wchar_t* w) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.pop_back();  // the NUL
  return s;
}

struct ThreadName {
  std::string name;
  std::uint64_t created = 0;  // 100 ns units since 1601
};

// The description of one thread of this process; none when it has ended meanwhile.
std::optional<ThreadName> describe(DWORD tid) {
  HANDLE h = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
  if (h == nullptr) return std::nullopt;
  std::optional<ThreadName> out;
  DWORD code = 0;
  // A thread that has ended stays in the system's list while handles to it are open.
  if (::GetExitCodeThread(h, &code) && code == STILL_ACTIVE) {
    out.emplace();
    if (const auto get = get_description()) {
      PWSTR p = nullptr;
      if (SUCCEEDED(get(h, &p)) && p != nullptr) {
        out->name = narrow(p);
        ::LocalFree(p);
      }
    }
    FILETIME created{}, ended{}, kernel{}, user{};
    if (::GetThreadTimes(h, &created, &ended, &kernel, &user)) {
      out->created = (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
  }
  ::CloseHandle(h);
  return out;
}

std::vector<ThreadName> this_process_threads() {
  std::vector<ThreadName> out;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  const DWORD pid = ::GetCurrentProcessId();
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  constexpr DWORD kNeeded = offsetof(THREADENTRY32, th32OwnerProcessID) + sizeof te.th32OwnerProcessID;
  for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
    if (te.dwSize >= kNeeded && te.th32OwnerProcessID == pid) {
      if (auto t = describe(te.th32ThreadID)) out.push_back(std::move(*t));
    }
    te.dwSize = sizeof te;
  }
  ::CloseHandle(snap);
  return out;
}

}  // namespace

bool thread_stats_available() { return false; }
std::chrono::nanoseconds thread_processor_wait() { return {}; }
ProcessorWait::ProcessorWait() = default;
std::chrono::nanoseconds ProcessorWait::so_far() const { return {}; }
long voluntary_switches(const std::string&) { return 0; }
ThreadTotals named_thread_totals(std::string_view) { return {}; }

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (auto& t : this_process_threads()) out.push_back(std::move(t.name));
  return out;
}

int threads_named(std::string_view prefix) {
  int n = 0;
  for (const auto& t : this_process_threads()) {
    if (t.name.starts_with(prefix)) ++n;
  }
  return n;
}

std::string main_thread_name() {
  // The process's first thread: the one created first.
  const auto all = this_process_threads();
  const ThreadName* first = nullptr;
  for (const auto& t : all) {
    if (first == nullptr || t.created < first->created) first = &t;
  }
  return first != nullptr ? first->name : std::string();
}

double process_cpu_seconds() {
  FILETIME created, ended, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) { return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

}  // namespace tovi_testing
