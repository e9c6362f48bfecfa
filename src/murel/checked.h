// Checked 64-bit arithmetic for sizes that come from files, rates or the environment.
#pragma once

#include <cstdint>

namespace murel {

inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool checked_add(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// Product of all values, false on overflow.
template <class It>
bool checked_product(It begin, It end, uint64_t* out) {
  uint64_t p = 1;
  for (It it = begin; it != end; ++it) {
    if (!checked_mul(p, static_cast<uint64_t>(*it), &p)) return false;
  }
  *out = p;
  return true;
}

}  // namespace murel
