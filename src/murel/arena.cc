/*
 * Implements a stack, a best-fit heap and a bump allocator, and the Arena that cuts one aligned
 * block into their three regions. A shape becomes an element count and then a byte count through
 * checked arithmetic, and a request that overflows or does not fit fails before any bookkeeping
 * changes. Stack and heap tensors carry an Allocation that names their arena and index, the value
 * free takes; bump tensors are borrowed and their space is not handed back.
 */
#include "murel/arena.h"

#include <cstring>

#include "murel/checked.h"
#include "murel/kernels/exact_exp.h"
#include "murel/kernels/sgemm.h"

namespace murel {

namespace {

// Rounds up to a multiple of kArenaAlign; the mask needs a power of two. With 64, 65 becomes 128
// and 64 stays 64. When the sum would wrap, it returns false and leaves out unwritten.
bool align64(uint64_t x, uint64_t* out) {
  if (x > UINT64_MAX - (kArenaAlign - 1)) return false;
  *out = (x + kArenaAlign - 1) & ~(kArenaAlign - 1);
  return true;
}

// An empty shape counts as one element, the product of nothing. A zero extent gives zero bytes
// unless the extents before it have already overflowed. count is written only on success.
Result<uint64_t> element_bytes(std::span<const uint64_t> shape, uint64_t* count) {
  uint64_t n = 0;
  uint64_t bytes = 0;
  if (!checked_product(shape.begin(), shape.end(), &n) || !checked_mul(n, sizeof(float), &bytes)) {
    return arena_error(ArenaError::TooManyElements);
  }
  *count = n;
  return bytes;
}

}  // namespace

Result<Tensor> StackArena::alloc(std::span<const uint64_t> shape) {
  uint64_t n = 0;
  MUREL_ASSIGN(const uint64_t bytes, element_bytes(shape, &n));
  if (slot_count_ >= kArenaSlots) {
    return Error::make(ErrorKind::Internal, "stack arena holds the maximum of %zu slots", kArenaSlots);
  }
  const uint64_t padding = veq::block_align_padding(base_ + used_bytes_);
  uint64_t size = 0;
  uint64_t new_used = 0;
  if (!checked_add(padding, bytes, &size) || !checked_add(used_bytes_, size, &new_used) || new_used > capacity_) {
    return Error::make(ErrorKind::OutOfMemory, "Failed to allocate %llu bytes on the stack arena (%llu bytes free)",
                       static_cast<unsigned long long>(bytes),
                       static_cast<unsigned long long>(capacity_ > used_bytes_ ? capacity_ - used_bytes_ : 0));
  }
  const uint8_t slot = static_cast<uint8_t>(slot_count_);
  live_mask_ |= uint64_t{1} << slot;
  // The slot's size includes its padding, so free can give back both by subtraction. With an
  // aligned base, 100 bytes used and a 40-byte request, padding is 28, the size 68 and the new use
  // 168.
  slot_sizes_[slot] = size;
  slot_count_ += 1;
  float* data = reinterpret_cast<float*>(base_ + used_bytes_ + padding);
  used_bytes_ = new_used;
  if (used_bytes_ > peak_bytes_) peak_bytes_ = used_bytes_;
  Allocation a;
  a.kind = AllocationKind::Stack;
  a.stack = this;
  a.index = slot;
  return Tensor::with_allocation(a, data, shape);
}

// Slots may be freed in any order, but bytes return only from the top. With slots 0, 1 and 2 live,
// freeing 1 leaves the count at 3; freeing 2 then drops it to 1 and releases both.
void StackArena::free(uint8_t slot) {
  live_mask_ &= ~(uint64_t{1} << slot);
  // One past the highest live bit. Zero needs its own case because __builtin_clzll is undefined
  // for it.
  const uint64_t new_count = live_mask_ == 0 ? 0 : 64 - static_cast<uint64_t>(__builtin_clzll(live_mask_));
  if (new_count < slot_count_) {
    uint64_t sum = 0;
    for (uint64_t i = new_count; i < slot_count_; ++i) {
      sum += slot_sizes_[i];
      slot_sizes_[i] = 0;
    }
    used_bytes_ -= sum;
    slot_count_ = new_count;
  }
}

HeapArena::HeapArena(uint8_t* base, uint64_t capacity) : base_(base), capacity_(capacity) {
  blocks_[0] = HeapBlock{capacity, 0, kNoBlock, kNoBlock, true};
  // Popping from the top yields descriptors 1, 2, 3, ...
  for (size_t i = 0; i < kArenaSlots; ++i) free_descriptors_[i] = static_cast<uint8_t>(kArenaSlots - 1 - i);
  // Descriptor 0 already describes the whole region as one free block, so its entry lies just
  // above the count and is not handed out.
  free_count_ = kArenaSlots - 1;
}

Result<HeapArena::Block> HeapArena::alloc(uint64_t n) {
  uint64_t bytes = 0;
  if (!checked_mul(n, sizeof(float), &bytes)) return arena_error(ArenaError::TooManyElements);

  uint8_t winner = kNoBlock;
  uint64_t winner_need = 0;
  for (uint8_t b = first_; b != kNoBlock; b = blocks_[b].next) {
    const HeapBlock& blk = blocks_[b];
    if (!blk.free) continue;
    uint64_t need = 0;
    // Padding depends on where each candidate starts, so the need is worked out per block. The
    // strict size comparison keeps the earliest of equally large blocks.
    if (!checked_add(veq::block_align_padding(base_ + blk.offset), bytes, &need)) continue;
    if (blk.size >= need && (winner == kNoBlock || blk.size < blocks_[winner].size)) {
      winner = b;
      winner_need = need;
    }
  }
  if (winner == kNoBlock) {
    return Error::make(ErrorKind::OutOfMemory, "Failed to allocate %llu bytes: memory is too fragmented (%llu bytes free)",
                       static_cast<unsigned long long>(bytes),
                       static_cast<unsigned long long>(capacity_ - used_bytes_));
  }
  HeapBlock& w = blocks_[winner];
  // Splits off the rest as a free block right after the winner: 1000 bytes with a need of 400
  // leave 600 at offset + 400. An exact fit needs no descriptor.
  if (w.size > winner_need) {
    if (free_count_ == 0) {
      return Error::make(ErrorKind::Internal, "heap arena holds the maximum of %zu blocks", kArenaSlots);
    }
    const uint8_t d = free_descriptors_[--free_count_];
    blocks_[d] = HeapBlock{w.size - winner_need, w.offset + winner_need, w.next, winner, true};
    if (w.next != kNoBlock) blocks_[w.next].prev = d;
    w.size = winner_need;
    w.next = d;
  }
  w.free = false;
  used_bytes_ += w.size;
  if (w.offset + w.size > peak_end_) peak_end_ = w.offset + w.size;
  float* data = reinterpret_cast<float*>(base_ + w.offset + veq::block_align_padding(base_ + w.offset));
  return Block{data, n, winner};
}

Result<Tensor> HeapArena::alloc_tensor(std::span<const uint64_t> shape) {
  uint64_t n = 0;
  MUREL_TRY(element_bytes(shape, &n));
  MUREL_ASSIGN(const Block blk, alloc(n));
  Allocation a;
  a.kind = AllocationKind::Heap;
  a.heap = this;
  a.index = blk.index;
  return Tensor::with_allocation(a, blk.data, shape);
}

// Merging with both neighbours keeps two free blocks from ever lying side by side. The next block
// goes first, because absorbing b into its predecessor gives up b's descriptor and links. Block 0
// has no predecessor, so first_ stays valid.
void HeapArena::free(uint8_t b) {
  HeapBlock& blk = blocks_[b];
  blk.free = true;
  used_bytes_ -= blk.size;
  auto absorb_next = [this](uint8_t into) {
    HeapBlock& a = blocks_[into];
    const uint8_t nx = a.next;
    a.size += blocks_[nx].size;
    a.next = blocks_[nx].next;
    if (a.next != kNoBlock) blocks_[a.next].prev = into;
    free_descriptors_[free_count_++] = nx;
  };
  if (blk.next != kNoBlock && blocks_[blk.next].free) absorb_next(b);
  if (blk.prev != kNoBlock && blocks_[blk.prev].free) absorb_next(blk.prev);
}

Result<Tensor> BumpArena::alloc_zeroed(uint64_t rows, uint64_t cols) {
  uint64_t n = 0;
  const uint64_t shape[2] = {rows, cols};
  MUREL_ASSIGN(const uint64_t bytes, element_bytes(shape, &n));
  const uint64_t padding = veq::block_align_padding(base_ + used_);
  uint64_t new_used = 0;
  if (!checked_add(used_, padding, &new_used) || !checked_add(new_used, bytes, &new_used) || new_used > capacity_) {
    return Error::make(ErrorKind::OutOfMemory, "Failed to allocate %llu bytes on the bump arena (%llu bytes free)",
                       static_cast<unsigned long long>(bytes),
                       static_cast<unsigned long long>(capacity_ > used_ ? capacity_ - used_ : 0));
  }
  float* data = reinterpret_cast<float*>(base_ + used_ + padding);
  // Moves only after the checks, so a failed request leaves room for a smaller one.
  used_ = new_used;
  if (n != 0) std::memset(data, 0, bytes);
  return Tensor::borrowed(data, shape);
}

Arena::Arena(AlignedBlock block, AlignedBlock sgemm_scratch, const Hardware& hardware, uint64_t bump_size,
             uint64_t stack_size, uint64_t heap_size)
    : stack(nullptr, 0),
      heap(nullptr, 0),
      bump(nullptr, 0),
      block_(std::move(block)),
      sgemm_scratch_(std::move(sgemm_scratch)),
      hardware_(hardware) {
  // The regions are bound here, once block_ owns the memory. create has already ruled out wrapping
  // in this rounding. A bump size of 100 and a stack size of 10 put the stack at byte 128 and the
  // heap at 192.
  const uint64_t bump_span = (bump_size + 63) & ~uint64_t{63};
  const uint64_t stack_span = (stack_size + 63) & ~uint64_t{63};
  uint8_t* base = block_.data();
  bump = BumpArena(base, bump_size);
  stack = StackArena(base + bump_span, stack_size);
  heap = HeapArena(base + bump_span + stack_span, heap_size);
}

Result<std::unique_ptr<Arena>> Arena::create(uint64_t bump_size, uint64_t stack_size, uint64_t heap_size,
                                             const Hardware& hardware) {
  uint64_t bump_span = 0, stack_span = 0, total = 0;
  if (!align64(bump_size, &bump_span) || !align64(stack_size, &stack_span) ||
      !checked_add(bump_span, stack_span, &total) || !checked_add(total, heap_size, &total)) {
    return arena_error(ArenaError::TooManyElements);
  }
  MUREL_ASSIGN(AlignedBlock block, AlignedBlock::allocate(total == 0 ? 1 : total, 1));
  MUREL_ASSIGN(AlignedBlock scratch, AlignedBlock::allocate(kernels::kSgemmScratchFloats, sizeof(float)));
  // The exponential's one-time check against the C library runs here, off the audio path.
  (void)kernels::exact_exp_level(hardware);
  // The constructor is private, which rules out std::make_unique; the nothrow form turns a failed
  // allocation into an error value.
  std::unique_ptr<Arena> arena(
      new (std::nothrow) Arena(std::move(block), std::move(scratch), hardware, bump_size, stack_size, heap_size));
  if (!arena) return arena_error(ArenaError::OutOfMemory);
  return arena;
}

}  // namespace murel
