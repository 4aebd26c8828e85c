// The inverse the blocks get from the host ("inv") and the model file's inv(...):
// one routine, so both give the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace blocksim {

namespace lu_detail {

// The steps of invertLu for an order n that is a std::size_t or a
// std::integral_constant: the same code either way, so a fixed order only
// lets the compiler unroll the loops, never reorders an operation. lu (n x n),
// perm and y (n each) are the caller's room.
template <typename Order>
bool invert(Order order, const double* a, double* out, double* lu, std::size_t* perm, double* y)
{
    const std::size_t n = order;
    for (std::size_t k = 0; k < n * n; ++k) lu[k] = a[k];
    double scale = 0.0;
    for (std::size_t k = 0; k < n * n; ++k) {
        double v = std::fabs(a[k]);
        if (std::isfinite(v) && v > scale) scale = v;
    }
    const double tol = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * scale;
    for (std::size_t i = 0; i < n; ++i) perm[i] = i;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        double best = std::fabs(lu[k + n * k]);
        for (std::size_t r = k + 1; r < n; ++r) {
            double v = std::fabs(lu[r + n * k]);
            if (v > best) {
                best = v;
                p = r;
            }
        }
        if (best <= tol) return false;
        if (p != k) {
            for (std::size_t c = 0; c < n; ++c) std::swap(lu[k + n * c], lu[p + n * c]);
            std::swap(perm[k], perm[p]);
        }
        const double pivot = lu[k + n * k];
        for (std::size_t r = k + 1; r < n; ++r) {
            double l = lu[r + n * k] / pivot;
            lu[r + n * k] = l;
            for (std::size_t c = k + 1; c < n; ++c) lu[r + n * c] -= l * lu[k + n * c];
        }
    }
    for (std::size_t col = 0; col < n; ++col) {
        // P*A = L*U, so A^-1 e_col solves L*U x = P e_col.
        for (std::size_t r = 0; r < n; ++r) {
            double s = (perm[r] == col) ? 1.0 : 0.0;
            for (std::size_t c = 0; c < r; ++c) s -= lu[r + n * c] * y[c];
            y[r] = s;
        }
        for (std::size_t rr = n; rr-- > 0;) {
            double s = y[rr];
            for (std::size_t c = rr + 1; c < n; ++c) s -= lu[rr + n * c] * out[c + n * col];
            out[rr + n * col] = s / lu[rr + n * rr];
        }
    }
    return true;
}

template <std::size_t N>
bool invertFixed(const double* a, double* out)
{
    double lu[N * N];
    std::size_t perm[N];
    double y[N];
    return invert(std::integral_constant<std::size_t, N>{}, a, out, lu, perm, y);
}

}  // namespace lu_detail

// invertLu for any order, its room on the heap: what every order above the
// small ones takes (and what tests compare those with).
inline bool invertLuAnyOrder(std::size_t n, const double* a, double* out)
{
    std::vector<double> lu(n * n);
    std::vector<std::size_t> perm(n);
    std::vector<double> y(n);
    return lu_detail::invert(n, a, out, lu.data(), perm.data(), y.data());
}

// Inverse of the n x n column-major matrix a into out, by LU decomposition
// with partial pivoting, then one forward and back substitution per column of
// the identity. Returns false when a pivot vanishes to working precision.
// The orders blocks have most (up to 8) run unrolled on the stack: a block
// inverts one every callback, where three heap buffers cost as much as the
// arithmetic.
inline bool invertLu(std::size_t n, const double* a, double* out)
{
    switch (n) {
        case 1:
            return lu_detail::invertFixed<1>(a, out);
        case 2:
            return lu_detail::invertFixed<2>(a, out);
        case 3:
            return lu_detail::invertFixed<3>(a, out);
        case 4:
            return lu_detail::invertFixed<4>(a, out);
        case 5:
            return lu_detail::invertFixed<5>(a, out);
        case 6:
            return lu_detail::invertFixed<6>(a, out);
        case 7:
            return lu_detail::invertFixed<7>(a, out);
        case 8:
            return lu_detail::invertFixed<8>(a, out);
        default:
            return invertLuAnyOrder(n, a, out);
    }
}

}  // namespace blocksim
