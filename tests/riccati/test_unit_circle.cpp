// Problems at the edge of solvability: modes exactly on the unit circle that B cannot
// reach or Q does not see (no stabilising solution; rounding must not hide that), and
// solvable problems whose closed loop lies a hair inside the circle (the answer must
// come, and be right). The structure is exact: each family is a block form conjugated
// by a matrix with dyadic entries whose inverse is dyadic too, so every product below is
// exact and the rank loss survives in the data. References are closed forms evaluated
// in long double.
#include "riccati/riccati.h"
#include "riccati/riccati_internal.h"
#include "tests/riccati/matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace blocksim {
namespace {

using riccati_test::eye;
using riccati_test::mat;

using LD = long double;

DenseMatrix mul(const DenseMatrix& X, const DenseMatrix& Y)
{
    DenseMatrix Z(X.rows, Y.cols);
    for (std::int32_t j = 0; j < Y.cols; ++j)
        for (std::int32_t k = 0; k < X.cols; ++k)
            for (std::int32_t i = 0; i < X.rows; ++i) Z.at(i, j) += X.at(i, k) * Y.at(k, j);
    return Z;
}

DenseMatrix tr(const DenseMatrix& X)
{
    DenseMatrix Z(X.cols, X.rows);
    for (std::int32_t j = 0; j < X.cols; ++j)
        for (std::int32_t i = 0; i < X.rows; ++i) Z.at(j, i) = X.at(i, j);
    return Z;
}

// T = L U with unit triangular L, U of entries 0, +-1/2, 1/4; T^-1 = U^-1 L^-1 is dyadic.
struct Transform {
    DenseMatrix T, Tinv;
};

DenseMatrix unitTriangularInverse(const DenseMatrix& L, bool lower)
{
    const std::int32_t n = L.rows;
    DenseMatrix X = eye(n);
    for (std::int32_t c = 0; c < n; ++c) {
        if (lower) {
            for (std::int32_t r = c + 1; r < n; ++r)
                for (std::int32_t k = c; k < r; ++k) X.at(r, c) -= L.at(r, k) * X.at(k, c);
        } else {
            for (std::int32_t r = c - 1; r >= 0; --r)
                for (std::int32_t k = r + 1; k <= c; ++k) X.at(r, c) -= L.at(r, k) * X.at(k, c);
        }
    }
    return X;
}

Transform dyadicTransform(std::int32_t n)
{
    const double pattern[] = {0.5, -0.25, 0.5, 0.25, -0.5};
    DenseMatrix L = eye(n), U = eye(n);
    int k = 0;
    for (std::int32_t c = 0; c < n; ++c)
        for (std::int32_t r = c + 1; r < n; ++r) {
            L.at(r, c) = pattern[k % 5];
            U.at(c, r) = pattern[(k + 2) % 5];
            ++k;
        }
    return {mul(L, U), mul(unitTriangularInverse(U, false), unitTriangularInverse(L, true))};
}

struct Problem4 {
    DenseMatrix A, B, Q, R;
};

// A = T J T^-1, B = T B0, Q = T^-T Q0 T^-1: the same problem in the coordinates x = T z.
Problem4 conjugated(const DenseMatrix& J, const DenseMatrix& B0, const DenseMatrix& Q0, const DenseMatrix& R)
{
    const Transform t = dyadicTransform(J.rows);
    return {mul(mul(t.T, J), t.Tinv), mul(t.T, B0), mul(mul(tr(t.Tinv), Q0), t.Tinv), R};
}

TEST(UnitCircle, DyadicTransformIsExact)
{
    for (std::int32_t n : {2, 3, 4}) {
        const Transform t = dyadicTransform(n);
        EXPECT_EQ(mul(t.T, t.Tinv).data, eye(n).data) << n;
    }
}

TEST(UnitCircle, NoStabilisingSolutionIsNeverAnsweredAndNamesTheMode)
{
    const DenseMatrix I3 = eye(3);
    struct Case {
        const char* name;
        Problem4 p;
        const char* fragment;
    };
    const Case cases[] = {
        // The two answered before: A e1 = e1 with Q e1 = 0; every 3x3 minor of [A - I, B] zero.
        {"unobservable at 1, closed loop 1 - 2.2e-16",
         {mat(2, 2, {1, -0.875, 0, -0.0625}), mat(2, 2, {-0.5625, -0.375, -1, -0.875}), mat(2, 2, {0, 0, 0, 1.140625}),
          mat(2, 2, {1, 0, 0, 0.25})},
         "z = 1 on the unit circle is not seen by Q"},
        {"unreachable at 1, dense",
         {mat(3, 3, {-2.1875, 1.0625, 0.625, -3.1875, 2.0625, 0.625, -1.4375, 0.3125, 0.75}),
          mat(3, 1, {-0.8125, -0.8125, -2.3125}),
          mat(3, 3, {31.15625, -11.640625, -6.703125, -11.640625, 4.53125, 2.46875, -6.703125, 2.46875, 1.453125}),
          mat(1, 1, {1.5})},
         "cannot be moved by B"},
        {"unreachable at 1", conjugated(mat(3, 3, {1, 0, 0, 0, 0.5, 0, 0, 0, -0.25}), mat(3, 1, {0, 1, 1}), I3, eye(1)),
         "cannot be moved by B"},
        {"unreachable at -1", conjugated(mat(3, 3, {-1, 0, 0, 0, 0.5, 0, 0, 0, 2}), mat(3, 1, {0, 1, 1}), I3, eye(1)),
         "cannot be moved by B"},
        {"unreachable at +-i", conjugated(mat(3, 3, {0, -1, 0, 1, 0, 0, 0, 0, 1.5}), mat(3, 1, {0, 0, 1}), I3, eye(1)),
         "cannot be moved by B"},
        {"unobservable at 1",
         conjugated(mat(3, 3, {1, 0, 0, 0, 0.5, 0, 0, 0, 2}), mat(3, 1, {1, 1, 1}),
                    mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 1}), eye(1)),
         "on the unit circle is not seen by Q"},
        {"unobservable at -1",
         conjugated(mat(3, 3, {-1, 0, 0, 0, 0.5, 0, 0, 0, 2}), mat(3, 1, {1, 1, 1}),
                    mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 1}), eye(1)),
         "on the unit circle is not seen by Q"},
        // A stable-looking closed loop here: the pencil's double eigenvalue at +-i, split
        // by rounding, leaves a pole about 1e-8 inside the circle.
        {"unobservable at +-i",
         conjugated(mat(3, 3, {0, -1, 0, 1, 0, 0, 0, 0, 2}), mat(3, 1, {1, 1, 1}),
                    mat(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 1}), eye(1)),
         "on the unit circle is not seen by Q"},
        {"Jordan block at 1, unreachable",
         conjugated(mat(3, 3, {1, 1, 0, 0, 1, 0, 0, 0, 0.5}), mat(3, 1, {0, 0, 1}), I3, eye(1)),
         "cannot be moved by B"},
        {"Jordan block at -1, its eigenvector unseen",
         conjugated(mat(3, 3, {-1, 1, 0, 0, -1, 0, 0, 0, 0.5}), mat(3, 1, {0, 1, 1}),
                    mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 1}), eye(1)),
         "on the unit circle is not seen by Q"},
        {"Jordan block of 3 at 1, unreachable",
         conjugated(mat(4, 4, {1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0.5}), mat(4, 1, {0, 0, 0, 1}), eye(4),
                    eye(1)),
         "cannot be moved by B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const DareSolution s = solveDareReport(c.p.A, c.p.B, c.p.Q, c.p.R);
            ADD_FAILURE() << "answered, closed-loop radius " << s.closedLoopRadius;
        } catch (const RiccatiError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("no stabilising solution of the Riccati equation exists: ", 0), 0u) << what;
            EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
        }
    }
}

// Scalar DARE b^2 p^2 - (q b^2 + r (a^2 - 1)) p - q r = 0, stable root, in long double:
// a^2 - 1 as (a - 1)(a + 1) (exact differences) and the root in the form without cancellation.
LD scalarDare(LD a, LD b, LD q, LD r)
{
    const LD h = q * b * b + r * (a - 1) * (a + 1);
    const LD root = std::sqrt(h * h + 4 * b * b * q * r);
    return h < 0 ? 2 * q * r / (root - h) : (h + root) / (2 * b * b);
}

TEST(UnitCircle, SlowModesReachedThroughTinyInputsAreAnsweredAccurately)
{
    // A slow mode x1 reached by B = b, seen by Q only three steps later through a chain:
    // P = diag(p, 1, 1, 1) with p the scalar solution for (a, b, 1, r).
    struct Case {
        const char* name;
        double a, b, r;
        double absolute;  // tolerance on P11
    };
    const Case cases[] = {
        {"1 - 1e-10, B 1e-10 (was 62% wrong)", 0.9999999999, 1e-10, 0.25, 1e-6},
        {"1 - 1e-12, B 1e-12 (was refused)", 0.999999999999, 1e-12, 0.25, 1e-3},
        {"1 - 1e-8, B 1e-8, R 1e6 (was refused)", 0.99999999, 1e-8, 1e6, 1e-6},
        // A fast unstable mode cancelled by a large B: A - BK sums terms near 1e8.
        {"-(1e8 - 1), B 3e7 (was refused)", -99999999, 3e7, 1, 1e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DenseMatrix A = mat(4, 4, {c.a, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0});
        const DenseMatrix B = mat(4, 1, {c.b, 0, 0, 0});
        DenseMatrix Q(4, 4);
        Q.at(3, 3) = 1.0;
        const DenseMatrix R = mat(1, 1, {c.r});
        DareSolution s;
        try {
            s = solveDareReport(A, B, Q, R);
        } catch (const RiccatiError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        const LD p = scalarDare(c.a, c.b, 1, c.r);
        EXPECT_LT(std::fabs(s.P.at(0, 0) - p), static_cast<LD>(c.absolute))
            << s.P.at(0, 0) << " against " << static_cast<double>(p);
        for (std::int32_t i = 1; i < 4; ++i) EXPECT_NEAR(s.P.at(i, i), 1.0, 1e-9);
        EXPECT_LT(s.closedLoopRadius, 1.0);
    }
    // The first case's reference to 60 digits, so the closed form above is checked too.
    EXPECT_NEAR(static_cast<double>(scalarDare(0.9999999999, 1e-10, 1, 0.25)), 3090169829.75, 1e-3);
}

TEST(UnitCircle, UnseenModesJustInsideTheCircleAreStillSolvable)
{
    // A rotation of radius 1 - 2^-30 that Q does not see, next to an unstable mode at 2 it
    // does: P0 = diag(0, 0, p) in the block coordinates, p the scalar solution at 2.
    const double r = 1 - std::ldexp(1.0, -30);
    const Problem4 p = conjugated(mat(3, 3, {0, -r, 0, r, 0, 0, 0, 0, 2}), mat(3, 1, {1, 1, 1}),
                                  mat(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 1}), eye(1));
    DareSolution s;
    try {
        s = solveDareReport(p.A, p.B, p.Q, p.R);
    } catch (const RiccatiError& e) {
        FAIL() << e.what();
    }
    const Transform t = dyadicTransform(3);
    const DenseMatrix P0 = mul(mul(tr(t.T), s.P), t.T);
    const LD p33 = scalarDare(2, 1, 1, 1);
    for (std::int32_t i = 0; i < 3; ++i) {
        for (std::int32_t j = 0; j < 3; ++j) {
            const LD expected = i == 2 && j == 2 ? p33 : 0.0L;
            EXPECT_LT(std::fabs(P0.at(i, j) - expected), 1e-6L * p33) << i << "," << j;
        }
    }
    EXPECT_LT(s.closedLoopRadius, 1.0);
}

TEST(UnitCircle, UnreachableJordanBlocksInsideTheCircleAreSolvedExactly)
{
    // x1, x2 a Jordan block at r < 1 that B cannot reach, x3 a stable mode it drives:
    // with Q = I the block's part of P solves P = J'PJ + I, p11 = 1 / (1 - r^2),
    // p12 = r p11 / (1 - r^2), p22 = (1 + p11 + 2 r p12) / (1 - r^2).
    for (int k : {4, 8, 12}) {
        SCOPED_TRACE(k);
        const LD r = 1 - std::ldexp(1.0L, -k);
        const DenseMatrix A = mat(3, 3, {static_cast<double>(r), 1, 0, 0, static_cast<double>(r), 0, 0, 0, 0.5});
        DareSolution s;
        try {
            s = solveDareReport(A, mat(3, 1, {0, 0, 1}), eye(3), eye(1));
        } catch (const RiccatiError& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        const LD g = (1 - r) * (1 + r);
        const LD p11 = 1 / g, p12 = r * p11 / g, p22 = (1 + p11 + 2 * r * p12) / g;
        EXPECT_LT(std::fabs(s.P.at(0, 0) - p11) / p22, 1e-12L);
        EXPECT_LT(std::fabs(s.P.at(0, 1) - p12) / p22, 1e-12L);
        EXPECT_LT(std::fabs(s.P.at(1, 1) - p22) / p22, 1e-12L);
        EXPECT_LT(std::fabs(s.P.at(0, 2)) / p22, 1e-12L);
    }
}

TEST(UnitCircle, UnreachableModesJustInsideTheCircleAreStillSolvable)
{
    // x1 is a mode at +-(1 - 2^-40) that B cannot reach: P11 = q / (1 - a^2), the rest the
    // scalar solution of the unstable mode at 2.
    for (double a : {1 - std::ldexp(1.0, -40), -(1 - std::ldexp(1.0, -40))}) {
        SCOPED_TRACE(a);
        const DenseMatrix J = mat(2, 2, {a, 0, 0, 2});
        const DenseMatrix B0 = mat(2, 1, {0, 1});
        const LD p11 = 1.0L / ((1 - static_cast<LD>(a)) * (1 + static_cast<LD>(a)));
        const LD p22 = scalarDare(2, 1, 1, 1);
        const Problem4 plain{J, B0, eye(2), eye(1)};
        const Problem4 dense = conjugated(J, B0, eye(2), eye(1));
        const Transform t = dyadicTransform(2);
        for (const Problem4* p : {&plain, &dense}) {
            DareSolution s;
            try {
                s = solveDareReport(p->A, p->B, p->Q, p->R);
            } catch (const RiccatiError& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            // In the block coordinates P0 = T' P T; for the plain form T = I.
            const DenseMatrix P0 = p == &plain ? s.P : mul(mul(tr(t.T), s.P), t.T);
            EXPECT_LT(std::fabs((P0.at(0, 0) - p11) / p11), 1e-6L) << P0.at(0, 0);
            EXPECT_LT(std::fabs((P0.at(1, 1) - p22) / p11), 1e-6L) << P0.at(1, 1);
            EXPECT_LT(std::fabs(P0.at(0, 1) / p11), 1e-6L);
        }
    }
}

}  // namespace
}  // namespace blocksim
