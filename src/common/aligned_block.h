// Over-aligned process-heap memory, for arenas to carve their regions from and for aligned buffers.
#pragma once

#include <cstdint>

#include "common/error.h"

namespace veq {

// The code an ErrorKind::Arena error carries: why a block or an arena region was refused.
enum class ArenaError : uint8_t {
  TooManyElements = 0,
  OutOfMemory = 1,
  InvalidAlign = 3,
};
const char* arena_error_name(ArenaError e);
Error arena_error(ArenaError e);

inline constexpr uint64_t kBlockAlign = 64;

// Bytes from p up to the next kBlockAlign boundary (0 when p is on one).
inline uint64_t block_align_padding(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return ((a + kBlockAlign - 1) & ~uintptr_t{kBlockAlign - 1}) - a;
}

// A zero-filled, kBlockAlign-aligned process-heap block.
class AlignedBlock {
 public:
  AlignedBlock() = default;
  ~AlignedBlock();
  AlignedBlock(AlignedBlock&& o) noexcept;
  AlignedBlock& operator=(AlignedBlock&& o) noexcept;
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;

  // count elements of elem_size bytes (a zero count is raised to one element).
  static Result<AlignedBlock> allocate(uint64_t count, uint64_t elem_size);
  uint8_t* data() const { return aligned_; }
  float* floats() const { return reinterpret_cast<float*>(aligned_); }
  uint64_t size() const { return size_; }

 private:
  void* raw_ = nullptr;
  uint8_t* aligned_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace veq
