#include "tovi_core/platform/thread.hpp"

#include "win32.hpp"

#include "thread_detail.hpp"

namespace tovi_core::platform {

namespace {

// SetThreadDescription and GetThreadDescription exist from Windows 10 1607 on; they are looked
// up at run time so that the library still loads where they are missing.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <class F>
F kernel_function(const char* name) {
  HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
  if (k == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(k, name)));
}

}  // namespace

void detail::set_os_thread_name(const std::string& name) {
  static const auto set = kernel_function<SetDescription>("SetThreadDescription");
  if (set != nullptr) (void)set(::GetCurrentThread(), win32::widen(name).c_str());
}

std::string os_thread_name() {
  static const auto get = kernel_function<GetDescription>("GetThreadDescription");
  if (get == nullptr) return {};
  PWSTR p = nullptr;
  if (FAILED(get(::GetCurrentThread(), &p)) || p == nullptr) return {};
  std::string out = win32::narrow(p);
  ::LocalFree(p);
  return out;
}

std::int64_t current_thread_cpu_ns() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) { return (std::int64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}

// The standard library's wait on an address is WaitOnAddress here.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  word.wait(expected, std::memory_order_acquire);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
  word.notify_one();
}

void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
  word.notify_all();
}

}  // namespace tovi_core::platform
