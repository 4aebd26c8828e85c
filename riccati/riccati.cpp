#include "riccati/riccati.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/number_text.h"

// Fortran routines: every argument by pointer, one hidden length per CHARACTER
// argument appended at the end (gfortran passes them as size_t).
extern "C" {
void sb02od_(const char* dico, const char* jobb, const char* fact, const char* uplo, const char* jobl, const char* sort,
             const int* n, const int* m, const int* p, const double* a, const int* lda, const double* b, const int* ldb,
             const double* q, const int* ldq, const double* r, const int* ldr, const double* l, const int* ldl,
             double* rcond, double* x, const int* ldx, double* alfar, double* alfai, double* beta, double* s,
             const int* lds, double* t, const int* ldt, double* u, const int* ldu, const double* tol, int* iwork,
             double* dwork, const int* ldwork, int* bwork, int* info, std::size_t dico_len, std::size_t jobb_len,
             std::size_t fact_len, std::size_t uplo_len, std::size_t jobl_len, std::size_t sort_len);

void sb03md_(const char* dico, const char* job, const char* fact, const char* trana, const int* n, double* a,
             const int* lda, double* u, const int* ldu, double* c, const int* ldc, double* scale, double* sep,
             double* ferr, double* wr, double* wi, int* iwork, double* dwork, const int* ldwork, int* info,
             std::size_t dico_len, std::size_t job_len, std::size_t fact_len, std::size_t trana_len);

void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);

void dggev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* b, const int* ldb,
            double* alphar, double* alphai, double* beta, double* vl, const int* ldvl, double* vr, const int* ldvr,
            double* work, const int* lwork, int* info, std::size_t jobvl_len, std::size_t jobvr_len);

void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda, double* wr, double* wi,
            double* vl, const int* ldvl, double* vr, const int* ldvr, double* work, const int* lwork, int* info,
            std::size_t jobvl_len, std::size_t jobvr_len);
}

namespace blocksim {
namespace {

static_assert(sizeof(int) == 4, "Fortran INTEGER is 4 bytes");
static_assert(std::numeric_limits<int>::max() >= std::numeric_limits<std::int32_t>::max());

constexpr const char* kNoSolution = "no stabilising solution of the Riccati equation exists";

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
    const std::size_t expected = static_cast<std::size_t>(M.rows) * static_cast<std::size_t>(M.cols);
    if (M.data.size() != expected) {
        fail(std::string(name) + " is declared " + shapeOf(M) + " but holds " + std::to_string(M.data.size()) +
             " values");
    }
}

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
    const double tol = 1e-10 * static_cast<double>(std::sqrt(sum));
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < c; ++r) {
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

bool allFinite(const DenseMatrix& M)
{
    return std::all_of(M.data.begin(), M.data.end(), [](double v) { return std::isfinite(v); });
}

// Solves S X = Y by LU with partial pivoting; S is square.
DenseMatrix luSolve(DenseMatrix S, DenseMatrix Y)
{
    const std::int32_t n = S.rows;
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t piv = k;
        for (std::int32_t i = k + 1; i < n; ++i) {
            if (std::fabs(S.at(i, k)) > std::fabs(S.at(piv, k))) piv = i;
        }
        const double pivot = S.at(piv, k);
        if (pivot == 0.0 || !std::isfinite(pivot)) fail("R + B'PB is singular");
        if (piv != k) {
            for (std::int32_t c = 0; c < n; ++c) std::swap(S.at(k, c), S.at(piv, c));
            for (std::int32_t c = 0; c < Y.cols; ++c) std::swap(Y.at(k, c), Y.at(piv, c));
        }
        for (std::int32_t i = k + 1; i < n; ++i) {
            const double f = S.at(i, k) / pivot;
            if (f == 0.0) continue;
            for (std::int32_t c = k + 1; c < n; ++c) S.at(i, c) -= f * S.at(k, c);
            for (std::int32_t c = 0; c < Y.cols; ++c) Y.at(i, c) -= f * Y.at(k, c);
        }
    }
    for (std::int32_t c = 0; c < Y.cols; ++c) {
        for (std::int32_t i = n - 1; i >= 0; --i) {
            double s = Y.at(i, c);
            for (std::int32_t k = i + 1; k < n; ++k) s -= S.at(i, k) * Y.at(k, c);
            Y.at(i, c) = s / S.at(i, i);
        }
    }
    return Y;
}

struct StepParts {
    DenseMatrix AtPA;  // A'PA
    DenseMatrix BtPA;  // B'PA
    DenseMatrix gain;  // (R + B'PB)^-1 B'PA
};

StepParts stepParts(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    const DenseMatrix PA = multiply(P, A);
    const DenseMatrix PB = multiply(P, B);
    DenseMatrix S = multiplyTransposed(B, PB);
    for (std::size_t i = 0; i < S.data.size(); ++i) S.data[i] += R.data[i];
    StepParts parts{multiplyTransposed(A, PA), multiplyTransposed(B, PA), DenseMatrix()};
    parts.gain = luSolve(std::move(S), parts.BtPA);
    return parts;
}

// Q + A'PA - A'PB (R + B'PB)^-1 B'PA, using A'PB = (B'PA)'.
DenseMatrix riccatiMap(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                       const DenseMatrix& P)
{
    StepParts parts = stepParts(A, B, R, P);
    DenseMatrix next = multiplyTransposed(parts.BtPA, parts.gain);
    for (std::size_t i = 0; i < next.data.size(); ++i) {
        next.data[i] = Q.data[i] + parts.AtPA.data[i] - next.data[i];
    }
    return next;
}

std::string sb02odFailure(int info)
{
    switch (info) {
        case 1:
            return "the extended matrix pencil is singular";
        case 2:
            return "the QZ algorithm failed to converge";
        case 3:
            return "reordering of the generalised eigenvalues failed";
        case 4:
            return "rounding moved eigenvalues across the unit circle after reordering "
                   "(eigenvalues on or near the unit circle)";
        case 5:
            return "the pencil does not have n stable eigenvalues "
                   "(eigenvalues on the unit circle)";
        case 6:
            return "the stable invariant subspace gives a singular system for the solution "
                   "(is (A, B) stabilisable?)";
        default:
            return "the Schur solver reported failure code " + std::to_string(info);
    }
}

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
    const int n = M.rows;
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    double dummy = 0.0;
    const int one = 1;
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    dgeev_("N", "N", &n, M.data.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1,
           1);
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
    int lwork = std::max(1, 5 * std::max(rows, cols) + 3 * k);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgesvd_("N", "N", &rows, &cols, M.data.data(), &rows, sv.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
            &info, 1, 1);
    if (info != 0 || !(sv.front() > 0.0)) return 0.0;
    return sv.back() / sv.front();
}

// ---- long-double residual ----

template <class T>
using Wide = std::vector<T>;  // column-major like DenseMatrix

// Z = X' Y (X is r x a, Y is r x b), or X Y when `transposeX` is false (X a x r).
template <class T>
Wide<T> wideProduct(const T* X, std::int32_t xRows, std::int32_t xCols, const T* Y, std::int32_t yCols, bool transposeX)
{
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
    for (std::size_t k = 0; k < m; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < m; ++i) {
            if (std::fabs(S[i + m * k]) > std::fabs(S[piv + m * k])) piv = i;
        }
        const T pivot = S[piv + m * k];
        if (pivot == T(0) || !std::isfinite(pivot)) fail("R + B'PB is singular");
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
        for (std::size_t i = m; i-- > 0;) {
            T sum = Y[i + m * j];
            for (std::size_t k = i + 1; k < m; ++k) sum -= S[i + m * k] * Y[k + m * j];
            Y[i + m * j] = sum / S[i + m * i];
        }
    }
}

// The residual of P and what a Newton step needs from it.
struct Residual {
    DenseMatrix R;          // Q + A'PA - A'PB (R + B'PB)^-1 B'PA - P, symmetrised
    DenseMatrix K;          // (R + B'PB)^-1 B'PA
    double relative = 0.0;  // ||R||_F / max(||P||_F, ||Q||_F); +Inf on overflow
};

// Accumulated in T: double while refining (fast; its rounding is what bounds the
// refinement anyway), long double for the residual that is reported and checked, so
// the residual of an accurate P is not lost in the rounding of far larger terms.
template <class T>
Residual residualOf(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                    const DenseMatrix& P)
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
    if (m > 0) {
        const Wide<T> PB = wideProduct(p.data(), n, n, b.data(), m, false);
        Wide<T> S = wideProduct(b.data(), n, m, PB.data(), m, true);
        for (std::size_t i = 0; i < S.size(); ++i) S[i] += R.data[i];
        const Wide<T> BtPA = wideProduct(b.data(), n, m, PA.data(), n, true);
        Wide<T> gain = BtPA;
        wideSolve(std::move(S), mz, gain, nz);
        const Wide<T> cut = wideProduct(BtPA.data(), m, n, gain.data(), n, true);
        for (std::size_t i = 0; i < res.size(); ++i) res[i] -= cut[i];
        for (std::size_t i = 0; i < gain.size(); ++i) out.K.data[i] = static_cast<double>(gain[i]);
    }
    out.R = DenseMatrix(n, n);
    long double rr = 0.0L, pp = 0.0L, qq = 0.0L;
    for (std::size_t j = 0; j < nz; ++j) {
        for (std::size_t i = 0; i < nz; ++i) {
            const long double v = 0.5L * (static_cast<long double>(res[i + nz * j]) + res[j + nz * i]);
            out.R.data[i + nz * j] = static_cast<double>(v);
            rr += v * v;
            pp += static_cast<long double>(p[i + nz * j]) * p[i + nz * j];
            qq += static_cast<long double>(Q.data[i + nz * j]) * Q.data[i + nz * j];
        }
    }
    const long double denom = std::sqrt(std::max(pp, qq));
    long double rel = 0.0L;
    if (!std::isfinite(rr) || !std::isfinite(denom)) {
        rel = std::numeric_limits<long double>::infinity();
    } else if (rr > 0.0L) {
        rel = denom > 0.0L ? std::sqrt(rr) / denom : std::numeric_limits<long double>::infinity();
    }
    out.relative = static_cast<double>(rel);
    if (std::isnan(out.relative)) out.relative = std::numeric_limits<double>::infinity();
    return out;
}

DenseMatrix closedLoopMatrix(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K)
{
    const DenseMatrix BK = multiply(B, K);
    DenseMatrix closed = A;
    for (std::size_t i = 0; i < closed.data.size(); ++i) closed.data[i] -= BK.data[i];
    return closed;
}

// ---- the Stein equation and the condition estimate (SLICOT SB03MD) ----

// The real Schur factorisation Ac = U S U' that a Stein solve leaves behind.
struct SchurFactor {
    DenseMatrix S, U;
};

// X with Ac'X Ac - X = C, or nothing when the solver fails; `factor` receives Ac's
// Schur factorisation.
std::optional<DenseMatrix> solveStein(DenseMatrix Ac, DenseMatrix C, SchurFactor& factor)
{
    const int n = Ac.rows;
    const auto nz = static_cast<std::size_t>(n);
    DenseMatrix U(n, n);
    std::vector<double> wr(nz), wi(nz);
    std::vector<int> iwork(1);
    const int ldWork = toFortranInt(std::max<std::size_t>({1, nz * nz, 3 * nz}) + 64 * nz);
    std::vector<double> dwork(static_cast<std::size_t>(ldWork));
    double scale = 1.0, sep = 0.0, ferr = 0.0;
    int info = 0;
    sb03md_("D", "X", "N", "N", &n, Ac.data.data(), &n, U.data.data(), &n, C.data.data(), &n, &scale, &sep, &ferr,
            wr.data(), wi.data(), iwork.data(), dwork.data(), &ldWork, &info, 1, 1, 1, 1);
    if (info != 0 || !(scale > 0.0)) return std::nullopt;
    factor = {std::move(Ac), std::move(U)};
    for (double& v : C.data) v /= scale;
    if (!allFinite(C)) return std::nullopt;
    return C;
}

// Estimated sep(Ac', Ac) = min ||Ac'X Ac - X||_F / ||X||_F from a Schur factorisation
// of Ac (computed here when `factor` is empty); 0 when it cannot be had.
double steinSeparation(const DenseMatrix& Ac, const SchurFactor* factor)
{
    const int n = Ac.rows;
    const auto nz = static_cast<std::size_t>(n);
    DenseMatrix S = factor ? factor->S : Ac;
    DenseMatrix U = factor ? factor->U : DenseMatrix(n, n);
    std::vector<double> wr(nz), wi(nz);
    std::vector<int> iwork(nz * nz + 1);
    const int ldWork = toFortranInt(2 * nz * nz + 2 * nz + 3 * nz + 64);
    std::vector<double> dwork(static_cast<std::size_t>(ldWork));
    double cDummy = 0.0, scale = 1.0, sep = 0.0, ferr = 0.0;
    const int ldc = 1;
    int info = 0;
    sb03md_("D", "S", factor ? "F" : "N", "N", &n, S.data.data(), &n, U.data.data(), &n, &cDummy, &ldc, &scale, &sep,
            &ferr, wr.data(), wi.data(), iwork.data(), dwork.data(), &ldWork, &info, 1, 1, 1, 1);
    if (info != 0 && info != n + 1) return 0.0;
    return sep;
}

double frobenius(const DenseMatrix& M)
{
    long double sum = 0.0L;
    for (double v : M.data) sum += static_cast<long double>(v) * v;
    return static_cast<double>(std::sqrt(sum));
}

// First-order relative condition number of P for perturbations of Q, A and the
// effective G = B (R + B'PB)^-1 B' (Sun's bound with ||L^-1|| = 1 / sep):
//   (||Q|| + 2 ||A|| ||P Ac|| + ||P Ac||^2 ||G||) / (sep ||P||).
// `factor`, when given, is the Schur factorisation of a closed loop close to Ac (that
// of the last refinement step), which is good enough for an estimate.
double conditionEstimate(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                         const DenseMatrix& P, const DenseMatrix& Ac, const SchurFactor* factor)
{
    const double sep = steinSeparation(Ac, factor);
    const double pNorm = frobenius(P);
    if (!(sep > 0.0) || !(pNorm > 0.0)) return std::numeric_limits<double>::infinity();
    const double pac = frobenius(multiply(P, Ac));
    double g = 0.0;
    if (B.cols > 0) {
        DenseMatrix S = multiplyTransposed(B, multiply(P, B));
        for (std::size_t i = 0; i < S.data.size(); ++i) S.data[i] += R.data[i];
        DenseMatrix Bt(B.cols, B.rows);
        for (std::int32_t r = 0; r < B.rows; ++r) {
            for (std::int32_t c = 0; c < B.cols; ++c) Bt.at(c, r) = B.at(r, c);
        }
        try {
            g = frobenius(multiply(B, luSolve(std::move(S), std::move(Bt))));
        } catch (const RiccatiError&) {
            return std::numeric_limits<double>::infinity();
        }
    }
    const double kappa = (frobenius(Q) + 2.0 * frobenius(A) * pac + pac * pac * g) / (sep * pNorm);
    return std::isnan(kappa) ? std::numeric_limits<double>::infinity() : kappa;
}

// ---- power-of-two scaling ----

// x = D x~, u = E u~ with D = diag(2^state), E = diag(2^input).
struct Scaling {
    std::vector<int> state;
    std::vector<int> input;
};

struct Problem {
    DenseMatrix A, B, Q, R;
};

// Sum over the four groups of entries state i's scale acts on, for a change of 2^k:
// a f^2 + b f^4 + c f^-2 + e f^-4 with f = 2^k.
long double balanceCost(long double a, long double b, long double c, long double e, int k)
{
    const long double f2 = std::ldexp(1.0L, 2 * k);
    return a * f2 + b * f2 * f2 + c / f2 + e / (f2 * f2);
}

// Balancing of the symplectic pencil under the similarity diag(D^-1, D), which keeps its
// structure: state i's scale d_i multiplies column i of A and row and column i of Q and
// divides row i of A and row and column i of G = B diag(R)^-1 B'. Each sweep picks, per
// state, the power of two that minimises the sum of squares of those entries. Controls
// are then scaled so that the larger of |B~(:, k)| and sqrt|R~(k, k)| is near 1.
Scaling chooseScaling(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R)
{
    const std::int32_t n = A.rows, m = B.cols;
    const auto nz = static_cast<std::size_t>(n);
    Scaling s{std::vector<int>(nz, 0), std::vector<int>(static_cast<std::size_t>(m), 0)};
    std::vector<long double> G(nz * nz, 0.0L);
    for (std::int32_t k = 0; k < m; ++k) {
        const long double r = std::fabs(static_cast<long double>(R.at(k, k)));
        if (r == 0.0L) continue;
        for (std::int32_t j = 0; j < n; ++j) {
            const long double bj = B.at(j, k) / r;
            if (bj == 0.0L) continue;
            for (std::int32_t i = 0; i < n; ++i)
                G[static_cast<std::size_t>(i) + nz * static_cast<std::size_t>(j)] += B.at(i, k) * bj;
        }
    }
    auto sq = [](long double v, int e) { return std::ldexp(v * v, 2 * e); };
    // One common scale first, d^4 ||Q||^2 = ||G||^2 / d^4: the per-state sweeps below move
    // one state against its neighbours and would take long to shift them all together.
    long double qq = 0.0L, gg = 0.0L;
    for (std::int32_t j = 0; j < n; ++j) {
        for (std::int32_t i = 0; i < n; ++i) {
            qq += sq(Q.at(i, j), 0);
            const long double g = G[static_cast<std::size_t>(i) + nz * static_cast<std::size_t>(j)];
            gg += g * g;
        }
    }
    if (qq > 0.0L && gg > 0.0L && std::isfinite(qq) && std::isfinite(gg)) {
        const int common = static_cast<int>(std::lround(std::clamp(std::log2(gg / qq) / 8.0L, -400.0L, 400.0L)));
        std::fill(s.state.begin(), s.state.end(), common);
    }
    for (int sweep = 0; sweep < 20; ++sweep) {
        bool changed = false;
        for (std::int32_t i = 0; i < n; ++i) {
            const int si = s.state[static_cast<std::size_t>(i)];
            long double a = 0.0L, b = 0.0L, c = 0.0L, e = 0.0L;
            for (std::int32_t j = 0; j < n; ++j) {
                const int sj = s.state[static_cast<std::size_t>(j)];
                const long double g = G[static_cast<std::size_t>(i) + nz * static_cast<std::size_t>(j)];
                if (j == i) {
                    b += sq(Q.at(i, i), 2 * si);
                    e += sq(g, -2 * si);
                    continue;
                }
                a += sq(A.at(j, i), si - sj) + sq(Q.at(i, j), si + sj);
                c += sq(A.at(i, j), sj - si) + sq(g, -si - sj);
            }
            if (a + b == 0.0L || c + e == 0.0L || !std::isfinite(a + b + c + e)) continue;
            const long double ratio = std::log2((c + e) / (a + b));
            const int centre = static_cast<int>(std::lround(std::clamp(ratio / 4.0L, -400.0L, 400.0L)));
            int best = 0;
            long double bestCost = balanceCost(a, b, c, e, 0);
            for (int k = centre - 3; k <= centre + 3; ++k) {
                const long double cost = balanceCost(a, b, c, e, k);
                if (cost < 0.9L * bestCost) {
                    best = k;
                    bestCost = cost;
                }
            }
            if (best != 0 && std::abs(si + best) <= 500) {
                s.state[static_cast<std::size_t>(i)] = si + best;
                changed = true;
            }
        }
        if (!changed) break;
    }
    // Control k's column of the pencil holds B~(:, k) (scales with e) and R~(k, k) (with
    // e^2); the larger of the two is brought near 1, so the compression of those columns
    // in the Schur solver sees neither a tiny nor a huge one.
    for (std::int32_t k = 0; k < m; ++k) {
        long double norm2 = 0.0L;
        for (std::int32_t i = 0; i < n; ++i) norm2 += sq(B.at(i, k), -s.state[static_cast<std::size_t>(i)]);
        const long double r = std::fabs(static_cast<long double>(R.at(k, k)));
        long double size = -std::numeric_limits<long double>::infinity();  // log2 of what e must undo
        if (norm2 > 0.0L && std::isfinite(norm2)) size = std::log2(norm2) / 2.0L;
        if (r > 0.0L && std::isfinite(r)) size = std::max(size, std::log2(r) / 2.0L);
        if (std::isfinite(size)) {
            s.input[static_cast<std::size_t>(k)] = -static_cast<int>(std::lround(std::clamp(size, -500.0L, 500.0L)));
        }
    }
    return s;
}

// v * 2^e, or nothing when that would round (a result below the normal range) or overflow.
bool scaleExactly(double v, int e, double& out)
{
    out = std::ldexp(v, e);
    return std::isfinite(out) && std::ldexp(out, -e) == v;
}

// The problem in the scaled coordinates: A~ = D^-1 A D, B~ = D^-1 B E, Q~ = D Q D, R~ = E R E.
// Nothing when some entry would not scale exactly.
std::optional<Problem> scaledProblem(const Problem& p, const Scaling& s)
{
    Problem out{p.A, p.B, p.Q, p.R};
    const auto ds = [&](std::int32_t i) { return s.state[static_cast<std::size_t>(i)]; };
    const auto es = [&](std::int32_t k) { return s.input[static_cast<std::size_t>(k)]; };
    bool ok = true;
    for (std::int32_t c = 0; c < p.A.cols && ok; ++c) {
        for (std::int32_t r = 0; r < p.A.rows && ok; ++r) {
            ok = scaleExactly(p.A.at(r, c), ds(c) - ds(r), out.A.at(r, c)) &&
                 scaleExactly(p.Q.at(r, c), ds(r) + ds(c), out.Q.at(r, c));
        }
    }
    for (std::int32_t c = 0; c < p.B.cols && ok; ++c) {
        for (std::int32_t r = 0; r < p.B.rows && ok; ++r)
            ok = scaleExactly(p.B.at(r, c), es(c) - ds(r), out.B.at(r, c));
        for (std::int32_t r = 0; r < p.R.rows && ok; ++r)
            ok = scaleExactly(p.R.at(r, c), es(r) + es(c), out.R.at(r, c));
    }
    if (!ok) return std::nullopt;
    return out;
}

// P = D^-1 P~ D^-1 (an n x n matrix in scaled coordinates back to the user's).
DenseMatrix unscaleStateMatrix(const DenseMatrix& Ps, const Scaling& s)
{
    DenseMatrix P(Ps.rows, Ps.cols);
    for (std::int32_t c = 0; c < Ps.cols; ++c) {
        for (std::int32_t r = 0; r < Ps.rows; ++r) {
            P.at(r, c) =
                std::ldexp(Ps.at(r, c), -s.state[static_cast<std::size_t>(r)] - s.state[static_cast<std::size_t>(c)]);
        }
    }
    return P;
}

// The scaling of a problem, or none (all exponents 0) when it cannot be applied exactly.
std::pair<Scaling, Problem> scaleProblem(const Problem& p)
{
    Scaling s = chooseScaling(p.A, p.B, p.Q, p.R);
    if (auto scaled = scaledProblem(p, s)) return {std::move(s), std::move(*scaled)};
    Scaling none{std::vector<int>(s.state.size(), 0), std::vector<int>(s.input.size(), 0)};
    return {std::move(none), p};
}

// ---- diagnosis ----

std::string shortNumber(double x)
{
    return roundedNumberText(x, 6);
}

std::string modeText(const Eigenvalue& z)
{
    if (z.im == 0.0) return "z = " + shortNumber(z.re);
    return "z = " + shortNumber(z.re) + (z.im < 0 ? "-" : "+") + shortNumber(std::fabs(z.im)) + "i";
}

// [X - zI, Y] (or its transpose arrangement [X - zI; Y] when `stacked`) as a real matrix;
// a complex z gives the real embedding [[Re, -Im], [Im, Re]], whose rank is twice the
// complex rank, so its smallest singular value is the complex one's.
DenseMatrix pencilAt(const DenseMatrix& X, const DenseMatrix& Y, const Eigenvalue& z, bool stacked)
{
    const std::int32_t n = X.rows;
    const std::int32_t extra = stacked ? Y.rows : Y.cols;
    const std::int32_t rows = stacked ? n + extra : n;
    const std::int32_t cols = stacked ? n : n + extra;
    DenseMatrix re(rows, cols);
    for (std::int32_t c = 0; c < n; ++c) {
        for (std::int32_t r = 0; r < n; ++r) re.at(r, c) = X.at(r, c) - (r == c ? z.re : 0.0);
    }
    for (std::int32_t k = 0; k < extra; ++k) {
        for (std::int32_t i = 0; i < n; ++i) {
            if (stacked) re.at(n + k, i) = Y.at(k, i);
            else re.at(i, n + k) = Y.at(i, k);
        }
    }
    if (z.im == 0.0) return re;
    DenseMatrix out(2 * rows, 2 * cols);
    for (std::int32_t c = 0; c < cols; ++c) {
        for (std::int32_t r = 0; r < rows; ++r) {
            out.at(r, c) = re.at(r, c);
            out.at(rows + r, cols + c) = re.at(r, c);
        }
    }
    for (std::int32_t i = 0; i < n; ++i) {  // Im(X - zI) = -Im(z) I
        out.at(i, cols + i) = z.im;
        out.at(rows + i, i) = -z.im;
    }
    return out;
}

// Y with its nonzero columns (rows when `rows`) brought to the norm `target`, so the rank
// test does not depend on the units of the controls or of Q.
DenseMatrix normalised(DenseMatrix Y, double target, bool rows)
{
    const std::int32_t count = rows ? Y.rows : Y.cols;
    for (std::int32_t k = 0; k < count; ++k) {
        long double sum = 0.0L;
        const std::int32_t len = rows ? Y.cols : Y.rows;
        for (std::int32_t i = 0; i < len; ++i) {
            const double v = rows ? Y.at(k, i) : Y.at(i, k);
            sum += static_cast<long double>(v) * v;
        }
        if (!(sum > 0.0L) || !std::isfinite(sum)) continue;
        // Divided first, so extreme entries neither overflow nor vanish on the way.
        const long double norm = std::sqrt(sum);
        for (std::int32_t i = 0; i < len; ++i) {
            double& v = rows ? Y.at(k, i) : Y.at(i, k);
            v = static_cast<double>(static_cast<long double>(v) / norm * target);
        }
    }
    return Y;
}

// Smallest over largest singular value counted as rank loss: rounding level only, so a
// nearly uncontrollable mode is never taken for an uncontrollable one.
double rankTolerance(std::int32_t n)
{
    return 100.0 * n * std::numeric_limits<double>::epsilon();
}
// |z| within this of 1 for an eigenvalue of the symplectic pencil: rounding level for a
// simple one, so a lightly damped closed-loop pole is not taken for one on the circle.
constexpr double kPencilCircleWindow = 1e-10;
constexpr double kCircleWindow = 1e-6;  // |z| within this of 1 counts as on the unit circle

// Which mode, if any, rules out a stabilising solution: a mode with |z| >= 1 that B
// cannot reach, or a mode on the unit circle that Q does not see. Run on the scaled
// problem, whose balanced entries make the rank decisions meaningful.
std::optional<std::string> unstabilisableMode(const Problem& p)
{
    const std::int32_t n = p.A.rows;
    const double aNorm = std::max(frobenius(p.A), 1.0);
    const DenseMatrix Bn = normalised(p.B, aNorm, false);
    const DenseMatrix Qn = normalised(p.Q, aNorm, true);
    for (const Eigenvalue& z : eigenvaluesOf(p.A)) {
        if (z.im < 0.0) continue;  // its conjugate was tested
        const double radius = std::hypot(z.re, z.im);
        if (radius >= 1.0 - kCircleWindow && singularValueRatio(pencilAt(p.A, Bn, z, false)) <= rankTolerance(n)) {
            return "(A, B) is not stabilisable: the mode of A at " + modeText(z) + " (|z| = " + shortNumber(radius) +
                   ") cannot be moved by B";
        }
        if (std::fabs(radius - 1.0) <= kCircleWindow &&
            singularValueRatio(pencilAt(p.A, Qn, z, true)) <= rankTolerance(n)) {
            return "the mode of A at " + modeText(z) + " on the unit circle is not seen by Q (unobservable)";
        }
    }
    return std::nullopt;
}

// An eigenvalue on the unit circle of the extended symplectic pencil
//     [A 0 B; Q -I 0; 0 0 R] - z [I 0 0; 0 -A' 0; 0 -B' 0],
// which rules out a stabilising solution whatever the signs of Q and R (with
// indefinite weights it can have one without an unreachable or unseen mode).
std::optional<std::string> pencilCircleMode(const Problem& p)
{
    const std::int32_t n = p.A.rows, m = p.B.cols;
    const int order = 2 * n + m;
    const auto oz = static_cast<std::size_t>(order);
    DenseMatrix L(order, order), M(order, order);
    for (std::int32_t c = 0; c < n; ++c) {
        for (std::int32_t r = 0; r < n; ++r) {
            L.at(r, c) = p.A.at(r, c);
            L.at(n + r, c) = p.Q.at(r, c);
            M.at(n + r, n + c) = -p.A.at(c, r);
        }
        L.at(n + c, n + c) = -1.0;
        M.at(c, c) = 1.0;
    }
    for (std::int32_t k = 0; k < m; ++k) {
        for (std::int32_t r = 0; r < n; ++r) {
            L.at(r, 2 * n + k) = p.B.at(r, k);
            M.at(2 * n + k, n + r) = -p.B.at(r, k);
        }
        for (std::int32_t l = 0; l < m; ++l) L.at(2 * n + l, 2 * n + k) = p.R.at(l, k);
    }
    std::vector<double> ar(oz), ai(oz), be(oz);
    double dummy = 0.0;
    const int one = 1;
    int lwork = std::max(1, 8 * order + 16);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    int info = 0;
    dggev_("N", "N", &order, L.data.data(), &order, M.data.data(), &order, ar.data(), ai.data(), be.data(), &dummy,
           &one, &dummy, &one, work.data(), &lwork, &info, 1, 1);
    if (info != 0) return std::nullopt;
    for (std::size_t i = 0; i < oz; ++i) {
        const double size = std::hypot(ar[i], ai[i]);
        if (!(std::fabs(be[i]) > 0.0) || !std::isfinite(size)) continue;  // infinite eigenvalue
        const Eigenvalue z{ar[i] / be[i], ai[i] / be[i]};
        if (z.im < 0.0) continue;
        const double radius = std::hypot(z.re, z.im);
        if (std::fabs(radius - 1.0) <= kPencilCircleWindow) {
            return "the symplectic pencil has an eigenvalue on the unit circle at " + modeText(z) +
                   " (|z| = " + shortNumber(radius) + ")";
        }
    }
    return std::nullopt;
}

// A condition number is at least 1; an infinite one means P is not locally unique.
std::string conditionText(double kappa)
{
    if (!std::isfinite(kappa)) return "Inf";
    return roundedNumberText(kappa, 3);
}

[[noreturn]] void failIllConditioned(const std::string& detail)
{
    fail("the problem is too ill-conditioned for double precision (" + detail + ")");
}

// "states 3..4", "state 3", "no controls" (positions from 1).
std::string rangeText(const char* what, std::int32_t from, std::int32_t count)
{
    if (count == 0) return std::string("no ") + what + "s";
    if (count == 1) return std::string(what) + " " + std::to_string(from + 1);
    return std::string(what) + "s " + std::to_string(from + 1) + ".." + std::to_string(from + count);
}

// ---- the solver on the scaled problem ----

struct ScaledSolution {
    DenseMatrix P;  // scaled coordinates
    Residual residual;
    int steps = 0;
    std::optional<SchurFactor> factor;  // of the closed loop of the last step taken
};

// Newton's method on the Riccati residual: with Ac = A - BK(P), the correction X solves
// Ac'X Ac - X = -residual(P). Steps are kept while they lower the residual, and it stops
// once a step no longer halves it.
ScaledSolution refine(const Problem& p, DenseMatrix P)
{
    ScaledSolution best{P, residualOf<double>(p.A, p.B, p.Q, p.R, P), 0, std::nullopt};
    constexpr double kRoundingLevel = 8 * std::numeric_limits<double>::epsilon();
    for (int step = 0; step < 12 && best.residual.relative > kRoundingLevel; ++step) {
        DenseMatrix rhs = best.residual.R;
        for (double& v : rhs.data) v = -v;
        SchurFactor factor;
        auto correction = solveStein(closedLoopMatrix(p.A, p.B, best.residual.K), std::move(rhs), factor);
        if (!correction) break;
        DenseMatrix next = best.P;
        for (std::size_t i = 0; i < next.data.size(); ++i) next.data[i] += correction->data[i];
        symmetrise(next);
        if (!allFinite(next)) break;
        Residual r;
        try {
            r = residualOf<double>(p.A, p.B, p.Q, p.R, next);
        } catch (const RiccatiError&) {
            break;
        }
        if (!(r.relative < best.residual.relative)) break;
        const bool halved = r.relative <= 0.5 * best.residual.relative;
        best = {std::move(next), std::move(r), best.steps + 1, std::move(factor)};
        if (!halved) break;
    }
    return best;
}

// SB02OD on the scaled problem: the solution, or the reason it gave none.
std::optional<DenseMatrix> schurSolve(const Problem& p, std::string& why)
{
    const std::int32_t n = p.A.rows;
    const std::int32_t m = p.B.cols;
    const auto nz = static_cast<std::size_t>(n);
    const auto mz = static_cast<std::size_t>(m);
    const std::size_t order = 2 * nz + mz;
    const int N = n;
    const int M = m;
    const int P = 0;  // rows of C; unused when Q and R are given
    const int ldA = N;
    const int ldB = N;
    const int ldQ = N;
    const int ldR = std::max(1, M);
    const int ldL = 1;
    const int ldX = N;
    const int ldS = toFortranInt(order);
    const int ldT = ldS;
    const int ldU = toFortranInt(2 * nz);
    const std::size_t minWork = std::max({7 * (2 * nz + 1) + 16, 16 * nz, order, 3 * mz});
    const int ldWork = toFortranInt(std::max(minWork, 64 * order));

    // B and R are empty when m = 0; the routine still wants valid pointers.
    std::vector<double> bData(p.B.data.begin(), p.B.data.end());
    std::vector<double> rData(p.R.data.begin(), p.R.data.end());
    if (bData.empty()) bData.assign(1, 0.0);
    if (rData.empty()) rData.assign(1, 0.0);
    const double lDummy = 0.0;
    const double tol = 0.0;  // default tolerance for singularity of the pencil
    double rcond = 0.0;
    DenseMatrix X(n, n);
    std::vector<double> alfar(2 * nz), alfai(2 * nz), beta(2 * nz);
    std::vector<double> s(order * order), t(order * 2 * nz), u(4 * nz * nz);
    std::vector<int> iwork(std::max<std::size_t>({1, mz, 2 * nz}));
    std::vector<double> dwork(static_cast<std::size_t>(ldWork));
    std::vector<int> bwork(2 * nz);
    int info = 0;

    sb02od_("D", "B", "N", "U", "Z", "S", &N, &M, &P, p.A.data.data(), &ldA, bData.data(), &ldB, p.Q.data.data(), &ldQ,
            rData.data(), &ldR, &lDummy, &ldL, &rcond, X.data.data(), &ldX, alfar.data(), alfai.data(), beta.data(),
            s.data(), &ldS, t.data(), &ldT, u.data(), &ldU, &tol, iwork.data(), dwork.data(), &ldWork, bwork.data(),
            &info, 1, 1, 1, 1, 1, 1);

    if (info < 0) {
        fail("internal error: the Schur solver rejected argument " + std::to_string(-info));
    }
    if (info > 0) {
        why = sb02odFailure(info);
        return std::nullopt;
    }
    if (!allFinite(X)) {
        why = "the computed solution has non-finite entries";
        return std::nullopt;
    }
    symmetrise(X);
    return X;
}

double closedLoopRadiusUnchecked(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    const StepParts parts = stepParts(A, B, R, P);
    const DenseMatrix BK = multiply(B, parts.gain);
    DenseMatrix closed = A;
    for (std::size_t i = 0; i < closed.data.size(); ++i) closed.data[i] -= BK.data[i];
    if (!allFinite(closed)) fail("the closed loop has non-finite entries");
    return spectralRadius(std::move(closed));
}

constexpr double kResidualLimit = 1e-8;

void checkSeries(const std::vector<DenseMatrix>& series)
{
    if (series.size() < 2) {
        fail("a series must hold P_0 .. P_K with K >= 1 (has " + std::to_string(series.size()) + " matrices)");
    }
    const std::int32_t n = series[0].rows;
    for (std::size_t k = 0; k < series.size(); ++k) {
        const std::string name = "P_" + std::to_string(k);
        checkStorage(series[k], name.c_str());
        if (series[k].rows != n || series[k].cols != n) {
            fail("series matrices must all be " + shapeOf(n, n) + " (" + name + " is " + shapeOf(series[k]) + ")");
        }
    }
    if (n == 0) fail("a series of 0x0 matrices cannot be laid out");
    if (n > 2) {
        fail("a series for a subsystem of " + std::to_string(n) +
             " states cannot be laid out two columns per sample (only 1 or 2 states)");
    }
    if (series.size() - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        fail("a series of " + std::to_string(series.size() - 1) + " samples is too long to lay out");
    }
}

// Block for hit k goes to columns 2k (and 2k + 1 when N = 2).
DenseMatrix layoutSeries(const std::vector<DenseMatrix>& series, bool reversed)
{
    checkSeries(series);
    const std::int32_t n = series[0].rows;
    const auto K = static_cast<std::int32_t>(series.size() - 1);
    DenseMatrix out(n, 2 * K);
    for (std::int32_t k = 0; k < K; ++k) {
        const DenseMatrix& P = series[static_cast<std::size_t>(reversed ? K - k : k + 1)];
        for (std::int32_t c = 0; c < n; ++c) {
            for (std::int32_t r = 0; r < n; ++r) out.at(r, 2 * k + c) = P.at(r, c);
        }
    }
    return out;
}

}  // namespace

DareSolution solveDareReport(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R)
{
    checkSystem(A, B, R);
    const std::int32_t n = A.rows;
    checkStateSquare(Q, "Q", n);
    checkFinite(A, "A");
    checkFinite(B, "B");
    checkFinite(Q, "Q");
    checkFinite(R, "R");
    checkSymmetric(Q, "Q");
    checkSymmetric(R, "R");

    Problem original{A, B, Q, R};
    symmetrise(original.Q);
    symmetrise(original.R);
    const auto [scaling, scaled] = scaleProblem(original);

    std::string why;
    const std::optional<DenseMatrix> first = schurSolve(scaled, why);
    std::optional<ScaledSolution> refined;
    if (first) {
        try {
            refined = refine(scaled, *first);
        } catch (const RiccatiError& e) {
            why = e.what();
        }
    }
    double radius = std::numeric_limits<double>::infinity();
    DenseMatrix closed;
    if (refined) {
        closed = closedLoopMatrix(scaled.A, scaled.B, refined->residual.K);
        if (allFinite(closed)) radius = spectralRadius(closed);
    }
    if (!(radius < 1.0)) {
        if (auto mode = unstabilisableMode(scaled)) failNoSolution(*mode);
        if (auto mode = pencilCircleMode(scaled)) failNoSolution(*mode);
        if (!refined) failIllConditioned("the Schur solver found no solution: " + why);
        const double kappa = conditionEstimate(scaled.A, scaled.B, scaled.Q, scaled.R, refined->P, closed, nullptr);
        failIllConditioned("estimated condition " + conditionText(kappa) +
                           "; the computed solution leaves the closed loop with spectral radius " +
                           shortNumber(radius));
    }

    DareSolution out;
    out.P = unscaleStateMatrix(refined->P, scaling);
    if (!allFinite(out.P)) failIllConditioned("the solution P overflows the double range");
    out.residual = residualOf<long double>(original.A, original.B, original.Q, original.R, out.P).relative;
    out.condition = conditionEstimate(scaled.A, scaled.B, scaled.Q, scaled.R, refined->P, closed,
                                      refined->factor ? &*refined->factor : nullptr);
    out.closedLoopRadius = radius;
    out.refinementSteps = refined->steps;
    if (!(out.residual <= kResidualLimit)) {
        failIllConditioned("estimated condition " + conditionText(out.condition) + "; relative residual " +
                           residualText(out.residual) + " after refinement, needs < 1e-8");
    }
    return out;
}

DenseMatrix solveDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R)
{
    return solveDareReport(A, B, Q, R).P;
}

double dareResidual(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                    const DenseMatrix& P)
{
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkStateSquare(P, "P", A.rows);
    if (!allFinite(P)) return std::numeric_limits<double>::infinity();
    return residualOf<long double>(A, B, Q, R, P).relative;
}

std::string residualText(double residual)
{
    if (!std::isfinite(residual)) return "overflow";
    return roundedNumberText(residual, 3);
}

double closedLoopSpectralRadius(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    checkSystem(A, B, R);
    checkStateSquare(P, "P", A.rows);
    return closedLoopRadiusUnchecked(A, B, R, P);
}

DenseMatrix dareGain(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R, const DenseMatrix& P)
{
    checkSystem(A, B, R);
    checkStateSquare(P, "P", A.rows);
    return stepParts(A, B, R, P).gain;
}

std::vector<Eigenvalue> closedLoopPoles(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& K)
{
    checkStorage(A, "A");
    checkStorage(B, "B");
    checkStorage(K, "K");
    if (A.rows != A.cols) fail("A must be square (is " + shapeOf(A) + ")");
    if (B.rows != A.rows) {
        fail("B must have as many rows as A (A is " + shapeOf(A) + ", B is " + shapeOf(B) + ")");
    }
    if (K.rows != B.cols || K.cols != A.rows) {
        fail("K must be " + shapeOf(B.cols, A.rows) + " (is " + shapeOf(K) + ")");
    }
    const DenseMatrix closed = closedLoopMatrix(A, B, K);
    if (!allFinite(closed)) fail("the closed loop has non-finite entries");
    return eigenvaluesOf(closed);
}

LocalDare solveLocalDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                         const std::vector<std::int32_t>& N, const std::vector<std::int32_t>& M)
{
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    if (N.empty()) fail("the state partition N is empty");
    if (N.size() != M.size()) {
        fail("the partitions N and M must have one entry per subsystem (N has " + std::to_string(N.size()) +
             ", M has " + std::to_string(M.size()) + ")");
    }
    std::int64_t nSum = 0, mSum = 0;
    for (std::size_t i = 0; i < N.size(); ++i) {
        if (N[i] < 1)
            fail("N(" + std::to_string(i + 1) + ") is " + std::to_string(N[i]) +
                 "; each subsystem needs at least 1 state");
        if (M[i] < 0) fail("M(" + std::to_string(i + 1) + ") is " + std::to_string(M[i]) + "; must be >= 0");
        nSum += N[i];
        mSum += M[i];
    }
    if (nSum != A.rows) {
        fail("the state partition N sums to " + std::to_string(nSum) + " but A is " + shapeOf(A));
    }
    if (mSum != B.cols) {
        fail("the control partition M sums to " + std::to_string(mSum) + " but B is " + shapeOf(B));
    }
    LocalDare out{DenseMatrix(A.rows, A.rows), DenseMatrix(B.cols, A.rows), {}};
    std::int32_t r0 = 0, c0 = 0;
    for (std::size_t i = 0; i < N.size(); ++i) {
        const std::int32_t ni = N[i], mi = M[i];
        auto block = [](const DenseMatrix& X, std::int32_t row, std::int32_t col, std::int32_t rows,
                        std::int32_t cols) {
            DenseMatrix Y(rows, cols);
            for (std::int32_t c = 0; c < cols; ++c) {
                for (std::int32_t r = 0; r < rows; ++r) Y.at(r, c) = X.at(row + r, col + c);
            }
            return Y;
        };
        const DenseMatrix Ai = block(A, r0, r0, ni, ni), Bi = block(B, r0, c0, ni, mi);
        const DenseMatrix Qi = block(Q, r0, r0, ni, ni), Ri = block(R, c0, c0, mi, mi);
        DareSolution sol;
        DenseMatrix Ki;
        try {
            sol = solveDareReport(Ai, Bi, Qi, Ri);
            Ki = mi > 0 ? dareGain(Ai, Bi, Ri, sol.P) : DenseMatrix(0, ni);
        } catch (const RiccatiError& e) {
            fail("subsystem " + std::to_string(i + 1) + " (" + rangeText("state", r0, ni) + ", " +
                 rangeText("control", c0, mi) + "): " + e.what());
        }
        for (std::int32_t c = 0; c < ni; ++c) {
            for (std::int32_t r = 0; r < ni; ++r) out.P.at(r0 + r, r0 + c) = sol.P.at(r, c);
            for (std::int32_t r = 0; r < mi; ++r) out.K.at(c0 + r, r0 + c) = Ki.at(r, c);
        }
        out.subsystems.push_back(std::move(sol));
        r0 += ni;
        c0 += mi;
    }
    return out;
}

std::vector<DenseMatrix> riccatiDifferenceSeries(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                                                 const DenseMatrix& R, const DenseMatrix& F, int K)
{
    if (K < 1) fail("the horizon K must be at least 1 (is " + std::to_string(K) + ")");
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkStateSquare(F, "F", A.rows);
    checkFinite(A, "A");
    checkFinite(B, "B");
    checkFinite(Q, "Q");
    checkFinite(R, "R");
    checkFinite(F, "F");
    checkSymmetric(Q, "Q");
    checkSymmetric(R, "R");
    checkSymmetric(F, "F");

    // The recursion runs on the scaled problem: powers of two commute with rounding, so
    // the values are the unscaled ones, but intermediate terms stay within range.
    Problem original{A, B, Q, R};
    Scaling scaling = chooseScaling(A, B, Q, R);
    std::optional<Problem> scaled = scaledProblem(original, scaling);
    DenseMatrix Fs(F.rows, F.cols);
    bool exact = scaled.has_value();
    for (std::int32_t c = 0; c < F.cols && exact; ++c) {
        for (std::int32_t r = 0; r < F.rows && exact; ++r) {
            exact = scaleExactly(
                F.at(r, c), scaling.state[static_cast<std::size_t>(r)] + scaling.state[static_cast<std::size_t>(c)],
                Fs.at(r, c));
        }
    }
    if (!exact) {
        scaling = Scaling{std::vector<int>(scaling.state.size(), 0), std::vector<int>(scaling.input.size(), 0)};
        scaled = original;
        Fs = F;
    }
    std::vector<DenseMatrix> series(static_cast<std::size_t>(K) + 1);
    series.back() = F;
    DenseMatrix current = std::move(Fs);
    for (int k = K - 1; k >= 0; --k) {
        const auto idx = static_cast<std::size_t>(k);
        try {
            current = riccatiMap(scaled->A, scaled->B, scaled->Q, scaled->R, current);
        } catch (const RiccatiError& e) {
            fail(std::string(e.what()) + " at step k = " + std::to_string(k));
        }
        // Rounding would otherwise let P_k drift from symmetric over long horizons.
        symmetrise(current);
        series[idx] = unscaleStateMatrix(current, scaling);
        if (!allFinite(current) || !allFinite(series[idx])) {
            fail("the Riccati difference series overflowed at step k = " + std::to_string(k));
        }
    }
    return series;
}

DenseMatrix layoutSeriesForward(const std::vector<DenseMatrix>& series)
{
    return layoutSeries(series, false);
}

DenseMatrix layoutSeriesReversed(const std::vector<DenseMatrix>& series)
{
    return layoutSeries(series, true);
}

}  // namespace blocksim
