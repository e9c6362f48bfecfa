/*
 * Flattens a decoded section into text lines: section() writes the id and arena sizes, then sends
 * both variants through variant(), and value() picks a branch by static type, recursing until a
 * leaf or tensor line is appended. Nothing clears lines between calls, so a second section() on
 * one dumper adds to the first. Tensor positions print as offsets from the weights base, which
 * keeps the text independent of where the weights are loaded.
 */
#include "section_dump.h"

#include <zlib.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "veqmodel/network_records.h"

namespace veqmodel_test {

using namespace murel;
using namespace veqmodel;

// Partial specializations that value() and variant() branch on at compile time, since these
// wrappers have no fields() list to walk.
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;
template <class T>
inline constexpr bool kIsBox = false;
template <class T>
inline constexpr bool kIsBox<std::unique_ptr<T>> = true;

template <class... A>
std::string SectionDumper::fmt(const char* f, A... a) {
  // snprintf cuts output past 255 characters; paths are joined outside this buffer, so their
  // length doesn't count.
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

void SectionDumper::leaf(const std::string& path, const std::string& v) { lines.push_back(path + " = " + v); }

void SectionDumper::tensor(const std::string& p, const Tensor& t) {
  const uint8_t* d = reinterpret_cast<const uint8_t*>(t.data());
  const uint64_t off = static_cast<uint64_t>(d - base_);
  // len() counts 4-byte words whatever the element type: eight bf16 values have len 4 and a
  // checksum over 16 bytes. Bytes are taken in storage order, ignoring strides.
  const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0, Z_NULL, 0), d, static_cast<uInt>(t.len() * 4)));
  const uint64_t* s = t.shape4();
  const uint64_t* st = t.strides4();
  const std::string type = t.is_f32() ? "" : fmt("type=%d ", static_cast<int>(t.element_type()));
  leaf(p, "tensor " + type + fmt("off=%" PRIu64 " len=%" PRIu64 " ndim=%" PRIu64 " shape=%" PRIu64 ",%" PRIu64 ",%" PRIu64
              ",%" PRIu64 " strides=%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 " crc=%08x",
              off, t.len(), t.ndim(), s[0], s[1], s[2], s[3], st[0], st[1], st[2], st[3], crc));
}

// A variant whose alternative index is its wire index: "<path>.variant", then the alternative's
// fields under <path>.
template <class... A>
void SectionDumper::variant(const std::string& p, const std::variant<A...>& v) {
  value(p + ".variant", static_cast<uint64_t>(v.index()));
  // A box is dereferenced so that it prints like an inline alternative; it must not be null.
  std::visit([&](const auto& alt) {
    if constexpr (kIsBox<std::decay_t<decltype(alt)>>) {
      value(p, *alt);
    } else {
      value(p, alt);
    }
  }, v);
}

template <class T>
void SectionDumper::value(const std::string& p, const T& v) {
  if constexpr (std::is_same_v<T, Tensor>) {
    tensor(p, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    leaf(p, v ? "1" : "0");
  } else if constexpr (std::is_same_v<T, float>) {
    // Printing the bits compares floats exactly: 1.0f gives f32:3f800000, and 0.0 differs from
    // -0.0.
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    leaf(p, fmt("f32:%08x", bits));
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    leaf(p, std::to_string(static_cast<uint64_t>(v)));
  } else if constexpr (std::is_same_v<T, UsizePair>) {
    leaf(p, fmt("(%" PRIu64 ", %" PRIu64 ")", v.first, v.second));
  } else if constexpr (std::is_same_v<T, Duration>) {
    value(p + ".secs", v.secs);
    value(p + ".nanos", v.nanos);
  } else if constexpr (kIsOptional<T>) {
    if (v) value(p, *v);
    else leaf(p, "none");
  } else if constexpr (kIsArray<T>) {
    for (size_t i = 0; i < v.size(); ++i) value(p + "[" + std::to_string(i) + "]", v[i]);
  } else {
    T::fields([&](const auto&... f) { (value(p + "." + f.name, v.*f.member), ...); });
  }
}

void SectionDumper::section(const ModelSection& s) {
  std::string hex;
  // With a signed char, 0xFF would be extended and print as ffffffff.
  for (unsigned char c : s.id) hex += fmt("%02x", c);
  leaf("id", hex);
  value("bump_arena_size", s.bump_arena_size);
  value("stack_arena_size", s.stack_arena_size);
  value("heap_arena_size", s.heap_arena_size);
  variant("network", s.network.value);
  variant("metadata", s.metadata.value);
}

}  // namespace veqmodel_test
