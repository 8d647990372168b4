// Zero-filled arrays for kernel state and scratch. Sizes are checked for
// overflow; a failure throws std::bad_alloc, which the entry functions turn
// into MemoryError.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace quorvane {

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Checked sizes a * b and a + b; throw std::bad_alloc when they overflow.
inline std::int64_t checked_product(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

inline std::int64_t checked_sum(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw std::bad_alloc();
  return r;
}

template <class T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

template <class T>
ZeroedArray<T> zeroed_array(std::int64_t n) {
  if (n < 0) throw std::bad_alloc();
  if (n == 0) return ZeroedArray<T>();
  std::size_t bytes;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), sizeof(T), &bytes)) {
    throw std::bad_alloc();
  }
  // calloc leaves untouched pages unmapped, so zeroing costs nothing up front.
  // Vectors of lanes wider than calloc's alignment get their own.
  void* p = nullptr;
  if constexpr (alignof(T) > alignof(std::max_align_t)) {
    p = std::aligned_alloc(alignof(T), bytes);
    if (p) std::memset(p, 0, bytes);
  } else {
    p = std::calloc(static_cast<std::size_t>(n), sizeof(T));
  }
  if (!p) throw std::bad_alloc();
  return ZeroedArray<T>(static_cast<T*>(p));
}

// `blocks` arrays of n entries in one allocation, the count checked too.
template <class T>
ZeroedArray<T> zeroed_array(std::int64_t blocks, std::int64_t n) {
  std::int64_t count;
  if (__builtin_mul_overflow(blocks, n, &count)) throw std::bad_alloc();
  return zeroed_array<T>(count);
}

}  // namespace quorvane
