// The Riccati map and its residual, in double or in long double.
#include <algorithm>
#include <type_traits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "riccati/fortran.h"
#include "riccati/riccati_internal.h"

namespace blocksim::riccati_detail {

// Computes the products one Riccati step needs from P. PA is formed once and serves both A'PA and
// B'PA. Shapes are taken as already checked, because the additions below run over the flat data
// without comparing dimensions.
StepParts stepParts(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P,
                    const DenseMatrix* S)
{
    const DenseMatrix PA = multiply(P, A);
    const DenseMatrix PB = multiply(P, B);
    DenseMatrix W = multiplyTransposed(B, PB);
    for (std::size_t i = 0; i < W.data.size(); ++i) W.data[i] += R.data[i];
    StepParts parts{multiplyTransposed(A, PA), multiplyTransposed(B, PA), DenseMatrix()};
    if (S) {
        // The optional cross weight S is n x m and is added transposed, turning B'PA into B'PA +
        // S'. This has to come before the solve, so that the gain and the returned BtPA both
        // include it.
        for (std::int32_t c = 0; c < parts.BtPA.cols; ++c)
            for (std::int32_t r = 0; r < parts.BtPA.rows; ++r) parts.BtPA.at(r, c) += S->at(c, r);
    }
    // W can be moved because it is not needed again, while BtPA is copied into the solver, since
    // the caller multiplies it with the gain afterwards.
    parts.gain = luSolve(std::move(W), parts.BtPA);
    return parts;
}

// Q + A'PA - A'PB (R + B'PB)^-1 B'PA, using A'PB = (B'PA)'.
DenseMatrix riccatiMap(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                       const DenseMatrix& P)
{
    StepParts parts = stepParts(A, B, R, P);
    DenseMatrix next = multiplyTransposed(parts.BtPA, parts.gain);
    // On entry next holds the control term, and each entry is replaced by the full sum. With A, B,
    // Q, R and P all the scalar 1, W is 2, the gain 0.5 and the term 0.5, so the result is 1 + 1 -
    // 0.5 = 1.5.
    for (std::size_t i = 0; i < next.data.size(); ++i) {
        next.data[i] = Q.data[i] + parts.AtPA.data[i] - next.data[i];
    }
    return next;
}

// ---- long-double residual ----

namespace {

// |x| and a finite test that also serve the software quad type.
template <class T>
T magnitude(T x)
{
    if constexpr (std::is_same_v<T, Quad>) {
        return x < T(0) ? -x : x;
    } else {
        return std::fabs(x);
    }
}

template <class T>
bool finiteValue(T x)
{
    if constexpr (std::is_same_v<T, Quad>) {
        // x - x is 0 for a finite x but NaN for an infinity or a NaN, and NaN compares unequal to
        // 0. This depends on the compiler keeping IEEE semantics.
        return x - x == T(0);
    } else {
        return std::isfinite(x);
    }
}

template <class T>
using Wide = std::vector<T>;  // column-major like DenseMatrix

// Z = X' Y (X is r x a, Y is r x b), or X Y when `transposeX` is false (X a x r).
template <class T>
Wide<T> wideProduct(const T* X, std::int32_t xRows, std::int32_t xCols, const T* Y, std::int32_t yCols, bool transposeX)
{
    // Index arithmetic such as k + xr * i is done in size_t, so it is not bound by the int32 range
    // of the dimensions.
    const auto xr = static_cast<std::size_t>(xRows), xc = static_cast<std::size_t>(xCols);
    const auto yc = static_cast<std::size_t>(yCols);
    if (transposeX) {
        Wide<T> Z(xc * yc, T(0));
        for (std::size_t j = 0; j < yc; ++j) {
            for (std::size_t i = 0; i < xc; ++i) {
                T sum = T(0);
                for (std::size_t k = 0; k < xr; ++k) sum += X[k + xr * i] * Y[k + xr * j];
                Z[i + xc * j] = sum;
            }
        }
        return Z;
    }
    Wide<T> Z(xr * yc, T(0));
    for (std::size_t j = 0; j < yc; ++j) {
        for (std::size_t k = 0; k < xc; ++k) {
            const T y = Y[k + xc * j];
            // A zero factor adds nothing, so the pass over a whole column of X is saved.
            if (y == T(0)) continue;
            for (std::size_t i = 0; i < xr; ++i) Z[i + xr * j] += X[i + xr * k] * y;
        }
    }
    return Z;
}

template <class T>
Wide<T> widen(const DenseMatrix& M)
{
    return Wide<T>(M.data.begin(), M.data.end());
}

// Solves S X = Y in place by LU with partial pivoting (S is m x m, Y m x c).
template <class T>
void wideSolve(Wide<T> S, std::size_t m, Wide<T>& Y, std::size_t c)
{
    // S is a private copy used as workspace, while Y is the caller's vector and ends up holding X.
    // Entry (i, k) lives at i + m * k in both. The pivoting rules match those of luSolve,
    // including the exception for a zero or non-finite pivot.
    for (std::size_t k = 0; k < m; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < m; ++i) {
            if (magnitude(S[i + m * k]) > magnitude(S[piv + m * k])) piv = i;
        }
        const T pivot = S[piv + m * k];
        if (pivot == T(0) || !finiteValue(pivot)) fail("R + B'PB is singular");
        if (piv != k) {
            for (std::size_t j = 0; j < m; ++j) std::swap(S[k + m * j], S[piv + m * j]);
            for (std::size_t j = 0; j < c; ++j) std::swap(Y[k + m * j], Y[piv + m * j]);
        }
        for (std::size_t i = k + 1; i < m; ++i) {
            const T f = S[i + m * k] / pivot;
            if (f == T(0)) continue;
            for (std::size_t j = k + 1; j < m; ++j) S[i + m * j] -= f * S[k + m * j];
            for (std::size_t j = 0; j < c; ++j) Y[i + m * j] -= f * Y[k + m * j];
        }
    }
    for (std::size_t j = 0; j < c; ++j) {
        // Visits m - 1 down to 0. The decrement sits in the test because an unsigned i >= 0 would
        // always hold.
        for (std::size_t i = m; i-- > 0;) {
            T sum = Y[i + m * j];
            for (std::size_t k = i + 1; k < m; ++k) sum -= S[i + m * k] * Y[k + m * j];
            Y[i + m * j] = sum / S[i + m * i];
        }
    }
}

// Accumulated in T: double while refining (fast; its rounding is what bounds the
// refinement anyway), long double for the residual that is reported and checked, so
// the residual of an accurate P is not lost in the rounding of far larger terms.
}  // namespace

// Builds Q + A'PA - P in T, subtracts the control term, then symmetrises and measures what is
// left. It also hands back the gain K found on the way. Inputs must have matching shapes, and a
// singular R + B'PB leaves through the exception from wideSolve.
template <class T>
Residual residualOf(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                    const DenseMatrix& P, const DenseMatrix* S)
{
    const std::int32_t n = A.rows, m = B.cols;
    const auto nz = static_cast<std::size_t>(n), mz = static_cast<std::size_t>(m);
    const Wide<T> a = widen<T>(A), b = widen<T>(B), p = widen<T>(P);
    const Wide<T> PA = wideProduct(p.data(), n, n, a.data(), n, false);
    const Wide<T> AtPA = wideProduct(a.data(), n, n, PA.data(), n, true);
    Wide<T> res(nz * nz);
    for (std::size_t i = 0; i < res.size(); ++i) res[i] = Q.data[i] + AtPA[i] - p[i];
    Residual out;
    out.K = DenseMatrix(m, n);
    // Without controls there is nothing to subtract: the residual stays Q + A'PA - P and K is an m
    // x n matrix with m = 0.
    if (m > 0) {
        const Wide<T> PB = wideProduct(p.data(), n, n, b.data(), m, false);
        Wide<T> W = wideProduct(b.data(), n, m, PB.data(), m, true);
        for (std::size_t i = 0; i < W.size(); ++i) W[i] += R.data[i];
        Wide<T> BtPA = wideProduct(b.data(), n, m, PA.data(), n, true);
        if (S) {
            // Adds S' to B'PA: entry (i, j) takes S(j, i), found at j + nz * i because S has n
            // rows.
            for (std::size_t j = 0; j < nz; ++j)
                for (std::size_t i = 0; i < mz; ++i) BtPA[i + mz * j] += S->data[j + nz * i];
        }
        // wideSolve overwrites its right-hand side, so the gain starts as a copy and BtPA survives
        // for the product that follows.
        Wide<T> gain = BtPA;
        wideSolve(std::move(W), mz, gain, nz);
        const Wide<T> cut = wideProduct(BtPA.data(), m, n, gain.data(), n, true);
        for (std::size_t i = 0; i < res.size(); ++i) res[i] -= cut[i];
        // K is rounded to double after the control term was formed from the unrounded gain, so
        // this rounding does not reach the residual.
        for (std::size_t i = 0; i < gain.size(); ++i) out.K.data[i] = static_cast<double>(gain[i]);
    }
    out.R = DenseMatrix(n, n);
    long double rr = 0.0L, pp = 0.0L, qq = 0.0L;
    for (std::size_t j = 0; j < nz; ++j) {
        for (std::size_t i = 0; i < nz; ++i) {
            long double v = 0.0L;
            // Averages each entry with its mirror image. For Quad the sum is taken before
            // narrowing, so digits that cancel between the two are not lost first.
            if constexpr (std::is_same_v<T, Quad>) {
                v = static_cast<long double>(Quad(0.5) * (res[i + nz * j] + res[j + nz * i]));
            } else {
                v = 0.5L * (static_cast<long double>(res[i + nz * j]) + res[j + nz * i]);
            }
            out.R.data[i + nz * j] = static_cast<double>(v);
            rr += v * v;
            pp += static_cast<long double>(p[i + nz * j]) * static_cast<long double>(p[i + nz * j]);
            qq += static_cast<long double>(Q.data[i + nz * j]) * Q.data[i + nz * j];
        }
    }
    // The residual is measured against the larger of the norms of P and Q. With all five matrices
    // the scalar 1 the residual is 1 + 1 - 1 - 0.5 = 0.5 and the larger norm 1, so relative is
    // 0.5.
    const long double denom = std::sqrt(std::max(pp, qq));
    long double rel = 0.0L;
    // An overflowed or NaN sum counts as an infinite residual. An exactly zero residual keeps rel
    // at 0 even when P and Q are both zero, which avoids 0 / 0; a nonzero one over a zero norm
    // becomes infinity.
    if (!std::isfinite(rr) || !std::isfinite(denom)) {
        rel = std::numeric_limits<long double>::infinity();
    } else if (rr > 0.0L) {
        rel = denom > 0.0L ? std::sqrt(rr) / denom : std::numeric_limits<long double>::infinity();
    }
    out.relative = static_cast<double>(rel);
    // NaN compares false with any limit, whereas infinity ranks as the worst possible residual.
    if (std::isnan(out.relative)) out.relative = std::numeric_limits<double>::infinity();
    return out;
}

// Returns A - BK. K must be m x n as residualOf and stepParts produce it; with no controls BK is
// an n x n sum over nothing and the result is A.
DenseMatrix closedLoopMatrix(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K)
{
    const DenseMatrix BK = multiply(B, K);
    DenseMatrix closed = A;
    for (std::size_t i = 0; i < closed.data.size(); ++i) closed.data[i] -= BK.data[i];
    return closed;
}

// The template body lives in this source file, so other files can link just the types instantiated
// here. Using residualOf with another T needs another such line.
template Residual residualOf<double>(const DenseMatrix&, const DenseMatrix&, const DenseMatrix&, const DenseMatrix&,
                                     const DenseMatrix&, const DenseMatrix*);
template Residual residualOf<Quad>(const DenseMatrix&, const DenseMatrix&, const DenseMatrix&, const DenseMatrix&,
                                   const DenseMatrix&, const DenseMatrix*);
template Residual residualOf<long double>(const DenseMatrix&, const DenseMatrix&, const DenseMatrix&,
                                          const DenseMatrix&, const DenseMatrix&, const DenseMatrix*);

}  // namespace blocksim::riccati_detail
