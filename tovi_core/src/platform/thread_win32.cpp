#include "tovi_core/platform/thread.hpp"

#include "win32.hpp"

#include <cstdint>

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

// WaitOnAddress on the word itself (Windows 8 on; KernelBase, looked up once). Not the standard
// library's wait: GCC 12's for this target is a shared condition variable that a notify can miss
// (the waiter checks the word, then sleeps; a notify in between, which does not take the lock,
// wakes nobody), which left blocked receivers asleep for good. Where WaitOnAddress is missing, a
// lock-and-condition-variable pair per address slot whose wakes take the lock.
namespace {

using WaitOnAddressFn = BOOL(WINAPI*)(volatile VOID*, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI*)(PVOID);

struct AddressWait {
  WaitOnAddressFn wait = nullptr;
  WakeByAddressFn wake_one = nullptr;
  WakeByAddressFn wake_all = nullptr;
};

const AddressWait& address_wait() {
  static const AddressWait w = [] {
    AddressWait a;
    HMODULE k = ::GetModuleHandleW(L"kernelbase.dll");
    if (k == nullptr) return a;
    a.wait = reinterpret_cast<WaitOnAddressFn>(reinterpret_cast<void*>(::GetProcAddress(k, "WaitOnAddress")));
    a.wake_one = reinterpret_cast<WakeByAddressFn>(reinterpret_cast<void*>(::GetProcAddress(k, "WakeByAddressSingle")));
    a.wake_all = reinterpret_cast<WakeByAddressFn>(reinterpret_cast<void*>(::GetProcAddress(k, "WakeByAddressAll")));
    if (a.wait == nullptr || a.wake_one == nullptr || a.wake_all == nullptr) a = AddressWait{};
    return a;
  }();
  return w;
}

struct WaitSlot {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
};

WaitSlot& slot_for(const void* addr) {
  static WaitSlot slots[64];
  return slots[(reinterpret_cast<std::uintptr_t>(addr) >> 2) % 64];
}

void wake_slot(const void* addr) {
  WaitSlot& s = slot_for(addr);
  ::AcquireSRWLockExclusive(&s.lock);
  ::ReleaseSRWLockExclusive(&s.lock);
  ::WakeAllConditionVariable(&s.cv);  // the slot is shared: every waiter looks at its own word again
}

}  // namespace

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  auto* addr = const_cast<std::atomic<std::uint32_t>*>(&word);
  if (const auto& w = address_wait(); w.wait != nullptr) {
    (void)w.wait(addr, &expected, sizeof expected, INFINITE);
    return;
  }
  WaitSlot& s = slot_for(addr);
  ::AcquireSRWLockExclusive(&s.lock);
  if (word.load(std::memory_order_acquire) == expected) (void)::SleepConditionVariableSRW(&s.cv, &s.lock, INFINITE, 0);
  ::ReleaseSRWLockExclusive(&s.lock);
}

void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept {
  if (timeout_ms <= 0) return;
  auto* addr = const_cast<std::atomic<std::uint32_t>*>(&word);
  if (const auto& w = address_wait(); w.wait != nullptr) {
    (void)w.wait(addr, &expected, sizeof expected, static_cast<DWORD>(timeout_ms));
    return;
  }
  WaitSlot& s = slot_for(addr);
  ::AcquireSRWLockExclusive(&s.lock);
  if (word.load(std::memory_order_acquire) == expected) {
    (void)::SleepConditionVariableSRW(&s.cv, &s.lock, static_cast<DWORD>(timeout_ms), 0);
  }
  ::ReleaseSRWLockExclusive(&s.lock);
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
  if (const auto& w = address_wait(); w.wake_one != nullptr) return w.wake_one(&word);
  wake_slot(&word);
}

void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
  if (const auto& w = address_wait(); w.wake_all != nullptr) return w.wake_all(&word);
  wake_slot(&word);
}

}  // namespace tovi_core::platform
