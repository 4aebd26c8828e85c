/*
 * Does the coordination iteration's matrix arithmetic with plain loops and leaves linear solves,
 * factorisations and general eigenvalues to LAPACK. LAPACK overwrites the matrices it is given, so
 * the wrappers hand it copies and report failure as false rather than by throwing. The shortcuts
 * for block-diagonal products and diagonal eigenvalues first test whether their input allows the
 * same bits as the full computation, and fall back to it otherwise. Shape mismatches throw in the
 * products; elsewhere matching shapes are the caller's duty.
 */
#include "coord/dense.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

extern "C" {
// Fortran takes every argument by pointer and reads a matrix column by column, so
// DenseMatrix::data has to be laid out that way. The solution replaces b and the LU factors
// replace a.
void dgesv_(const int* n, const int* nrhs, double* a, const int* lda, int* ipiv, double* b, const int* ldb, int* info);
// The trailing length, passed by value, belongs to the character argument: Fortran compilers
// commonly append one such hidden length per string.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info,
            std::size_t jobvl_len, std::size_t jobvr_len);
}

namespace blocksim::coord {

// The caller keeps r0 + rows and c0 + cols within X; nothing is clipped here.
DenseMatrix block(const DenseMatrix& X, int r0, int c0, int rows, int cols)
{
    DenseMatrix out(rows, cols);
    for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < rows; ++r) out.at(r, c) = X.at(r0 + r, c0 + c);
    }
    return out;
}

void setBlock(DenseMatrix& X, int r0, int c0, const DenseMatrix& value)
{
    for (int c = 0; c < value.cols; ++c) {
        for (int r = 0; r < value.rows; ++r) X.at(r0 + r, c0 + c) = value.at(r, c);
    }
}

DenseMatrix transpose(const DenseMatrix& X)
{
    DenseMatrix out(X.cols, X.rows);
    for (int c = 0; c < X.cols; ++c) {
        for (int r = 0; r < X.rows; ++r) out.at(c, r) = X.at(r, c);
    }
    return out;
}

// A mismatch is a programming error, hence logic_error. With an inner dimension of 0 each element
// is the empty sum 0.0.
DenseMatrix multiply(const DenseMatrix& X, const DenseMatrix& Y)
{
    if (X.cols != Y.rows) throw std::logic_error("multiply: inner dimensions differ");
    DenseMatrix out(X.rows, Y.cols);
    for (int c = 0; c < Y.cols; ++c) {
        for (int r = 0; r < X.rows; ++r) {
            double s = 0.0;
            for (int k = 0; k < X.cols; ++k) s += X.at(r, k) * Y.at(k, c);
            out.at(r, c) = s;
        }
    }
    return out;
}

DenseMatrix multiplyBlockDiagonal(const DenseMatrix& X, const std::vector<DenseMatrix>& blocks)
{
    int inner = 0;
    for (const DenseMatrix& b : blocks) inner += b.rows;
    if (inner != X.cols) throw std::logic_error("multiplyBlockDiagonal: inner dimensions differ");
    // An infinity or NaN times a zero outside the block is NaN, which the short sums would miss.
    // For the row [inf, 1] and two 1 x 1 blocks, the full product's second element is inf * 0 + 1
    // * b = NaN, while the block alone gives b.
    if (!allFinite(X)) {
        DenseMatrix D(inner, inner);
        int o = 0;
        for (const DenseMatrix& b : blocks) {
            setBlock(D, o, o, b);
            o += b.rows;
        }
        return multiply(X, D);
    }
    DenseMatrix out(X.rows, X.cols);
    int o = 0;
    // o is the block's first row and, the blocks being square, its first column too. With blocks
    // of size 2 and 1 it is 0, then 2, so the second block reads and writes column 2 alone.
    for (const DenseMatrix& b : blocks) {
        for (int c = 0; c < b.cols; ++c) {
            for (int r = 0; r < X.rows; ++r) {
                double s = 0.0;
                for (int k = 0; k < b.rows; ++k) s += X.at(r, o + k) * b.at(k, c);
                out.at(r, o + c) = s;
            }
        }
        o += b.rows;
    }
    return out;
}

// Row r occupies the entries start[r] up to, not including, start[r + 1]. The rows [0 5], [0 0],
// [3 0] give start 0 1 1 2, column 1 0 and value 5 3. A -0.0 is dropped like +0.0, while a NaN is
// kept because it compares unequal to zero.
SparseRows sparseRows(const DenseMatrix& X)
{
    SparseRows out;
    out.start.push_back(0);
    for (int r = 0; r < X.rows; ++r) {
        for (int c = 0; c < X.cols; ++c) {
            if (X.at(r, c) != 0.0) {
                out.column.push_back(static_cast<std::size_t>(c));
                out.value.push_back(X.at(r, c));
            }
        }
        out.start.push_back(out.column.size());
    }
    return out;
}

bool allFinite(const DenseMatrix& X)
{
    for (double v : X.data) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Y is read with X's element count, so both must have the same shape.
DenseMatrix add(const DenseMatrix& X, const DenseMatrix& Y)
{
    DenseMatrix out = X;
    for (std::size_t k = 0; k < out.data.size(); ++k) out.data[k] = X.data[k] + Y.data[k];
    return out;
}

DenseMatrix subtract(const DenseMatrix& X, const DenseMatrix& Y)
{
    DenseMatrix out = X;
    for (std::size_t k = 0; k < out.data.size(); ++k) out.data[k] = X.data[k] - Y.data[k];
    return out;
}

DenseMatrix identity(int n)
{
    DenseMatrix out(n, n);
    for (int k = 0; k < n; ++k) out.at(k, k) = 1.0;
    return out;
}

double maxAbs(const DenseMatrix& X)
{
    double m = 0.0;
    for (double v : X.data) {
        // fmax ignores a NaN operand, so without this return a NaN would vanish from the maximum.
        if (std::isnan(v)) return v;
        m = std::fmax(m, std::fabs(v));
    }
    return m;
}

double maxAbsDifference(const DenseMatrix& X, const DenseMatrix& Y)
{
    double m = 0.0;
    for (std::size_t k = 0; k < X.data.size(); ++k) {
        const double d = std::fabs(X.data[k] - Y.data[k]);
        // Two infinities of the same sign differ by NaN, so they count as NaN here and not as
        // equal.
        if (std::isnan(d)) return d;
        m = std::fmax(m, d);
    }
    return m;
}

// S starts as the right-hand side and is solved in place. False means an exactly zero pivot; a
// nearly singular X still returns true, with whatever accuracy its condition leaves.
bool solve(const DenseMatrix& X, const DenseMatrix& Y, DenseMatrix& S)
{
    const int n = X.rows;
    const int nrhs = Y.cols;
    DenseMatrix a = X;
    S = Y;
    std::vector<int> pivots(static_cast<std::size_t>(n > 0 ? n : 1));
    int info = 0;
    const int ld = n > 0 ? n : 1;
    if (n == 0) return true;
    dgesv_(&n, &nrhs, a.data.data(), &ld, pivots.data(), S.data.data(), &ld, &info);
    return info == 0;
}

// Only the lower triangle is read, so the caller vouches for symmetry. An empty matrix counts as
// positive definite.
bool positiveDefinite(const DenseMatrix& X)
{
    const int n = X.rows;
    if (n == 0) return true;
    DenseMatrix a = X;
    int info = 0;
    dpotrf_("L", &n, a.data.data(), &n, &info, 1);
    return info == 0;
}

namespace {

// A diagonal matrix's eigenvalues without LAPACK's O(n^3) reduction, which leaves its
// diagonal as it is and then sorts it: the same bits. A zero element (the sort may place
// -0 and +0 either way) or one LAPACK would scale the matrix for goes to LAPACK.
bool diagonalEigenvalues(const DenseMatrix& X, std::vector<double>& values)
{
    // The range test is written negated so that a NaN on the diagonal fails it as well. On false,
    // values is left as it was; on true, diag(3, -1) has given -1, 3.
    for (int c = 0; c < X.cols; ++c) {
        for (int r = 0; r < X.rows; ++r) {
            const double v = X.at(r, c);
            if (r != c && v != 0.0) return false;
            if (r == c && !(std::fabs(v) >= 1e-100 && std::fabs(v) <= 1e100)) return false;
        }
    }
    for (int k = 0; k < X.rows; ++k) values[static_cast<std::size_t>(k)] = X.at(k, k);
    std::sort(values.begin(), values.end());
    return true;
}

}  // namespace

bool symmetricEigenvalues(const DenseMatrix& X, std::vector<double>& values)
{
    const int n = X.rows;
    values.assign(static_cast<std::size_t>(n), 0.0);
    if (n == 0) return true;
    if (diagonalEigenvalues(X, values)) return true;
    DenseMatrix a = X;
    int info = 0, lwork = -1;
    double query = 0;
    // With lwork = -1 LAPACK computes no eigenvalues and only puts its preferred workspace size
    // into query; the second call does the work on the still unchanged copy.
    dsyev_("N", "L", &n, a.data.data(), &n, values.data(), &query, &lwork, &info, 1, 1);
    if (info != 0) return false;
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork > 1 ? lwork : 1));
    dsyev_("N", "L", &n, a.data.data(), &n, values.data(), work.data(), &lwork, &info, 1, 1);
    return info == 0;
}

// A complex pair takes two neighbouring places, the positive imaginary part first: the rows [0
// -1], [1 0] give re 0, 0 and im 1, -1. Otherwise the order is LAPACK's, not sorted.
bool eigenvalues(const DenseMatrix& X, std::vector<double>& re, std::vector<double>& im)
{
    const int n = X.rows;
    re.assign(static_cast<std::size_t>(n), 0.0);
    im.assign(static_cast<std::size_t>(n), 0.0);
    if (n == 0) return true;
    DenseMatrix a = X;
    // No eigenvectors are asked for, so dummy fills both vector arguments, with leading dimension
    // 1 because LAPACK rejects 0.
    int info = 0, lwork = -1, one = 1;
    double query = 0, dummy = 0;
    dgeev_("N", "N", &n, a.data.data(), &n, re.data(), im.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1,
           1);
    if (info != 0) return false;
    lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork > 1 ? lwork : 1));
    dgeev_("N", "N", &n, a.data.data(), &n, re.data(), im.data(), &dummy, &one, &dummy, &one, work.data(), &lwork, &info,
           1, 1);
    return info == 0;
}

}  // namespace blocksim::coord
