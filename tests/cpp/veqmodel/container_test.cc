/*
 * Feeds whole model files to decode_model_container and compares the results with exact text.
 * Fixtures and hand-built files pass through outcome(), which turns each result into one line, so
 * a table can state the error kind together with its data. Further tests cut sections short,
 * decode on several threads, and compare decoded fixtures line by line with stored dumps. Decoded
 * tensors borrow the file's bytes, so the buffer or mapping must stay in place while weights are
 * read; a tensor decode context, one per thread, must be free before a decode starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "container_framing.h"
#include "section_dump.h"
#include "veqmodel/container.h"
#include "veqmodel/network_records.h"
#include "veqmodel/tensor_record.h"

namespace {

using namespace veqmodel;
using namespace veqmodel_test;
using Bytes = std::vector<uint8_t>;
using EK = ModelContainerError::Kind;
using DK = SectionDecodeError::Kind;

std::string fixture(const std::string& name) { return std::string(VEQMODEL_FIXTURE_DIR) + "/" + name; }

Bytes load(const std::string& name) {
  Bytes b = read_file(fixture(name + ".veqmodel"));
  // A non-fatal check, because ASSERT cannot be used in a function that returns a value. The
  // caller goes on with empty bytes.
  EXPECT_FALSE(b.empty()) << "missing fixture " << name;
  return b;
}

// One line describing a decode result, so the table states every kind and its data exactly.
std::string outcome(const Expected<ModelSection, ModelContainerError>& r) {
  if (r.ok()) return "ok";
  const ModelContainerError& e = r.error();
  switch (e.kind) {
    case EK::Decode:
      return "decode: " + e.decode.to_string();
    case EK::BadMagic:
      return "bad magic";
    case EK::UnsupportedVersion:
      return "version " + std::to_string(e.found_version) + " expected " + std::to_string(e.expected_version);
    case EK::LengthMismatch:
      return "length expected " + std::to_string(e.expected_length) + " actual " + std::to_string(e.actual_length);
    case EK::HeaderCrcMismatch:
      return "header crc";
    case EK::BodyCrcMismatch:
      return "body crc";
    case EK::Misaligned:
      return "misaligned " + std::to_string(e.required_alignment);
  }
  return "?";
}

std::string decode_bytes(const Bytes& b, size_t offset = 0) {
  AlignedBytes buf(b, offset);
  // The result becomes text while buf is still alive, so no borrowed tensor is left pointing into
  // freed memory.
  return outcome(decode_model_container(buf.data(), buf.size()));
}

// Builds the length prefix and header without a body. body_length and body_crc are taken as given,
// so a case can claim values that match no real body; the header's own checksum is always right
// for the bytes before it.
Bytes header_only(uint32_t version, uint64_t body_length, uint32_t body_crc) {
  Bytes h(kMagic, kMagic + 5);
  put_varint(h, version);
  put_varint(h, body_length);
  put_varint(h, body_crc);
  put_varint(h, crc32_ieee(h.data(), h.size()));
  Bytes f(2 + h.size());
  // One byte is enough for the length: the longest header this can build is 5 + 5 + 9 + 5 + 5 = 29
  // bytes, so f[1] stays 0.
  f[0] = static_cast<uint8_t>(h.size());
  std::copy(h.begin(), h.end(), f.begin() + 2);
  return f;
}

// A file with the given body, its header stamped for that body (valid checksums).
Bytes with_body(const Bytes& body) {
  // Adds no padding and no section length; the caller's body must already contain whatever it
  // needs of them.
  Bytes f = header_only(kFormatVersion, body.size(), crc32_ieee(body.data(), body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A minimal valid section: id "m", arena sizes, passthrough, fixed-rate metadata.
const Bytes kTinySection = {1, 'm', 1, 2, 3, 1, 4};

Bytes tiny_file() { return frame_container(kTinySection.data(), kTinySection.size(), nullptr, 0); }

// A valid file whose header_crc value is below 65536 but written in the 5-byte form.
Bytes long_header_crc_file() {
  // The id's last three bytes come from n, so each round gives other checksums, until the header's
  // falls below 65536. About one in 65536 does. Those bytes may not form valid UTF-8, which does
  // not matter as the header checksum is reported first.
  for (uint32_t n = 0;; ++n) {
    const Bytes section = {4, 'm', static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                           0, 0, 0, 1, 4};
    // Resolves the same circular dependency as frame_container: the padding needs the header's
    // length before the header exists.
    for (uint64_t h = 15; h <= 25; ++h) {
      const uint64_t pad = (64 - ((h + section.size() + 6) % 64)) % 64;
      Bytes body = {static_cast<uint8_t>(section.size()), 0, 0, 0};
      body.insert(body.end(), section.begin(), section.end());
      body.insert(body.end(), pad, 0);
      Bytes header(kMagic, kMagic + 5);
      put_varint(header, kFormatVersion);
      put_varint(header, body.size());
      put_varint(header, crc32_ieee(body.data(), body.size()));
      // The 5 stands for the checksum still to be appended, one marker and four bytes.
      if (header.size() + 5 != h) continue;
      const uint32_t hc = crc32_ieee(header.data(), header.size());
      // The length fits but the checksum is too large, so this leaves the inner loop and goes on
      // with the next n.
      if (hc > 0xFFFF) break;
      // put_varint would choose a shorter form here. 0x1234 would be 251, 0x34, 0x12; this writes
      // 252, 0x34, 0x12, 0, 0, which is the same value in two more bytes.
      header.push_back(252);
      for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(hc >> (8 * i)));
      Bytes out = {static_cast<uint8_t>(h), 0};
      out.insert(out.end(), header.begin(), header.end());
      out.insert(out.end(), body.begin(), body.end());
      return out;
    }
  }
}

// A body holding the tiny section but none of its padding.
Bytes padding_missing_file() {
  // 7 is the size of kTinySection as a four-byte little-endian length. The file ends right after
  // the section, with checksums that are valid for this short body.
  Bytes body = {7, 0, 0, 0};
  body.insert(body.end(), kTinySection.begin(), kTinySection.end());
  return with_body(body);
}

struct ContainerCase {
  const char* name;
  // Called when the row runs, so each row gets freshly built bytes.
  std::function<Bytes()> make;
  // Compared in full with the text of outcome(), including its numbers.
  std::string expected;
  // Distance of the file's start from a 64-byte boundary; anything but a multiple of 64 is
  // misaligned.
  size_t offset = 0;
};

TEST(Container, FailureAndFramingTable) {
  const Bytes valid = load("net_dfn_vad");
  const uint64_t n = valid.size();
  const FileLayout lay = layout_of(valid);
  // Returns a maker that copies the valid file and changes the copy, so no row sees the damage
  // done by another.
  auto mutate = [&](std::function<void(Bytes&)> f) {
    return [=]() {
      Bytes b = valid;
      f(b);
      return b;
    };
  };
  // Rows with two faults pin the order of the checks. Empty input at offset 32 reports the
  // misalignment, a cut header is reported before its bad magic, and an unknown version before
  // broken checksums. The byte counts follow from the framing: ten bytes of a file are two of
  // length and eight of header, so header_len - 8 are still needed. Likewise a section length of 9
  // with two bytes present lacks 7.
  const std::vector<ContainerCase> cases = {
      {"valid", [&] { return valid; }, "ok"},
      {"misaligned start", [&] { return valid; }, "misaligned 64", 1},
      {"misaligned empty input", [] { return Bytes{}; }, "misaligned 64", 32},
      {"empty input", [] { return Bytes{}; }, "decode: truncated: 2 more bytes needed"},
      {"one byte", [] { return Bytes{9}; }, "decode: truncated: 1 more bytes needed"},
      {"header longer than file", [&] { return Bytes(valid.begin(), valid.begin() + 10); },
       "decode: truncated: " + std::to_string(lay.header_len - 8) + " more bytes needed"},
      {"header length 4", [] { return Bytes{4, 0, 0x5B, 0x2E, 0x91, 0xD4}; }, "decode: truncated: 1 more bytes needed"},
      {"header varint cut", [] { return Bytes{6, 0, 0x5B, 0x2E, 0x91, 0xD4, 0x68, 251, 7, 0}; },
       "decode: truncated: 2 more bytes needed"},
      {"bad magic and cut header", [] { return Bytes{6, 0, 0, 0, 0, 0, 0, 7}; }, "decode: truncated: 1 more bytes needed"},
      {"bad magic", mutate([](Bytes& b) { b[4] ^= 1; }), "bad magic"},
      {"version 251 form", [] { return load("frame_version_3"); }, "ok"},
      {"version 252 form", [] { return load("frame_version_5"); }, "ok"},
      {"version 253 form", [] { return load("frame_version_9"); },
       "decode: bad integer marker: expected u32, found u64"},
      {"version 9", [] { return load("frame_unknown_version"); }, "version 9 expected 8"},
      {"version 9 with broken checksums",
       [] {
         Bytes b = load("frame_unknown_version");
         // Breaks the body checksum; the flip of the header's last byte below breaks the header
         // checksum. The version must be reported in spite of both.
         b[b.size() - 1] ^= 0xFF;
         const FileLayout l = layout_of(b);
         b[2 + l.header_len - 1] ^= 0x55;
         return b;
       },
       "version 9 expected 8"},
      {"long body length and crc forms", [] { return load("frame_long_forms"); }, "ok"},
      {"extra header bytes", [] { return load("frame_extra_header"); }, "ok"},
      {"header crc in a longer form", long_header_crc_file, "header crc"},
      {"header crc wrong", mutate([&](Bytes& b) { b[2 + lay.header_len - 1] ^= 1; }), "header crc"},
      {"one byte appended", mutate([](Bytes& b) { b.push_back(0); }),
       "length expected " + std::to_string(n) + " actual " + std::to_string(n + 1)},
      {"one byte cut", mutate([](Bytes& b) { b.pop_back(); }),
       "length expected " + std::to_string(n) + " actual " + std::to_string(n - 1)},
      {"body length at u64 max", [] { return header_only(kFormatVersion, UINT64_MAX, 0); },
       "length expected 18446744073709551615 actual " +
           std::to_string(header_only(kFormatVersion, UINT64_MAX, 0).size())},
      {"body shorter than section length field", [] { return with_body({1, 0}); },
       "decode: truncated: 2 more bytes needed"},
      {"section length past body", [] { return with_body({9, 0, 0, 0, 1, 2}); },
       "decode: truncated: 7 more bytes needed"},
      {"body crc wrong", mutate([](Bytes& b) { b.back() ^= 1; }), "body crc"},
      {"padding missing", padding_missing_file,
       "decode: truncated: " + std::to_string((64 - ((layout_of(padding_missing_file()).header_len + 7 + 6) % 64)) % 64) +
           " more bytes needed"},
      {"padding not zero", [] { return load("frame_padding_nonzero"); }, "ok"},
      {"trailing section byte", [] { return load("frame_trailing_section_byte"); },
       "decode: Trailing bytes in model container section"},
      {"no weight region", tiny_file, "ok"},
      {"tensor against empty weight region",
       [] {
         // The frame and its checksums are valid, so decoding gets as far as the tensor, whose
         // byte range cannot lie inside a region of length zero.
         Bytes s = {1, 'm', 1, 2, 3, 6, 0, 4, 1, 1, 1, 1, 1, 0, 0, 0, 1};
         return frame_container(s.data(), s.size(), nullptr, 0);
       },
       "decode: Tensor offsets outside of data region"},
      {"metadata index 6 after a network",
       [] {
         // The tiny section with its last byte changed from 4 to 6. The network before it still
         // decodes, so the error names the metadata.
         Bytes s = {1, 'm', 1, 2, 3, 1, 6};
         return frame_container(s.data(), s.size(), nullptr, 0);
       },
       "decode: bad variant 6 for ModelMetadata"},
      {"network index 8 (past the last variant)",
       [] {
         // The section ends at the network index, so the error shows that the index is rejected
         // before anything after it is read.
         Bytes s = {1, 'm', 1, 2, 3, 8};
         return frame_container(s.data(), s.size(), nullptr, 0);
       },
       "decode: bad variant 8 for ModelNetwork"},
      {"window type 2", [] { return load("bad_window_type"); }, "decode: bad variant 2 for WindowType"},
      {"id not UTF-8",
       [] {
         // 0xFF cannot occur anywhere in UTF-8; the rest equals the tiny section.
         Bytes s = {1, 0xFF, 1, 2, 3, 1, 4};
         return frame_container(s.data(), s.size(), nullptr, 0);
       },
       "decode: string is not valid UTF-8"},
      {"a NaN weight", [] { return load("weights_nan"); },
       "decode: weight tensor LinearParams.weight holds a non-finite value (NaN) at element 5"},
      {"an infinite weight", [] { return load("weights_inf"); },
       "decode: weight tensor BatchNorm2dParams.running_var holds a non-finite value (-inf) at element 2"},
  };
  for (const ContainerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_bytes(c.make(), c.offset), c.expected);
    // A context left active on this thread would make the next row fail with "tensor decode
    // context already in use".
    EXPECT_FALSE(current_tensor_decode_context().active);
  }
  // A failure leaves the thread able to decode again.
  EXPECT_EQ(decode_bytes(load("frame_trailing_section_byte")), "decode: Trailing bytes in model container section");
  EXPECT_EQ(decode_bytes(valid), "ok");
}

TEST(Container, ActiveContextStopsANestedDecode) {
  const Bytes file = tiny_file();
  AlignedBytes buf(file);
  // Occupies this thread's context, as an unfinished decode would.
  TensorDecodeScope outer(buf.data(), 0);
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(outcome(decode_model_container(buf.data(), buf.size())), "decode: tensor decode context already in use");
  // The refused decode must leave the outer scope's context alone instead of clearing it on its
  // way out.
  EXPECT_TRUE(current_tensor_decode_context().active);
}

// Every prefix of a real network section fails cleanly (no storage left, checked under the
// sanitizer build) and the thread decodes a valid file afterwards.
void expect_every_prefix_fails(const Bytes& valid) {
  const FileLayout l = layout_of(valid);
  const uint8_t* section = valid.data() + l.section_offset;
  const uint8_t* weights = valid.data() + l.weights_offset;
  const uint64_t weights_len = valid.size() - l.weights_offset;
  for (uint64_t cut = 0; cut < l.section_len; cut += 1) {
    // Framing each prefix anew gives it correct lengths, padding and checksums, so the failure has
    // to come from reading the section itself. The weights stay complete. cut starts at 0, an
    // empty section, and stops one byte short of the full one.
    const Bytes f = frame_container(section, cut, weights, weights_len);
    AlignedBytes buf(f);
    auto r = decode_model_container(buf.data(), buf.size());
    ASSERT_FALSE(r.ok()) << "prefix " << cut;
    // Another kind would mean the frame was rejected before the section was read.
    ASSERT_EQ(r.error().kind, EK::Decode) << "prefix " << cut;
  }
  EXPECT_EQ(decode_bytes(valid), "ok");
}

TEST(Container, EveryTruncatedNetworkSectionFailsCleanly) {
  for (const char* name : {"net_dfn_vad", "net_dfn3"}) {
    SCOPED_TRACE(name);
    expect_every_prefix_fails(load(name));
  }
}

TEST(Container, DecodesOnSeveralThreadsAtOnce) {
  const Bytes valid = load("net_dfn");
  // The threads share this one buffer and only read from it; each has its own decode context.
  AlignedBytes buf(valid);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<std::string> results(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) results[t] = outcome(decode_model_container(buf.data(), buf.size()));
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
}

// ---- Round trip: every network variant and metadata kind written by the Python writer ----

class MappedFile {
 public:
  // Opening or mapping can fail without an exception; data() is then null, and callers must check
  // it. The mapping stays valid after the descriptor is closed, and it starts on a page boundary,
  // which meets the 64-byte alignment the decoder asks for.
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st;
    // mmap rejects a length of zero, so an empty file also leaves data() null.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<uint64_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);
  }
  ~MappedFile() { unmap(); }
  void unmap() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    // Makes a second call harmless, such as the destructor's after an explicit unmap().
    data_ = nullptr;
  }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// A missing file gives an empty list, which the round trip test rejects before comparing.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// The parameter is a fixture's base name; it must exist both as .veqmodel and as .dump.
class RoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, DecodesWhatTheWriterWrote) {
  const std::string name = GetParam();
  MappedFile file(fixture(name + ".veqmodel"));
  ASSERT_NE(file.data(), nullptr);
  auto r = decode_model_container(file.data(), file.size());
  ASSERT_TRUE(r.ok()) << outcome(r);
  // layout_of wants a vector, so the file is copied for this one call. The offsets it returns are
  // then applied to the mapping.
  const FileLayout l = layout_of(Bytes(file.data(), file.data() + file.size()));
  SectionDumper dumper(file.data() + l.weights_offset);
  dumper.section(r.value());
  const std::vector<std::string> expected = read_lines(fixture(name + ".dump"));
  ASSERT_FALSE(expected.empty());
  // Non-fatal, so that on differing lengths the loop still runs over the shared part and shows the
  // first line that differs.
  EXPECT_EQ(dumper.lines.size(), expected.size());
  for (size_t i = 0; i < std::min(expected.size(), dumper.lines.size()); ++i) {
    ASSERT_EQ(dumper.lines[i], expected[i]) << "line " << i;
  }
  // The section outlives the mapping: releasing it never touches the weight region.
  ModelSection section = std::move(r).value();
  // Locals are destroyed in reverse order, so section would go before file. Unmapping here makes
  // it outlive the weights; a destructor that read them would crash.
  file.unmap();
}

INSTANTIATE_TEST_SUITE_P(
    Networks, RoundTrip,
    ::testing::Values("net_audio_insight_crnn", "net_passthrough", "net_dfn", "net_dfn_film", "net_dfn_film_hidden",
                      "net_dfn_vad", "net_fast_enhancer", "net_observability_unet", "net_titanet", "net_dfn3",
                      "net_dfn3_bare", "net_dfn3_vad", "net_dfn3_bf16", "net_dfn3_q8"));
INSTANTIATE_TEST_SUITE_P(
    Metadata, RoundTrip,
    ::testing::Values("meta_enhancement", "meta_enhancement_min", "meta_tse_enhancement", "meta_tse_enhancement_min",
                      "meta_vad", "meta_analysis", "meta_analysis_min", "meta_fixed_rate_enhancement",
                      "meta_enrollment"));
// The table above only expects "ok" for these unusual framings; here their decoded content is
// compared as well.
INSTANTIATE_TEST_SUITE_P(Framing, RoundTrip,
                         ::testing::Values("frame_version_3", "frame_version_5", "frame_long_forms",
                                           "frame_extra_header", "frame_padding_nonzero"));

TEST(Container, DecodedRecordsKeepTheirShape) {
  MappedFile file(fixture("net_dfn.veqmodel"));
  auto r = decode_model_container(file.data(), file.size());
  ASSERT_TRUE(r.ok()) << outcome(r);
  const auto* dfn = r->network.get<ModelNetwork::Dfn>();
  // get() returns null when another variant is held, so this must pass before dfn is used.
  ASSERT_NE(dfn, nullptr);
  EXPECT_EQ(dfn->config.fft_size, 320u);
  const murel::Tensor& fb = dfn->params.erb_filterbank;
  EXPECT_EQ(fb.ndim(), 2u);
  // 161 is 320 / 2 + 1, the number of frequency bins of a real FFT of size 320.
  EXPECT_EQ(fb.dim(0), 161u);
  EXPECT_EQ(fb.dim(1), 16u);
  // A borrowed tensor points into the mapped file instead of owning a copy, which the range checks
  // below confirm.
  EXPECT_EQ(fb.kind(), murel::AllocationKind::Borrowed);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(fb.data());
  EXPECT_GE(p, file.data());
  // Counts four bytes per element: 161 * 16 = 2576 elements take 10304 bytes, and the end may
  // coincide with the end of the file.
  EXPECT_LE(p + fb.len() * 4, file.data() + file.size());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4, 0u);
  ASSERT_NE(r->metadata.get<ModelMetadata::Enhancement>(), nullptr);
}

}  // namespace
