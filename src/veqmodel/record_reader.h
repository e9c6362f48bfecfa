// The one reader of the model section's records: a record lists its fields in file order
// (fields(), each with its name), and every field is read by its type. Error texts name the wire types.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "murel/records.h"
#include "veqmodel/section_reader.h"
#include "veqmodel/tensor_record.h"

namespace veqmodel {

template <class T>
concept Record = requires { T::fields([](auto...) {}); };

// Wire facts of an enumeration: its number of values and its name.
template <class E>
struct EnumWire;
template <>
struct EnumWire<murel::Activation> {
  static constexpr uint32_t kCount = murel::kActivationCount;
  static constexpr std::string_view kName = "Activation";
};
template <>
struct EnumWire<murel::UpsampleConv> {
  static constexpr uint32_t kCount = murel::kUpsampleConvCount;
  static constexpr std::string_view kName = "UpsampleConv";
};

template <class T>
constexpr std::string_view wire_name() {
  if constexpr (std::is_same_v<T, murel::Tensor>) {
    return "Tensor";
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return "usize";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_enum_v<T>) {
    return EnumWire<T>::kName;
  } else {
    return T::kName;
  }
}

template <class T>
constexpr auto option_name() {
  constexpr std::string_view prefix = "Option<";
  constexpr std::string_view name = wire_name<T>();
  std::array<char, prefix.size() + name.size() + 2> out{};
  size_t n = 0;
  for (char c : prefix) out[n++] = c;
  for (char c : name) out[n++] = c;
  out[n] = '>';
  return out;
}

// "Option<T>", NUL-terminated, in static storage.
template <class T>
inline constexpr auto kOptionName = option_name<T>();

inline DecodeStatus decode_value(SectionReader& r, uint64_t& out) { return read_varint_u64(r, out); }
inline DecodeStatus decode_value(SectionReader& r, uint32_t& out) { return read_varint_u32(r, out); }
inline DecodeStatus decode_value(SectionReader& r, bool& out) { return read_bool(r, out); }
inline DecodeStatus decode_value(SectionReader& r, float& out) { return read_f32(r, out); }
inline DecodeStatus decode_value(SectionReader& r, Duration& out) { return decode_duration(r, out); }
inline DecodeStatus decode_value(SectionReader& r, murel::Tensor& out) { return decode_tensor(r, out); }
template <class E>
  requires std::is_enum_v<E>
DecodeStatus decode_value(SectionReader& r, E& out);
template <class T>
DecodeStatus decode_value(SectionReader& r, std::optional<T>& out);
template <class T, size_t N>
DecodeStatus decode_value(SectionReader& r, std::array<T, N>& out);
template <Record T>
DecodeStatus decode_value(SectionReader& r, T& out);

template <class E>
  requires std::is_enum_v<E>
DecodeStatus decode_value(SectionReader& r, E& out) {
  uint32_t index = 0;
  VEQ_TRY(read_enum_index(r, EnumWire<E>::kCount, EnumWire<E>::kName.data(), index));
  out = static_cast<E>(index);
  return {};
}

template <class T>
DecodeStatus decode_value(SectionReader& r, std::optional<T>& out) {
  return decode_option(r, out, kOptionName<T>.data(), [](SectionReader& rr, T& v) { return decode_value(rr, v); });
}

// Fixed lists, slot lists among them: every element is stored whatever a count field says.
template <class T, size_t N>
DecodeStatus decode_value(SectionReader& r, std::array<T, N>& out) {
  for (T& v : out) VEQ_TRY(decode_value(r, v));
  return {};
}

inline void release_if_tensor(murel::Tensor& t) { t.release(); }
template <class F>
void release_if_tensor(F&) {}

// A non-finite or out-of-range weight is named by the innermost record and field that hold it.
inline DecodeStatus in_field(DecodeStatus st, const char* record, const char* field) {
  if (st.ok() || !st.error().names_element() || *st.error().field != '\0') return st;
  SectionDecodeError e = st.error();
  e.record = record;
  e.field = field;
  return e;
}

template <class T>
constexpr const char* record_name() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else {
    return "";
  }
}

// Values that no layer can compute with although each is finite, refused once the record is whole:
// most records have none (veqmodel/tensor_record.h has the others).
template <class T>
DecodeStatus check_values(const T&) {
  return {};
}

// A record that fails keeps none of its own tensors.
template <Record T>
DecodeStatus decode_value(SectionReader& r, T& out) {
  DecodeStatus st;
  T::fields([&](auto... field) {
    (void)((st = in_field(decode_value(r, out.*field.member), record_name<T>(), field.name)).ok() && ...);
  });
  if (st.ok()) st = check_values(out);
  if (!st.ok()) T::fields([&](auto... field) { (release_if_tensor(out.*field.member), ...); });
  return st;
}

template <class P>
inline constexpr bool kIsBoxed = false;
template <class P>
inline constexpr bool kIsBoxed<std::unique_ptr<P>> = true;

// One alternative of a variant. A boxed one is decoded straight into its own heap block (the
// network records are large) and kept only when whole.
template <size_t I, class V>
DecodeStatus decode_alternative(SectionReader& r, V& out) {
  using Alt = std::variant_alternative_t<I, V>;
  if constexpr (kIsBoxed<Alt>) {
    std::unique_ptr<typename Alt::element_type> block(new (std::nothrow) typename Alt::element_type());
    if (!block) return SectionDecodeError::with_message("out of memory for the model network records");
    VEQ_TRY(decode_value(r, *block));
    out.template emplace<I>(std::move(block));
    return {};
  } else {
    return decode_value(r, out.template emplace<I>());
  }
}

// A variant whose alternative index is its wire index.
template <class... A>
DecodeStatus decode_variant(SectionReader& r, std::variant<A...>& out, const char* type_name) {
  uint32_t index = 0;
  VEQ_TRY(read_enum_index(r, sizeof...(A), type_name, index));
  DecodeStatus st;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (void)((index == I && (st = decode_alternative<I>(r, out), true)) || ...);
  }(std::index_sequence_for<A...>{});
  return st;
}

}  // namespace veqmodel
