// Input checks, small dense algebra and the LAPACK eigenvalue and singular value calls.
#include <charconv>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/number_text.h"
#include "riccati/fortran.h"
#include "riccati/riccati_internal.h"

namespace blocksim::riccati_detail {

// Throws rather than returns, so code after a failed check can rely on the checked condition.
[[noreturn]] void fail(const std::string& message)
{
    throw RiccatiError(message);
}

[[noreturn]] void failNoSolution(const std::string& detail)
{
    fail(std::string(kNoSolution) + ": " + detail);
}

std::string shapeOf(const DenseMatrix& M)
{
    return std::to_string(M.rows) + "x" + std::to_string(M.cols);
}

std::string shapeOf(std::int32_t r, std::int32_t c)
{
    return std::to_string(r) + "x" + std::to_string(c);
}

// The struct's fields are public, so a declared shape may not match its data.
void checkStorage(const DenseMatrix& M, const char* name)
{
    if (M.rows < 0 || M.cols < 0) {
        fail(std::string(name) + " has a negative dimension (" + shapeOf(M) + ")");
    }
    // The signs were tested first, because a negative dimension would turn into a huge size_t.
    // Multiplying in size_t also avoids int32 overflow: 50000 x 50000 is 2.5e9 entries, more than
    // int32 holds.
    const std::size_t expected = static_cast<std::size_t>(M.rows) * static_cast<std::size_t>(M.cols);
    if (M.data.size() != expected) {
        fail(std::string(name) + " is declared " + shapeOf(M) + " but holds " + std::to_string(M.data.size()) +
             " values");
    }
}

// Stops at the first bad entry in column order and names it with indices from 1. It reads through
// at(), so the storage must have been checked before.
void checkFinite(const DenseMatrix& M, const char* name)
{
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < M.rows; ++r) {
            const double v = M.at(r, c);
            if (!std::isfinite(v)) {
                fail(std::string(name) + "(" + std::to_string(r + 1) + "," + std::to_string(c + 1) + ") is " +
                     numberText(v) + "; entries must be finite");
            }
        }
    }
}

// A Fortran routine reading only one triangle would silently ignore the other; the
// tolerance follows the matrix's own size, so a small R is held to the same standard.
void checkSymmetric(const DenseMatrix& M, const char* name)
{
    long double sum = 0.0L;
    for (double v : M.data) sum += static_cast<long double>(v) * v;
    // The tolerance is 1e-10 times the Frobenius norm: diag(3, 4) has norm 5, so mirrored entries
    // may differ by 5e-10. A zero matrix gets tolerance 0 and still passes, since its differences
    // are 0 too.
    const double tol = 1e-10 * static_cast<double>(std::sqrt(sum));
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < c; ++r) {
            // Written as a negated <= so that a NaN difference is rejected as well. The loop reads
            // M(c, r) for each pair above the diagonal, so M has to be square.
            if (!(std::fabs(M.at(r, c) - M.at(c, r)) <= tol)) {
                fail(std::string(name) + " must be symmetric (" + name + "(" + std::to_string(r + 1) + "," +
                     std::to_string(c + 1) + ") = " + numberText(M.at(r, c)) + " but " + name + "(" +
                     std::to_string(c + 1) + "," + std::to_string(r + 1) + ") = " + numberText(M.at(c, r)) + ")");
            }
        }
    }
}

// Shapes and storage of A, B, R and the n x n matrices that go with them.
void checkSystem(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R)
{
    checkStorage(A, "A");
    checkStorage(B, "B");
    checkStorage(R, "R");
    if (A.rows != A.cols) fail("A must be square (is " + shapeOf(A) + ")");
    if (A.rows == 0) fail("empty system: A is 0x0");
    if (B.rows != A.rows) {
        fail("B must have as many rows as A (A is " + shapeOf(A) + ", B is " + shapeOf(B) + ")");
    }
    // R is measured against the columns of B, so a system without controls (B is n x 0) passes
    // with a 0x0 R.
    if (R.rows != B.cols || R.cols != B.cols) {
        fail("R must be " + shapeOf(B.cols, B.cols) + " to match the columns of B (is " + shapeOf(R) + ")");
    }
}

void checkStateSquare(const DenseMatrix& M, const char* name, std::int32_t n)
{
    checkStorage(M, name);
    if (M.rows != n || M.cols != n) {
        fail(std::string(name) + " must be " + shapeOf(n, n) + " like A (is " + shapeOf(M) + ")");
    }
}

// X.cols must equal Y.rows, which is not tested here. The j, k, i order walks down whole columns,
// which are contiguous in column-major storage, and the sums accumulate in Z, so Z has to start at
// zero.
DenseMatrix multiply(const DenseMatrix& X, const DenseMatrix& Y)
{
    DenseMatrix Z(X.rows, Y.cols);
    for (std::int32_t j = 0; j < Y.cols; ++j) {
        for (std::int32_t k = 0; k < X.cols; ++k) {
            const double y = Y.at(k, j);
            for (std::int32_t i = 0; i < X.rows; ++i) Z.at(i, j) += X.at(i, k) * y;
        }
    }
    return Z;
}

// X' * Y without forming the transpose.
DenseMatrix multiplyTransposed(const DenseMatrix& X, const DenseMatrix& Y)
{
    // Each entry is the dot product of a column of X and a column of Y, so both operands are read
    // along contiguous storage. X.rows must equal Y.rows.
    DenseMatrix Z(X.cols, Y.cols);
    for (std::int32_t j = 0; j < Y.cols; ++j) {
        for (std::int32_t i = 0; i < X.cols; ++i) {
            double s = 0.0;
            for (std::int32_t k = 0; k < X.rows; ++k) s += X.at(k, i) * Y.at(k, j);
            Z.at(i, j) = s;
        }
    }
    return Z;
}

// Replaces each mirrored pair by its mean, so 1 and 3 both become 2; the diagonal stays as it is.
// M must be square.
void symmetrise(DenseMatrix& M)
{
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < c; ++r) {
            const double v = 0.5 * (M.at(r, c) + M.at(c, r));
            M.at(r, c) = v;
            M.at(c, r) = v;
        }
    }
}

// An empty matrix counts as finite.
bool allFinite(const DenseMatrix& M)
{
    return std::all_of(M.data.begin(), M.data.end(), [](double v) { return std::isfinite(v); });
}

// Solves S X = Y by LU with partial pivoting; S is square.
DenseMatrix luSolve(DenseMatrix S, DenseMatrix Y)
{
    // S and Y are the function's own copies: S is overwritten by the elimination and Y turns into
    // X. Y must have n rows.
    const std::int32_t n = S.rows;
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t piv = k;
        for (std::int32_t i = k + 1; i < n; ++i) {
            if (std::fabs(S.at(i, k)) > std::fabs(S.at(piv, k))) piv = i;
        }
        const double pivot = S.at(piv, k);
        // Just an exact zero or a non-finite pivot is refused; a tiny one goes through and gives a
        // large solution. The message names R + B'PB because that is the matrix the Riccati step
        // passes as S.
        if (pivot == 0.0 || !std::isfinite(pivot)) fail("R + B'PB is singular");
        if (piv != k) {
            for (std::int32_t c = 0; c < n; ++c) std::swap(S.at(k, c), S.at(piv, c));
            for (std::int32_t c = 0; c < Y.cols; ++c) std::swap(Y.at(k, c), Y.at(piv, c));
        }
        for (std::int32_t i = k + 1; i < n; ++i) {
            const double f = S.at(i, k) / pivot;
            if (f == 0.0) continue;
            // Starts at column k + 1, leaving stale values below the diagonal in column k. That is
            // harmless because the back substitution reads the upper triangle alone.
            for (std::int32_t c = k + 1; c < n; ++c) S.at(i, c) -= f * S.at(k, c);
            for (std::int32_t c = 0; c < Y.cols; ++c) Y.at(i, c) -= f * Y.at(k, c);
        }
    }
    // Back substitution runs from the last row up, since each unknown needs those below it. For S
    // = [2 1; 0 4] and Y = (4, 8), the second unknown is 8 / 4 = 2 and the first (4 - 1 * 2) / 2 =
    // 1.
    for (std::int32_t c = 0; c < Y.cols; ++c) {
        for (std::int32_t i = n - 1; i >= 0; --i) {
            double s = Y.at(i, c);
            for (std::int32_t k = i + 1; k < n; ++k) s -= S.at(i, k) * Y.at(k, c);
            Y.at(i, c) = s / S.at(i, i);
        }
    }
    return Y;
}

// LAPACK sizes are int here, so a size computed in size_t is range-checked before it is narrowed.
int toFortranInt(std::size_t v)
{
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail("system too large for the Riccati solver");
    }
    return static_cast<int>(v);
}

// ---- eigenvalues and singular values ----

std::vector<Eigenvalue> eigenvaluesOf(DenseMatrix M)
{
    // M is taken by value because dgeev destroys its input.
    const int n = M.rows;
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    double dummy = 0.0;
    const int one = 1;
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    // With lwork = -1 dgeev computes no eigenvalues and just stores its preferred workspace size
    // in query. No eigenvectors are requested, so dummy with leading dimension 1 stands in for
    // both arrays. The trailing ones are the hidden lengths of the two "N" arguments.
    dgeev_("N", "N", &n, M.data.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1,
           1);
    // 4n is already more than the 3n dgeev needs without eigenvectors. The queried size is taken
    // when it is larger, and the 1e9 cap keeps the cast within int.
    lwork = std::max(1, 4 * n);
    if (info == 0 && query > lwork && query < 1e9) lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeev_("N", "N", &n, M.data.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
           &info, 1, 1);
    if (info != 0) {
        fail("eigenvalues of the closed loop could not be computed (LAPACK dgeev info " + std::to_string(info) + ")");
    }
    std::vector<Eigenvalue> out(wr.size());
    for (std::size_t i = 0; i < wr.size(); ++i) out[i] = {wr[i], wi[i]};
    return out;
}

double spectralRadius(DenseMatrix M)
{
    double radius = 0.0;
    // The modulus of a complex eigenvalue counts, not its real part: 0.6 + 0.8i contributes 1.
    for (const Eigenvalue& z : eigenvaluesOf(std::move(M))) radius = std::max(radius, std::hypot(z.re, z.im));
    return radius;
}

// Smallest over largest singular value; 0 for a zero matrix.
double singularValueRatio(DenseMatrix M)
{
    const int rows = M.rows;
    const int cols = M.cols;
    const int k = std::min(rows, cols);
    if (k == 0) return 0.0;
    std::vector<double> sv(static_cast<std::size_t>(k));
    double dummy = 0.0;
    const int one = 1;
    int info = 0;
    // Covers both lower bounds of dgesvd, 3 min + max and 5 min. For a 2x3 matrix this gives 5 * 3
    // + 3 * 2 = 21, where 9 and 10 are needed.
    int lwork = std::max(1, 5 * std::max(rows, cols) + 3 * k);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgesvd_("N", "N", &rows, &cols, M.data.data(), &rows, sv.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
            &info, 1, 1);
    // LAPACK returns singular values in descending order, so front is the largest and back the
    // smallest; 4 and 1 give 0.25. A failed computation also yields 0, which a caller cannot tell
    // from full rank loss.
    if (info != 0 || !(sv.front() > 0.0)) return 0.0;
    return sv.back() / sv.front();
}

double frobenius(const DenseMatrix& M)
{
    // The squares are summed in long double, so where that type is wider than double an entry such
    // as 1e200 does not overflow when squared.
    long double sum = 0.0L;
    for (double v : M.data) sum += static_cast<long double>(v) * v;
    return static_cast<double>(std::sqrt(sum));
}

}  // namespace blocksim::riccati_detail
