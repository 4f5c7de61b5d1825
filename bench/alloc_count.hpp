#pragma once
// Counts heap allocations for a benchmark program: replaces the global operator new, so every
// allocation of the process (the libraries' included) adds one to `g_allocs`. Include it from
// the program's one source file only: a replacement operator new is defined once per program.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<std::uint64_t> g_allocs{0};

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
