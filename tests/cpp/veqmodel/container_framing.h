// Test-side helpers around the container framing: 64-byte-aligned buffers, file loading, and
// a minimal framer (shortest varint forms) that wraps section bytes and weights into a file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "veqmodel/container.h"

namespace veqmodel_test {

// Bytes placed at `offset` past a 64-byte boundary.
class AlignedBytes {
 public:
  explicit AlignedBytes(const std::vector<uint8_t>& bytes, size_t offset = 0) : size_(bytes.size()) {
    // aligned_alloc wants a size that is a multiple of the alignment, and the extra block keeps it
    // above zero for empty input. With 64 bytes at offset 1, 65 / 64 + 1 = 2 blocks, so 128 bytes.
    raw_ = static_cast<uint8_t*>(std::aligned_alloc(64, ((bytes.size() + offset) / 64 + 1) * 64));
    data_ = raw_ + offset;
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  }
  ~AlignedBytes() { std::free(raw_); }
  // Copies would share raw_ and free it twice.
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t* raw_;
  uint8_t* data_;
  uint64_t size_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Values up to 250 take one byte; larger ones take a marker (251, 252 or 253) and 2, 4 or 8
// little-endian bytes. 300 is 0x12C and becomes 251, 0x2C, 0x01.
inline void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  auto le = [&](uint64_t x, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  if (v <= 250) {
    out.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out.push_back(251);
    le(v, 2);
  } else if (v <= 0xFFFFFFFFu) {
    out.push_back(252);
    le(v, 4);
  } else {
    out.push_back(253);
    le(v, 8);
  }
}

inline uint64_t varint_size(uint64_t v) { return v <= 250 ? 1 : v <= 0xFFFF ? 3 : v <= 0xFFFFFFFFu ? 5 : 9; }

// A complete file around the given section and weight region, checksums and lengths stamped.
inline std::vector<uint8_t> frame_container(const uint8_t* section, uint64_t section_len, const uint8_t* weights,
                                            uint64_t weights_len, uint32_t version = veqmodel::kFormatVersion) {
  // The header's length depends on the body's size and checksum, these depend on the padding, and
  // the padding depends on the header's length. So each length is tried until the header built
  // from it has that very length. The smallest is 9: five magic bytes and four one-byte varints.
  for (uint64_t h_guess = 9; h_guess < 40; ++h_guess) {
    // The 6 is the two-byte header length plus the four-byte section length. With a 17-byte header
    // and a 7-byte section, 30 bytes come first and 34 of padding put the weights at 64. The outer
    // modulo turns a padding of 64 into 0.
    const uint64_t pad = (64 - ((h_guess + section_len + 6) % 64)) % 64;
    std::vector<uint8_t> body;
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(section_len >> (8 * i)));
    body.insert(body.end(), section, section + section_len);
    body.insert(body.end(), pad, 0);
    body.insert(body.end(), weights, weights + weights_len);
    std::vector<uint8_t> header(veqmodel::kMagic, veqmodel::kMagic + 5);
    put_varint(header, version);
    put_varint(header, body.size());
    put_varint(header, veqmodel::crc32_ieee(body.data(), body.size()));
    // Covers the header bytes written so far, so it has to be appended last.
    put_varint(header, veqmodel::crc32_ieee(header.data(), header.size()));
    if (header.size() != h_guess) continue;
    std::vector<uint8_t> file = {static_cast<uint8_t>(h_guess), static_cast<uint8_t>(h_guess >> 8)};
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), body.begin(), body.end());
    return file;
  }
  return {};
}

// Where the parts of a well-framed file lie.
struct FileLayout {
  uint64_t header_len = 0;
  uint64_t section_offset = 0;
  uint64_t section_len = 0;
  uint64_t weights_offset = 0;
};

inline FileLayout layout_of(const std::vector<uint8_t>& f) {
  FileLayout l;
  // Reads without bounds checks; the file must hold at least its header and the section length.
  l.header_len = f[0] | (f[1] << 8);
  const uint64_t b = 2 + l.header_len;
  // The top byte is widened before the shift, as a value of 128 or more would otherwise reach the
  // sign bit of an int.
  l.section_len = f[b] | (f[b + 1] << 8) | (f[b + 2] << 16) | (uint64_t{f[b + 3]} << 24);
  l.section_offset = b + 4;
  // The padding length is not stored in the file, so it is recomputed with the formula of
  // frame_container.
  const uint64_t pad = (64 - ((l.header_len + l.section_len + 6) % 64)) % 64;
  l.weights_offset = l.section_offset + l.section_len + pad;
  return l;
}

}  // namespace veqmodel_test
