// Counts the calls a real-time path must not make, while armed on the calling thread: process-heap
// allocation through any allocation function (operator new in all its forms, malloc, calloc,
// realloc, aligned_alloc, memalign, posix_memalign, valloc, pvalloc) and blocking lock calls (mutex
// locks and condition waits). Replaces those functions with counting forwarders to glibc, so include
// it in exactly one translation unit per executable. Sanitizer builds keep their own allocator and
// interceptors: there the counter is off and counting tests skip.
#pragma once

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace veq_testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCountingAllocations = false;
#else
inline constexpr bool kCountingAllocations = true;
#endif

// Thread-local, so that other threads of the process (telemetry, test harness) are not counted.
inline thread_local bool g_alloc_armed = false;
inline thread_local long g_alloc_count = 0;
inline thread_local long g_lock_count = 0;

struct BlockingCalls {
  long allocations = 0;
  long locks = 0;
};

// Runs f and returns the allocation and lock calls it made on this thread (none when counting is off).
template <class F>
BlockingCalls count_blocking_calls_of(F&& f) {
  g_alloc_count = 0;
  g_lock_count = 0;
  g_alloc_armed = true;
  f();
  g_alloc_armed = false;
  return {g_alloc_count, g_lock_count};
}

// The same, as one number: what a real-time path must keep at zero.
template <class F>
long count_blocking_calls(F&& f) {
  const BlockingCalls c = count_blocking_calls_of(static_cast<F&&>(f));
  return c.allocations + c.locks;
}

inline void note_allocation() {
  if (g_alloc_armed) ++g_alloc_count;
}
inline void note_lock() {
  if (g_alloc_armed) ++g_lock_count;
}

}  // namespace veq_testing

namespace murel::testing {
using veq_testing::count_blocking_calls;
using veq_testing::kCountingAllocations;
}  // namespace murel::testing

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace veq_testing::detail {
// glibc exports no internal names to link these to: the next definition is looked up once, before
// main (or at the first call, should one come earlier).
template <class Fn>
Fn next_symbol(Fn& slot, const char* name) {
  if (slot == nullptr) slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
  return slot;
}
using MutexLock = int (*)(pthread_mutex_t*);
using MutexTimed = int (*)(pthread_mutex_t*, const struct timespec*);
using MutexClock = int (*)(pthread_mutex_t*, clockid_t, const struct timespec*);
using CondWait = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimed = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
using CondClock = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
inline MutexLock g_mutex_lock = nullptr;
inline MutexTimed g_mutex_timedlock = nullptr;
inline MutexClock g_mutex_clocklock = nullptr;
inline CondWait g_cond_wait = nullptr;
inline CondTimed g_cond_timedwait = nullptr;
inline CondClock g_cond_clockwait = nullptr;
[[gnu::constructor]] inline void resolve_lock_functions() {
  next_symbol(g_mutex_lock, "pthread_mutex_lock");
  next_symbol(g_mutex_timedlock, "pthread_mutex_timedlock");
  next_symbol(g_mutex_clocklock, "pthread_mutex_clocklock");
  next_symbol(g_cond_wait, "pthread_cond_wait");
  next_symbol(g_cond_timedwait, "pthread_cond_timedwait");
  next_symbol(g_cond_clockwait, "pthread_cond_clockwait");
}
}  // namespace veq_testing::detail

extern "C" {
void* malloc(size_t n) {
  veq_testing::note_allocation();
  return __libc_malloc(n);
}
void* calloc(size_t c, size_t n) {
  veq_testing::note_allocation();
  return __libc_calloc(c, n);
}
void* realloc(void* p, size_t n) {
  veq_testing::note_allocation();
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
  veq_testing::note_allocation();
  return __libc_memalign(a, n);
}
void* memalign(size_t a, size_t n) {
  veq_testing::note_allocation();
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
  veq_testing::note_allocation();
  if (a < sizeof(void*) || (a & (a - 1)) != 0) return 22;  // EINVAL
  void* p = __libc_memalign(a, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* valloc(size_t n) {
  veq_testing::note_allocation();
  return __libc_valloc(n);
}
void* pvalloc(size_t n) {
  veq_testing::note_allocation();
  return __libc_pvalloc(n);
}
void free(void* p) { __libc_free(p); }

int pthread_mutex_lock(pthread_mutex_t* m) {
  veq_testing::note_lock();
  using namespace veq_testing::detail;
  return next_symbol(g_mutex_lock, "pthread_mutex_lock")(m);
}
int pthread_mutex_timedlock(pthread_mutex_t* m, const struct timespec* t) {
  veq_testing::note_lock();
  using namespace veq_testing::detail;
  return next_symbol(g_mutex_timedlock, "pthread_mutex_timedlock")(m, t);
}
int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t c, const struct timespec* t) {
  veq_testing::note_lock();
  using namespace veq_testing::detail;
  return next_symbol(g_mutex_clocklock, "pthread_mutex_clocklock")(m, c, t);
}
int pthread_cond_wait(pthread_cond_t* cv, pthread_mutex_t* m) {
  veq_testing::note_lock();
  using namespace veq_testing::detail;
  return next_symbol(g_cond_wait, "pthread_cond_wait")(cv, m);
}
int pthread_cond_timedwait(pthread_cond_t* cv, pthread_mutex_t* m, const struct timespec* t) {
  veq_testing::note_lock();
  using namespace veq_testing::detail;
  return next_symbol(g_cond_timedwait, "pthread_cond_timedwait")(cv, m, t);
}
int pthread_cond_clockwait(pthread_cond_t* cv, pthread_mutex_t* m, clockid_t c, const struct timespec* t) {
  veq_testing::note_lock();
  using namespace veq_testing::detail;
  return next_symbol(g_cond_clockwait, "pthread_cond_clockwait")(cv, m, c, t);
}
}

// Kept out of line so the compiler does not pair the inlined malloc/free with new/delete expressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = aligned_alloc(static_cast<size_t>(a), n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned_alloc(static_cast<size_t>(a), n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned_alloc(static_cast<size_t>(a), n == 0 ? 1 : n);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#endif
