// Counts process-heap allocations made through operator new while armed on the calling thread.
// Replaces the global operator new, so include it in exactly one translation unit per executable.
#pragma once

#include <cstdlib>
#include <new>

namespace murel::testing {

inline thread_local bool g_alloc_armed = false;
inline thread_local long g_alloc_count = 0;

// Runs f and returns the number of operator-new calls it made on this thread.
template <class F>
long count_allocations(F&& f) {
  g_alloc_count = 0;
  g_alloc_armed = true;
  f();
  g_alloc_armed = false;
  return g_alloc_count;
}

}  // namespace murel::testing

// Kept out of line so the compiler does not pair the inlined malloc/free with new/delete expressions.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (murel::testing::g_alloc_armed) ++murel::testing::g_alloc_count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
