// Counts process-heap allocations made through operator new while armed on the calling thread.
// Replaces the global operator new, so include it in exactly one translation unit per executable.
// Sanitizer builds keep their own allocator: there the counter is off and counting tests skip.
#pragma once

#include <cstdlib>
#include <new>

namespace veq_testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCountingAllocations = false;
#else
inline constexpr bool kCountingAllocations = true;
#endif

inline thread_local bool g_alloc_armed = false;
inline thread_local long g_alloc_count = 0;

// Runs f and returns the number of operator-new calls it made on this thread (0 when counting is off).
template <class F>
long count_allocations(F&& f) {
  g_alloc_count = 0;
  g_alloc_armed = true;
  f();
  g_alloc_armed = false;
  return g_alloc_count;
}

}  // namespace veq_testing

namespace murel::testing {
using veq_testing::count_allocations;
using veq_testing::kCountingAllocations;
}  // namespace murel::testing

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Kept out of line so the compiler does not pair the inlined malloc/free with new/delete expressions.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (veq_testing::g_alloc_armed) ++veq_testing::g_alloc_count;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
