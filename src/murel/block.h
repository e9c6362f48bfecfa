// Special members of the network blocks: declared in the class, defaulted in the block's own file.
// A block holds many tensors and nested blocks; its implicit destructor and moves were inlined and
// compiled again in every file that held, built or moved one.
#pragma once

#define MUREL_BLOCK_SPECIAL_MEMBERS(T) \
  T();                                 \
  ~T();                                \
  T(T&&) noexcept;                     \
  T& operator=(T&&) noexcept

#define MUREL_DEFAULT_BLOCK_SPECIAL_MEMBERS(T) \
  T::T() = default;                            \
  T::~T() = default;                           \
  T::T(T&&) noexcept = default;                \
  T& T::operator=(T&&) noexcept = default
