// Runs a function on a thread whose stack is small, painted and guarded, and tells how deep it went:
// audio callbacks often run on threads with little stack, and an overflow there hits the guard page
// (a crash in the test) instead of corrupting memory.
#pragma once

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace veq_testing {

// Sanitizers pad every frame, and their builds do not inline: give them room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kSmallStackBytes = 1024 * 1024;
#else
inline constexpr size_t kSmallStackBytes = 64 * 1024;
#endif

struct StackRun {
  bool ran = false;
  size_t peak_bytes = 0;  // deepest stack use seen, the thread's own start-up frames included
};

namespace small_stack_detail {
inline constexpr uint8_t kPaint = 0xA5;

template <class F>
void* trampoline(void* f) {
  (*static_cast<F*>(f))();
  return nullptr;
}
}  // namespace small_stack_detail

// Runs f on a fresh thread with `bytes` of stack (a multiple of the page size) above a guard page.
template <class F>
StackRun run_on_small_stack(F&& f, size_t bytes = kSmallStackBytes) {
  using Fn = std::remove_reference_t<F>;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  StackRun out;
  void* region = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return out;
  auto* base = static_cast<uint8_t*>(region);
  if (mprotect(base, page, PROT_NONE) == 0) {
    uint8_t* stack = base + page;
    std::memset(stack, small_stack_detail::kPaint, bytes);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, bytes);
    pthread_t thread;
    if (pthread_create(&thread, &attr, &small_stack_detail::trampoline<Fn>, const_cast<Fn*>(&f)) == 0) {
      pthread_join(thread, nullptr);
      out.ran = true;
      // The stack grows down: the lowest byte that lost its paint marks the deepest point.
      size_t untouched = 0;
      while (untouched < bytes && stack[untouched] == small_stack_detail::kPaint) ++untouched;
      out.peak_bytes = bytes - untouched;
    }
    pthread_attr_destroy(&attr);
  }
  munmap(region, bytes + page);
  return out;
}

}  // namespace veq_testing
