/*
 * Table-driven tests of the section decoders, from single varints through tensor records to whole
 * networks. Bytes are built by hand, wrapped in a SectionReader and decoded, and the value or the
 * error is compared with the expected one. Tensor decoding also needs a live TensorDecodeScope,
 * which supplies the weight region that a record's offsets refer to; a second scope can't open
 * while one is live, so the loops make a fresh one per case. Several failing cases also check that
 * the output holds nothing of a half-read record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "veqmodel/container.h"
#include "veqmodel/record_reader.h"
#include "veqmodel/tensor_record.h"

#include "../common/alloc_counter.h"

namespace {

using namespace veqmodel;
using Bytes = std::vector<uint8_t>;
using Kind = SectionDecodeError::Kind;

// Expected outcome of decoding one value: success with a printed value and the bytes consumed,
// or an error described the way SectionDecodeError::to_string prints it.
struct PrimitiveCase {
  const char* name;
  Bytes bytes;
  std::function<std::string(SectionReader&)> decode;
  std::string expected;  // printed value, or "error: <text>"
  uint64_t consumed;     // checked on success only
};

// Gives every reader below the same std::function type, so that one table can mix integers,
// strings, durations and records although each lambda has a type of its own.
template <class F>
std::function<std::string(SectionReader&)> op(F f) {
  return [f](SectionReader& r) { return f(r); };
}

// The caller builds the value text before the status is looked at, so it exists even for a failed
// read and is dropped here. The integer and bool readers therefore start from a set value.
std::string show(const DecodeStatus& st, const std::string& value) {
  return st.ok() ? value : "error: " + st.error().to_string();
}

auto u64 = op([](SectionReader& r) {
  uint64_t v = 0;
  DecodeStatus st = read_varint_u64(r, v);
  return show(st, std::to_string(v));
});
auto u32 = op([](SectionReader& r) {
  uint32_t v = 0;
  DecodeStatus st = read_varint_u32(r, v);
  return show(st, std::to_string(v));
});
auto duration = op([](SectionReader& r) {
  Duration d;
  DecodeStatus st = decode_duration(r, d);
  return show(st, std::to_string(d.secs) + "s " + std::to_string(d.nanos) + "ns");
});
auto opt_f32 = op([](SectionReader& r) {
  std::optional<float> v;
  DecodeStatus st = decode_option_f32(r, v);
  return show(st, v ? std::to_string(*v) : "none");
});
auto str = op([](SectionReader& r) {
  std::string s;
  DecodeStatus st = read_string(r, s);
  return show(st, "'" + s + "'");
});
auto boolean = op([](SectionReader& r) {
  bool b = false;
  DecodeStatus st = read_bool(r, b);
  return show(st, b ? "true" : "false");
});
auto stft = op([](SectionReader& r) {
  StftConfig c;
  DecodeStatus st = decode_stft_config(r, c);
  return show(st, std::to_string(c.sample_rate) + "/" + std::to_string(static_cast<int>(c.window_symmetry)));
});
auto metadata_kind = op([](SectionReader& r) {
  ModelMetadata m;
  DecodeStatus st = decode_model_metadata(r, m);
  return show(st, "kind " + std::to_string(m.kind()));
});

// Marker 253 followed by eight 0xFF bytes, so 2^64 - 1 takes nine bytes.
const Bytes kMaxU64 = {253, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SectionReader, PrimitiveTable) {
  // A first byte up to 250 is the value itself; 251, 252 and 253 announce two, four or eight
  // little-endian bytes, so {252, 0, 0, 1, 0} is 1 << 16 = 65536. Truncation errors count the
  // bytes still lacking: {252, 1} has one of four, so three more. A u32 field refuses marker 253
  // even when the value would fit. Durations carry whole seconds out of the nanoseconds: 1 s plus
  // 0x9502F900 = 2500000000 ns gives 3 s 500000000 ns, and the carry fails if the seconds are
  // already at the maximum.
  const std::vector<PrimitiveCase> cases = {
      {"varint 250 is one byte", {250}, u64, "250", 1},
      {"varint 251 form", {251, 251, 0}, u64, "251", 3},
      {"varint 65536 form", {252, 0, 0, 1, 0}, u64, "65536", 5},
      {"varint 2^32 form", {253, 0, 0, 0, 0, 1, 0, 0, 0}, u64, "4294967296", 9},
      {"varint non-minimal accepted", {251, 5, 0}, u64, "5", 3},
      {"varint max", kMaxU64, u64, "18446744073709551615", 9},
      {"varint empty", {}, u64, "error: truncated: 1 more bytes needed", 0},
      {"varint short u32 form", {252, 1}, u64, "error: truncated: 3 more bytes needed", 0},
      {"varint short u64 form", {253, 1, 2}, u64, "error: truncated: 6 more bytes needed", 0},
      {"varint marker 254", {254, 0}, u64, "error: bad integer marker: expected u64, found u128", 0},
      {"varint marker 255", {255}, u64, "error: bad integer marker: expected u64, found reserved", 0},
      {"u32 accepts 252", {252, 0xFF, 0xFF, 0xFF, 0xFF}, u32, "4294967295", 5},
      {"u32 refuses 253", {253, 7, 0, 0, 0, 0, 0, 0, 0}, u32, "error: bad integer marker: expected u32, found u64", 0},
      {"u64 accepts the same bytes", {253, 7, 0, 0, 0, 0, 0, 0, 0}, u64, "7", 9},
      {"duration plain", {2, 252, 0x00, 0xE1, 0xF5, 0x05}, duration, "2s 100000000ns", 6},
      {"duration carries", {1, 252, 0x00, 0xF9, 0x02, 0x95}, duration, "3s 500000000ns", 6},
      {"duration carry overflows", cat({kMaxU64, {252, 0x00, 0xCA, 0x9A, 0x3B}}), duration,
       "error: duration overflows: 18446744073709551615 s 1000000000 ns", 0},
      {"duration max without carry", cat({kMaxU64, {252, 0xFF, 0xC9, 0x9A, 0x3B}}), duration,
       "18446744073709551615s 999999999ns", 14},
      {"duration nanos refuse 253", {0, 253, 1, 0, 0, 0, 0, 0, 0, 0}, duration,
       "error: bad integer marker: expected u32, found u64", 0},
      {"option tag 0", {0, 9, 9}, opt_f32, "none", 1},
      {"option tag 1", {1, 0, 0, 0x80, 0x3F}, opt_f32, "1.000000", 5},
      {"option tag 2", {2, 0, 0, 0x80, 0x3F}, opt_f32, "error: bad variant 2 for Option<f32>", 0},
      {"option f32 short", {1, 0, 0}, opt_f32, "error: truncated: 2 more bytes needed", 0},
      {"option tag missing", {}, opt_f32, "error: truncated: 1 more bytes needed", 0},
      {"string ascii", {3, 'a', 'b', 'c', 'z'}, str, "'abc'", 4},
      {"string multibyte", {4, 0xF0, 0x9F, 0x98, 0x80}, str, "'\xF0\x9F\x98\x80'", 5},
      {"string bad continuation", {2, 0xC3, 0x28}, str, "error: string is not valid UTF-8", 0},
      {"string overlong", {2, 0xC0, 0x80}, str, "error: string is not valid UTF-8", 0},
      {"string surrogate", {3, 0xED, 0xA0, 0x80}, str, "error: string is not valid UTF-8", 0},
      {"string cut sequence", {1, 0xE2}, str, "error: string is not valid UTF-8", 0},
      {"string above U+10FFFF", {4, 0xF4, 0x90, 0x80, 0x80}, str, "error: string is not valid UTF-8", 0},
      {"string longer than section", {5, 'a', 'b'}, str, "error: truncated: 3 more bytes needed", 0},
      {"bool 1", {1}, boolean, "true", 1},
      {"bool 2", {2}, boolean, "error: bad bool byte 2", 0},
      {"window type 1 is Vorbis", {0, 0, 0, 1, 0, 0}, stft, "0/0", 6},
      {"window type 2", {0, 0, 0, 2, 0, 0}, stft, "error: bad variant 2 for WindowType", 0},
      {"window symmetry 2", {0, 0, 0, 0, 2, 0}, stft, "error: bad variant 2 for WindowSymmetry", 0},
      {"sample rate 0 and symmetric", {0, 0, 0, 0, 1, 0}, stft, "0/1", 6},
      {"sample rate refuses 253", {253, 0, 0, 0, 0, 0, 0, 0, 0}, stft,
       "error: bad integer marker: expected u32, found u64", 0},
      {"fixed-rate metadata is one byte", {4, 9}, metadata_kind, "kind 4", 1},
      {"metadata index 6", {6}, metadata_kind, "error: bad variant 6 for ModelMetadata", 0},
      {"vad metadata cut in its config", {2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, metadata_kind,
       "error: truncated: 2 more bytes needed", 0},
  };
  for (const PrimitiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    SectionReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(c.decode(r), c.expected);
    // rfind with position 0 is a starts-with test. The reader's position is checked on success
    // only, so these rows pin nothing about how far a failed decode advances.
    if (c.expected.rfind("error:", 0) != 0) {
      EXPECT_EQ(r.consumed, c.consumed);
      // Together with the line above, this ties the two counters to each other: bytes such as the
      // trailing {9, 9} after option tag 0 must stay unread.
      EXPECT_EQ(r.remaining, c.bytes.size() - c.consumed);
    }
  }
}

TEST(SectionReader, OversizedStringLengthTakesNoStorage) {
  const Bytes bytes = cat({kMaxU64, {'a', 'b'}});
  SectionReader r(bytes.data(), bytes.size());
  std::string s;
  DecodeStatus st;
  // Only the read is inside the counted lambda; the string and the status are created before it,
  // so the count covers nothing but read_string. The length must be compared with the bytes left
  // before the string is sized, or a corrupt length would ask for 2^64 - 1 bytes.
  const long allocations = veq_testing::count_blocking_calls([&] { st = read_string(r, s); });
  EXPECT_EQ(allocations, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, Kind::Truncated);
  // Two of the 2^64 - 1 announced bytes are present.
  EXPECT_EQ(st.error().missing, UINT64_MAX - 2);
}

TEST(SectionReader, ConsumedSaturates) {
  const uint8_t b = 0;
  SectionReader r(&b, 1);
  // Sets the counter to its limit by hand. Reading one more byte would wrap a plain addition to 0,
  // so the counter has to stay at the maximum while the read itself still succeeds.
  r.consumed = UINT64_MAX;
  uint64_t v = 1;
  ASSERT_TRUE(read_varint_u64(r, v).ok());
  EXPECT_EQ(r.consumed, UINT64_MAX);
}

// ---- Tensor records ----

Bytes varints(std::initializer_list<uint64_t> values) {
  Bytes out;
  for (uint64_t v : values) {
    // Just two of the encodings are produced: one byte, or marker 253 with eight bytes. Values
    // from 251 up thus become longer than needed, which a u64 field accepts but a u32 field
    // refuses, so only values up to 250 may stand for u32 fields here.
    if (v <= 250) {
      out.push_back(static_cast<uint8_t>(v));
    } else {
      out.push_back(253);
      // Low byte first: 320 = 0x140 becomes 253, 0x40, 1 and six zeros.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  return out;
}

// The alignment of the base leaves a record's start offset alone to decide whether a tensor is
// misaligned. The zeros are valid weights, so a row fails only for the fault it was built with.
struct alignas(64) WeightRegion {
  float values[16] = {};
};

// region_bytes is the size told to the scope and may be less than the real array, which lets rows
// use short or empty regions. offset is in bytes from the region's base, while len counts floats;
// both matter only for rows that decode.
struct TensorCase {
  const char* name;
  uint64_t region_bytes;
  Bytes record;
  const char* error;  // nullptr: decodes
  uint64_t offset;
  uint64_t len;
};

TEST(TensorRecord, Table) {
  // Small multiples of this wrap around. With shape 3 and stride 2 * big, the last index is 2 *
  // 2^63 = 2^64, which wraps to 0; two dimensions each contributing 2 * big wrap in the sum.
  // Unchecked arithmetic would see a tiny reach and accept both rows.
  const uint64_t big = uint64_t{1} << 62;
  // A record is start byte, end byte, ndim, four shape entries and four strides. The furthest
  // element, the sum of (shape - 1) * stride, must lie below len: the transposed view reaches 2 *
  // 1 + 1 * 3 = 5 of 6 floats and decodes, while shape 2 with stride 6 reaches 6 and fails. An
  // empty shape has no furthest element, so even huge strides pass. Shape entries ahead of the
  // last ndim ones must be 1.
  const std::vector<TensorCase> cases = {
      {"view of six", 64, varints({8, 32, 2, 1, 1, 2, 3, 6, 6, 3, 1}), nullptr, 8, 6},
      {"strided transposed view", 24, varints({0, 24, 2, 1, 1, 3, 2, 6, 6, 1, 3}), nullptr, 0, 6},
      {"empty in empty region", 0, varints({0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1}), nullptr, 0, 0},
      {"empty with huge strides", 64, varints({4, 4, 2, 1, 1, 0, big, 0, 0, big, big}), nullptr, 4, 0},
      {"start after end", 64, varints({32, 8, 1, 1, 1, 1, 6, 0, 0, 0, 1}), kTensorOutsideRegion, 0, 0},
      {"end past region", 64, varints({0, 68, 1, 1, 1, 1, 17, 0, 0, 0, 1}), kTensorOutsideRegion, 0, 0},
      {"length not multiple of 4", 64, varints({0, 6, 1, 1, 1, 1, 1, 0, 0, 0, 1}), kTensorLengthNotMultiple, 0, 0},
      {"misaligned start", 64, varints({2, 6, 1, 1, 1, 1, 1, 0, 0, 0, 1}), kTensorMisaligned, 0, 0},
      {"ndim 7", 64, varints({0, 8, 7, 1, 1, 1, 2, 0, 0, 0, 1}), kTensorBadNdim, 0, 0},
      {"ndim 0", 64, varints({0, 8, 0, 1, 1, 1, 2, 0, 0, 0, 1}), kTensorBadNdim, 0, 0},
      {"leading entry not 1", 64, varints({0, 48, 2, 2, 1, 2, 3, 6, 6, 3, 1}), kTensorBadLeading, 0, 0},
      {"shape exceeds len", 64, varints({0, 24, 2, 1, 1, 2, 4, 8, 8, 4, 1}), kTensorExtentOutside, 0, 0},
      {"stride reaches past len", 64, varints({0, 24, 1, 1, 1, 1, 2, 0, 0, 0, 6}), kTensorExtentOutside, 0, 0},
      {"stride product overflows", 64, varints({0, 16, 2, 1, 1, 3, 2, 0, 0, big * 2, 1}), kTensorExtentOutside, 0, 0},
      {"stride sum overflows", 64, varints({0, 16, 2, 1, 1, 3, 3, 0, 0, big, big}), kTensorExtentOutside, 0, 0},
  };
  WeightRegion region;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(region.values);
  for (const TensorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be live during decode_tensor and gone before the next case opens its own; leaving the
    // loop body, by continue too, ends it.
    TensorDecodeScope scope(base, c.region_bytes);
    ASSERT_TRUE(scope.ok());
    SectionReader r(c.record.data(), c.record.size());
    murel::Tensor t;
    DecodeStatus st = decode_tensor(r, t);
    if (c.error != nullptr) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind, Kind::Message);
      EXPECT_STREQ(st.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    // The tensor points straight into the region and copies nothing, so the region has to outlive
    // it.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.data()), base + c.offset);
    EXPECT_EQ(t.len(), c.len);
    EXPECT_EQ(t.kind(), murel::AllocationKind::Borrowed);
    EXPECT_EQ(r.remaining, 0u);
  }
}

// Version-8 records start with an element type; a narrow tensor's bytes must be exactly its layout:
// q8 [40, 20] is 2 blocks x 2 column groups of 576-byte tiles, bf16 [2, 4] 16 bytes.
TEST(TensorRecord, TypedTable) {
  using murel::ElementType;
  const uint64_t big = uint64_t{1} << 62;
  struct TypedCase {
    const char* name;
    Bytes record;
    const char* error;  // nullptr: decodes
    // Checked on decoding rows only; the failing rows carry F32 as filler.
    ElementType type;
    uint64_t offset, len;
  };
  // Each record is the untyped one with an element type put in front: 0 float32, 1 bf16, 2 q8. For
  // narrow types len counts 4-byte words, not weights: the grouped row holds three 576-byte tiles
  // from 576 to 2304, so 1728 bytes and len 432. One tile more or less is refused, as the size
  // must match exactly. Three bf16 values fill 6 bytes, which is no whole number of words. In the
  // overflow rows the tile count has to be computed with overflow checks, or a wrapped size could
  // match the bytes given.
  const std::vector<TypedCase> cases = {
      {"float32", varints({0, 8, 32, 2, 1, 1, 2, 3, 6, 6, 3, 1}), nullptr, ElementType::F32, 8, 6},
      {"float32 keeps its strided views", varints({0, 0, 24, 2, 1, 1, 3, 2, 6, 6, 1, 3}), nullptr,
       ElementType::F32, 0, 6},
      {"bf16 [2, 4]", varints({1, 64, 80, 2, 1, 1, 2, 4, 8, 8, 4, 1}), nullptr, ElementType::Bf16, 64, 4},
      {"q8 [40, 20]", varints({2, 0, 2304, 2, 1, 1, 40, 20, 800, 800, 20, 1}), nullptr, ElementType::Q8, 0, 576},
      {"q8 grouped [3, 32, 16]", varints({2, 576, 2304, 3, 1, 3, 32, 16, 1536, 512, 16, 1}), nullptr,
       ElementType::Q8, 576, 432},
      {"q8 empty [0, 16]", varints({2, 0, 0, 2, 1, 1, 0, 16, 0, 0, 16, 1}), nullptr, ElementType::Q8, 0, 0},
      {"type 3", varints({3, 0, 16, 2, 1, 1, 2, 4, 8, 8, 4, 1}), kTensorBadElementType, ElementType::F32, 0, 0},
      {"type truncated", Bytes{251, 1}, "truncated", ElementType::F32, 0, 0},
      {"q8 one tile short", varints({2, 0, 1728, 2, 1, 1, 40, 20, 800, 800, 20, 1}), kTensorNarrowLength,
       ElementType::F32, 0, 0},
      {"q8 one tile long", varints({2, 0, 2880, 2, 1, 1, 40, 20, 800, 800, 20, 1}), kTensorNarrowLength,
       ElementType::F32, 0, 0},
      {"bf16 short", varints({1, 0, 12, 2, 1, 1, 2, 4, 8, 8, 4, 1}), kTensorNarrowLength, ElementType::F32, 0, 0},
      {"bf16 odd byte count", varints({1, 0, 6, 2, 1, 1, 1, 3, 3, 3, 3, 1}), kTensorLengthNotMultiple,
       ElementType::F32, 0, 0},
      {"bf16 past the region", varints({1, 4096, 4112, 2, 1, 1, 2, 4, 8, 8, 4, 1}), kTensorOutsideRegion,
       ElementType::F32, 0, 0},
      {"bf16 misaligned", varints({1, 2, 18, 2, 1, 1, 2, 4, 8, 8, 4, 1}), kTensorMisaligned, ElementType::F32, 0, 0},
      {"bf16 transposed strides", varints({1, 0, 16, 2, 1, 1, 2, 4, 8, 8, 1, 2}), kTensorNarrowLayout,
       ElementType::F32, 0, 0},
      {"q8 one dimension", varints({2, 0, 576, 1, 1, 1, 1, 32, 32, 32, 32, 1}), kTensorNarrowLayout,
       ElementType::F32, 0, 0},
      {"q8 four dimensions", varints({2, 0, 576, 4, 1, 1, 32, 16, 512, 512, 16, 1}), kTensorNarrowLayout,
       ElementType::F32, 0, 0},
      {"q8 leading entry not 1", varints({2, 0, 576, 2, 2, 1, 32, 16, 512, 512, 16, 1}), kTensorBadLeading,
       ElementType::F32, 0, 0},
      {"q8 size overflows", varints({2, 0, 576, 2, 1, 1, big, big, 0, 0, big, 1}), kTensorNarrowLength,
       ElementType::F32, 0, 0},
      {"q8 groups overflow", varints({2, 0, 576, 3, 1, big, 32, 16, 0, 512, 16, 1}), kTensorNarrowLength,
       ElementType::F32, 0, 0},
  };
  // Static storage is zeroed, so the weights pass the magnitude check, and 4096 bytes leave room
  // for the largest row, which ends at 2880. The row starting at 4096 lies just past the end.
  alignas(64) static uint8_t region[4096];
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TensorDecodeScope scope(region, sizeof region, /*typed=*/true);
    ASSERT_TRUE(scope.ok());
    SectionReader r(c.record.data(), c.record.size());
    murel::Tensor t;
    DecodeStatus st = decode_tensor(r, t);
    if (c.error != nullptr) {
      ASSERT_FALSE(st.ok());
      // A substring match lets one column hold both whole message constants and the bare word
      // "truncated", whose full text also gives a byte count.
      EXPECT_NE(st.error().to_string().find(c.error), std::string::npos) << st.error().to_string();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().to_string();
    EXPECT_EQ(t.element_type(), c.type);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(t.data()), region + c.offset);
    EXPECT_EQ(t.len(), c.len);
    EXPECT_EQ(r.remaining, 0u);
  }
  // An untyped (version 7) record reads its first varint as the start: no type is ever taken from it.
  TensorDecodeScope scope(region, sizeof region);
  // The same bytes as the "view of six" row of the untyped table; the leading 8 is a start offset,
  // which a typed scope would read as the element type.
  const Bytes v7 = varints({8, 32, 2, 1, 1, 2, 3, 6, 6, 3, 1});
  SectionReader r(v7.data(), v7.size());
  murel::Tensor t;
  ASSERT_TRUE(decode_tensor(r, t).ok());
  EXPECT_TRUE(t.is_f32());
}

// A weight that is NaN, infinite, or beyond 2^64 in magnitude once it is float32 (an 8-bit block's
// scale beyond 2^57, as 128 of it is 2^64) refuses the tensor, naming the element: the value's
// index, or the first weight the scale multiplies (row-major over [G, K, N]). A scale of 1e38 is
// finite, but 127 of it is not: such a file once loaded and gave NaN.
TEST(TensorRecord, WeightsBeyondTheMagnitudeBoundAreRefused) {
  using Kind = SectionDecodeError::Kind;
  // Each case plants one bad value in an otherwise zero region, so the element reported can come
  // from that value alone. Where the value sits in storage and which element is named differ for
  // q8, because tiles aren't stored row by row.
  struct BoundCase {
    const char* name;
    uint64_t byte;  // where the bad value's bytes start (little-endian)
    std::vector<uint8_t> bytes;
    Bytes record;
    uint64_t element;  // named in the error; UINT64_MAX: decodes
    Kind kind = Kind::NonFinite;
  };
  auto f32 = [](float v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // A bf16 value is the upper half of a float32: 0xDF80 has exponent 191 - 127 = 64 and the sign
  // set, so it is exactly -2^64, and 0xDF81 is the next magnitude up.
  auto bf16 = [](uint16_t bits) { return std::vector<uint8_t>{static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)}; };
  const Bytes bf16_2x4 = varints({1, 0, 16, 2, 1, 1, 2, 4, 8, 8, 4, 1});
  // Four tiles of 576 bytes, each 512 int8 values followed by 16 float32 scales, one per column.
  // The fourth tile starts at 1728, so its scale 2 lies at 1728 + 512 + 8 = 2248. It covers rows
  // from 32 and columns from 16, so the first weight it multiplies is row 32, column 18: element
  // 32 * 20 + 18 = 658.
  const Bytes q8_40x20 = varints({2, 0, 2304, 2, 1, 1, 40, 20, 800, 800, 20, 1});
  const Bytes f32_8 = varints({0, 0, 32, 1, 1, 1, 1, 8, 8, 8, 8, 1});
  // [40, 20]: tile (column group 1, block 1) is the fourth; its scale r = 2 multiplies W[32, 18].
  const uint64_t scale_at = 3 * 576 + 512 + 4 * 2, scaled = 32 * 20 + 18;
  // The smallest floats above each limit. Refusing these while accepting the limits themselves
  // shows that the bounds are inclusive.
  const float above = std::nextafter(0x1p64f, INFINITY), scale_above = std::nextafter(0x1p57f, INFINITY);
  // Both signs appear because the bound is on magnitude. In the "int8 values never count" row the
  // bits of an infinity lie 8 bytes into the fourth tile, among its int8 values, so they mean four
  // small integers and the tensor decodes. In the second-group row the scale belongs to matrix 1,
  // whose elements start at 32 * 16 = 512, hence 519.
  const std::vector<BoundCase> cases = {
      {"bf16 NaN", 2 * 5, bf16(0x7FC0), bf16_2x4, 5},
      {"bf16 largest finite", 2 * 3, bf16(0x7F7F), bf16_2x4, 3, Kind::OutOfRange},
      {"bf16 next above 2^64", 2 * 3, bf16(0xDF81), bf16_2x4, 3, Kind::OutOfRange},
      {"bf16 -2^64", 2 * 3, bf16(0xDF80), bf16_2x4, UINT64_MAX},
      {"q8 infinite scale", scale_at, f32(INFINITY), q8_40x20, scaled},
      {"q8 scale 1e38", scale_at, f32(1e38f), q8_40x20, scaled, Kind::OutOfRange},
      {"q8 scale next above 2^57", scale_at, f32(-scale_above), q8_40x20, scaled, Kind::OutOfRange},
      {"q8 scale 2^57", scale_at, f32(0x1p57f), q8_40x20, UINT64_MAX},
      {"q8 int8 values never count", 3 * 576 + 4 * 2, f32(INFINITY), q8_40x20, UINT64_MAX},
      // [2, 32, 16]: the second matrix's only tile, scale r = 7.
      {"q8 second group", 576 + 512 + 4 * 7, f32(INFINITY), varints({2, 0, 1152, 3, 1, 2, 32, 16, 512, 512, 16, 1}),
       32 * 16 + 7},
      {"float32 -inf", 4 * 6, f32(-INFINITY), f32_8, 6},
      {"float32 next above 2^64", 4 * 6, f32(above), f32_8, 6, Kind::OutOfRange},
      {"float32 largest finite", 4 * 1, f32(-3.4028235e38f), f32_8, 1, Kind::OutOfRange},
      {"float32 2^64", 4 * 6, f32(-0x1p64f), f32_8, UINT64_MAX},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    alignas(64) static uint8_t region[4096];
    // The region is static and shared by the cases, so without this a bad value from one case
    // would still be there in the next.
    std::memset(region, 0, sizeof region);
    std::memcpy(region + c.byte, c.bytes.data(), c.bytes.size());
    TensorDecodeScope scope(region, sizeof region, /*typed=*/true);
    SectionReader r(c.record.data(), c.record.size());
    murel::Tensor t;
    DecodeStatus st = decode_tensor(r, t);
    if (c.element == UINT64_MAX) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
      continue;
    }
    ASSERT_FALSE(st.ok());
    // NaN and infinity give NonFinite, a finite value past the bound OutOfRange; the two are told
    // apart even for the same scale slot.
    EXPECT_EQ(st.error().kind, c.kind) << st.error().to_string();
    EXPECT_EQ(st.error().element, c.element);
  }
}

// A running variance below zero (its square root is taken) refuses the batch norm record, named
// by record and field through any enclosing record; -0.0 and zero are variances.
TEST(TensorRecord, NegativeRunningVarianceIsRefused) {
  // The smallest negative float32, -2^-149, must still be refused, so no tolerance around zero is
  // allowed. Negative zero compares equal to zero, so a test of the sign bit would wrongly refuse
  // it.
  struct VarianceCase {
    const char* name;
    float value;
    bool ok;
  } cases[] = {{"-0.01", -0.01f, false}, {"smallest negative", -0x1p-149f, false}, {"zero", 0.0f, true},
               {"negative zero", -0.0f, true}};
  for (const VarianceCase& c : cases) {
    SCOPED_TRACE(c.name);
    WeightRegion region;  // 16 floats
    // Index 14 is 12 + 2, the third value of the variance tensor, which is why the error must name
    // element 2.
    region.values[14] = c.value;
    TensorDecodeScope scope(reinterpret_cast<const uint8_t*>(region.values), sizeof region.values);
    // weight, bias, mean, variance: four of the region's values each, the variance from 12 on.
    Bytes rec;
    // Tensor i is one-dimensional and takes bytes 16 * i to 16 * i + 16, so the four of them fill
    // the 64-byte region; the last runs from 48 to 64.
    for (uint64_t i = 0; i < 4; ++i) {
      const Bytes t = varints({16 * i, 16 * i + 16, 1, 1, 1, 1, 4, 4, 4, 4, 1});
      rec.insert(rec.end(), t.begin(), t.end());
    }
    SectionReader r(rec.data(), rec.size());
    murel::BatchNorm2dParams bn;
    DecodeStatus st = decode_value(r, bn);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.error().to_string();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, SectionDecodeError::Kind::OutOfRange);
    EXPECT_EQ(st.error().element, 2u);
    EXPECT_NE(st.error().to_string().find("BatchNorm2dParams.running_var holds a negative variance"), std::string::npos)
        << st.error().to_string();
    EXPECT_EQ(bn.running_var.data(), nullptr);  // the failed record keeps none of its tensors
  }
}

TEST(TensorRecord, ContextIsPerDecodeAndNotReentrant) {
  // This empty tensor decodes even in an empty region, as the first table shows, so the lack of a
  // scope is the one reason left for it to fail.
  const Bytes rec = varints({0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1});
  {
    SectionReader r(rec.data(), rec.size());
    murel::Tensor t;
    DecodeStatus st = decode_tensor(r, t);
    ASSERT_FALSE(st.ok());
    EXPECT_STREQ(st.error().message, kTensorContextInactive);
  }
  WeightRegion region;
  TensorDecodeScope outer(reinterpret_cast<const uint8_t*>(region.values), 64);
  ASSERT_TRUE(outer.ok());
  {
    // Opened and destroyed while outer is live, so the destructor of a scope that failed to open
    // has run before the context is checked again.
    TensorDecodeScope inner(nullptr, 0);
    EXPECT_FALSE(inner.ok());
  }
  // The failed inner scope must not have deactivated the outer one.
  EXPECT_TRUE(current_tensor_decode_context().active);
}

TEST(TensorRecord, OptionalTensorAndComposites) {
  WeightRegion region;
  TensorDecodeScope scope(reinterpret_cast<const uint8_t*>(region.values), 64);
  // Tag 0 means absent. The 0xFF after it belongs to whatever follows and must not be read, hence
  // a consumed count of 1.
  const Bytes absent = {0, 0xFF};
  SectionReader r(absent.data(), absent.size());
  std::optional<murel::Tensor> t;
  ASSERT_TRUE(decode_value(r, t).ok());
  EXPECT_FALSE(t.has_value());
  EXPECT_EQ(r.consumed, 1u);

  const Bytes tag2 = {2};
  SectionReader r2(tag2.data(), tag2.size());
  DecodeStatus st = decode_value(r2, t);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, Kind::BadVariant);
  EXPECT_EQ(st.error().found_index, 2u);

  // A weight followed by a bias that fails: the pair reports the bias error and keeps nothing.
  Bytes pair = varints({0, 8, 1, 1, 1, 1, 2, 0, 0, 0, 1});
  // The tag that says a bias is present.
  pair.push_back(1);
  // The bias stops after start 0 and end 6, yet the expected error is about its length, not
  // truncation: the byte range is checked before ndim and the shape are read.
  const Bytes bad_bias = varints({0, 6});
  pair.insert(pair.end(), bad_bias.begin(), bad_bias.end());
  SectionReader r3(pair.data(), pair.size());
  murel::LinearParams lin;
  st = decode_value(r3, lin);
  ASSERT_FALSE(st.ok());
  EXPECT_STREQ(st.error().message, kTensorLengthNotMultiple);
  // The weight had decoded well before the bias failed; it still must not reach the caller's
  // record.
  EXPECT_EQ(lin.weight.data(), nullptr);
  EXPECT_FALSE(lin.bias.has_value());
}

// ---- Network encoding ----

struct NetworkCase {
  const char* name;
  Bytes bytes;
  std::string expected;  // "ok <index> <consumed>" or the error text
};

// Valid leading bytes up to the separable flag. Rows append the byte under test, which is reached
// only when everything ahead of it decodes.
Bytes dfn_config_prefix() {
  // index 2, seven sizes, two pairs, channels
  return varints({2, 320, 160, 16, 32, 3, 1, 1, 2, 3, 1, 3, 8});
}

// The decay is appended as raw little-endian float32 bytes, 0x3F7D70A4, because varints() would
// encode an integer. What follows the prefix is two optional parts, each led by its own tag.
Bytes dfn3_config_prefix() {
  // index 7, seven sizes, two pairs, channels, separable, pathway kernel, GRU width and layers, decay 0.99f
  return cat({varints({7, 320, 160, 16, 32, 5, 2, 2, 3, 3, 1, 3, 8}), {1}, varints({5, 24, 1, 2, 2}),
              {0xA4, 0x70, 0x7D, 0x3F}});
}

TEST(ModelNetwork, DecodeTable) {
  // Rows place one bad byte or a cut at successive points of a config, and the first fault decides
  // the error. In the erb row, {0, 0} sets the flag and the upsample kind, five sizes follow, then
  // tag 1 announces an activation whose index 7 is unknown. In the df row the erb tag is 0, so the
  // following 3 is itself a bad option tag, and the error names the optional type instead.
  const std::vector<NetworkCase> cases = {
      {"passthrough is one byte", {1, 9}, "ok 1 1"},
      {"index 8", {8, 0}, "bad variant 8 for ModelNetwork"},
      {"dfn3 cut in its config", {7, 0}, "truncated: 1 more bytes needed"},
      {"dfn3 lsnr tag 2", cat({dfn3_config_prefix(), {2}}), "bad variant 2 for Option<LsnrRange>"},
      {"dfn3 vad tag 2", cat({dfn3_config_prefix(), {0, 2}}), "bad variant 2 for Option<deep_filter_net::VadConfig>"},
      {"dfn3 cut after its config", cat({dfn3_config_prefix(), {0, 0}}), "truncated: 1 more bytes needed"},
      {"index refuses 253", {253, 1, 0, 0, 0, 0, 0, 0, 0}, "bad integer marker: expected u32, found u64"},
      {"separable byte 2", cat({dfn_config_prefix(), {2}}), "bad bool 2"},
      {"upsample 2", cat({dfn_config_prefix(), {0, 2}}), "bad variant 2 for UpsampleConv"},
      {"erb activation 7", cat({dfn_config_prefix(), {0, 0}, varints({32, 1, 1, 1, 2}), {1, 7}}),
       "bad variant 7 for Activation"},
      {"df activation tag 3", cat({dfn_config_prefix(), {0, 1}, varints({32, 1, 1, 1, 2}), {0, 3}}),
       "bad variant 3 for Option<Activation>"},
      {"dfn cut after its config", cat({dfn_config_prefix(), {0, 1}, varints({32, 1, 1, 1, 2}), {0, 0, 0, 0}}),
       "truncated: 1 more bytes needed"},
  };
  // Rows that run on past the config reach the tensors, where decoding without a live scope is an
  // error of its own.
  WeightRegion region;
  TensorDecodeScope scope(reinterpret_cast<const uint8_t*>(region.values), 64);
  for (const NetworkCase& c : cases) {
    SCOPED_TRACE(c.name);
    SectionReader r(c.bytes.data(), c.bytes.size());
    ModelNetwork n;
    DecodeStatus st = decode_model_network(r, n);
    if (st.ok()) {
      EXPECT_EQ("ok " + std::to_string(n.index()) + " " + std::to_string(r.consumed), c.expected);
    } else {
      std::string text = st.error().to_string();
      // Reduces this kind to the byte found, the short form that the table uses.
      if (st.error().kind == Kind::BadBool) text = "bad bool " + std::to_string(st.error().found_byte);
      EXPECT_EQ(text, c.expected);
      // Index 1 is what a default-constructed ModelNetwork holds.
      EXPECT_EQ(n.index(), 1u);  // nothing of the failed variant is kept
    }
  }
}

// Files, the Python writer and peers number the variants so: a row of the network list that moves
// would decode every shipped model as another network.
TEST(ModelNetwork, VariantsKeepTheirWireIndices) {
  const std::vector<std::string> names = {"AudioInsightCrnn",  "Passthrough", "Dfn", "DfnVad", "FastEnhancer",
                                          "ObservabilityUnet", "TitaNet",     "Dfn3"};
  // Stops the test here if a variant was added or removed without updating the list above, before
  // the loop compares names by index.
  ASSERT_EQ(kModelNetworkCount, names.size());
  for (uint32_t i = 0; i < names.size(); ++i) EXPECT_EQ(model_network_name(i), names[i]) << i;
  // The count is the first index past the end; it must yield a fixed name, not a read beyond the
  // table.
  EXPECT_STREQ(model_network_name(kModelNetworkCount), "unknown");
  EXPECT_EQ(ModelNetwork().index(), 1u);
}

TEST(ModelNetwork, SlotListReadsEveryTagWhateverItsCount) {
  WeightRegion region;
  TensorDecodeScope scope(reinterpret_cast<const uint8_t*>(region.values), 64);
  // The first byte is the group count, 0; then come seven absent slots and tag 1 for the eighth.
  // Stopping at the count would leave these tags unread, and the next field would start in the
  // middle of the slot list.
  Bytes bytes = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes lin = varints({0, 16, 2, 1, 1, 2, 2, 4, 4, 2, 1});
  bytes.insert(bytes.end(), lin.begin(), lin.end());
  // The eighth slot's bias tag, absent, which ends the record and lets the last check expect no
  // bytes left.
  bytes.push_back(0);
  SectionReader r(bytes.data(), bytes.size());
  murel::GroupedLinearParams g;
  ASSERT_TRUE(decode_value(r, g).ok());
  EXPECT_EQ(g.group_count, 0u);
  for (size_t i = 0; i < 7; ++i) EXPECT_FALSE(g.groups[i].has_value());
  ASSERT_TRUE(g.groups[7].has_value());
  EXPECT_EQ(g.groups[7]->weight.len(), 4u);
  EXPECT_EQ(r.remaining, 0u);
}

}  // namespace
