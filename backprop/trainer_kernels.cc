#include "backprop/trainer_kernels.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define COGNIFLUX_HAVE_AVX2_KERNELS 1
#endif

namespace {

// The computing nodes' transfer function is e = exp(-x), then 1.0 / (1.0 + e). The exponentials are taken
// one by one through the same libm call as theirs; the rest, an exactly rounded addition and division, can
// run four at a time with the same bits.
void Logistic_Portable(const double* __restrict e, double* __restrict out, int n) {
  for (int i = 0; i < n; ++i) out[i] = 1.0 / (1.0 + e[i]);
}

// The step factors of a layer's nodes, c = rate * delta, and the deltas of a hidden layer,
// delta = s * ((1 - o) * o) from its error sums s and outputs o: one exactly rounded operation after another
// per element, so four at a time give the same bits.
void Step_Factors_Portable(const double* __restrict rate, const double* __restrict e, double* __restrict c, int n) {
  for (int i = 0; i < n; ++i) c[i] = rate[i] * e[i];
}

void Hidden_Deltas_Portable(const double* __restrict s, const double* __restrict o, double* __restrict e, int n) {
  for (int i = 0; i < n; ++i) e[i] = s[i] * ((1 - o[i]) * o[i]);
}

// sums[d] = sum over s in order of (x[s] * w[d][s]) + sum, from 0.0, for every row d. Padding columns hold
// x = 0 and w = +-0: their products are +-0, and a sum that starts at +0.0 is never -0.0, so adding them
// changes nothing.
void Weighted_Sums_Portable(const double* __restrict w, std::size_t stride, int rows,
                            const double* __restrict x, double* __restrict sums) {
  for (int d = 0; d < rows; ++d) {
    const double* row = w + static_cast<std::size_t>(d) * stride;
    double sum = 0.0;
    for (std::size_t s = 0; s < stride; ++s) sum = (x[s] * row[s]) + sum;
    sums[d] = sum;
  }
}

// The momentum update of every row, rows in ascending order (each row is one destination node's in links,
// which no other row touches): step = x * c, weight = ((a * previous step) + step) + weight. The previous
// step of link (d, s) is not stored: it was x_prev[s] * c_prev[d], and the same product of the same two
// doubles gives it again, bit for bit. With `s`, also s[j] = s[j] + (e * new weight) for every row in
// ascending order: the hidden error sums of the lower layer, over the updated weights, in destination order.
void Update_Rows_Portable(double* __restrict w, std::size_t stride, int rows, const double* __restrict x,
                          const double* __restrict x_prev, const Row_Terms& t, double* __restrict s) {
  for (int d = 0; d < rows; ++d) {
    double* wr = w + static_cast<std::size_t>(d) * stride;
    const double c = t.c[d];
    const double cp = t.previous_c[d];
    const double a = t.a[d];
    for (std::size_t j = 0; j < stride; ++j) {
      double previous = x_prev[j] * cp;
      double step = x[j] * c;
      wr[j] = ((a * previous) + step) + wr[j];
    }
    if (s != nullptr) {
      const double e = t.e[d];
      for (std::size_t j = 0; j < stride; ++j) s[j] = s[j] + (e * wr[j]);
    }
  }
}

// The update of the first layer pair (no error sums: input nodes do not learn), fused with the next
// pattern's forward sums over the weights just updated: next_sums[d] = sum over s in order of
// (next_x[s] * new w[d][s]) + sum, from 0.0, exactly what the next pattern's forward run computes.
void Update_Rows_Then_Sums_Portable(double* __restrict w, std::size_t stride, int rows,
                                    const double* __restrict x, const double* __restrict x_prev,
                                    const Row_Terms& t, const double* __restrict next_x,
                                    double* __restrict next_sums) {
  Update_Rows_Portable(w, stride, rows, x, x_prev, t, nullptr);
  Weighted_Sums_Portable(w, stride, rows, next_x, next_sums);
}

#ifdef COGNIFLUX_HAVE_AVX2_KERNELS

// Adds the products of four rows (p0..p3, four sources each) to the sums of those rows, source by source:
// the 4x4 block is transposed so that each add takes one source's products for the four rows.
__attribute__((target("avx2"))) inline __m256d Add_Block(__m256d acc, __m256d p0, __m256d p1, __m256d p2,
                                                         __m256d p3) {
  __m256d t0 = _mm256_unpacklo_pd(p0, p1);  // p0[0] p1[0] p0[2] p1[2]
  __m256d t1 = _mm256_unpackhi_pd(p0, p1);  // p0[1] p1[1] p0[3] p1[3]
  __m256d t2 = _mm256_unpacklo_pd(p2, p3);
  __m256d t3 = _mm256_unpackhi_pd(p2, p3);
  __m256d c0 = _mm256_permute2f128_pd(t0, t2, 0x20);  // source 0 of the four rows
  __m256d c1 = _mm256_permute2f128_pd(t1, t3, 0x20);  // source 1
  __m256d c2 = _mm256_permute2f128_pd(t0, t2, 0x31);  // source 2
  __m256d c3 = _mm256_permute2f128_pd(t1, t3, 0x31);  // source 3
  acc = _mm256_add_pd(c0, acc);
  acc = _mm256_add_pd(c1, acc);
  acc = _mm256_add_pd(c2, acc);
  acc = _mm256_add_pd(c3, acc);
  return acc;
}

// The weighted sums of G groups of four consecutive rows (starting at `r`, `stride` apart). Each row's sum is
// one chain of additions in source order, three or four cycles per addition, so G groups keep G chains in
// flight at once.
template <int G>
__attribute__((target("avx2"))) inline void Sum_Row_Groups(const double* __restrict r, std::size_t stride,
                                                           const double* __restrict x, double* __restrict sums) {
  __m256d acc[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
  for (std::size_t s = 0; s < stride; s += kLanes) {
    const __m256d xv = _mm256_load_pd(x + s);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const double* q = r + 4 * g * stride + s;
      acc[g] = Add_Block(acc[g], _mm256_mul_pd(xv, _mm256_load_pd(q)),
                         _mm256_mul_pd(xv, _mm256_load_pd(q + stride)),
                         _mm256_mul_pd(xv, _mm256_load_pd(q + 2 * stride)),
                         _mm256_mul_pd(xv, _mm256_load_pd(q + 3 * stride)));
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) _mm256_storeu_pd(sums + 4 * g, acc[g]);
}

// The sums of the last one to three rows as one group of four: the last row stands in for the missing
// ones, and only the real rows' sums are kept. Each lane is still its own row's chain in source order.
__attribute__((target("avx2"))) void Sum_Last_Rows(const double* __restrict r, std::size_t stride, int count,
                                                   const double* __restrict x, double* __restrict sums) {
  const double* q[4];
  for (int k = 0; k < 4; ++k) q[k] = r + static_cast<std::size_t>(std::min(k, count - 1)) * stride;
  __m256d acc = _mm256_setzero_pd();
  for (std::size_t s = 0; s < stride; s += kLanes) {
    const __m256d xv = _mm256_load_pd(x + s);
    acc = Add_Block(acc, _mm256_mul_pd(xv, _mm256_load_pd(q[0] + s)), _mm256_mul_pd(xv, _mm256_load_pd(q[1] + s)),
                    _mm256_mul_pd(xv, _mm256_load_pd(q[2] + s)), _mm256_mul_pd(xv, _mm256_load_pd(q[3] + s)));
  }
  double all[4];
  _mm256_storeu_pd(all, acc);
  for (int k = 0; k < count; ++k) sums[k] = all[k];
}

__attribute__((target("avx2"))) void Weighted_Sums_Avx2(const double* __restrict w, std::size_t stride,
                                                        int rows, const double* __restrict x,
                                                        double* __restrict sums) {
  int d = 0;
  for (; d + 16 <= rows; d += 16) Sum_Row_Groups<4>(w + static_cast<std::size_t>(d) * stride, stride, x, sums + d);
  for (; d + 8 <= rows; d += 8) Sum_Row_Groups<2>(w + static_cast<std::size_t>(d) * stride, stride, x, sums + d);
  for (; d + 4 <= rows; d += 4) Sum_Row_Groups<1>(w + static_cast<std::size_t>(d) * stride, stride, x, sums + d);
  if (d < rows) Sum_Last_Rows(w + static_cast<std::size_t>(d) * stride, stride, rows - d, x, sums + d);
}

// The new weights of one row at sources j..j+3.
__attribute__((target("avx2"))) inline __m256d New_Weights(const double* wr, __m256d xv, __m256d xpv, __m256d cv,
                                                           __m256d cpv, __m256d av) {
  __m256d previous = _mm256_mul_pd(xpv, cpv);
  __m256d step = _mm256_mul_pd(xv, cv);
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(av, previous), step), _mm256_load_pd(wr));
}

__attribute__((target("avx2"))) void Update_Rows_Avx2(double* __restrict w, std::size_t stride, int rows,
                                                      const double* __restrict x, const double* __restrict x_prev,
                                                      const Row_Terms& t, double* __restrict s) {
  int d = 0;
  if (s != nullptr) {
    // Four rows at a time, so that each block of error sums is loaded and stored once per four rows; within
    // the block the rows still add in ascending order.
    for (; d + 4 <= rows; d += 4) {
      double* w0 = w + static_cast<std::size_t>(d) * stride;
      __m256d ev[4], cv[4], cpv[4], av[4];
      for (int k = 0; k < 4; ++k) {
        ev[k] = _mm256_set1_pd(t.e[d + k]);
        cv[k] = _mm256_set1_pd(t.c[d + k]);
        cpv[k] = _mm256_set1_pd(t.previous_c[d + k]);
        av[k] = _mm256_set1_pd(t.a[d + k]);
      }
      for (std::size_t j = 0; j < stride; j += kLanes) {
        const __m256d xv = _mm256_load_pd(x + j);
        const __m256d xpv = _mm256_load_pd(x_prev + j);
        __m256d sv = _mm256_load_pd(s + j);
        for (int k = 0; k < 4; ++k) {
          double* wr = w0 + k * stride + j;
          __m256d nw = New_Weights(wr, xv, xpv, cv[k], cpv[k], av[k]);
          _mm256_store_pd(wr, nw);
          sv = _mm256_add_pd(sv, _mm256_mul_pd(ev[k], nw));
        }
        _mm256_store_pd(s + j, sv);
      }
    }
  }
  for (; d < rows; ++d) {
    double* wr = w + static_cast<std::size_t>(d) * stride;
    const __m256d ev = _mm256_set1_pd(t.e[d]);
    const __m256d cv = _mm256_set1_pd(t.c[d]);
    const __m256d cpv = _mm256_set1_pd(t.previous_c[d]);
    const __m256d av = _mm256_set1_pd(t.a[d]);
    for (std::size_t j = 0; j < stride; j += kLanes) {
      __m256d nw = New_Weights(wr + j, _mm256_load_pd(x + j), _mm256_load_pd(x_prev + j), cv, cpv, av);
      _mm256_store_pd(wr + j, nw);
      if (s != nullptr) _mm256_store_pd(s + j, _mm256_add_pd(_mm256_load_pd(s + j), _mm256_mul_pd(ev, nw)));
    }
  }
}

// G groups of four rows of the first layer pair: their update, and the next pattern's products over the new
// weights added to the rows' sums source by source (transposed as in the forward sums).
template <int G>
__attribute__((target("avx2"))) inline void Update_Groups_Then_Sum(double* __restrict w0, std::size_t stride,
                                                                   const double* __restrict x,
                                                                   const double* __restrict x_prev,
                                                                   const Row_Terms& t,
                                                                   const double* __restrict next_x,
                                                                   double* __restrict next_sums) {
  __m256d acc[G];
  __m256d cv[4 * G], cpv[4 * G], av[4 * G];
#pragma GCC unroll 8
  for (int row = 0; row < 4 * G; ++row) {
    cv[row] = _mm256_set1_pd(t.c[row]);
    cpv[row] = _mm256_set1_pd(t.previous_c[row]);
    av[row] = _mm256_set1_pd(t.a[row]);
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
  for (std::size_t j = 0; j < stride; j += kLanes) {
    const __m256d xv = _mm256_load_pd(x + j);
    const __m256d xpv = _mm256_load_pd(x_prev + j);
    const __m256d nxv = _mm256_load_pd(next_x + j);
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      __m256d products[4];
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        const int row = 4 * g + k;
        double* wr = w0 + row * stride + j;
        __m256d nw = New_Weights(wr, xv, xpv, cv[row], cpv[row], av[row]);
        _mm256_store_pd(wr, nw);
        products[k] = _mm256_mul_pd(nxv, nw);
      }
      acc[g] = Add_Block(acc[g], products[0], products[1], products[2], products[3]);
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) _mm256_storeu_pd(next_sums + 4 * g, acc[g]);
}

// Row_Terms starting at row d.
Row_Terms From_Row(const Row_Terms& t, int d) { return {t.e + d, t.c + d, t.previous_c + d, t.a + d}; }

__attribute__((target("avx2"))) void Update_Rows_Then_Sums_Avx2(double* __restrict w, std::size_t stride, int rows,
                                                                const double* __restrict x,
                                                                const double* __restrict x_prev,
                                                                const Row_Terms& t,
                                                                const double* __restrict next_x,
                                                                double* __restrict next_sums) {
  int d = 0;
  for (; d + 8 <= rows; d += 8) {
    Update_Groups_Then_Sum<2>(w + static_cast<std::size_t>(d) * stride, stride, x, x_prev, From_Row(t, d), next_x,
                              next_sums + d);
  }
  for (; d + 4 <= rows; d += 4) {
    Update_Groups_Then_Sum<1>(w + static_cast<std::size_t>(d) * stride, stride, x, x_prev, From_Row(t, d), next_x,
                              next_sums + d);
  }
  if (d < rows) {
    double* rest = w + static_cast<std::size_t>(d) * stride;
    Update_Rows_Avx2(rest, stride, rows - d, x, x_prev, From_Row(t, d), nullptr);
    Weighted_Sums_Portable(rest, stride, rows - d, next_x, next_sums + d);
  }
}

// The first pair with its weights by source, w[s * dstride + d] (dstride: destinations rounded up to four):
// each vector holds four destinations of one source, so each lane adds its own destination's products in
// source order, with no transpose. The padding destinations have zero weights, factors and momenta.
template <int G>
__attribute__((target("avx2"))) inline void Sums_By_Source_Block(const double* __restrict w, std::size_t dstride,
                                                                 int sources, const double* __restrict x,
                                                                 double* __restrict sums) {
  __m256d acc[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_pd();
  for (int s = 0; s < sources; ++s) {
    const __m256d xv = _mm256_broadcast_sd(x + s);
    const double* column = w + static_cast<std::size_t>(s) * dstride;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[g] = _mm256_add_pd(_mm256_mul_pd(xv, _mm256_load_pd(column + 4 * g)), acc[g]);
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) _mm256_storeu_pd(sums + 4 * g, acc[g]);
}

__attribute__((target("avx2"))) void Sums_By_Source_Avx2(const double* __restrict w, std::size_t dstride,
                                                         int sources, const double* __restrict x,
                                                         double* __restrict sums) {
  std::size_t d = 0;
  for (; d + 8 <= dstride; d += 8) Sums_By_Source_Block<2>(w + d, dstride, sources, x, sums + d);
  for (; d < dstride; d += 4) Sums_By_Source_Block<1>(w + d, dstride, sources, x, sums + d);
}

// The update of G vectors of destinations over every source, in ascending source order; with next_x, also
// the next pattern's sums over the new weights.
template <int G, bool kSums>
__attribute__((target("avx2"))) inline void Update_By_Source_Block(double* __restrict w, std::size_t dstride,
                                                                   int sources, const double* __restrict x,
                                                                   const double* __restrict x_prev,
                                                                   const Row_Terms& t,
                                                                   const double* __restrict next_x,
                                                                   double* __restrict next_sums) {
  __m256d cv[G], cpv[G], av[G], acc[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    cv[g] = _mm256_loadu_pd(t.c + 4 * g);
    cpv[g] = _mm256_loadu_pd(t.previous_c + 4 * g);
    av[g] = _mm256_loadu_pd(t.a + 4 * g);
    acc[g] = _mm256_setzero_pd();
  }
  for (int s = 0; s < sources; ++s) {
    const __m256d xv = _mm256_broadcast_sd(x + s);
    const __m256d xpv = _mm256_broadcast_sd(x_prev + s);
    double* column = w + static_cast<std::size_t>(s) * dstride;
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      const __m256d nw = New_Weights(column + 4 * g, xv, xpv, cv[g], cpv[g], av[g]);
      _mm256_store_pd(column + 4 * g, nw);
      if constexpr (kSums) acc[g] = _mm256_add_pd(_mm256_mul_pd(_mm256_broadcast_sd(next_x + s), nw), acc[g]);
    }
  }
  if constexpr (kSums) {
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(next_sums + 4 * g, acc[g]);
  }
}

template <bool kSums>
__attribute__((target("avx2"))) void Update_By_Source_All(double* __restrict w, std::size_t dstride, int sources,
                                                          const double* __restrict x,
                                                          const double* __restrict x_prev, const Row_Terms& t,
                                                          const double* __restrict next_x,
                                                          double* __restrict next_sums) {
  // Without the next pattern's sums, next_sums is null: no offset may be applied to it.
  const auto sums_at = [next_sums](std::size_t d) { return kSums ? next_sums + d : nullptr; };
  std::size_t d = 0;
  for (; d + 16 <= dstride; d += 16) {
    Update_By_Source_Block<4, kSums>(w + d, dstride, sources, x, x_prev, From_Row(t, static_cast<int>(d)), next_x,
                                     sums_at(d));
  }
  for (; d + 8 <= dstride; d += 8) {
    Update_By_Source_Block<2, kSums>(w + d, dstride, sources, x, x_prev, From_Row(t, static_cast<int>(d)), next_x,
                                     sums_at(d));
  }
  for (; d < dstride; d += 4) {
    Update_By_Source_Block<1, kSums>(w + d, dstride, sources, x, x_prev, From_Row(t, static_cast<int>(d)), next_x,
                                     sums_at(d));
  }
}

__attribute__((target("avx2"))) void Update_By_Source_Avx2(double* __restrict w, std::size_t dstride, int sources,
                                                           const double* __restrict x,
                                                           const double* __restrict x_prev, const Row_Terms& t,
                                                           const double* __restrict next_x,
                                                           double* __restrict next_sums) {
  if (next_x != nullptr) {
    Update_By_Source_All<true>(w, dstride, sources, x, x_prev, t, next_x, next_sums);
  } else {
    Update_By_Source_All<false>(w, dstride, sources, x, x_prev, t, nullptr, nullptr);
  }
}

__attribute__((target("avx2"))) void Logistic_Avx2(const double* __restrict e, double* __restrict out, int n) {
  const __m256d one = _mm256_set1_pd(1.0);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(out + i, _mm256_div_pd(one, _mm256_add_pd(one, _mm256_loadu_pd(e + i))));
  }
  for (; i < n; ++i) out[i] = 1.0 / (1.0 + e[i]);
}

__attribute__((target("avx2"))) void Step_Factors_Avx2(const double* __restrict rate, const double* __restrict e,
                                                       double* __restrict c, int n) {
  int i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(c + i, _mm256_mul_pd(_mm256_loadu_pd(rate + i), _mm256_loadu_pd(e + i)));
  for (; i < n; ++i) c[i] = rate[i] * e[i];
}

__attribute__((target("avx2"))) void Hidden_Deltas_Avx2(const double* __restrict s, const double* __restrict o,
                                                        double* __restrict e, int n) {
  const __m256d one = _mm256_set1_pd(1.0);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d ov = _mm256_loadu_pd(o + i);
    _mm256_storeu_pd(e + i, _mm256_mul_pd(_mm256_loadu_pd(s + i), _mm256_mul_pd(_mm256_sub_pd(one, ov), ov)));
  }
  for (; i < n; ++i) e[i] = s[i] * ((1 - o[i]) * o[i]);
}

#endif  // COGNIFLUX_HAVE_AVX2_KERNELS

bool Processor_Has_Avx2() {
#ifdef COGNIFLUX_HAVE_AVX2_KERNELS
  __builtin_cpu_init();  // needed when this runs before the constructors of other objects
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

const Kernel_Set& Portable_Kernels() {
  static const Kernel_Set portable{Weighted_Sums_Portable, Update_Rows_Portable, Update_Rows_Then_Sums_Portable,
                                   Logistic_Portable, Step_Factors_Portable, Hidden_Deltas_Portable, false,
                                   nullptr, nullptr};
  return portable;
}

const Kernel_Set& Best_Kernels() {
#ifdef COGNIFLUX_HAVE_AVX2_KERNELS
  static const Kernel_Set avx2{Weighted_Sums_Avx2, Update_Rows_Avx2, Update_Rows_Then_Sums_Avx2, Logistic_Avx2,
                               Step_Factors_Avx2, Hidden_Deltas_Avx2, true, Sums_By_Source_Avx2,
                               Update_By_Source_Avx2};
  if (Processor_Has_Avx2()) return avx2;
#endif
  return Portable_Kernels();
}
