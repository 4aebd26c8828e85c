// The cross weight x'Su of the cost, and each subsystem's own difference series.
#include "riccati/riccati.h"
#include "tests/riccati/matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace blocksim {
namespace {

using riccati_test::eye;
using riccati_test::mat;
using riccati_test::maxRelDiff;

using LD = long double;

// b^2 p^2 + ((1 - a^2) r - q b^2 + 2abs) p + (s^2 - qr) = 0, the larger root, in long double.
LD scalarWithCross(LD a, LD b, LD q, LD r, LD s)
{
    // c1 is the linear coefficient of that quadratic and c0 the negated constant term, so the
    // discriminant reads c1^2 + 4 b^2 c0. Writing 1 - a^2 as (1 - a)(1 + a) avoids rounding the
    // square before the subtraction, which matters when a is near 1.
    const LD c1 = (1 - a) * (1 + a) * r - q * b * b + 2 * a * b * s;
    const LD c0 = q * r - s * s;
    const LD root = std::sqrt(c1 * c1 + 4 * b * b * c0);
    // Both forms are the same root. For c1 > 0 the difference root - c1 would cancel, so the
    // fraction is multiplied through by root + c1 instead. With a = 2, b = q = r = 1, s = 0.5: c1
    // = -2, c0 = 0.75, root = sqrt(7), and the second form gives p = (2.6458 + 2) / 2 = 2.3229.
    return c1 > 0 ? 2 * c0 / (c1 + root) : (root - c1) / (2 * b * b);
}

TEST(CrossWeight, ScalarMatchesTheClosedForm)
{
    struct Case {
        double a, b, q, r, s;
    };
    for (const Case& c : {Case{2, 1, 1, 1, 0.5}, Case{0.9, 0.5, 2, 0.3, -0.4}, Case{-1.5, 0.3, 2, 5, 1}}) {
        SCOPED_TRACE(c.a);
        const DenseMatrix A = mat(1, 1, {c.a}), B = mat(1, 1, {c.b}), Q = mat(1, 1, {c.q}), R = mat(1, 1, {c.r});
        const DenseMatrix S = mat(1, 1, {c.s});
        const DareSolution sol = solveDareReport(A, B, Q, R, S);
        const LD p = scalarWithCross(c.a, c.b, c.q, c.r, c.s);
        EXPECT_LT(std::fabs((sol.P.at(0, 0) - p) / p), 1e-14L) << sol.P.at(0, 0);
        // K = (R + B'PB)^-1 (B'PA + S') for one state and one control, taken from the long double
        // p so that it does not depend on sol.P. In the first case k = (4.6458 + 0.5) / 3.3229 =
        // 1.5486.
        const LD k = (c.b * p * c.a + c.s) / (c.r + c.b * c.b * p);
        // The added 1e-300 keeps the strict comparison passable when k is exactly 0 and the
        // relative bound vanishes.
        EXPECT_LT(std::fabs(dareGain(A, B, R, sol.P, S).at(0, 0) - k), 1e-14L * std::fabs(k) + 1e-300L);
        // Solving the quadratic is not enough: the closed-loop pole a - bk must lie inside the
        // unit circle. The first case gives 2 - 1.5486 = 0.4514.
        EXPECT_LT(std::fabs(c.a - c.b * static_cast<double>(k)), 1.0);
        EXPECT_LE(sol.residual, 1e-14);
    }
}

// x'Qx + 2x'Su + u'Ru is x'(Q - S R^-1 S')x + v'Rv for u = v - R^-1 S'x, so P is the solution
// for A - B R^-1 S' and Q - S R^-1 S', and K that gain plus R^-1 S'. R = 2 I keeps every
// product of the reduction exact.
TEST(CrossWeight, IsTheReducedProblem)
{
    struct Case {
        const char* name;
        DenseMatrix A, B, Q, S;
    };
    const Case cases[] = {
        {"two states, one control", mat(2, 2, {1.25, 0.5, 0, 0.75}), mat(2, 1, {0, 1}), mat(2, 2, {2, 0.5, 0.5, 1}),
         mat(2, 1, {0.5, 0.25})},
        {"three states, two controls", mat(3, 3, {1.125, 0.25, 0, 0, 0.5, 0.5, 0.25, 0, 1.0625}),
         mat(3, 2, {1, 0, 0, 0.5, 0.5, 1}), mat(3, 3, {3, 0, 0.5, 0, 2, 0, 0.5, 0, 2}),
         mat(3, 2, {0.5, 0, 0, 0.25, -0.25, 0.5})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int32_t n = c.A.rows, m = c.B.cols;
        DenseMatrix R = eye(m);
        for (double& v : R.data) v *= 2.0;
        DenseMatrix Ar = c.A, Qr = c.Q, F(m, n);  // F = R^-1 S'
        // F is m x n while S is n x m, hence the swapped indices. Dividing by 2 is the whole of
        // R^-1 here.
        for (std::int32_t i = 0; i < n; ++i)
            for (std::int32_t k = 0; k < m; ++k) F.at(k, i) = c.S.at(i, k) / 2.0;
        for (std::int32_t j = 0; j < n; ++j)
            for (std::int32_t i = 0; i < n; ++i)
                for (std::int32_t k = 0; k < m; ++k) {
                    // Ar and Qr start as copies of A and Q and lose one term per control. In the
                    // first case F = [0.25 0.125], so the second row of Ar becomes [-0.25 0.625]
                    // and Qr(1,1) in 1-based terms becomes 2 - 0.5 * 0.25 = 1.875.
                    Ar.at(i, j) -= c.B.at(i, k) * F.at(k, j);
                    Qr.at(i, j) -= c.S.at(i, k) * F.at(k, j);
                }
        const DareSolution with = solveDareReport(c.A, c.B, c.Q, R, c.S);
        const DareSolution reduced = solveDareReport(Ar, c.B, Qr, R);
        EXPECT_LT(maxRelDiff(with.P, reduced.P), 1e-13);
        DenseMatrix K = dareGain(Ar, c.B, R, reduced.P);
        // The reduced gain describes v = -Kx, and u = v - Fx, so F has to be added before the
        // gains can be compared. Both are m x n, which lets the addition run straight over the
        // stored elements.
        for (std::size_t i = 0; i < K.data.size(); ++i) K.data[i] += F.data[i];
        EXPECT_LT(maxRelDiff(dareGain(c.A, c.B, R, with.P, c.S), K), 1e-13);
        EXPECT_LE(with.residual, 1e-14);
        EXPECT_LT(with.closedLoopRadius, 1.0);
    }
}

TEST(CrossWeight, ZeroIsBitForBitTheProblemWithout)
{
    const DenseMatrix A = mat(3, 3, {1.2, 0.5, 0, 0, 0.9, 0.3, 0.1, 0, 1.1});
    const DenseMatrix B = mat(3, 2, {1, 0, 0, 1, 0.5, 0.5});
    const DenseMatrix Q = mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3});
    const DenseMatrix R = mat(2, 2, {1, 0.2, 0.2, 2});
    const DareSolution without = solveDareReport(A, B, Q, R);
    // DenseMatrix(3, 2) is all zeros. Passing it must give the same numbers as leaving S out, so
    // the comparisons below have no tolerance.
    const DareSolution with = solveDareReport(A, B, Q, R, DenseMatrix(3, 2));
    EXPECT_EQ(with.P.data, without.P.data);
    EXPECT_EQ(with.residual, without.residual);
    EXPECT_EQ(with.condition, without.condition);
    // Both gains use the same P, so a difference here could only come from how dareGain handles S.
    EXPECT_EQ(dareGain(A, B, R, without.P, DenseMatrix(3, 2)).data, dareGain(A, B, R, without.P).data);
}

TEST(CrossWeight, RefusalsNameTheFault)
{
    const DenseMatrix one = mat(1, 1, {1});
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // The lambdas capture `one` by reference and run in the loop below, while it is still alive.
    // Element positions in the messages count from 1.
    const Case cases[] = {
        {"shape",
         [&] {
             solveDareReport(one, one, one, one, mat(1, 2, {1, 2}));
         },
         "S must be 1x1 like B (is 1x2)"},
        {"not finite", [&] { solveDareReport(one, one, one, one, mat(1, 1, {NAN})); }, "S(1,1) is NaN"},
        {"gain shape", [&] { dareGain(one, one, one, one, DenseMatrix(2, 1)); }, "S must be 1x1 like B (is 2x1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // Reached only when the call returns normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "no RiccatiError";
        } catch (const RiccatiError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(LocalSeries, EachSubsystemsOwnSeriesInItsRows)
{
    const DenseMatrix A = mat(3, 3, {1.1, 0.1, 0.3, 0.2, 0.9, 0.3, 0.4, 0.1, 1.05});
    const DenseMatrix B = mat(3, 2, {1, 0.7, 0, 0.2, 0.3, 1});
    const DenseMatrix Q = mat(3, 3, {2, 0.5, 0.1, 0.5, 1, 0.2, 0.1, 0.2, 3});
    const DenseMatrix R = mat(2, 2, {1, 0.4, 0.4, 2});
    const DenseMatrix F = mat(3, 3, {5, 1, 2, 1, 4, 0, 2, 0, 6});
    struct Part {
        std::vector<std::int32_t> N, M;
    };
    // The state counts sum to 3 and the control counts to 2 in each partition. A count of 0 in M
    // is a subsystem without controls, which gets a B block with no columns and an empty R block.
    for (const Part& part : {Part{{2, 1}, {1, 1}}, Part{{1, 2}, {2, 0}}, Part{{1, 1, 1}, {1, 0, 1}}}) {
        for (bool reversed : {false, true}) {
            SCOPED_TRACE(std::to_string(part.N.size()) + " subsystems, N(1) " + std::to_string(part.N[0]) +
                         (reversed ? ", reversed" : ", forward"));
            const int K = 4;
            const DenseMatrix got = localSeriesLayout(A, B, Q, R, F, K, part.N, part.M, reversed);
            // The shape is asserted before the block reads below, which index `got` by these
            // dimensions.
            ASSERT_EQ(got.rows, 3);
            ASSERT_EQ(got.cols, 2 * K);
            std::int32_t r0 = 0, c0 = 0;
            // r0 and c0 are the first state and first control of the current subsystem. For N =
            // {1, 2}, M = {2, 0} the second round has r0 = 1 and c0 = 2.
            for (std::size_t i = 0; i < part.N.size(); ++i) {
                const std::int32_t ni = part.N[i], mi = part.M[i];
                auto block = [](const DenseMatrix& X, std::int32_t r, std::int32_t c, std::int32_t rows,
                                std::int32_t cols) {
                    DenseMatrix Y(rows, cols);
                    for (std::int32_t j = 0; j < cols; ++j)
                        for (std::int32_t k = 0; k < rows; ++k) Y.at(k, j) = X.at(r + k, c + j);
                    return Y;
                };
                // Only diagonal blocks go in, so the coupling between subsystems in A, B, Q, R and
                // F must have no effect on the expected series.
                const auto series = riccatiDifferenceSeries(block(A, r0, r0, ni, ni), block(B, r0, c0, ni, mi),
                                                            block(Q, r0, r0, ni, ni), block(R, c0, c0, mi, mi),
                                                            block(F, r0, r0, ni, ni), K);
                const DenseMatrix own = reversed ? layoutSeriesReversed(series) : layoutSeriesForward(series);
                // Exact equality: the rows of a subsystem must hold the same doubles as its series
                // computed alone.
                EXPECT_EQ(block(got, r0, 0, ni, 2 * K).data, own.data) << "subsystem " << i + 1;
                r0 += ni;
                c0 += mi;
            }
        }
    }
    // Returns the error text, or a fixed phrase when nothing is thrown, so that one string
    // comparison covers both outcomes.
    const auto refusal = [&](const std::vector<std::int32_t>& N, const std::vector<std::int32_t>& M) {
        try {
            localSeriesLayout(A, B, Q, R, F, 3, N, M, false);
        } catch (const RiccatiError& e) {
            return std::string(e.what());
        }
        return std::string("no RiccatiError");
    };
    EXPECT_EQ(refusal({3}, {2}), "subsystem 1 (states 1..3, controls 1..2): a series for a subsystem of 3 states "
                                 "cannot be laid out two columns per sample (only 1 or 2 states)");
    EXPECT_EQ(refusal({2, 2}, {1, 1}), "the state partition N sums to 4 but A is 3x3");
    DenseMatrix singular = R;
    singular.data = {0, 0, 0, 0};
    try {
        // With B, R and F all zero, R + B'PB is zero in the first backward step. For a horizon of
        // 2 that step is k = 1, and the first subsystem is the one reported.
        localSeriesLayout(A, DenseMatrix(3, 2), Q, singular, DenseMatrix(3, 3), 2, {2, 1}, {1, 1}, false);
        ADD_FAILURE() << "no RiccatiError";
    } catch (const RiccatiError& e) {
        EXPECT_EQ(std::string(e.what()), "subsystem 1 (states 1..2, control 1): R + B'PB is singular at step k = 1");
    }
}

}  // namespace
}  // namespace blocksim
