// Checks rounded::expf, sincosf, sinf and cosf (src/numeric/rounded_math.h)
// on every one of the 2^32 float arguments, in one-float and lane forms, with
// subnormals kept and with flush-to-zero and denormals-are-zero set, against
// the float nearest the exact value.
//
// The reference is glibc's expl and sincosl in x87 long double
// (tests/cpp/rounded_reference.h); where that value lies
// within 2^-58 of itself of a float midpoint, quadmath's expq and sincosq
// (113 bits) decide, and a case within 2^-105 of a midpoint there as well is
// reported as unresolved.
//
// Build and run from the repository root (GCC, x86-64):
//   g++ -std=c++20 -O2 -ffp-contract=off -mavx2 -DQUORVANE_ISA=avx2 -DQUORVANE_LANE_WIDTH=8
//       -Isrc -Itests/cpp tools/check_rounded_math.cpp src/numeric/rounded_math.cpp -lquadmath -pthread
//       -o build/check_rounded_math
//   build/check_rounded_math [threads] [hard-cases file or -] [stride] [all]
// (without -mavx2 and the two definitions it checks the baseline SSE2 build).
// It checks the one-float forms and the 8-lane forms unflushed and flushed;
// with `all` also the 4 and 16 lane forms and the others flushed.
// The hard-cases file receives, per function, every argument whose exact
// value lies within 2^-50 of itself of a midpoint, with the expected result:
// the cases tests/cpp/test_rounded_math.cpp keeps. A stride n > 1 checks
// every n-th block of 4096 arguments only, for a quick look.
#include <quadmath.h>
#include <xmmintrin.h>

#include <atomic>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "numeric/rounded_math.h"
#include "rounded_reference.h"

namespace rounded = quorvane::rounded;

namespace {

using namespace rounded_reference;

struct Reference {
  float value;
  bool unresolved;
  bool hard;  // within 2^-50 of a midpoint
};

Reference decide(Function fn, float x, long double v) {
  bool close = false, hard = false;
  float f = nearest<long double>(v, margin, &close);
  nearest<long double>(v, 0x1p-50L, &hard);
  if (!close) return {f, false, hard};
  const __float128 qx = x;
  __float128 qv;
  if (fn == Exp) {
    qv = expq(qx);
  } else {
    __float128 s, c;
    sincosq(qx, &s, &c);
    qv = fn == Sin ? s : c;
  }
  bool still = false;
  f = nearest<__float128>(qv, __float128(0x1p-105), &still);
  return {f, still, true};
}

bool same(float a, float b) {
  if (a != a && b != b) return true;
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

constexpr int block = 4096;  // arguments per pass of the forms

struct Totals {
  std::uint64_t checked = 0, mismatches = 0, unresolved = 0;
};

struct Shared {
  std::atomic<std::uint64_t> next{0};
  std::uint64_t stride = 1;  // every stride-th block (1: all)
  std::mutex lock;
  Totals totals[n_functions];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hard[n_functions];
  int reported = 0;
};

// Our results for one block: [form][function][argument]; the forms are one
// float, 4, 8 and 16 lanes, each unflushed then flushed.
constexpr int n_forms = 8;
const char* const form_names[n_forms] = {"one", "4 lanes", "8 lanes", "16 lanes",
                                         "one flushed", "4 flushed", "8 flushed", "16 flushed"};

template <int W>
void lane_forms(const float* x, float (*out)[block]) {
  for (int i = 0; i < block; i += W) {
    rounded::expf<W>(x + i, out[Exp] + i);
    rounded::sincosf<W>(x + i, out[Sin] + i, out[Cos] + i);
    float s[W], c[W];
    rounded::sinf<W>(x + i, s);
    rounded::cosf<W>(x + i, c);
    for (int l = 0; l < W; ++l) {
      // The separate forms must agree with the joint one; a disagreement is
      // recorded as a NaN-free impossible value to surface as a mismatch.
      if (!same(s[l], out[Sin][i + l]) || !same(c[l], out[Cos][i + l])) out[Sin][i + l] = 1e30f;
    }
  }
}

void one_forms(const float* x, float (*out)[block]) {
  for (int i = 0; i < block; ++i) {
    out[Exp][i] = rounded::expf(x[i]);
    rounded::sincosf(x[i], &out[Sin][i], &out[Cos][i]);
    if (!same(rounded::sinf(x[i]), out[Sin][i]) || !same(rounded::cosf(x[i]), out[Cos][i]))
      out[Sin][i] = 1e30f;
  }
}

bool every_form = false;  // else one float, 8 lanes, and 8 lanes flushed

bool checked_form(int form) { return every_form || form == 0 || form == 2 || form == 6; }

void all_forms(const float* x, float (*out)[n_functions][block]) {
  const unsigned saved = _mm_getcsr();
  for (int flushed = 0; flushed < 2; ++flushed) {
    _mm_setcsr(flushed ? saved | 0x8040 : saved & ~0x8040u);
    if (checked_form(4 * flushed)) one_forms(x, out[4 * flushed]);
    if (checked_form(4 * flushed + 1)) lane_forms<4>(x, out[4 * flushed + 1]);
    if (checked_form(4 * flushed + 2)) lane_forms<8>(x, out[4 * flushed + 2]);
    if (checked_form(4 * flushed + 3)) lane_forms<16>(x, out[4 * flushed + 3]);
  }
  _mm_setcsr(saved);
}

void work(Shared* sh) {
  static thread_local float x[block];
  static thread_local float ours[n_forms][n_functions][block];
  Totals totals[n_functions];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hard[n_functions];
  for (;;) {
    const std::uint64_t start = sh->next.fetch_add(block * sh->stride);
    if (start >= (std::uint64_t(1) << 32)) break;
    for (int i = 0; i < block; ++i) x[i] = std::bit_cast<float>(std::uint32_t(start + i));
    all_forms(x, ours);
    for (int i = 0; i < block; ++i) {
      long double v[n_functions];
      values(x[i], v);
      for (int fn = 0; fn < n_functions; ++fn) {
        const Reference ref = decide(Function(fn), x[i], v[fn]);
        Totals& t = totals[fn];
        ++t.checked;
        if (ref.unresolved) ++t.unresolved;
        if (ref.hard && x[i] == x[i]) {
          hard[fn].push_back({std::uint32_t(start + i), std::bit_cast<std::uint32_t>(ref.value)});
        }
        bool bad = false;
        for (int form = 0; form < n_forms; ++form) {
          if (checked_form(form) && !same(ours[form][fn][i], ref.value)) {
            bad = true;
            std::lock_guard<std::mutex> g(sh->lock);
            if (sh->reported++ < 40)
              std::printf("MISMATCH %s(%a) [0x%08" PRIx32 "] %s: %a, want %a\n", names[fn], x[i],
                          std::uint32_t(start + i), form_names[form], ours[form][fn][i], ref.value);
          }
        }
        if (bad) ++t.mismatches;
      }
    }
  }
  std::lock_guard<std::mutex> g(sh->lock);
  for (int fn = 0; fn < n_functions; ++fn) {
    sh->totals[fn].checked += totals[fn].checked;
    sh->totals[fn].mismatches += totals[fn].mismatches;
    sh->totals[fn].unresolved += totals[fn].unresolved;
    sh->hard[fn].insert(sh->hard[fn].end(), hard[fn].begin(), hard[fn].end());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : int(std::thread::hardware_concurrency());
  const auto t0 = std::chrono::steady_clock::now();
  Shared sh;
  if (argc > 3) sh.stride = std::strtoull(argv[3], nullptr, 10);
  every_form = argc > 4 && std::string(argv[4]) == "all";
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(work, &sh);
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool ok = true;
  for (int fn = 0; fn < n_functions; ++fn) {
    const Totals& t = sh.totals[fn];
    std::printf("%s: %" PRIu64 " arguments, %" PRIu64 " mismatches (any form), %" PRIu64
                " unresolved, %zu within 2^-50 of a midpoint\n",
                names[fn], t.checked, t.mismatches, t.unresolved, sh.hard[fn].size());
    ok = ok && t.mismatches == 0 && t.unresolved == 0;
  }
  std::printf("%d threads, %.0f s for the three functions together, forms:", threads, seconds);
  for (int form = 0; form < n_forms; ++form)
    if (checked_form(form)) std::printf(" [%s]", form_names[form]);
  std::printf("\n");
  if (argc > 2 && argv[2][0] != '-') {
    FILE* f = std::fopen(argv[2], "w");
    for (int fn = 0; fn < n_functions; ++fn)
      for (auto [a, r] : sh.hard[fn]) std::fprintf(f, "%s 0x%08" PRIx32 " 0x%08" PRIx32 "\n", names[fn], a, r);
    std::fclose(f);
  }
  return ok ? 0 : 1;
}
