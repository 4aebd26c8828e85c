// The arithmetic of the floor networks over column-major buffers, every size
// fixed at compile time, so that the compiler unrolls each product for the
// networks' N_i and M_i and keeps whole result columns in vector registers.
// The element operations and their order are the kernel's and the runtime
// inverse's: every element of a product summed from 0.0 over k ascending,
// one accumulator per element.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace blocksim::bench::fixed {

using std::size_t;

// out (R x C) = a (R x K, leading dimension LDA) b (K x C).
template <size_t R, size_t K, size_t C, size_t LDA = R>
inline void mul(double* __restrict out, const double* __restrict a, const double* __restrict b)
{
    for (size_t c = 0; c < C; ++c) {
        double acc[R];
        for (size_t r = 0; r < R; ++r) acc[r] = 0.0;
        for (size_t k = 0; k < K; ++k) {
            const double bk = b[k + K * c];
            for (size_t r = 0; r < R; ++r) acc[r] += a[r + LDA * k] * bk;
        }
        for (size_t r = 0; r < R; ++r) out[r + R * c] = acc[r];
    }
}

template <size_t N>
inline void add(double* __restrict out, const double* a, const double* b)
{
    for (size_t k = 0; k < N; ++k) out[k] = a[k] + b[k];
}

template <size_t N>
inline void sub(double* __restrict out, const double* a, const double* b)
{
    for (size_t k = 0; k < N; ++k) out[k] = a[k] - b[k];
}

// 0.0 - a: a zero matrix minus a.
template <size_t N>
inline void negate(double* __restrict out, const double* a)
{
    for (size_t k = 0; k < N; ++k) out[k] = 0.0 - a[k];
}

// The runtime's inverse step for step: LU with partial pivoting, then one
// forward and back substitution per column of the identity. False when a
// pivot vanishes to working precision.
template <size_t N>
inline bool inverse(double* __restrict out, const double* __restrict a)
{
    double lu[N * N];
    size_t perm[N];
    double y[N];
    for (size_t k = 0; k < N * N; ++k) lu[k] = a[k];
    double scale = 0.0;
    for (size_t k = 0; k < N * N; ++k) {
        const double v = std::fabs(a[k]);
        if (std::isfinite(v) && v > scale) scale = v;
    }
    const double tol = static_cast<double>(N) * std::numeric_limits<double>::epsilon() * scale;
    for (size_t i = 0; i < N; ++i) perm[i] = i;
    for (size_t k = 0; k < N; ++k) {
        size_t p = k;
        double best = std::fabs(lu[k + N * k]);
        for (size_t r = k + 1; r < N; ++r) {
            const double v = std::fabs(lu[r + N * k]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        if (best <= tol) return false;
        if (p != k) {
            for (size_t c = 0; c < N; ++c) std::swap(lu[k + N * c], lu[p + N * c]);
            std::swap(perm[k], perm[p]);
        }
        const double pivot = lu[k + N * k];
        for (size_t r = k + 1; r < N; ++r) {
            const double l = lu[r + N * k] / pivot;
            lu[r + N * k] = l;
            for (size_t c = k + 1; c < N; ++c) lu[r + N * c] -= l * lu[k + N * c];
        }
    }
    for (size_t col = 0; col < N; ++col) {
        for (size_t r = 0; r < N; ++r) {
            double v = (perm[r] == col) ? 1.0 : 0.0;
            for (size_t c = 0; c < r; ++c) v -= lu[r + N * c] * y[c];
            y[r] = v;
        }
        for (size_t rr = N; rr-- > 0;) {
            double v = y[rr];
            for (size_t c = rr + 1; c < N; ++c) v -= lu[rr + N * c] * out[c + N * col];
            out[rr + N * col] = v / lu[rr + N * rr];
        }
    }
    return true;
}

// Sum over j != i, j ascending, of G_j vec_j, G_j the R x K column block j
// of `band` (R x count K) and vec_j the matching slice of `vec`: from 0.0 (the
// 1 x 1 zero the sum starts from), each product formed whole, then added.
template <size_t R, size_t K>
inline void interaction(double* __restrict acc, const double* __restrict band, const double* __restrict vec, size_t i,
                        size_t count)
{
    double s[R];
    for (size_t r = 0; r < R; ++r) s[r] = 0.0;
    for (size_t j = 0; j < count; ++j) {
        if (j == i) continue;
        double p[R];
        mul<R, K, 1>(p, band + R * K * j, vec + K * j);
        for (size_t r = 0; r < R; ++r) s[r] = s[r] + p[r];
    }
    for (size_t r = 0; r < R; ++r) acc[r] = s[r];
}

}  // namespace blocksim::bench::fixed
