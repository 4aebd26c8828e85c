#include "riccati/riccati.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// Fortran routines: every argument by pointer, one hidden length per CHARACTER
// argument appended at the end (gfortran passes them as size_t).
extern "C" {
void sb02od_(const char* dico, const char* jobb, const char* fact, const char* uplo,
             const char* jobl, const char* sort, const int* n, const int* m, const int* p,
             const double* a, const int* lda, const double* b, const int* ldb, const double* q,
             const int* ldq, const double* r, const int* ldr, const double* l, const int* ldl,
             double* rcond, double* x, const int* ldx, double* alfar, double* alfai, double* beta,
             double* s, const int* lds, double* t, const int* ldt, double* u, const int* ldu,
             const double* tol, int* iwork, double* dwork, const int* ldwork, int* bwork,
             int* info, std::size_t dico_len, std::size_t jobb_len, std::size_t fact_len,
             std::size_t uplo_len, std::size_t jobl_len, std::size_t sort_len);

void dgeev_(const char* jobvl, const char* jobvr, const int* n, double* a, const int* lda,
            double* wr, double* wi, double* vl, const int* ldvl, double* vr, const int* ldvr,
            double* work, const int* lwork, int* info, std::size_t jobvl_len,
            std::size_t jobvr_len);
}

namespace blocksim {
namespace {

static_assert(sizeof(int) == 4, "Fortran INTEGER is 4 bytes");
static_assert(std::numeric_limits<int>::max() >= std::numeric_limits<std::int32_t>::max());

constexpr const char* kNoSolution = "no stabilising solution of the Riccati equation exists";

[[noreturn]] void fail(const std::string& message) { throw RiccatiError(message); }

[[noreturn]] void failNoSolution(const std::string& detail) {
    fail(std::string(kNoSolution) + ": " + detail);
}

std::string shapeOf(const DenseMatrix& M) {
    return std::to_string(M.rows) + "x" + std::to_string(M.cols);
}

std::string shapeOf(std::int32_t r, std::int32_t c) {
    return std::to_string(r) + "x" + std::to_string(c);
}

std::string numberText(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
    return std::string(buf, res.ptr);
}

// The struct's fields are public, so a declared shape may not match its data.
void checkStorage(const DenseMatrix& M, const char* name) {
    if (M.rows < 0 || M.cols < 0) {
        fail(std::string(name) + " has a negative dimension (" + shapeOf(M) + ")");
    }
    const std::size_t expected =
        static_cast<std::size_t>(M.rows) * static_cast<std::size_t>(M.cols);
    if (M.data.size() != expected) {
        fail(std::string(name) + " is declared " + shapeOf(M) + " but holds " +
             std::to_string(M.data.size()) + " values");
    }
}

void checkFinite(const DenseMatrix& M, const char* name) {
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < M.rows; ++r) {
            const double v = M.at(r, c);
            if (!std::isfinite(v)) {
                fail(std::string(name) + "(" + std::to_string(r + 1) + "," +
                     std::to_string(c + 1) + ") is " + numberText(v) +
                     "; entries must be finite");
            }
        }
    }
}

// A Fortran routine reading only one triangle would silently ignore the other.
void checkSymmetric(const DenseMatrix& M, const char* name) {
    double scale = 1.0;
    for (double v : M.data) scale = std::max(scale, std::fabs(v));
    const double tol = 1e-10 * scale;
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < c; ++r) {
            if (std::fabs(M.at(r, c) - M.at(c, r)) > tol) {
                fail(std::string(name) + " must be symmetric (" + name + "(" +
                     std::to_string(r + 1) + "," + std::to_string(c + 1) + ") = " +
                     numberText(M.at(r, c)) + " but " + name + "(" + std::to_string(c + 1) +
                     "," + std::to_string(r + 1) + ") = " + numberText(M.at(c, r)) + ")");
            }
        }
    }
}

// Shapes and storage of A, B, R and the n x n matrices that go with them.
void checkSystem(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R) {
    checkStorage(A, "A");
    checkStorage(B, "B");
    checkStorage(R, "R");
    if (A.rows != A.cols) fail("A must be square (is " + shapeOf(A) + ")");
    if (A.rows == 0) fail("empty system: A is 0x0");
    if (B.rows != A.rows) {
        fail("B must have as many rows as A (A is " + shapeOf(A) + ", B is " + shapeOf(B) + ")");
    }
    if (R.rows != B.cols || R.cols != B.cols) {
        fail("R must be " + shapeOf(B.cols, B.cols) + " to match the columns of B (is " +
             shapeOf(R) + ")");
    }
}

void checkStateSquare(const DenseMatrix& M, const char* name, std::int32_t n) {
    checkStorage(M, name);
    if (M.rows != n || M.cols != n) {
        fail(std::string(name) + " must be " + shapeOf(n, n) + " like A (is " + shapeOf(M) + ")");
    }
}

DenseMatrix multiply(const DenseMatrix& X, const DenseMatrix& Y) {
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
DenseMatrix multiplyTransposed(const DenseMatrix& X, const DenseMatrix& Y) {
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

void symmetrise(DenseMatrix& M) {
    for (std::int32_t c = 0; c < M.cols; ++c) {
        for (std::int32_t r = 0; r < c; ++r) {
            const double v = 0.5 * (M.at(r, c) + M.at(c, r));
            M.at(r, c) = v;
            M.at(c, r) = v;
        }
    }
}

bool allFinite(const DenseMatrix& M) {
    return std::all_of(M.data.begin(), M.data.end(), [](double v) { return std::isfinite(v); });
}

// Solves S X = Y by LU with partial pivoting; S is square.
DenseMatrix luSolve(DenseMatrix S, DenseMatrix Y) {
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

StepParts stepParts(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R,
                    const DenseMatrix& P) {
    const DenseMatrix PA = multiply(P, A);
    const DenseMatrix PB = multiply(P, B);
    DenseMatrix S = multiplyTransposed(B, PB);
    for (std::size_t i = 0; i < S.data.size(); ++i) S.data[i] += R.data[i];
    StepParts parts{multiplyTransposed(A, PA), multiplyTransposed(B, PA), DenseMatrix()};
    parts.gain = luSolve(std::move(S), parts.BtPA);
    return parts;
}

// Q + A'PA - A'PB (R + B'PB)^-1 B'PA, using A'PB = (B'PA)'.
DenseMatrix riccatiMap(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                       const DenseMatrix& R, const DenseMatrix& P) {
    StepParts parts = stepParts(A, B, R, P);
    DenseMatrix next = multiplyTransposed(parts.BtPA, parts.gain);
    for (std::size_t i = 0; i < next.data.size(); ++i) {
        next.data[i] = Q.data[i] + parts.AtPA.data[i] - next.data[i];
    }
    return next;
}

double spectralRadius(DenseMatrix M) {
    const int n = M.rows;
    std::vector<double> wr(static_cast<std::size_t>(n)), wi(static_cast<std::size_t>(n));
    double dummy = 0.0;
    const int one = 1;
    int info = 0;
    int lwork = -1;
    double query = 0.0;
    dgeev_("N", "N", &n, M.data.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one,
           &query, &lwork, &info, 1, 1);
    lwork = std::max(1, 4 * n);
    if (info == 0 && query > lwork && query < 1e9) lwork = static_cast<int>(query);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgeev_("N", "N", &n, M.data.data(), &n, wr.data(), wi.data(), &dummy, &one, &dummy, &one,
           work.data(), &lwork, &info, 1, 1);
    if (info != 0) {
        fail("eigenvalues of the closed loop could not be computed (LAPACK dgeev info " +
             std::to_string(info) + ")");
    }
    double radius = 0.0;
    for (std::size_t i = 0; i < wr.size(); ++i) radius = std::max(radius, std::hypot(wr[i], wi[i]));
    return radius;
}

double closedLoopRadiusUnchecked(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R,
                                 const DenseMatrix& P) {
    const StepParts parts = stepParts(A, B, R, P);
    const DenseMatrix BK = multiply(B, parts.gain);
    DenseMatrix closed = A;
    for (std::size_t i = 0; i < closed.data.size(); ++i) closed.data[i] -= BK.data[i];
    if (!allFinite(closed)) fail("the closed loop has non-finite entries");
    return spectralRadius(std::move(closed));
}

std::string sb02odFailure(int info) {
    switch (info) {
        case 1: return "the extended matrix pencil is singular";
        case 2: return "the QZ algorithm failed to converge";
        case 3: return "reordering of the generalised eigenvalues failed";
        case 4:
            return "rounding moved eigenvalues across the unit circle after reordering "
                   "(eigenvalues on or near the unit circle)";
        case 5:
            return "the pencil does not have n stable eigenvalues "
                   "(eigenvalues on the unit circle)";
        case 6:
            return "the stable invariant subspace gives a singular system for the solution "
                   "(is (A, B) stabilisable?)";
        default: return "the Schur solver reported failure code " + std::to_string(info);
    }
}

int toFortranInt(std::size_t v) {
    if (v > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail("system too large for the Riccati solver");
    }
    return static_cast<int>(v);
}

void checkSeries(const std::vector<DenseMatrix>& series) {
    if (series.size() < 2) {
        fail("a series must hold P_0 .. P_K with K >= 1 (has " + std::to_string(series.size()) +
             " matrices)");
    }
    const std::int32_t n = series[0].rows;
    for (std::size_t k = 0; k < series.size(); ++k) {
        const std::string name = "P_" + std::to_string(k);
        checkStorage(series[k], name.c_str());
        if (series[k].rows != n || series[k].cols != n) {
            fail("series matrices must all be " + shapeOf(n, n) + " (" + name + " is " +
                 shapeOf(series[k]) + ")");
        }
    }
    if (n == 0) fail("a series of 0x0 matrices cannot be laid out");
    if (n > 2) {
        fail("a series for a subsystem of " + std::to_string(n) +
             " states cannot be laid out two columns per sample (only 1 or 2 states)");
    }
    if (series.size() - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        fail("a series of " + std::to_string(series.size() - 1) +
             " samples is too long to lay out");
    }
}

// Block for hit k goes to columns 2k (and 2k + 1 when N = 2).
DenseMatrix layoutSeries(const std::vector<DenseMatrix>& series, bool reversed) {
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

DenseMatrix solveDare(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                      const DenseMatrix& R) {
    checkSystem(A, B, R);
    const std::int32_t n = A.rows;
    const std::int32_t m = B.cols;
    checkStateSquare(Q, "Q", n);
    checkFinite(A, "A");
    checkFinite(B, "B");
    checkFinite(Q, "Q");
    checkFinite(R, "R");
    checkSymmetric(Q, "Q");
    checkSymmetric(R, "R");

    DenseMatrix Qs = Q;
    DenseMatrix Rs = R;
    symmetrise(Qs);
    symmetrise(Rs);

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
    const std::size_t minWork =
        std::max({7 * (2 * nz + 1) + 16, 16 * nz, order, 3 * mz});
    const int ldWork = toFortranInt(std::max(minWork, 64 * order));

    // B and R are empty when m = 0; the routine still wants valid pointers.
    std::vector<double> bData = B.data;
    std::vector<double> rData = Rs.data;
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

    sb02od_("D", "B", "N", "U", "Z", "S", &N, &M, &P, A.data.data(), &ldA, bData.data(), &ldB,
            Qs.data.data(), &ldQ, rData.data(), &ldR, &lDummy, &ldL, &rcond, X.data.data(), &ldX,
            alfar.data(), alfai.data(), beta.data(), s.data(), &ldS, t.data(), &ldT, u.data(), &ldU,
            &tol, iwork.data(), dwork.data(), &ldWork, bwork.data(), &info, 1, 1, 1, 1, 1, 1);

    if (info < 0) {
        fail("internal error: the Schur solver rejected argument " + std::to_string(-info));
    }
    if (info > 0) failNoSolution(sb02odFailure(info));
    if (!allFinite(X)) failNoSolution("the computed solution has non-finite entries");
    symmetrise(X);

    double radius = 0.0;
    try {
        radius = closedLoopRadiusUnchecked(A, B, Rs, X);
    } catch (const RiccatiError& e) {
        failNoSolution(e.what());
    }
    if (!(radius < 1.0)) {
        failNoSolution("the closed loop has spectral radius " + numberText(radius) +
                       " (must be < 1; is (A, B) stabilisable?)");
    }
    return X;
}

double dareResidual(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                    const DenseMatrix& R, const DenseMatrix& P) {
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkStateSquare(P, "P", A.rows);
    const DenseMatrix next = riccatiMap(A, B, Q, R, P);
    double res = 0.0;
    double norm = 0.0;
    for (std::size_t i = 0; i < next.data.size(); ++i) {
        const double d = next.data[i] - P.data[i];
        res += d * d;
        norm += P.data[i] * P.data[i];
    }
    return std::sqrt(res) / std::max(1.0, std::sqrt(norm));
}

double closedLoopSpectralRadius(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& R,
                                const DenseMatrix& P) {
    checkSystem(A, B, R);
    checkStateSquare(P, "P", A.rows);
    return closedLoopRadiusUnchecked(A, B, R, P);
}

std::vector<DenseMatrix> riccatiDifferenceSeries(const DenseMatrix& A, const DenseMatrix& B,
                                                 const DenseMatrix& Q, const DenseMatrix& R,
                                                 const DenseMatrix& F, int K) {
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

    std::vector<DenseMatrix> series(static_cast<std::size_t>(K) + 1);
    series.back() = F;
    for (int k = K - 1; k >= 0; --k) {
        const auto idx = static_cast<std::size_t>(k);
        try {
            series[idx] = riccatiMap(A, B, Q, R, series[idx + 1]);
        } catch (const RiccatiError& e) {
            fail(std::string(e.what()) + " at step k = " + std::to_string(k));
        }
        // Rounding would otherwise let P_k drift from symmetric over long horizons.
        symmetrise(series[idx]);
        if (!allFinite(series[idx])) {
            fail("the Riccati difference series overflowed at step k = " + std::to_string(k));
        }
    }
    return series;
}

DenseMatrix layoutSeriesForward(const std::vector<DenseMatrix>& series) {
    return layoutSeries(series, false);
}

DenseMatrix layoutSeriesReversed(const std::vector<DenseMatrix>& series) {
    return layoutSeries(series, true);
}

}  // namespace blocksim
