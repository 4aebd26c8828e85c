// Hard Riccati problems: badly scaled states, nearly uncontrollable inputs, lightly
// damped chains, a Jordan block at 1, extreme R, n up to 200. Each solution is checked
// in extended precision, independently of the library: the Riccati residual of the
// returned P is formed in long double, and the first-order error dP = L^-1(residual)
// (L(X) = X - Ac'X Ac) is found by the doubling iteration in long double. Its size,
// relative to P and measured in the coordinates where the problem is well scaled, must
// stay within a small multiple of the estimated condition number times eps.
#include "riccati/riccati.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace blocksim {
namespace {

using LD = long double;

struct LMat {
    std::int32_t rows = 0, cols = 0;
    std::vector<LD> v;
    LMat(std::int32_t r, std::int32_t c)
        : rows(r), cols(c), v(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), 0.0L)
    {
    }
    explicit LMat(const DenseMatrix& M) : rows(M.rows), cols(M.cols), v(M.data.begin(), M.data.end()) {}
    LD& operator()(std::int32_t r, std::int32_t c)
    {
        return v[static_cast<std::size_t>(r) + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c)];
    }
    LD operator()(std::int32_t r, std::int32_t c) const
    {
        return v[static_cast<std::size_t>(r) + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c)];
    }
};

LMat mul(const LMat& X, const LMat& Y)
{
    LMat Z(X.rows, Y.cols);
    for (std::int32_t j = 0; j < Y.cols; ++j)
        for (std::int32_t k = 0; k < X.cols; ++k) {
            const LD y = Y(k, j);
            if (y != 0.0L)
                for (std::int32_t i = 0; i < X.rows; ++i) Z(i, j) += X(i, k) * y;
        }
    return Z;
}

LMat tr(const LMat& X)
{
    LMat Z(X.cols, X.rows);
    for (std::int32_t j = 0; j < X.cols; ++j)
        for (std::int32_t i = 0; i < X.rows; ++i) Z(j, i) = X(i, j);
    return Z;
}

// S^-1 Y by Gaussian elimination with partial pivoting.
LMat solve(LMat S, LMat Y)
{
    const std::int32_t m = S.rows;
    for (std::int32_t k = 0; k < m; ++k) {
        std::int32_t p = k;
        for (std::int32_t i = k + 1; i < m; ++i)
            if (std::fabs(S(i, k)) > std::fabs(S(p, k))) p = i;
        for (std::int32_t c = 0; c < m; ++c) std::swap(S(k, c), S(p, c));
        for (std::int32_t c = 0; c < Y.cols; ++c) std::swap(Y(k, c), Y(p, c));
        for (std::int32_t i = k + 1; i < m; ++i) {
            const LD f = S(i, k) / S(k, k);
            for (std::int32_t c = k; c < m; ++c) S(i, c) -= f * S(k, c);
            for (std::int32_t c = 0; c < Y.cols; ++c) Y(i, c) -= f * Y(k, c);
        }
    }
    for (std::int32_t c = 0; c < Y.cols; ++c)
        for (std::int32_t i = m - 1; i >= 0; --i) {
            LD s = Y(i, c);
            for (std::int32_t k = i + 1; k < m; ++k) s -= S(i, k) * Y(k, c);
            Y(i, c) = s / S(i, i);
        }
    return Y;
}

LD frob(const LMat& X)
{
    LD s = 0.0L;
    for (LD x : X.v) s += x * x;
    return std::sqrt(s);
}

// T X T for the diagonal T given by its entries.
LMat congruent(const LMat& X, const std::vector<double>& t)
{
    LMat Z = X;
    for (std::int32_t j = 0; j < X.cols; ++j)
        for (std::int32_t i = 0; i < X.rows; ++i)
            Z(i, j) *= static_cast<LD>(t[static_cast<std::size_t>(i)]) * t[static_cast<std::size_t>(j)];
    return Z;
}

// First-order error of P, in long double: X with X - Ac'X Ac = residual(P), by doubling
// (X = sum_k (Ac')^k E Ac^k, squaring Ac each round).
LMat firstOrderError(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                     const DenseMatrix& P)
{
    const LMat a(A), b(B), q(Q), r(R), p(P);
    const LMat PA = mul(p, a);
    LMat E = q;
    const LMat AtPA = mul(tr(a), PA);
    LMat Ac = a;
    for (std::size_t i = 0; i < E.v.size(); ++i) E.v[i] += AtPA.v[i] - p.v[i];
    if (B.cols > 0) {
        LMat S = mul(tr(b), mul(p, b));
        for (std::size_t i = 0; i < S.v.size(); ++i) S.v[i] += r.v[i];
        const LMat BtPA = mul(tr(b), PA);
        const LMat K = solve(S, BtPA);
        const LMat cut = mul(tr(BtPA), K);
        for (std::size_t i = 0; i < E.v.size(); ++i) E.v[i] -= cut.v[i];
        const LMat BK = mul(b, K);
        for (std::size_t i = 0; i < Ac.v.size(); ++i) Ac.v[i] -= BK.v[i];
    }
    LMat X = E;
    LMat M = Ac;
    for (int round = 0; round < 64; ++round) {
        const LMat add = mul(tr(M), mul(X, M));
        for (std::size_t i = 0; i < X.v.size(); ++i) X.v[i] += add.v[i];
        M = mul(M, M);
        if (frob(M) < 1e-30L) break;
    }
    return X;
}

std::string text(double x)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return buf;
}

DenseMatrix eye(std::int32_t n, double s = 1.0)
{
    DenseMatrix M(n, n);
    for (std::int32_t i = 0; i < n; ++i) M.at(i, i) = s;
    return M;
}

struct Hard {
    std::string name;
    DenseMatrix A, B, Q, R;
    std::vector<double> units;  // the problem is well scaled in x' = diag(units) x
};

// A random plant with a few unstable modes, normalised so its spectral radius is near `rho`.
Hard randomPlant(const std::string& name, std::int32_t n, std::int32_t m, unsigned seed, double rho = 1.05)
{
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    Hard h{name,
           DenseMatrix(n, n),
           DenseMatrix(n, m),
           eye(n),
           eye(m),
           std::vector<double>(static_cast<std::size_t>(n), 1.0)};
    for (double& v : h.A.data) v = normal(gen) * rho / std::sqrt(static_cast<double>(n));
    for (double& v : h.B.data) v = normal(gen);
    return h;
}

// The same plant in other state units, x = T x~ with T = diag(logspace) spanning `spread`:
// A~ = T^-1 A T, B~ = T^-1 B, Q~ = T Q T, so P~ = T P T and T^-1 P~ T^-1 is well scaled.
Hard respread(Hard h, double spread)
{
    const std::int32_t n = h.A.rows;
    std::vector<double> t(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        t[static_cast<std::size_t>(i)] = std::pow(spread, (n == 1 ? 0.0 : static_cast<double>(i) / (n - 1)) - 0.5);
    for (std::int32_t c = 0; c < n; ++c)
        for (std::int32_t r = 0; r < n; ++r) {
            h.A.at(r, c) = h.A.at(r, c) / t[static_cast<std::size_t>(r)] * t[static_cast<std::size_t>(c)];
            h.Q.at(r, c) = h.Q.at(r, c) * t[static_cast<std::size_t>(r)] * t[static_cast<std::size_t>(c)];
        }
    for (std::int32_t c = 0; c < h.B.cols; ++c)
        for (std::int32_t r = 0; r < n; ++r) h.B.at(r, c) /= t[static_cast<std::size_t>(r)];
    for (double& v : t) v = 1.0 / v;
    h.name += " spread " + text(spread);
    h.units = t;
    return h;
}

Hard nearlyUncontrollable(double b)
{
    Hard h{"B entry " + text(b), DenseMatrix(2, 2), DenseMatrix(2, 1), eye(2), eye(1), {1.0, 1.0}};
    h.A.at(0, 0) = 1.5;
    h.A.at(1, 1) = 0.5;
    h.B.at(0, 0) = b;
    h.B.at(1, 0) = 1.0;
    return h;
}

// k weakly coupled rotations of radius rho (lightly damped oscillators), input at the end.
Hard oscillatorChain(std::int32_t k, double rho)
{
    const std::int32_t n = 2 * k;
    Hard h{"oscillator chain " + std::to_string(k),
           DenseMatrix(n, n),
           DenseMatrix(n, 1),
           eye(n),
           eye(1),
           std::vector<double>(static_cast<std::size_t>(n), 1.0)};
    for (std::int32_t i = 0; i < k; ++i) {
        const double th = 0.1 + 0.05 * i;
        h.A.at(2 * i, 2 * i) = rho * std::cos(th);
        h.A.at(2 * i, 2 * i + 1) = -rho * std::sin(th);
        h.A.at(2 * i + 1, 2 * i) = rho * std::sin(th);
        h.A.at(2 * i + 1, 2 * i + 1) = rho * std::cos(th);
        if (i + 1 < k) {
            h.A.at(2 * i + 1, 2 * i + 2) = 0.05;
            h.A.at(2 * i + 3, 2 * i) = 0.05;
        }
    }
    h.B.at(n - 1, 0) = 0.1;
    return h;
}

Hard jordanAtOne(std::int32_t n)
{
    Hard h{"Jordan block at 1, n " + std::to_string(n),          eye(n), DenseMatrix(n, 1), eye(n), eye(1),
           std::vector<double>(static_cast<std::size_t>(n), 1.0)};
    for (std::int32_t i = 0; i + 1 < n; ++i) h.A.at(i, i + 1) = 1.0;
    h.B.at(n - 1, 0) = 1.0;
    return h;
}

Hard withR(Hard h, double r)
{
    h.R = eye(h.B.cols, r);
    h.name += " R " + text(r);
    return h;
}

std::vector<Hard> hardSystems()
{
    std::vector<Hard> cases;
    const Hard base10 = randomPlant("random 10", 10, 2, 11);
    cases.push_back(base10);
    for (double spread : {1e4, 1e6, 1e8, 1e10, 1e12}) cases.push_back(respread(base10, spread));
    cases.push_back(respread(randomPlant("random 30", 30, 3, 12), 1e8));
    for (double b : {1e-5, 1e-6, 1e-7, 1e-8}) cases.push_back(nearlyUncontrollable(b));
    cases.push_back(oscillatorChain(5, 0.9999));
    cases.push_back(oscillatorChain(20, 0.999));
    cases.push_back(jordanAtOne(2));
    cases.push_back(jordanAtOne(4));
    for (double r : {1e-6, 1e-3, 1e3, 1e6}) cases.push_back(withR(randomPlant("random 8", 8, 2, 13), r));
    // More controls than states, one of them all but useless, a heavy R.
    Hard uneven{"two controls of very different reach",
                DenseMatrix(1, 1, 0.91834793208321486),
                DenseMatrix(1, 2),
                DenseMatrix(1, 1, 8.7439805961722996e-4),
                eye(2),
                {1.0}};
    uneven.B.data = {16.400580365720867, 2.8639420696615005e-07};
    uneven.R.at(0, 0) = 23370.862005126219;
    uneven.R.at(1, 1) = 38668.668362950397;
    cases.push_back(uneven);
    // An unstable mode reached only through a B entry near 1e-8, with a singular Q.
    Hard faint{"unstable mode reached through 1e-8",  DenseMatrix(2, 2), DenseMatrix(2, 1), DenseMatrix(2, 2),
               DenseMatrix(1, 1, 58.573160937211668), {1.0, 1.0}};
    faint.A.data = {-1.0659152224868269, -0.38048221754929284, -1.5513280385503601, 0.24001724809111566};
    faint.B.data = {-9.2286251109213259e-09, 0};
    faint.Q.data = {0.82826206545843895, 1.2761675202795895, 1.2761675202795895, 1.9662901486561892};
    cases.push_back(faint);
    cases.push_back(randomPlant("random 200", 200, 3, 14));
    return cases;
}

TEST(HardSystems, EverySolvableCaseSolvedWithinConditionTimesEps)
{
    const double eps = std::numeric_limits<double>::epsilon();
    for (const Hard& h : hardSystems()) {
        SCOPED_TRACE(h.name);
        DareSolution s;
        try {
            s = solveDareReport(h.A, h.B, h.Q, h.R);
        } catch (const RiccatiError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        EXPECT_LT(s.closedLoopRadius, 1.0);
        EXPECT_LE(s.residual, 1e-8);
        EXPECT_GE(s.condition, 1.0);
        const LMat err = congruent(firstOrderError(h.A, h.B, h.Q, h.R, s.P), h.units);
        const LMat pw = congruent(LMat(s.P), h.units);
        const double rel = static_cast<double>(frob(err) / frob(pw));
        EXPECT_LE(rel, 10.0 * s.condition * eps) << "condition " << s.condition;
    }
}

// Changing only the units of the states must not change how hard the problem looks.
TEST(HardSystems, ScalingTheUnitsKeepsTheConditionAndTheAnswer)
{
    const Hard base = randomPlant("random 10", 10, 2, 11);
    const DareSolution ref = solveDareReport(base.A, base.B, base.Q, base.R);
    for (double spread : {1e4, 1e8, 1e12}) {
        SCOPED_TRACE(spread);
        const Hard h = respread(base, spread);
        const DareSolution s = solveDareReport(h.A, h.B, h.Q, h.R);
        EXPECT_LT(s.condition, 100.0 * ref.condition);
        // Back in the original units P~ = T P T; compare there.
        const LMat back = congruent(LMat(s.P), h.units);
        LD diff = 0.0L;
        for (std::size_t i = 0; i < back.v.size(); ++i) diff = std::max(diff, std::fabs(back.v[i] - ref.P.data[i]));
        EXPECT_LT(static_cast<double>(diff / frob(LMat(ref.P))), 1e-12);
    }
}

TEST(HardSystems, UnsolvableCasesNameTheMode)
{
    struct Case {
        const char* name;
        Hard h;
        const char* fragment;
    };
    Hard jordanUncontrollable = jordanAtOne(3);
    jordanUncontrollable.B = DenseMatrix(3, 1);
    jordanUncontrollable.B.at(0, 0) = 1.0;  // reaches the first state only; the chain feeds it, not back
    Hard circleUnseen{"unobservable on the circle", eye(2), DenseMatrix(2, 1), DenseMatrix(2, 2), eye(1), {}};
    circleUnseen.A.at(0, 0) = std::cos(0.3);
    circleUnseen.A.at(0, 1) = -std::sin(0.3);
    circleUnseen.A.at(1, 0) = std::sin(0.3);
    circleUnseen.A.at(1, 1) = std::cos(0.3);
    circleUnseen.B.at(0, 0) = 1.0;
    Hard noInput = nearlyUncontrollable(0.0);
    const Case cases[] = {
        {"uncontrollable unstable mode", noInput, "the mode of A at z = 1.5 (|z| = 1.5) cannot be moved by B"},
        {"Jordan block fed from the wrong end", jordanUncontrollable,
         "the mode of A at z = 1 (|z| = 1) cannot be moved by B"},
        {"rotation Q does not see", circleUnseen, "on the unit circle is not seen by Q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            solveDareReport(c.h.A, c.h.B, c.h.Q, c.h.R);
            ADD_FAILURE() << "solved";
        } catch (const RiccatiError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("no stabilising solution of the Riccati equation exists: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace blocksim
