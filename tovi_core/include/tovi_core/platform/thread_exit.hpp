#pragma once
// Work for the end of a thread, and a thread's own objects that need destroying then:
//
//   thread_local std::string* t_line = nullptr;          // a pointer: nothing to destroy
//   std::string& line = platform::thread_owned(t_line);  // made on first use, destroyed at the thread's end
//
// instead of `thread_local std::string line;`: the Windows toolchain emulates thread-local
// storage and frees a thread's block of it before it runs the destructors of the objects in
// it, which then run on freed memory. No thread_local of the library has a destructor.

#include <memory>

namespace tovi_core::platform {

// Calls fn(arg) when the calling thread ends, after the calls registered later; not for a
// thread still running when the process exits. Throws std::bad_alloc when out of memory.
void at_thread_exit(void (*fn)(void*), void* arg);

// The calling thread's T in `slot` (a thread_local pointer of the caller, null at first): made
// on first use and destroyed when the thread ends.
template <class T>
T& thread_owned(T*& slot) {
  if (slot == nullptr) {
    auto made = std::make_unique<T>();
    at_thread_exit([](void* p) { delete static_cast<T*>(p); }, made.get());
    slot = made.release();
  }
  return *slot;
}

}  // namespace tovi_core::platform
