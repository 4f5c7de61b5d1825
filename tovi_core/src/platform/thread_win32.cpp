#include "tovi_core/platform/thread.hpp"
#include "tovi_core/platform/thread_exit.hpp"

#include "win32.hpp"

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "thread_detail.hpp"
#include "tovi_core/platform/system.hpp"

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

// The calls for the thread's end hang off a fiber-local slot, whose callback the system calls
// when the thread ends (before the DLLs hear of it); nothing of it lives in the toolchain's
// emulated thread-local storage, which is freed before the destructors of its objects run.
struct ExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
};

void WINAPI run_exit_calls(void* p) {
  // At the process's exit the system calls it for the exiting thread before the DLLs' static
  // destructors run, which may still use these objects: the process's end frees them.
  if (p == nullptr || process_ending()) return;
  std::unique_ptr<ExitCalls> list(static_cast<ExitCalls*>(p));
  while (!list->calls.empty()) {
    const auto [fn, arg] = list->calls.back();
    list->calls.pop_back();
    fn(arg);
  }
}

DWORD exit_calls_slot() {
  static const DWORD slot = [] {
    // The callback is this module's: it stays loaded while threads may end (a FreeLibrary
    // would leave the slot's callback pointing nowhere).
    HMODULE self = nullptr;
    (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                               reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&run_exit_calls)), &self);
    (void)process_ending();  // its one-time look-up made now, not while a thread ends
    return ::FlsAlloc(&run_exit_calls);
  }();
  return slot;
}

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
  const DWORD slot = exit_calls_slot();
  if (slot == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
  auto* list = static_cast<ExitCalls*>(::FlsGetValue(slot));
  if (list == nullptr) {
    auto made = std::make_unique<ExitCalls>();
    if (!::FlsSetValue(slot, made.get())) throw std::bad_alloc();
    list = made.release();
  }
  list->calls.emplace_back(fn, arg);
}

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

// The system's wait on an address (WaitOnAddress), called directly: the standard library's
// atomic wait of this toolchain has no such wait here and falls back to a mutex and condition
// variable that a notify does not take, so a wake-up that comes between its last look and its
// sleep is lost and the waiter sleeps for good.
void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  // It returns at once when the word no longer holds `expected`; a spurious return is looked at
  // again by the caller.
  (void)::WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &expected, sizeof expected, INFINITE);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
  ::WakeByAddressSingle(&word);
}

void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
  ::WakeByAddressAll(&word);
}

}  // namespace tovi_core::platform
