// Thread-local objects with destructors under mingw-w64 (GCC's emulated thread-local storage over
// winpthreads). At a thread's exit winpthreads runs its keys' destructors in the order the keys
// were made: libgcc's key frees the thread's thread-local storage, libstdc++'s key runs the
// destructors of the thread's thread-local objects. libgcc makes its key at the first access to
// any thread-local variable, libstdc++ at the first registration of such a destructor, which
// always comes later: so the storage was freed before the destructors ran on it, a use after
// free at every thread exit. One registration before anything else runs makes libstdc++'s key the
// first, and the destructors run while their storage is still there.
#include <cstddef>

extern "C" int __cxa_thread_atexit(void (*dtor)(void*), void* obj, void* dso_handle);

namespace {

int g_anchor;

struct DestructorsFirst {
  DestructorsFirst() { (void)__cxa_thread_atexit([](void*) {}, &g_anchor, nullptr); }
};

// Before every constructor of default priority (and so before any of ours touches a
// thread-local variable).
__attribute__((init_priority(101))) DestructorsFirst g_destructors_first;

}  // namespace

// Named by the link (tovi_core/CMakeLists.txt) so that every program and the DLL keep this file.
extern "C" void tovi_platform_thread_exit_order() {}
