/*
 * Checks an arena that divides one 64-byte-aligned block into bump, stack and heap regions, in
 * that order. Requests are counted in floats, while offsets, sizes and usage are in bytes, so most
 * expected numbers are a count times 4 plus padding to the next multiple of 64. The regions differ
 * in how memory comes back: the stack pops from its youngest slot, the heap merges neighbouring
 * free blocks, and the bump region keeps what it handed out.
 */
#include <gtest/gtest.h>

#include <string>

#include "murel/arena.h"

namespace murel {
namespace {

uint64_t offset_in(const uint8_t* base, const float* p) {
  return static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(p) - base);
}

// The 100 bump bytes round up to 128, and 128 + 0 + 256 = 384. The empty stack takes no room, so
// it shares its base with the heap.
TEST(Arena, RegionLayout) {
  auto a = Arena::create(100, 0, 256);
  ASSERT_TRUE(a.ok());
  Arena& ar = *a.value();
  EXPECT_EQ(ar.block().size(), 384u);
  EXPECT_EQ(ar.stack.base() - ar.bump.base(), 128);
  EXPECT_EQ(ar.heap.base() - ar.bump.base(), 128);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ar.bump.base()) % 64, 0u);
}

// 2^62 + 2^62 = 2^63 does not wrap 64 bits, yet it is refused. 2^63 - 10 is below that limit but
// reaches it when rounded up to a multiple of 64, and has its own error code.
TEST(Arena, CreateRefusesImpossibleTotals) {
  struct Case {
    uint64_t bump, stack, heap;
    ArenaError err;
  } cases[] = {
      {UINT64_MAX, 0, 0, ArenaError::TooManyElements},  // rounding wraps
      {uint64_t{1} << 62, uint64_t{1} << 62, 0, ArenaError::TooManyElements},
      {0, 0, (uint64_t{1} << 63) - 10, ArenaError::InvalidAlign},
      {0, 0, UINT64_MAX, ArenaError::TooManyElements},
      {uint64_t{1} << 62, 0, uint64_t{1} << 62, ArenaError::TooManyElements},
  };
  for (const auto& c : cases) {
    auto a = Arena::create(c.bump, c.stack, c.heap);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().code(), static_cast<int>(c.err)) << a.error().message();
    EXPECT_STREQ(a.error().message(), arena_error_name(c.err));
  }
}

TEST(Arena, EmptyHeapReportsFragmentation) {
  auto a = Arena::create(0, 0, 0);
  ASSERT_TRUE(a.ok());
  // An arena of zero sizes still owns a one-byte block.
  EXPECT_EQ(a.value()->block().size(), 1u);
  auto r = a.value()->heap.alloc(1);
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(), "Failed to allocate 4 bytes: memory is too fragmented (0 bytes free)");
}

TEST(StackArena, LifoPopsReleasedSlotsBeneathTheYoungest) {
  auto a = Arena::create(0, 4096, 0);
  ASSERT_TRUE(a.ok());
  StackArena& s = a.value()->stack;
  auto A = s.alloc({10});
  auto B = s.alloc({10});
  auto C = s.alloc({10});
  ASSERT_TRUE(A.ok() && B.ok() && C.ok());
  EXPECT_EQ(offset_in(s.base(), A->data()), 0u);
  EXPECT_EQ(offset_in(s.base(), B->data()), 64u);
  EXPECT_EQ(s.slot_size(0), 40u);
  // B's slot includes the 24 bytes of padding from 40 to 64, plus its own 40. With C's 64 the
  // total in use is 168.
  EXPECT_EQ(s.slot_size(1), 64u);
  const uint64_t used = s.used_bytes();
  // B is not the youngest slot, so releasing it frees no bytes yet; C still lies above it.
  B->release();
  EXPECT_EQ(s.slot_count(), 3u);
  EXPECT_EQ(s.used_bytes(), used);
  // Popping C exposes the already released B, which goes with it and leaves A's 40 bytes.
  C->release();
  EXPECT_EQ(s.slot_count(), 1u);
  EXPECT_EQ(s.used_bytes(), 40u);
  A->release();
  EXPECT_EQ(s.slot_count(), 0u);
  EXPECT_EQ(s.used_bytes(), 0u);
  EXPECT_EQ(s.peak_bytes(), used);
}

TEST(StackArena, CapacityAndSlotLimitFailWithoutSideEffects) {
  auto a = Arena::create(0, 256, 0);
  ASSERT_TRUE(a.ok());
  StackArena& s = a.value()->stack;
  auto big = s.alloc({65});  // 260 bytes > 256
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(s.slot_count(), 0u);
  EXPECT_EQ(s.live_mask(), 0u);

  // The 65th one-float tensor would start at 4096 and end at 4100, within the 4160 bytes, so its
  // refusal below comes from the slot limit and not from lack of room.
  auto b = Arena::create(0, 64 * 64 + 64, 0);
  ASSERT_TRUE(b.ok());
  StackArena& t = b.value()->stack;
  std::vector<Tensor> held;
  for (int i = 0; i < 64; ++i) {
    auto r = t.alloc({1});
    ASSERT_TRUE(r.ok()) << i;
    held.push_back(std::move(r).value());
  }
  const uint64_t mask = t.live_mask();
  EXPECT_FALSE(t.alloc({1}).ok());
  EXPECT_EQ(t.live_mask(), mask);
  EXPECT_EQ(t.slot_count(), 64u);
  // Destroying the tensors releases their slots; the count must reach zero whatever order the
  // vector destroys them in.
  held.clear();
  EXPECT_EQ(t.slot_count(), 0u);
}

TEST(StackArena, ElementCountOverflowIsRefused) {
  auto a = Arena::create(0, 1024, 0);
  ASSERT_TRUE(a.ok());
  // The 2^63 elements still fit in 64 bits, but their byte size, 2^65, would wrap to 0 and look
  // like an empty request.
  auto r = a.value()->stack.alloc({uint64_t{1} << 32, uint64_t{1} << 31});
  ASSERT_FALSE(r.ok());
  EXPECT_STREQ(r.error().message(), "TooManyElements");
}

TEST(HeapArena, SplitThenPaddedSecondBlock) {
  auto a = Arena::create(0, 0, 1024);
  ASSERT_TRUE(a.ok());
  HeapArena& h = a.value()->heap;
  auto x = h.alloc(10);
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->index, 0);
  EXPECT_EQ(h.block(0).size, 40u);
  EXPECT_EQ(h.block(1).offset, 40u);
  EXPECT_EQ(h.block(1).size, 984u);
  auto y = h.alloc(10);
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y->index, 1);
  // Block 1 starts at 40 but its data must start at 64, so the block takes 24 bytes of padding and
  // 40 of data. The rest starts at 104, with 1024 - 104 = 920 bytes.
  EXPECT_EQ(h.block(1).size, 64u);
  EXPECT_EQ(offset_in(h.base(), y->data), 64u);
  EXPECT_EQ(h.block(2).offset, 104u);
  EXPECT_EQ(h.block(2).size, 920u);
  EXPECT_EQ(h.used_bytes(), 104u);
}

TEST(HeapArena, BestFitPicksSmallestThenLowest) {
  auto a = Arena::create(0, 0, 64 * 8);
  ASSERT_TRUE(a.ok());
  HeapArena& h = a.value()->heap;
  // Lay out blocks of 128, 64, 64 bytes separated by held blocks, all at 64-byte offsets.
  auto b0 = h.alloc(32);   // 128 @0
  auto g0 = h.alloc(16);   // 64 @128
  auto b1 = h.alloc(16);   // 64 @192
  auto g1 = h.alloc(16);   // 64 @256
  auto b2 = h.alloc(16);   // 64 @320
  auto g2 = h.alloc(32);   // 128 @384 (fills the region)
  ASSERT_TRUE(b0.ok() && g0.ok() && b1.ok() && g1.ok() && b2.ok() && g2.ok());
  // The held blocks between these three keep them from merging, which leaves free blocks of 128,
  // 64 and 64 bytes.
  h.free(b0->index);
  h.free(b1->index);
  h.free(b2->index);
  // A first-fit search would return offset 0. The 64-byte blocks at 192 and 320 fit exactly, and
  // the lower offset wins the tie.
  auto r = h.alloc(16);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(offset_in(h.base(), r->data), 192u);
}

TEST(HeapArena, MergeReturnsDescriptorsLastReleasedFirst) {
  auto a = Arena::create(0, 0, 64 * 4);
  ASSERT_TRUE(a.ok());
  HeapArena& h = a.value()->heap;
  auto p = h.alloc(16), q = h.alloc(16), r = h.alloc(16);
  ASSERT_TRUE(p.ok() && q.ok() && r.ok());
  // blocks: 0@0, 1@64, 2@128, 3@192 (free remainder)
  h.free(p->index);
  // This counts unused block descriptors, not free blocks: each merge gives one back, so three
  // merges add 3.
  const uint8_t before = h.free_count();
  h.free(r->index);  // absorbs the free remainder (descriptor 3)
  h.free(q->index);  // q absorbs r's block, then block 0 absorbs q
  EXPECT_EQ(h.free_count(), before + 3);
  EXPECT_TRUE(h.block(0).free);
  EXPECT_EQ(h.block(0).size, 256u);
  EXPECT_EQ(h.block(0).next, kNoBlock);
  EXPECT_EQ(h.used_bytes(), 0u);
  // Descriptor of q was pushed last: the next split takes it.
  auto s = h.alloc(1);
  ASSERT_TRUE(s.ok());
  // Descriptors 3, 2 and 1 came back in that order, so the split reuses 1, the index q had.
  EXPECT_EQ(h.block(0).next, q->index);
}

TEST(BumpArena, ZeroStatesAreAlignedAndNeverReturned) {
  auto a = Arena::create(256, 0, 0);
  ASSERT_TRUE(a.ok());
  BumpArena& b = a.value()->bump;
  auto x = b.alloc_zeroed(1, 10);
  auto y = b.alloc_zeroed(1, 10);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(offset_in(b.base(), x->data()), 0u);
  EXPECT_EQ(offset_in(b.base(), y->data()), 64u);
  // Padding counts once a later allocation needs it: 64 + 40 = 104, not 128.
  EXPECT_EQ(b.used(), 104u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(y->data()[i], 0.0f);
  // Releasing a bump tensor gives no bytes back, so the 256-byte request below, the size of the
  // whole region, cannot fit.
  x->release();
  EXPECT_EQ(b.used(), 104u);
  auto z = b.alloc_zeroed(1, 64);  // 256 bytes no longer fit
  EXPECT_FALSE(z.ok());
}

TEST(Arena, TensorsReleaseIntoTheirRegion) {
  auto a = Arena::create(0, 1024, 1024);
  ASSERT_TRUE(a.ok());
  Arena& ar = *a.value();
  {
    // Neither tensor is released by hand; leaving the scope destroys both, and each must return
    // its memory to the region it came from.
    auto t = ar.heap.alloc_tensor({2, 3});
    auto s = ar.stack.alloc({4});
    ASSERT_TRUE(t.ok() && s.ok());
    EXPECT_EQ(t->kind(), AllocationKind::Heap);
    EXPECT_EQ(s->kind(), AllocationKind::Stack);
    EXPECT_GT(ar.heap.used_bytes(), 0u);
  }
  EXPECT_EQ(ar.heap.used_bytes(), 0u);
  EXPECT_EQ(ar.stack.used_bytes(), 0u);
}

}  // namespace
}  // namespace murel
