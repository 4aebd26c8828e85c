// The arithmetic of the reference networks over preallocated column-major
// buffers: the same element operations, in the same order, as the kernel and
// the runtime's inverse, with no arrays, no records and no allocation.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace blocksim::bench::ref {

using std::size_t;

// Rows r0 .. r0+R-1 of one column of a b, accumulated in registers.
template <size_t R>
inline void mulRows(double* __restrict out, const double* __restrict a, size_t lda, const double* __restrict b,
                    size_t inner)
{
    double acc[R] = {};
    for (size_t k = 0; k < inner; ++k)
        for (size_t r = 0; r < R; ++r) acc[r] += a[r + lda * k] * b[k];
    for (size_t r = 0; r < R; ++r) out[r] = acc[r];
}

// out (rows x cols) = a (rows x inner) b (inner x cols); each element summed
// from 0.0 with k ascending.
inline void mul(double* __restrict out, const double* a, const double* b, size_t rows, size_t inner, size_t cols)
{
    for (size_t c = 0; c < cols; ++c) {
        double* o = out + c * rows;
        const double* bc = b + inner * c;
        size_t r = 0;
        for (; r + 8 <= rows; r += 8) mulRows<8>(o + r, a + r, rows, bc, inner);
        for (; r + 4 <= rows; r += 4) mulRows<4>(o + r, a + r, rows, bc, inner);
        for (; r < rows; ++r) mulRows<1>(o + r, a + r, rows, bc, inner);
    }
}

inline void add(double* out, const double* a, const double* b, size_t n)
{
    for (size_t k = 0; k < n; ++k) out[k] = a[k] + b[k];
}

inline void sub(double* out, const double* a, const double* b, size_t n)
{
    for (size_t k = 0; k < n; ++k) out[k] = a[k] - b[k];
}

// 0.0 - a: a zero matrix minus a.
inline void negate(double* out, const double* a, size_t n)
{
    for (size_t k = 0; k < n; ++k) out[k] = 0.0 - a[k];
}

inline void transpose(double* __restrict out, const double* a, size_t rows, size_t cols)
{
    for (size_t c = 0; c < cols; ++c)
        for (size_t r = 0; r < rows; ++r) out[c + cols * r] = a[r + rows * c];
}

// The rows x cols block at (r0, c0) of a column-major matrix with ld rows.
inline void cut(double* out, const double* a, size_t ld, size_t r0, size_t c0, size_t rows, size_t cols)
{
    for (size_t c = 0; c < cols; ++c)
        for (size_t r = 0; r < rows; ++r) out[r + rows * c] = a[(r0 + r) + ld * (c0 + c)];
}

// Scratch for inverse(): n x n, n and n.
struct InverseScratch {
    double* lu;
    size_t* perm;
    double* y;
};

// The runtime's inverse step for step: LU with partial pivoting, then one
// forward and back substitution per column of the identity. False when a
// pivot vanishes to working precision.
inline bool inverse(double* out, const double* a, size_t n, InverseScratch s)
{
    double* lu = s.lu;
    for (size_t k = 0; k < n * n; ++k) lu[k] = a[k];
    double scale = 0.0;
    for (size_t k = 0; k < n * n; ++k) {
        const double v = std::fabs(a[k]);
        if (std::isfinite(v) && v > scale) scale = v;
    }
    const double tol = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * scale;
    for (size_t i = 0; i < n; ++i) s.perm[i] = i;
    for (size_t k = 0; k < n; ++k) {
        size_t p = k;
        double best = std::fabs(lu[k + n * k]);
        for (size_t r = k + 1; r < n; ++r) {
            const double v = std::fabs(lu[r + n * k]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        if (best <= tol) return false;
        if (p != k) {
            for (size_t c = 0; c < n; ++c) std::swap(lu[k + n * c], lu[p + n * c]);
            std::swap(s.perm[k], s.perm[p]);
        }
        const double pivot = lu[k + n * k];
        for (size_t r = k + 1; r < n; ++r) {
            const double l = lu[r + n * k] / pivot;
            lu[r + n * k] = l;
            for (size_t c = k + 1; c < n; ++c) lu[r + n * c] -= l * lu[k + n * c];
        }
    }
    for (size_t col = 0; col < n; ++col) {
        for (size_t r = 0; r < n; ++r) {
            double v = (s.perm[r] == col) ? 1.0 : 0.0;
            for (size_t c = 0; c < r; ++c) v -= lu[r + n * c] * s.y[c];
            s.y[r] = v;
        }
        for (size_t rr = n; rr-- > 0;) {
            double v = s.y[rr];
            for (size_t c = rr + 1; c < n; ++c) v -= lu[rr + n * c] * out[c + n * col];
            out[rr + n * col] = v / lu[rr + n * rr];
        }
    }
    return true;
}

// Sum over j != i, j ascending, of band_j * vec_j, where band_j is the
// rows x size(j) column block of `band` at column offset(j) and vec_j the
// matching slice of `vec`: the first term added to 0.0 (the 1 x 1 zero the
// sum starts from), each product formed whole before it is added.
inline void interaction(double* acc, double* prod, const double* band, const double* vec, size_t rows, size_t i,
                        size_t count, size_t size)
{
    bool first = true;
    for (size_t j = 0; j < count; ++j) {
        if (j == i) continue;
        mul(prod, band + rows * (j * size), vec + j * size, rows, size, 1);
        if (first) {
            for (size_t r = 0; r < rows; ++r) acc[r] = 0.0 + prod[r];
            first = false;
        } else {
            for (size_t r = 0; r < rows; ++r) acc[r] = acc[r] + prod[r];
        }
    }
    if (first)
        for (size_t r = 0; r < rows; ++r) acc[r] = 0.0;
}

}  // namespace blocksim::bench::ref
