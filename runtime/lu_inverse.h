// The inverse the blocks get from the host ("inv") and the model file's inv(...):
// one routine, so both give the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace blocksim {

// Inverse of the n x n column-major matrix a into out, by LU decomposition
// with partial pivoting, then one forward and back substitution per column of
// the identity. Returns false when a pivot vanishes to working precision.
inline bool invertLu(std::size_t n, const double* a, double* out)
{
    std::vector<double> lu(a, a + n * n);
    std::vector<std::size_t> perm(n);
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
    std::vector<double> y(n);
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

}  // namespace blocksim
