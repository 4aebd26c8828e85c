// Why a problem has no stabilising solution: unreachable or unseen modes, pencil eigenvalues on the circle.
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

namespace {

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

// Left singular vectors of W (rows x cols) whose singular value exceeds `tol`, as columns.
DenseMatrix rangeOf(DenseMatrix W, double tol)
{
    const int rows = W.rows, cols = W.cols;
    const int k = std::min(rows, cols);
    if (k == 0) return DenseMatrix(rows, 0);
    std::vector<double> sv(static_cast<std::size_t>(k));
    DenseMatrix U(rows, k);
    double dummy = 0.0;
    const int one = 1;
    int info = 0;
    const int lwork = std::max(1, 5 * std::max(rows, cols) + 3 * k);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgesvd_("S", "N", &rows, &cols, W.data.data(), &rows, sv.data(), U.data.data(), &rows, &dummy, &one, work.data(),
            &lwork, &info, 1, 1);
    if (info != 0) return DenseMatrix(rows, 0);
    int rank = 0;
    while (rank < k && sv[static_cast<std::size_t>(rank)] > tol) ++rank;
    DenseMatrix out(rows, rank);
    std::copy(U.data.begin(), U.data.begin() + static_cast<std::ptrdiff_t>(rows) * rank, out.data.begin());
    return out;
}

// W minus its projection on the orthonormal columns of V, twice for orthogonality.
DenseMatrix deflated(DenseMatrix W, const DenseMatrix& V)
{
    for (int pass = 0; pass < 2 && V.cols > 0; ++pass) {
        const DenseMatrix C = multiplyTransposed(V, W);
        const DenseMatrix VC = multiply(V, C);
        for (std::size_t i = 0; i < W.data.size(); ++i) W.data[i] -= VC.data[i];
    }
    return W;
}

DenseMatrix joined(const DenseMatrix& V, const DenseMatrix& W)
{
    DenseMatrix out(V.rows, V.cols + W.cols);
    std::copy(V.data.begin(), V.data.end(), out.data.begin());
    std::copy(W.data.begin(), W.data.end(), out.data.begin() + static_cast<std::ptrdiff_t>(V.data.size()));
    return out;
}

// Orthonormal basis of the smallest X-invariant subspace holding the columns of Y (the
// reachable subspace of (X, Y)), grown one Krylov block at a time with rank decisions
// at rounding level; Y's columns are normalised first so their units do not count.
DenseMatrix reachableSubspace(const DenseMatrix& X, const DenseMatrix& Y)
{
    const std::int32_t n = X.rows;
    const double xNorm = std::max(frobenius(X), 1.0);
    const double tol = rankTolerance(n) * xNorm;
    DenseMatrix V(n, 0);
    DenseMatrix front = rangeOf(normalised(Y, xNorm, false), tol);
    while (front.cols > 0 && V.cols < n) {
        V = joined(V, front);
        front = rangeOf(deflated(multiply(X, front), V), tol);
    }
    return V;
}

// Orthonormal basis of the complement of the orthonormal columns of V.
DenseMatrix complementOf(const DenseMatrix& V)
{
    const std::int32_t n = V.rows;
    DenseMatrix out(n, 0);
    for (std::int32_t i = 0; i < n && V.cols + out.cols < n; ++i) {
        DenseMatrix e(n, 1);
        e.at(i, 0) = 1.0;
        const DenseMatrix w = rangeOf(deflated(deflated(e, V), out), 0.5);
        if (w.cols == 1) out = joined(out, w);
    }
    return out;
}

// dgeevx of M (overwritten) with left and right eigenvectors and each eigenvalue's
// reciprocal condition; info as LAPACK gives it.
struct ConditionedEigen {
    DenseMatrix vl, vr;
    std::vector<double> wr, wi, rconde;
    int info = 0;
};

ConditionedEigen conditionedEigen(DenseMatrix& M)
{
    const int n = M.rows;
    const auto nz = static_cast<std::size_t>(n);
    ConditionedEigen e{DenseMatrix(n, n), DenseMatrix(n, n), std::vector<double>(nz), std::vector<double>(nz),
                       std::vector<double>(nz)};
    std::vector<double> balance(nz), rcondv(nz);
    int ilo = 0, ihi = 0;
    double abnrm = 0.0;
    const int lwork = toFortranInt(nz * (nz + 6) + 64);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<int> iwork(2 * nz + 2);
    dgeevx_("N", "V", "V", "E", &n, M.data.data(), &n, e.wr.data(), e.wi.data(), e.vl.data.data(), &n, e.vr.data.data(),
            &n, &ilo, &ihi, balance.data(), &abnrm, e.rconde.data(), rcondv.data(), work.data(), &lwork, iwork.data(),
            &e.info, 1, 1, 1, 1);
    return e;
}

// A mode of A and how close to the unit circle it must be to count as on it: kCircleWindow,
// or with `tight` its own accuracy, 100 n eps ||M|| times its condition number (at most
// kCircleWindow), so that a stable mode a hair inside the circle is not taken for one on
// it while a defective one, which rounding splits, still is.
struct Mode {
    Eigenvalue z;
    double window = kCircleWindow;
};

std::vector<Mode> modesOf(DenseMatrix M, bool tight)
{
    std::vector<Mode> out;
    if (!tight) {
        for (const Eigenvalue& z : eigenvaluesOf(std::move(M))) out.push_back({z, kCircleWindow});
        return out;
    }
    const auto nz = static_cast<std::size_t>(M.rows);
    const double scale = frobenius(M);
    const ConditionedEigen e = conditionedEigen(M);
    if (e.info != 0) fail("eigenvalues of A could not be computed (LAPACK dgeevx info " + std::to_string(e.info) + ")");
    const std::vector<double>& wr = e.wr;
    const std::vector<double>& wi = e.wi;
    const std::vector<double>& rconde = e.rconde;
    const double eps = std::numeric_limits<double>::epsilon();
    for (std::size_t i = 0; i < nz; ++i) {
        const double window = rconde[i] > 0.0 ? std::min(10.0 * eps * scale / rconde[i], kCircleWindow) : kCircleWindow;
        out.push_back({{wr[i], wi[i]}, window});
    }
    // Rounding splits a defective eigenvalue into a cluster about eps^(1/k) wide, but the
    // cluster's mean stays accurate: a Jordan block just inside the circle is told from
    // one on it by that mean.
    std::vector<Mode> merged;
    std::vector<bool> used(out.size(), false);
    const auto close = [&](std::size_t i, std::size_t j) {
        return std::hypot(out[j].z.re - out[i].z.re, out[j].z.im - out[i].z.im) <= out[i].window + out[j].window;
    };
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (used[i]) continue;
        std::vector<std::size_t> cluster{i};
        for (std::size_t j = i + 1; j < out.size(); ++j) {
            if (!used[j] && close(i, j)) cluster.push_back(j);
        }
        if (cluster.size() < 2) {
            merged.push_back(out[i]);
            used[i] = true;
            continue;
        }
        long double re = 0.0L, im = 0.0L;
        for (std::size_t j : cluster) {
            used[j] = true;
            re += out[j].z.re;
            im += out[j].z.im;
        }
        const auto count = static_cast<long double>(cluster.size());
        const Eigenvalue mean{static_cast<double>(re / count), static_cast<double>(im / count)};
        merged.push_back({mean, std::min(kCircleWindow, 10.0 * static_cast<double>(count) * eps * scale)});
    }
    return merged;
}

// Modes of X restricted to the invariant subspace with orthonormal basis W (W'XW).
std::vector<Mode> restrictedModes(const DenseMatrix& X, const DenseMatrix& W, bool tight)
{
    if (W.cols == 0) return {};
    return modesOf(multiplyTransposed(W, multiply(X, W)), tight);
}

// The same decisions as the rank tests, on the modes of the unreachable part of (A, B)
// and of the part of A that Q does not see: found through invariant subspaces, so a
// defective eigenvalue of A, which its computed eigenvalues only approximate, is caught.
std::optional<std::string> unstabilisableSubspaceMode(const Problem& p, bool tight)
{
    const DenseMatrix reach = reachableSubspace(p.A, p.B);
    for (const Mode& mode : restrictedModes(p.A, complementOf(reach), tight)) {
        const Eigenvalue& z = mode.z;
        if (z.im < 0.0) continue;
        const double radius = std::hypot(z.re, z.im);
        if (radius >= 1.0 - mode.window) {
            return "(A, B) is not stabilisable: the mode of A at " + modeText(z) + " (|z| = " + shortNumber(radius) +
                   ") cannot be moved by B";
        }
    }
    DenseMatrix At(p.A.cols, p.A.rows);
    for (std::int32_t c = 0; c < p.A.cols; ++c)
        for (std::int32_t r = 0; r < p.A.rows; ++r) At.at(c, r) = p.A.at(r, c);
    const DenseMatrix seen = reachableSubspace(At, p.Q);
    for (const Mode& mode : restrictedModes(p.A, complementOf(seen), tight)) {
        const Eigenvalue& z = mode.z;
        if (z.im < 0.0) continue;
        if (std::fabs(std::hypot(z.re, z.im) - 1.0) <= mode.window) {
            return "the mode of A at " + modeText(z) + " on the unit circle is not seen by Q (unobservable)";
        }
    }
    return std::nullopt;
}

}  // namespace

// Which mode, if any, rules out a stabilising solution: a mode with |z| >= 1 that B
// cannot reach, or a mode on the unit circle that Q does not see. Run on the scaled
// problem, whose balanced entries make the rank decisions meaningful.
std::optional<std::string> unstabilisableMode(const Problem& given, bool tight)
{
    // x'Qx + 2x'Su + u'Ru is x'(Q - S R^-1 S')x + v'Rv with u = v - R^-1 S'x: the same
    // problem for A - B R^-1 S', whose unreachable modes are those of A.
    Problem p = given;
    if (const DenseMatrix* S = crossWeight(given)) {
        DenseMatrix St(S->cols, S->rows);
        for (std::int32_t c = 0; c < S->cols; ++c)
            for (std::int32_t r = 0; r < S->rows; ++r) St.at(c, r) = S->at(r, c);
        DenseMatrix F;
        try {
            F = luSolve(given.R, St);
        } catch (const RiccatiError&) {
            return std::nullopt;
        }
        const DenseMatrix BF = multiply(given.B, F), SF = multiply(*S, F);
        for (std::size_t i = 0; i < p.A.data.size(); ++i) {
            p.A.data[i] -= BF.data[i];
            p.Q.data[i] -= SF.data[i];
        }
        symmetrise(p.Q);
        p.S = DenseMatrix();
    }
    const std::int32_t n = p.A.rows;
    const double aNorm = std::max(frobenius(p.A), 1.0);
    const DenseMatrix Bn = normalised(p.B, aNorm, false);
    const DenseMatrix Qn = normalised(p.Q, aNorm, true);
    for (const Mode& mode : modesOf(p.A, tight)) {
        const Eigenvalue& z = mode.z;
        if (z.im < 0.0) continue;  // its conjugate was tested
        const double radius = std::hypot(z.re, z.im);
        if (radius >= 1.0 - mode.window && singularValueRatio(pencilAt(p.A, Bn, z, false)) <= rankTolerance(n)) {
            return "(A, B) is not stabilisable: the mode of A at " + modeText(z) + " (|z| = " + shortNumber(radius) +
                   ") cannot be moved by B";
        }
        if (std::fabs(radius - 1.0) <= mode.window &&
            singularValueRatio(pencilAt(p.A, Qn, z, true)) <= rankTolerance(n)) {
            return "the mode of A at " + modeText(z) + " on the unit circle is not seen by Q (unobservable)";
        }
    }
    return unstabilisableSubspaceMode(p, tight);
}

std::vector<FixedMode> structuralModes(const Problem& p)
{
    std::vector<FixedMode> out;
    if (crossWeight(p)) return out;
    const DenseMatrix reach = reachableSubspace(p.A, p.B);
    for (const Mode& m : restrictedModes(p.A, complementOf(reach), true)) out.push_back({m.z, m.window});
    DenseMatrix At(p.A.cols, p.A.rows);
    for (std::int32_t c = 0; c < p.A.cols; ++c)
        for (std::int32_t r = 0; r < p.A.rows; ++r) At.at(c, r) = p.A.at(r, c);
    for (const Mode& m : restrictedModes(p.A, complementOf(reachableSubspace(At, p.Q)), true)) {
        out.push_back({m.z, m.window});
    }
    return out;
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
        if (const DenseMatrix* S = crossWeight(p)) {
            for (std::int32_t r = 0; r < n; ++r) {
                L.at(n + r, 2 * n + k) = S->at(r, k);
                L.at(2 * n + k, r) = S->at(r, k);
            }
        }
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

namespace {

// Smallest eigenvalue of the symmetric M over its largest modulus; 1 for an empty or zero M.
double smallestEigenvalueRatio(DenseMatrix M)
{
    const int n = M.rows;
    if (n == 0) return 1.0;
    std::vector<double> w(static_cast<std::size_t>(n));
    const int lwork = std::max(1, 3 * n);
    std::vector<double> work(static_cast<std::size_t>(lwork));
    int info = 0;
    dsyev_("N", "U", &n, M.data.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    if (info != 0) return -1.0;
    const double top = std::max(std::fabs(w.front()), std::fabs(w.back()));
    return top > 0.0 ? w.front() / top : 1.0;
}

}  // namespace

bool definiteWeights(const Problem& p)
{
    const double tol = 100.0 * p.A.rows * std::numeric_limits<double>::epsilon();
    if (!(smallestEigenvalueRatio(p.R) > tol)) return false;
    const DenseMatrix* S = crossWeight(p);
    if (!S) return smallestEigenvalueRatio(p.Q) >= -tol;
    // [Q S; S' R] >= 0.
    const std::int32_t n = p.A.rows, m = p.B.cols;
    DenseMatrix W(n + m, n + m);
    for (std::int32_t c = 0; c < n; ++c)
        for (std::int32_t r = 0; r < n; ++r) W.at(r, c) = p.Q.at(r, c);
    for (std::int32_t c = 0; c < m; ++c) {
        for (std::int32_t r = 0; r < m; ++r) W.at(n + r, n + c) = p.R.at(r, c);
        for (std::int32_t r = 0; r < n; ++r) {
            W.at(r, n + c) = S->at(r, c);
            W.at(n + c, r) = S->at(r, c);
        }
    }
    return smallestEigenvalueRatio(std::move(W)) >= -tol;
}

namespace {

// Smallest singular value of Ac - zI at z = e^(i theta), through the real embedding
// [Re, -Im; Im, Re], whose singular values are the complex ones, each twice.
double smallestSingularValueAt(const DenseMatrix& Ac, double theta)
{
    const std::int32_t n = Ac.rows;
    const double c = std::cos(theta), s = std::sin(theta);
    DenseMatrix M(2 * n, 2 * n);
    for (std::int32_t j = 0; j < n; ++j) {
        for (std::int32_t i = 0; i < n; ++i) {
            M.at(i, j) = Ac.at(i, j);
            M.at(n + i, n + j) = Ac.at(i, j);
        }
        M.at(j, j) -= c;
        M.at(n + j, n + j) -= c;
        M.at(j, n + j) = s;
        M.at(n + j, j) = -s;
    }
    const int rows = 2 * n;
    std::vector<double> sv(static_cast<std::size_t>(rows));
    double dummy = 0.0;
    const int one = 1;
    int info = 0;
    const int lwork = 8 * rows + 16;
    std::vector<double> work(static_cast<std::size_t>(lwork));
    dgesvd_("N", "N", &rows, &rows, M.data.data(), &rows, sv.data(), &dummy, &one, &dummy, &one, work.data(), &lwork,
            &info, 1, 1);
    return info == 0 ? sv.back() : 0.0;
}

// No perturbation of norm e moves an eigenvalue of Ac (all inside the circle, the
// largest of modulus `radius`) onto it: sigma_min(Ac - zI) > e all round the circle. It
// changes by at most |dz|, so a point z where it is s proves the arc within s - e of z.
// First a uniform grid of the upper half (Ac is real): proof when its lowest value clears
// e by the spacing. With the spectrum at distance `gap` from the circle, the resolvent
// there is a ratio of polynomials of degree n whose poles are that far away, so it cannot
// dip between grid points spaced below gap / 8n: then clearing e four times over is
// taken as enough. Else a walk stepping by s - e, given up where it would take too many
// steps.
bool circleClearOf(const DenseMatrix& Ac, double radius, double e)
{
    const double pi = std::acos(-1.0);
    const double n = Ac.rows;
    const double budget = std::clamp(1e9 / (8.0 * n * n * n), 256.0, 2e4);
    const double gap = 1.0 - radius;
    const int samples = static_cast<int>(std::clamp(std::ceil(8.0 * n * pi / gap), 64.0, 1024.0));
    const double h = pi / samples;
    double lowest = std::numeric_limits<double>::infinity();
    for (int k = 0; k <= samples; ++k) {
        lowest = std::min(lowest, smallestSingularValueAt(Ac, k * h));
        if (!(lowest > e)) return false;
    }
    if (lowest > e + h || (lowest > 4.0 * e && h <= gap / (8.0 * n))) return true;
    double theta = 0.0;
    for (double steps = 0.0; steps < budget; ++steps) {
        const double s = smallestSingularValueAt(Ac, theta);
        if (!(s > e)) return false;
        if (theta >= pi) return true;
        // The chord of the step stays below s - e.
        theta = std::min(pi, theta + 0.9 * (s - e));
    }
    return false;
}

}  // namespace

bool polesClearOfCircle(const DenseMatrix& closed, double rounding, const DenseMatrix& change,
                        const std::vector<FixedMode>& fixed)
{
    const int n = closed.rows;
    const auto nz = static_cast<std::size_t>(n);
    DenseMatrix M = closed;
    const ConditionedEigen e = conditionedEigen(M);
    if (e.info != 0) return false;
    const DenseMatrix& vl = e.vl;
    const DenseMatrix& vr = e.vr;
    const std::vector<double>& wr = e.wr;
    const std::vector<double>& wi = e.wi;
    const std::vector<double>& rconde = e.rconde;
    // y^H E x for the unit eigenvectors; a complex pair keeps real and imaginary parts in
    // columns j and j + 1.
    const DenseMatrix Evr = multiply(change, vr);
    const auto dot = [&](std::int32_t yc, std::int32_t xc) {
        long double sum = 0.0L;
        for (std::int32_t i = 0; i < n; ++i) sum += static_cast<long double>(vl.at(i, yc)) * Evr.at(i, xc);
        return sum;
    };
    // A defective or badly conditioned eigenvalue (a nilpotent part of the closed loop,
    // say) has no useful first-order bound: then the circle itself is checked.
    double radius = 0.0;
    for (std::size_t j = 0; j < nz; ++j) radius = std::max(radius, std::hypot(wr[j], wi[j]));
    if (!(radius < 1.0)) return false;
    const auto onCircle = [&] { return circleClearOf(closed, radius, rounding + frobenius(change)); };
    for (std::int32_t j = 0; j < n; ++j) {
        const auto jz = static_cast<std::size_t>(j);
        const double modulus = std::hypot(wr[jz], wi[jz]);
        // rconde is |y^H x|, 1 over the eigenvalue's condition number; 0 for a defective one.
        if (!(rconde[jz] > 0.0)) return onCircle();
        long double moved = 0.0L;
        if (wi[jz] == 0.0) {
            moved = std::fabs(dot(j, j));
        } else {
            const std::int32_t k = wi[jz] > 0.0 ? j : j - 1;  // the real part's column
            moved = std::hypot(dot(k, k) + dot(k + 1, k + 1), dot(k, k + 1) - dot(k + 1, k));
        }
        const double shift = rounding / rconde[jz] + static_cast<double>(moved) / rconde[jz];
        if (modulus + shift < 1.0) continue;
        // A pole at a mode that B does not reach or Q does not see stays where that mode is
        // (for the stabilising solution), whatever the error in P: certified when the mode is.
        const bool fixedInside = std::any_of(fixed.begin(), fixed.end(), [&](const FixedMode& f) {
            return std::hypot(wr[jz] - f.z.re, std::fabs(wi[jz]) - std::fabs(f.z.im)) <= shift + f.window &&
                   std::hypot(f.z.re, f.z.im) + f.window < 1.0;
        });
        if (!fixedInside) return onCircle();
    }
    return true;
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

void checkPartition(const DenseMatrix& A, const DenseMatrix& B, const std::vector<std::int32_t>& N,
                    const std::vector<std::int32_t>& M)
{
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
}

DenseMatrix blockOf(const DenseMatrix& X, std::int32_t row, std::int32_t col, std::int32_t rows, std::int32_t cols)
{
    DenseMatrix Y(rows, cols);
    for (std::int32_t c = 0; c < cols; ++c) {
        for (std::int32_t r = 0; r < rows; ++r) Y.at(r, c) = X.at(row + r, col + c);
    }
    return Y;
}

std::string subsystemText(std::size_t i, std::int32_t r0, std::int32_t ni, std::int32_t c0, std::int32_t mi)
{
    return "subsystem " + std::to_string(i + 1) + " (" + rangeText("state", r0, ni) + ", " +
           rangeText("control", c0, mi) + "): ";
}

// "states 3..4", "state 3", "no controls" (positions from 1).
std::string rangeText(const char* what, std::int32_t from, std::int32_t count)
{
    if (count == 0) return std::string("no ") + what + "s";
    if (count == 1) return std::string(what) + " " + std::to_string(from + 1);
    return std::string(what) + "s " + std::to_string(from + 1) + ".." + std::to_string(from + count);
}

}  // namespace blocksim::riccati_detail
