// Correctly rounded single-precision transcendentals: exp, sin and cos of a
// float, each result the float nearest the exact value (ties to even), on
// every processor, with every C library, at every vector width. So a lane of
// a batch holds the bits the one-item call gives, and both hold glibc's
// results wherever glibc rounds correctly.
//
//   rounded::expf(x)              rounded::expf<W>(x, y)       y[l] = e^x[l]
//   rounded::sincosf(x, &s, &c)   rounded::sincosf<W>(x, s, c)
//   rounded::sinf(x), rounded::cosf(x)  and their W-lane forms
//
// The W-lane forms take W floats at x and write W floats; W = 4, 8 or 16.
// The flush-to-zero and denormals-are-zero modes change nothing: a result in
// the subnormal range is rounded by integer arithmetic, a subnormal argument
// of sin passes through as its own result.
#pragma once

#include "numeric/isa.h"

QUORVANE_BEGIN

namespace rounded {

float expf(float x);
void sincosf(float x, float* s, float* c);
float sinf(float x);
float cosf(float x);

template <int W>
void expf(const float* x, float* y);
template <int W>
void sincosf(const float* x, float* s, float* c);
template <int W>
void sinf(const float* x, float* y);
template <int W>
void cosf(const float* x, float* y);

// The widths built (numeric/rounded_math.cpp), declared here: `extern` or nothing.
#define QUORVANE_ROUNDED_WIDTH(how, W)                            \
  how template void expf<W>(const float*, float*);                \
  how template void sincosf<W>(const float*, float*, float*);     \
  how template void sinf<W>(const float*, float*);                \
  how template void cosf<W>(const float*, float*);
#define QUORVANE_ROUNDED_WIDTHS(how) \
  QUORVANE_ROUNDED_WIDTH(how, 4)     \
  QUORVANE_ROUNDED_WIDTH(how, 8)     \
  QUORVANE_ROUNDED_WIDTH(how, 16)
QUORVANE_ROUNDED_WIDTHS(extern)

}  // namespace rounded

QUORVANE_END
