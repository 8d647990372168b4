// Arrays for kernel state and scratch, zero-filled unless said otherwise. Sizes are checked for
// overflow; a failure throws AllocationFailure (a std::bad_alloc), which the
// entry functions turn into MemoryError with its text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "numeric/isa.h"

namespace quorvane {

// A failed or impossible allocation, with what it was for ("the state tape")
// and its size. The text lives in the exception itself: building it takes no
// memory, which is what just ran out. Its members are built once, outside the
// units of each instruction set: the entry functions catch it by type.
class AllocationFailure : public std::bad_alloc {
 public:
  // label: what the memory was for, a noun phrase; null: "a work array".
  static AllocationFailure could_not_allocate(const char* label, std::size_t bytes);
  static AllocationFailure size_overflows(const char* label);
  AllocationFailure(const AllocationFailure& other) noexcept;
  ~AllocationFailure() override;

  const char* what() const noexcept override;
  std::size_t bytes() const noexcept { return bytes_; }  // 0 when the size overflows
  bool overflowed() const noexcept { return overflowed_; }

 private:
  AllocationFailure(const char* label, std::size_t bytes, bool overflowed);

  const char* label_;
  std::size_t bytes_;
  bool overflowed_;
  char text_[128];
};

}  // namespace quorvane

QUORVANE_BEGIN

// What the kernels' arrays hold, as their failure messages name it.
namespace alloc_label {
inline constexpr const char* state_array = "a state array";
inline constexpr const char* state_tape = "the state tape";
inline constexpr const char* adjoint_array = "an adjoint array";
inline constexpr const char* diffusion_factors = "a diffusion-factor array";
inline constexpr const char* order_numbers = "the order-number table";
inline constexpr const char* gradient_scratch = "the gradient scratch";
inline constexpr const char* table_cotangent_scratch = "the table-cotangent scratch";
inline constexpr const char* tabulated_workspace = "a tabulated workspace";
}  // namespace alloc_label

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// Checked sizes a * b and a + b; throw AllocationFailure when they overflow.
// label names the allocation the size is for.
inline std::int64_t checked_product(std::int64_t a, std::int64_t b,
                                    const char* label = nullptr) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) throw AllocationFailure::size_overflows(label);
  return r;
}

inline std::int64_t checked_sum(std::int64_t a, std::int64_t b, const char* label = nullptr) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) throw AllocationFailure::size_overflows(label);
  return r;
}

template <class T>
using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;

// n entries of T, zero-filled or (zero = false) as the allocator leaves them.
template <class T>
ZeroedArray<T> allocate_array(std::int64_t n, bool zero, const char* label) {
  // A negative count is a size that overflowed on its way here.
  if (n < 0) throw AllocationFailure::size_overflows(label);
  if (n == 0) return ZeroedArray<T>();
  std::size_t bytes;
  if (__builtin_mul_overflow(static_cast<std::size_t>(n), sizeof(T), &bytes)) {
    throw AllocationFailure::size_overflows(label);
  }
  // calloc leaves untouched pages unmapped, so zeroing costs nothing up front.
  // Vectors of lanes wider than calloc's alignment get their own.
  void* p = nullptr;
  if constexpr (alignof(T) > alignof(std::max_align_t)) {
    p = std::aligned_alloc(alignof(T), bytes);
    if (p && zero) std::memset(p, 0, bytes);
  } else {
    p = zero ? std::calloc(static_cast<std::size_t>(n), sizeof(T)) : std::malloc(bytes);
  }
  if (!p) throw AllocationFailure::could_not_allocate(label, bytes);
  return ZeroedArray<T>(static_cast<T*>(p));
}

template <class T>
ZeroedArray<T> zeroed_array(std::int64_t n, const char* label = nullptr) {
  return allocate_array<T>(n, true, label);
}

// `blocks` arrays of n entries, not filled: for arrays of which no entry is
// read before it is written (a state tape), where the fill would cost a pass
// over memory that is about to be overwritten.
template <class T>
ZeroedArray<T> unfilled_array(std::int64_t blocks, std::int64_t n, const char* label) {
  return allocate_array<T>(checked_product(blocks, n, label), false, label);
}

// `blocks` arrays of n entries in one allocation, the count checked too.
template <class T>
ZeroedArray<T> zeroed_array(std::int64_t blocks, std::int64_t n, const char* label = nullptr) {
  return zeroed_array<T>(checked_product(blocks, n, label), label);
}

QUORVANE_END
