/*
 * Checks the Riccati solver, the backward difference series and the two-column layouts on small
 * systems whose answers can be confirmed by another route. The solver's P is held against its
 * residual, the closed-loop radius, a closed form for scalars and the limit of the difference
 * series. The series is in turn held against a recursion written out by hand, and the layouts
 * against literal matrices. The last test feeds malformed or unsolvable input to these functions
 * and looks for the expected text in the RiccatiError.
 */
#include "riccati/riccati.h"
#include "tests/riccati/matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace blocksim {
namespace {

using riccati_test::eye;
using riccati_test::mat;
using riccati_test::maxRelDiff;

// Row-major initialiser, so the literals below read like the matrices.
struct System {
    const char* name;
    DenseMatrix A, B, Q, R;
};

std::vector<System> systems()
{
    const double rho = 0.999, th = 0.1;  // poles just inside the unit circle
    // The oscillator is a rotation by th shrunk by rho, so its poles have modulus 0.999. The last
    // system has a 2x0 B and a 0x0 R: the control term drops out, P = Q + A'PA remains, and a
    // solution relies on A being stable by itself.
    return {
        {"scalar", mat(1, 1, {0.9}), mat(1, 1, {0.5}), mat(1, 1, {2}), mat(1, 1, {0.3})},
        {"double_integrator", mat(2, 2, {1, 0.1, 0, 1}), mat(2, 1, {0.005, 0.1}), eye(2), mat(1, 1, {1})},
        {"unstable_3x3_two_inputs", mat(3, 3, {1.2, 0.5, 0, 0, 0.9, 0.3, 0.1, 0, 1.1}),
         mat(3, 2, {1, 0, 0, 1, 0.5, 0.5}), mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3}), mat(2, 2, {1, 0.2, 0.2, 2})},
        {"lightly_damped_oscillator",
         mat(2, 2, {rho * std::cos(th), -rho * std::sin(th), rho * std::sin(th), rho * std::cos(th)}),
         mat(2, 1, {0, 0.1}), eye(2), mat(1, 1, {0.01})},
        {"no_inputs_stable", mat(2, 2, {0.5, 0.1, 0, 0.3}), DenseMatrix(2, 0), eye(2), DenseMatrix(0, 0)},
    };
}

TEST(SolveDare, StabilisingSolutionForSystemTable)
{
    for (const System& s : systems()) {
        SCOPED_TRACE(s.name);
        const DenseMatrix P = solveDare(s.A, s.B, s.Q, s.R);
        // The shape is asserted first because the symmetry loop indexes P in both orders.
        ASSERT_EQ(P.rows, s.A.rows);
        ASSERT_EQ(P.cols, s.A.rows);
        EXPECT_LT(dareResidual(s.A, s.B, s.Q, s.R, P), 1e-10);
        // The equation can have other solutions with a small residual; a radius below 1 is what
        // singles out the stabilising one.
        EXPECT_LT(closedLoopSpectralRadius(s.A, s.B, s.R, P), 1.0);
        // Symmetry is required exactly, not within a tolerance.
        for (std::int32_t r = 0; r < P.rows; ++r) {
            for (std::int32_t c = 0; c < P.cols; ++c) EXPECT_EQ(P.at(r, c), P.at(c, r));
        }
        // An independent route to the same matrix: the difference equation from F = 0.
        const auto series = riccatiDifferenceSeries(s.A, s.B, s.Q, s.R, DenseMatrix(P.rows, P.rows), 5000);
        // front() is P_0, the matrix furthest from the terminal F. The horizon of 5000 gives the
        // iteration time to settle even for the lightly damped system.
        EXPECT_LT(maxRelDiff(series.front(), P), 1e-9);
    }
}

TEST(SolveDare, ScalarMatchesClosedForm)
{
    struct Case {
        double a, b, q, r;
    };
    for (const Case& c : {Case{2, 1, 1, 1}, Case{0.5, 2, 3, 0.7}, Case{-1.5, 0.3, 2, 5}}) {
        SCOPED_TRACE(c.a);
        // p = q + a^2 p - a^2 b^2 p^2 / (r + b^2 p)  <=>  b^2 p^2 - (q b^2 + r(a^2 - 1)) p - q r = 0
        const double h = c.q * c.b * c.b + c.r * (c.a * c.a - 1);
        // The product of the two roots is -q r / b^2, negative for these cases, so the plus sign
        // picks the only positive one. For a = 2 and b = q = r = 1, h = 4 and p = (4 + sqrt(20)) /
        // 2 = 2 + sqrt(5).
        const double p = (h + std::sqrt(h * h + 4 * c.b * c.b * c.q * c.r)) / (2 * c.b * c.b);
        const DenseMatrix A = mat(1, 1, {c.a}), B = mat(1, 1, {c.b});
        const DenseMatrix Q = mat(1, 1, {c.q}), R = mat(1, 1, {c.r});
        const DenseMatrix P = solveDare(A, B, Q, R);
        EXPECT_NEAR(P.at(0, 0), p, 1e-12 * p);
        // With k = a b p / (r + b^2 p) the pole a - bk simplifies to a r / (r + b^2 p). The first
        // case gives 2 / 5.236 = 0.382.
        EXPECT_NEAR(closedLoopSpectralRadius(A, B, R, P), std::fabs(c.a * c.r / (c.r + c.b * c.b * p)), 1e-12);
        // The residual helper must also notice a wrong answer.
        EXPECT_GT(dareResidual(A, B, Q, R, mat(1, 1, {p * 1.01})), 1e-4);
    }
    EXPECT_NEAR(solveDare(mat(1, 1, {2}), mat(1, 1, {1}), mat(1, 1, {1}), mat(1, 1, {1})).at(0, 0), 2 + std::sqrt(5.0),
                1e-12);
}

// 2x2 state, one input: R + B'PB is a scalar, so the step is written out by hand.
DenseMatrix handStep(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, double r, const DenseMatrix& P)
{
    // One backward step, next = Q + A'PA - A'PB (r + B'PB)^-1 B'PA. The products PA and PB are
    // completed in the first loop because the second sums over their rows.
    double PA[2][2], PB[2], BtPB = 0, BtPA[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        PB[i] = P.at(i, 0) * B.at(0, 0) + P.at(i, 1) * B.at(1, 0);
        for (int j = 0; j < 2; ++j) PA[i][j] = P.at(i, 0) * A.at(0, j) + P.at(i, 1) * A.at(1, j);
    }
    for (int i = 0; i < 2; ++i) {
        // With B = [0.4; 1], P = [5 -1; -1 3] and r = 0.7, PB is [1; 2.6], so B'PB = 0.4 + 2.6 = 3
        // and the divisor below is 3.7.
        BtPB += B.at(i, 0) * PB[i];
        for (int j = 0; j < 2; ++j) BtPA[j] += B.at(i, 0) * PA[i][j];
    }
    DenseMatrix next(2, 2);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 2; ++j) {
            const double AtPA = A.at(0, i) * PA[0][j] + A.at(1, i) * PA[1][j];
            // BtPA[i] stands in for the element of A'PB, which is the transpose of B'PA only while
            // P is symmetric. Callers must therefore pass a symmetric P.
            next.at(i, j) = Q.at(i, j) + AtPA - BtPA[i] * BtPA[j] / (r + BtPB);
        }
    }
    return next;
}

TEST(DareResidual, OverflowIsInfiniteNeverNaN)
{
    const double inf = std::numeric_limits<double>::infinity();
    const DenseMatrix one = mat(1, 1, {1});
    // An infinite P can produce inf - inf inside the residual. The result must still be infinity,
    // because NaN makes every ordered comparison false and a test such as "residual > limit" would
    // let it through.
    EXPECT_EQ(dareResidual(mat(1, 1, {2}), one, one, one, mat(1, 1, {inf})), inf);
    EXPECT_EQ(residualText(inf), "overflow");
    EXPECT_EQ(residualText(std::nan("")), "overflow");
    EXPECT_EQ(residualText(4.16e-6), "4.16e-06");
    // Rounding in the symmetry test scales with the matrix: a tiny symmetric R passes.
    const DenseMatrix P = solveDare(mat(1, 1, {1.2}), mat(1, 1, {1}), one, mat(1, 1, {1e-300}));
    // The solve has to return instead of throwing over the size of R. With R this small the closed
    // form puts p next to Q = 1.
    EXPECT_GT(P.at(0, 0), 0.0);
}

TEST(RiccatiDifferenceSeries, MatchesHandWrittenRecursion)
{
    const DenseMatrix A = mat(2, 2, {1.1, 0.3, -0.2, 0.8});
    const DenseMatrix B = mat(2, 1, {0.4, 1.0});
    const DenseMatrix Q = mat(2, 2, {2, 0.5, 0.5, 1});
    const DenseMatrix R = mat(1, 1, {0.7});
    const DenseMatrix F = mat(2, 2, {5, -1, -1, 3});
    const int K = 8;
    const auto series = riccatiDifferenceSeries(A, B, Q, R, F, K);
    // K steps produce K + 1 matrices, P_0 to P_K. The size is asserted because the lines below
    // index up to K.
    ASSERT_EQ(series.size(), static_cast<std::size_t>(K + 1));
    // The terminal matrix is stored unchanged, so it is compared exactly.
    EXPECT_EQ(series[K].data, F.data);
    DenseMatrix P = F;
    // Runs backward like the series itself. P carries the hand-computed value from step to step
    // and is not reset from the series, so an error in one step would stay visible in the later
    // ones.
    for (int k = K - 1; k >= 0; --k) {
        SCOPED_TRACE(k);
        P = handStep(A, B, Q, R.at(0, 0), P);
        EXPECT_LT(maxRelDiff(series[static_cast<std::size_t>(k)], P), 1e-12);
    }
}

std::vector<DenseMatrix> scalarSeries()
{
    // P_0 to P_3. The layouts hold only P_1 to P_3, so the 10 must not turn up in an expected
    // matrix.
    return {mat(1, 1, {10}), mat(1, 1, {11}), mat(1, 1, {12}), mat(1, 1, {13})};
}

std::vector<DenseMatrix> blockSeries()
{
    // The elements of P_1 to P_3 are all different, so a swapped row, column or sample changes the
    // result. P_0 is zero and is left out of the layouts.
    return {mat(2, 2, {0, 0, 0, 0}), mat(2, 2, {1, 2, 3, 4}), mat(2, 2, {5, 6, 7, 8}), mat(2, 2, {9, 10, 11, 12})};
}

TEST(LayoutSeries, TwoColumnsPerSample)
{
    struct Case {
        const char* name;
        std::vector<DenseMatrix> series;
        // A plain function pointer, which lets the forward and reversed layouts share one table.
        DenseMatrix (*layout)(const std::vector<DenseMatrix>&);
        DenseMatrix expected;
    };
    // Sample k takes two columns. A single state puts its value in the first and 0 in the second;
    // two states fill the pair with the 2x2 matrix. Reversing changes the order of the samples but
    // not the columns within one: P_3 = [9 10; 11 12] moves to the front as it is.
    const Case cases[] = {
        {"N1_forward", scalarSeries(), layoutSeriesForward, mat(1, 6, {11, 0, 12, 0, 13, 0})},
        {"N1_reversed", scalarSeries(), layoutSeriesReversed, mat(1, 6, {13, 0, 12, 0, 11, 0})},
        {"N2_forward", blockSeries(), layoutSeriesForward, mat(2, 6, {1, 2, 5, 6, 9, 10, 3, 4, 7, 8, 11, 12})},
        {"N2_reversed", blockSeries(), layoutSeriesReversed, mat(2, 6, {9, 10, 5, 6, 1, 2, 11, 12, 7, 8, 3, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DenseMatrix out = c.layout(c.series);
        // Rows and columns are compared as well, since the flat data alone does not fix the shape.
        EXPECT_EQ(out.rows, c.expected.rows);
        EXPECT_EQ(out.cols, c.expected.cols);
        EXPECT_EQ(out.data, c.expected.data);
    }
}

TEST(RiccatiErrors, BadInputsThrowOneClearLine)
{
    const DenseMatrix a1 = mat(1, 1, {2}), zero1 = mat(1, 1, {0}), one1 = mat(1, 1, {1});
    DenseMatrix shortData(2, 2);
    // Leaves three values behind a declared 2x2 shape.
    shortData.data.pop_back();
    DenseMatrix asym = eye(2);
    asym.at(0, 1) = 0.5;
    // 5% asymmetry in a weight of size 1e-6: small in absolute terms, not relative to R.
    const DenseMatrix smallAsym = mat(2, 2, {1e-6, 1e-9, 1.05e-9, 1e-6});
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* message;
    };
    // Some outcomes can be worked out by hand. In indefinite_R the pencil reduces to z + 1/z =
    // 0.5, so z = 0.25 + 0.968246i with modulus 1. In series_overflow P grows about fourfold per
    // step, passing the double range near 2^1024 after some 512 of the 2000 steps. In
    // series_singular R and F are both zero, so the first backward step, k = 1 for K = 2, already
    // has nothing to divide by.
    const Case cases[] = {
        {"A_not_square", [] { solveDare(DenseMatrix(2, 3), DenseMatrix(2, 1), eye(2), eye(1)); },
         "A must be square (is 2x3)"},
        {"B_rows", [] { solveDare(eye(2), DenseMatrix(3, 1), eye(2), eye(1)); },
         "B must have as many rows as A (A is 2x2, B is 3x1)"},
        {"Q_shape", [] { solveDare(eye(2), DenseMatrix(2, 1), eye(3), eye(1)); }, "Q must be 2x2 like A (is 3x3)"},
        {"R_shape", [] { solveDare(eye(2), DenseMatrix(2, 1), eye(2), eye(2)); },
         "R must be 1x1 to match the columns of B (is 2x2)"},
        {"empty", [] { solveDare(DenseMatrix(), DenseMatrix(), DenseMatrix(), DenseMatrix()); }, "empty system"},
        {"non_finite", [&] { solveDare(mat(1, 1, {NAN}), one1, one1, one1); }, "A(1,1) is NaN"},
        {"data_length", [&] { solveDare(shortData, DenseMatrix(2, 1), eye(2), eye(1)); },
         "A is declared 2x2 but holds 3 values"},
        {"Q_asymmetric", [&] { solveDare(eye(2), DenseMatrix(2, 1, 1.0), asym, eye(1)); }, "Q must be symmetric"},
        {"R_asymmetric_relative_to_its_norm", [&] { solveDare(eye(2), eye(2), eye(2), smallAsym); },
         "R must be symmetric (R(1,2) = 1.0000000000000001e-09 but R(2,1) = 1.0500000000000001e-09)"},
        {"unstabilisable", [&] { solveDare(a1, zero1, one1, one1); },
         "no stabilising solution of the Riccati equation exists: (A, B) is not stabilisable: the mode "
         "of A at z = 2 (|z| = 2) cannot be moved by B"},
        // A negative R: controllable and observable, yet the pencil has unit-circle eigenvalues.
        {"indefinite_R", [] { solveDare(mat(1, 1, {0.5}), mat(1, 1, {1}), mat(1, 1, {1}), mat(1, 1, {-1})); },
         "no stabilising solution of the Riccati equation exists: the symplectic pencil has an eigenvalue on the "
         "unit circle at z = 0.25+0.968246i (|z| = 1)"},
        // Stabilisable, but P would be far beyond the double range: not blamed on (A, B).
        {"extreme_but_stabilisable",
         [] { solveDare(mat(1, 1, {1e308}), mat(1, 1, {1e-308}), mat(1, 1, {1e308}), mat(1, 1, {1e-308})); },
         "the problem is too ill-conditioned for double precision"},
        {"series_horizon", [&] { riccatiDifferenceSeries(a1, one1, one1, one1, one1, 0); },
         "the horizon K must be at least 1 (is 0)"},
        {"series_F_shape", [&] { riccatiDifferenceSeries(a1, one1, one1, one1, eye(2), 3); },
         "F must be 1x1 like A (is 2x2)"},
        {"series_overflow", [&] { riccatiDifferenceSeries(a1, zero1, one1, one1, one1, 2000); }, "overflowed"},
        {"series_singular", [&] { riccatiDifferenceSeries(a1, one1, one1, zero1, zero1, 2); },
         "R + B'PB is singular at step k = 1"},
        {"layout_N3",
         [] {
             // Two matrices make a valid horizon of 1, so the size of 3 is the only ground for
             // refusal.
             layoutSeriesForward({eye(3), eye(3)});
         },
         "a series for a subsystem of 3 states cannot be laid out two columns per sample "
         "(only 1 or 2 states)"},
        {"layout_too_short", [] { layoutSeriesReversed({eye(1)}); }, "K >= 1"},
        {"layout_mixed_shapes",
         [] {
             // P_0 sets the expected size of 1x1, and the message names the first matrix that
             // departs from it.
             layoutSeriesForward({eye(1), eye(2)});
         },
         "P_1 is 2x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "no RiccatiError";
        } catch (const RiccatiError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // The message must stay on a single line, whatever detail it includes.
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace blocksim
