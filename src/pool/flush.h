// Subnormal floats count as zero while a task runs: the task's thread sets
// flush-to-zero (results) and denormals-are-zero (inputs) in its MXCSR and
// puts back what it had when the task returns or throws. Arithmetic on
// subnormals takes a slow microcode path on x86, which made runs whose
// high orders decay below the smallest normal float almost twice as slow.
// Every instruction set's kernels do the same operations under the same
// flags, so they still agree bit for bit.
#pragma once

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quorvane {

class FlushSubnormals {
 public:
#if defined(__x86_64__)
  static constexpr unsigned flush_to_zero = 0x8000;      // MXCSR.FTZ
  static constexpr unsigned denormals_are_zero = 0x0040;  // MXCSR.DAZ

  FlushSubnormals() noexcept : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | flush_to_zero | denormals_are_zero);
  }
  ~FlushSubnormals() { _mm_setcsr(saved_); }
#else
  FlushSubnormals() noexcept {}
#endif
  FlushSubnormals(const FlushSubnormals&) = delete;
  FlushSubnormals& operator=(const FlushSubnormals&) = delete;

 private:
#if defined(__x86_64__)
  unsigned saved_;
#endif
};

}  // namespace quorvane
