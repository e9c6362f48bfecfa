/*
 * Hands out zeroed heap blocks whose start lies on a kBlockAlign boundary and reports refusals as
 * ErrorKind::Arena errors. A block keeps the pointer calloc returned beside the aligned one, since
 * only the former may go to free. Moving hands over both without relocating the bytes, so
 * addresses taken from data() survive, and the emptied source frees null, which does nothing.
 */
#include "common/aligned_block.h"

#include <cstdlib>

namespace veq {

namespace {

constexpr uint64_t kMaxBytes = uint64_t{1} << 63;                       // exclusive
constexpr uint64_t kMaxAlignedBytes = (uint64_t{1} << 63) - kBlockAlign;  // 9223372036854775744

}  // namespace

const char* arena_error_name(ArenaError e) {
  switch (e) {
    case ArenaError::TooManyElements: return "TooManyElements";
    case ArenaError::OutOfMemory: return "OutOfMemory";
    case ArenaError::InvalidAlign: return "InvalidAlign";
  }
  return "Unknown";
}

Error arena_error(ArenaError e) {
  return Error::with_code(ErrorKind::Arena, static_cast<int>(e), arena_error_name(e));
}

AlignedBlock::~AlignedBlock() { std::free(raw_); }

AlignedBlock::AlignedBlock(AlignedBlock&& o) noexcept : raw_(o.raw_), aligned_(o.aligned_), size_(o.size_) {
  o.raw_ = nullptr;
  o.aligned_ = nullptr;
  o.size_ = 0;
}

AlignedBlock& AlignedBlock::operator=(AlignedBlock&& o) noexcept {
  if (this != &o) {
    std::free(raw_);
    raw_ = o.raw_;
    aligned_ = o.aligned_;
    size_ = o.size_;
    o.raw_ = nullptr;
    o.aligned_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

Result<AlignedBlock> AlignedBlock::allocate(uint64_t count, uint64_t elem_size) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count == 0 ? 1 : count, elem_size == 0 ? 1 : elem_size, &bytes) || bytes >= kMaxBytes) {
    return arena_error(ArenaError::TooManyElements);
  }
  // Sizes from 2^63 - 63 to 2^63 - 1 pass the check above and end here, so adding kBlockAlign
  // below gives at most 2^63 and cannot wrap.
  if (bytes > kMaxAlignedBytes) return arena_error(ArenaError::InvalidAlign);
  // Over-allocate so the start can move up to the next aligned boundary.
  void* raw = std::calloc(1, bytes + kBlockAlign);
  if (raw == nullptr) return arena_error(ArenaError::OutOfMemory);
  AlignedBlock b;
  b.raw_ = raw;
  // A raw address ending in 0x10 moves up 48 bytes; the padding is at most 63, within the extra
  // 64.
  b.aligned_ = static_cast<uint8_t*>(raw) + block_align_padding(raw);
  b.size_ = bytes;
  return b;
}

}  // namespace veq
