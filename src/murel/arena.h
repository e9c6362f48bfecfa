// Per-runner allocation context: a LIFO stack, a best-fit heap and a zero-filled bump region
// carved from one 64-byte-aligned block, so that forward passes never touch the process heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/aligned_block.h"
#include "murel/hardware.h"
#include "murel/status.h"
#include "murel/tensor.h"

namespace murel {

// The aligned block and the codes of arena errors are common's; the arenas name them as their own.
using veq::AlignedBlock;
using veq::arena_error;
using veq::arena_error_name;
using veq::ArenaError;

inline constexpr uint64_t kArenaAlign = veq::kBlockAlign;
inline constexpr size_t kArenaSlots = 64;

class StackArena {
 public:
  StackArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {}

  // Scratch tensor with row-major strides; contents not cleared.
  Result<Tensor> alloc(std::span<const uint64_t> shape);
  Result<Tensor> alloc(std::initializer_list<uint64_t> shape) {
    return alloc(std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  Result<Tensor> alloc_2d(uint64_t rows, uint64_t cols) { return alloc({rows, cols}); }
  void free(uint8_t slot);

  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t slot_count() const { return slot_count_; }
  uint64_t used_bytes() const { return used_bytes_; }
  uint64_t live_mask() const { return live_mask_; }
  uint64_t peak_bytes() const { return peak_bytes_; }
  uint64_t slot_size(size_t i) const { return slot_sizes_[i]; }

 private:
  uint8_t* base_;
  uint64_t capacity_;
  uint64_t slot_sizes_[kArenaSlots] = {};
  uint64_t slot_count_ = 0;
  uint64_t used_bytes_ = 0;
  uint64_t live_mask_ = 0;
  uint64_t peak_bytes_ = 0;
};

inline constexpr uint8_t kNoBlock = 0xFF;

struct HeapBlock {
  uint64_t size = 0;
  uint64_t offset = 0;
  uint8_t next = kNoBlock;
  uint8_t prev = kNoBlock;
  bool free = false;
};

class HeapArena {
 public:
  HeapArena(uint8_t* base, uint64_t capacity);

  struct Block {
    float* data;
    uint64_t n;
    uint8_t index;
  };
  // n f32 elements, best fit; contents not cleared.
  Result<Block> alloc(uint64_t n);
  Result<Tensor> alloc_tensor(std::span<const uint64_t> shape);
  Result<Tensor> alloc_tensor(std::initializer_list<uint64_t> shape) {
    return alloc_tensor(std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  void free(uint8_t block);

  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used_bytes() const { return used_bytes_; }
  uint64_t peak_end() const { return peak_end_; }
  uint8_t free_count() const { return free_count_; }
  uint8_t free_descriptor(size_t i) const { return free_descriptors_[i]; }
  const HeapBlock& block(size_t i) const { return blocks_[i]; }
  uint8_t first() const { return first_; }

 private:
  uint8_t* base_;
  uint64_t capacity_;
  HeapBlock blocks_[kArenaSlots];
  uint64_t used_bytes_ = 0;
  uint64_t peak_end_ = 0;
  uint8_t free_descriptors_[kArenaSlots];
  uint8_t free_count_ = 0;
  uint8_t first_ = 0;
};

class BumpArena {
 public:
  BumpArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {}
  // Zero-filled [rows, cols]; never returned.
  Result<Tensor> alloc_zeroed(uint64_t rows, uint64_t cols);

  uint8_t* base() const { return base_; }
  uint64_t capacity() const { return capacity_; }
  uint64_t used() const { return used_; }

 private:
  uint8_t* base_;
  uint64_t capacity_;
  uint64_t used_ = 0;
};

class Arena {
 public:
  // Tensors refer to the arena's bookkeeping, so it lives at a stable heap address. The forward
  // passes run on this arena dispatch their kernels by `hardware`, which must describe a machine
  // this one is (the host, or the host held to a level).
  static Result<std::unique_ptr<Arena>> create(uint64_t bump_size, uint64_t stack_size, uint64_t heap_size,
                                               const Hardware& hardware = Hardware::host());
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  StackArena stack;
  HeapArena heap;
  BumpArena bump;

  const AlignedBlock& block() const { return block_; }
  const Hardware& hardware() const { return hardware_; }
  // Packing space of the matrix product (kernels::kSgemmScratchFloats floats), so that its
  // panels stay off the caller's stack: audio threads often have little.
  float* sgemm_scratch() const { return sgemm_scratch_.floats(); }

 private:
  Arena(AlignedBlock block, AlignedBlock sgemm_scratch, const Hardware& hardware, uint64_t bump_size,
        uint64_t stack_size, uint64_t heap_size);
  AlignedBlock block_;
  AlignedBlock sgemm_scratch_;
  Hardware hardware_;
};

}  // namespace murel
