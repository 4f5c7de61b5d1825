#include "tovi_core/platform/thread.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/platform/thread_exit.hpp"

#include "win32.hpp"

#include <bit>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "thread_detail.hpp"
#include "tovi_core/platform/system.hpp"

#include <cxxabi.h>

namespace tovi_core::platform {

namespace {

// Thread-local objects live in storage of libgcc's emulated TLS, which a thread frees from a
// pthread key's destructor when it ends; the C++ runtime runs their destructors from a key of its
// own. The keys' destructors run in the order the keys were made, and the emulated TLS makes its
// key first (a thread-local object exists before its destructor is registered), so every
// destructor ran on freed storage and corrupted the heap. The C++ runtime's key is made here,
// before any thread-local object of this module (program or DLL) is touched, so that the
// destructors run while their storage is still there. Registering a destructor makes the key;
// this one is the main thread's, for an object that needs nothing done.
//
// The module that holds this code (the DLL, or a program built with the library) is pinned here
// first, as it loads: it stays mapped until the process ends, and FreeLibrary, from any thread,
// only lets go of the caller's reference. The C++ runtime's thread-exit registration holds a
// reference to the DLL for the thread that registered, which it lets go of when that thread
// ends; a DLL freed by the host before then was unloaded from inside the ending thread's own
// clean-up, under the loader lock, and a static destructor there waited for a lock of the
// threading library that no thread would let go, so the thread never ended and the process
// hung. The library's threads, its state and the calls it registered for threads' ends and the
// process's exit outlive any one caller's use, so nothing of it is ever unloaded.
void no_cleanup(void*) {}
int g_no_object;
struct DestructorKeyFirst {
  DestructorKeyFirst() {
    HMODULE self = nullptr;
    (void)::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                               reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&no_cleanup)), &self);
    (void)__cxxabiv1::__cxa_thread_atexit(&no_cleanup, &g_no_object, nullptr);
  }
};
__attribute__((init_priority(101))) DestructorKeyFirst g_destructor_key_first;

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

DWORD exit_calls_slot();

void WINAPI run_exit_calls(void* p) {
  // At the process's exit the system calls it for the exiting thread before the DLLs' static
  // destructors run, which may still use these objects: the process's end frees them.
  if (p == nullptr || process_ending()) return;
  std::unique_ptr<ExitCalls> list(static_cast<ExitCalls*>(p));
  // A call may register more (a log line at the thread's end makes the line it writes): the slot
  // holds this list while it runs, so that they join it and run before it is gone.
  const DWORD slot = exit_calls_slot();
  (void)::FlsSetValue(slot, list.get());
  while (!list->calls.empty()) {
    const auto [fn, arg] = list->calls.back();
    list->calls.pop_back();
    fn(arg);
  }
  (void)::FlsSetValue(slot, nullptr);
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

bool thread_cpu_time_is_fine() noexcept { return false; }

// The system's wait on an address (WaitOnAddress, Windows 8 on; in KernelBase, looked up once).
// The standard library's std::atomic wait is no substitute here: MinGW's keeps waiters on a
// condition variable that its notify signals without taking the waiters' lock, so a wake that
// falls between a waiter's last look and its sleep is lost, and the waiter sleeps for good.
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
void* word_address(const std::atomic<std::uint32_t>& word) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return const_cast<std::atomic<std::uint32_t>*>(&word);
}
}  // namespace

void wait_on_word(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  const auto& w = address_wait();
  if (w.wait == nullptr) {  // a system without it (older than the library supports)
    word.wait(expected, std::memory_order_acquire);
    return;
  }
  if (word.load(std::memory_order_acquire) != expected) return;
  (void)w.wait(word_address(word), &expected, sizeof expected, INFINITE);
}

void wait_on_word_for(const std::atomic<std::uint32_t>& word, std::uint32_t expected, int timeout_ms) noexcept {
  if (timeout_ms <= 0) return;
  const auto& w = address_wait();
  if (w.wait == nullptr) {  // no timed wait there: a short sleep, the caller looks again
    ::Sleep(1);
    return;
  }
  if (word.load(std::memory_order_acquire) != expected) return;
  (void)w.wait(word_address(word), &expected, sizeof expected, static_cast<DWORD>(timeout_ms));
}

void wake_one_on_word(std::atomic<std::uint32_t>& word) noexcept {
  const auto& w = address_wait();
  if (w.wake_one == nullptr) word.notify_one();
  else w.wake_one(word_address(word));
}

void wake_all_on_word(std::atomic<std::uint32_t>& word) noexcept {
  const auto& w = address_wait();
  if (w.wake_all == nullptr) word.notify_all();
  else w.wake_all(word_address(word));
}

namespace {
static_assert(sizeof(void*) == sizeof(SRWLOCK));
PSRWLOCK srw(void*& word) { return reinterpret_cast<PSRWLOCK>(&word); }
}  // namespace

void SharedMutex::lock() noexcept { ::AcquireSRWLockExclusive(srw(word_)); }
bool SharedMutex::try_lock() noexcept { return ::TryAcquireSRWLockExclusive(srw(word_)) != 0; }
void SharedMutex::unlock() noexcept { ::ReleaseSRWLockExclusive(srw(word_)); }
void SharedMutex::lock_shared() noexcept { ::AcquireSRWLockShared(srw(word_)); }
bool SharedMutex::try_lock_shared() noexcept { return ::TryAcquireSRWLockShared(srw(word_)) != 0; }
void SharedMutex::unlock_shared() noexcept { ::ReleaseSRWLockShared(srw(word_)); }

unsigned usable_cpu_count() noexcept {
  const unsigned all = std::thread::hardware_concurrency();
  DWORD_PTR process = 0, system = 0;
  // A mask covers one processor group (64): a process that may use all of its group counts the
  // machine's processors, the others those of their mask.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0 && process != system) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  return all == 0 ? 1 : all;
}

}  // namespace tovi_core::platform
