#pragma once
// Work for the end of a thread, and a thread's own objects that need destroying then:
//
//   thread_local std::string* t_line = nullptr;          // a pointer: nothing to destroy
//   std::string& line = platform::thread_owned(t_line);  // made on first use, destroyed at the thread's end
//
// instead of `thread_local std::string line;`. A thread_local's destructor runs too early for the
// library: on POSIX the C library destroys the exiting thread's thread-local objects (the main
// thread's, at the return from main or exit()) before it runs the exit handlers, the host's
// atexit handlers and the library's own, which then used freed memory; and the Windows toolchain
// emulates thread-local storage and frees a thread's block of it before it runs the destructors
// of the objects in it. No thread_local of the library has a destructor.

#include <memory>

namespace tovi_core::platform {

// Calls fn(arg) when the calling thread ends, after the calls registered later; not for a
// thread still running when the process exits, nor for the thread that exits it (the main
// thread when main returns): what it registered stays until the process ends, for the exit
// handlers that run on it. A call may register more, which run after it. Throws
// std::bad_alloc when out of memory.
void at_thread_exit(void (*fn)(void*), void* arg);

// Whether the calls at a thread's end still find its thread-local storage: on POSIX they do; on
// Windows the toolchain's emulated storage of a thread is freed before them (a later use there
// makes it anew, every pointer null).
#if defined(_WIN32)
inline constexpr bool kExitCallsSeeThreadLocals = false;
#else
inline constexpr bool kExitCallsSeeThreadLocals = true;
#endif

// The calling thread's T in `slot` (a thread_local pointer of the caller, null at first): made
// on first use and destroyed when the thread ends (as at_thread_exit runs its calls), the slot
// then null again, so that a use after it (from a later call at the thread's end) makes a new one.
template <class T>
T& thread_owned(T*& slot) {
  if (slot == nullptr) {
    auto made = std::make_unique<T>();
    if constexpr (kExitCallsSeeThreadLocals) {
      at_thread_exit(
          [](void* s) {
            T*& owned = *static_cast<T**>(s);
            T* p = owned;
            owned = nullptr;
            delete p;
          },
          &slot);
    } else {
      at_thread_exit([](void* p) { delete static_cast<T*>(p); }, made.get());
    }
    slot = made.release();
  }
  return *slot;
}

}  // namespace tovi_core::platform
