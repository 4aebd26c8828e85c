// The scaling is undone without rounding, and refinement never leaves P worse than the
// Schur solver's own answer.
#include "riccati/riccati.h"
#include "riccati/riccati_internal.h"
#include "tests/riccati/matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace blocksim {
namespace {

using riccati_test::mat;

using namespace riccati_detail;

// A double integrator, x = D z and u = E v with D = diag(1e-120, 1e120), E = 1e90.
Problem badlyScaled()
{
    // Starts from z+ = [1 1; 0 1] z + [0.5; 1] v with unit weights. A becomes D A D^-1, so its
    // upper right element is 1e-120 * 1e-120 = 1e-240; B becomes D B / E, giving 0.5e-210 and
    // 1e30; Q becomes D^-1 Q D^-1 and R becomes 1 / E^2 = 1e-180.
    return {mat(2, 2, {1, 1e-240, 0, 1}), mat(2, 1, {0.5e-210, 1e30}), mat(2, 2, {1e240, 0, 0, 1e-240}),
            mat(1, 1, {1e-180}), DenseMatrix()};
}

TEST(Scaling, UndoneBitForBitAsLdexp)
{
    const Problem p = badlyScaled();
    const auto [s, scaled] = scaleProblem(p);
    // Guards the premise of the test: with state exponents close together the exactness checks
    // below would prove little.
    ASSERT_GT(std::abs(s.state[0] - s.state[1]), 400) << "the case must be badly scaled";
    for (std::int32_t c = 0; c < 2; ++c) {
        for (std::int32_t r = 0; r < 2; ++r) {
            // The exponents define x = T x~ with T = diag(2^state), hence A~ = T^-1 A T and Q~ = T
            // Q T. With exponents -3 and 2, for example, the upper right element of A would be
            // multiplied by 2^(2 + 3) = 2^5.
            const int dr = s.state[static_cast<std::size_t>(r)], dc = s.state[static_cast<std::size_t>(c)];
            EXPECT_EQ(scaled.A.at(r, c), std::ldexp(p.A.at(r, c), dc - dr));
            EXPECT_EQ(scaled.Q.at(r, c), std::ldexp(p.Q.at(r, c), dr + dc));
        }
        // The outer index serves as the row of B here, since B has two rows and a single column.
        EXPECT_EQ(scaled.B.at(c, 0), std::ldexp(p.B.at(c, 0), s.input[0] - s.state[static_cast<std::size_t>(c)]));
    }
    // The solution in the user's units is the balanced one times exact powers of two.
    std::string why;
    const auto Ps = schurSolution(scaled, why);
    // Ps is dereferenced from here on, so a missing solution has to end the test; `why` then
    // carries the reason.
    ASSERT_TRUE(Ps) << why;
    const DenseMatrix P = unscaleStateMatrix(*Ps, s);
    for (std::int32_t c = 0; c < 2; ++c) {
        for (std::int32_t r = 0; r < 2; ++r) {
            const int e = s.state[static_cast<std::size_t>(r)] + s.state[static_cast<std::size_t>(c)];
            // P = T^-1 P~ T^-1, the opposite sign to Q, so that x'Px keeps its value in either set
            // of units.
            EXPECT_EQ(P.at(r, c), std::ldexp(Ps->at(r, c), -e));
        }
    }
    // The way back restores the same doubles only if no element overflowed or lost bits to
    // underflow in the user's units.
    EXPECT_EQ(scaleStateMatrix(P, s).data, Ps->data);
    // And what the solver returns is an accurate P in those units.
    const DareSolution sol = solveDareReport(p.A, p.B, p.Q, p.R);
    EXPECT_LT(sol.residual, 1e-14);
    for (std::size_t i = 0; i < P.data.size(); ++i) {
        // The bound is set per element because the elements of P lie near 1e240, 1 and 1e-240, and
        // a bound relative to the largest would ignore the others. The 1e-300 is far below 1e-12 *
        // 1e-240 and matters only for an element that is zero.
        EXPECT_LT(std::fabs(sol.P.data[i] - P.data[i]), 1e-12 * std::fabs(P.data[i]) + 1e-300) << i;
    }
}

TEST(Refinement, NeverReportsAResidualAboveTheUnrefinedSolution)
{
    struct Case {
        const char* name;
        Problem p;
    };
    const Case cases[] = {
        // Here a Newton step on the double residual raised the long double one.
        {"five states, three controls",
         {mat(5, 5, {-0.020053542400244213, 0.12255448715154804, -0.1371087943164872,   0.17694393400353609,
                     0.03400900570438169,   -0.5178637208142051, 1.1845940754987527,    0.6341135836249358,
                     0.014149004847335934,  0.49152068900485046, -0.6656741834502615,   0.3007478767334505,
                     -0.3328190164563524,   0.24293954989028266, -0.9025396582600896,   0.10908137193319799,
                     -1.2614942034790924,   0.38998773327712877, -0.048558493949785356, 0.8047945462430145,
                     0.8533946455731601,    0.3067319928010598,  0.5238714813881078,    -0.30311306531178295,
                     0.2422781668054888}),
          mat(5, 3,
              {2.1707349112164707, 1.6682976993226943, 0.7931892604093993, 0.21274751819032167, -0.024652470747056808,
               0.021810057050931538, -0.3878059742534203, 1.1238238647211174, 1.2953014759938732, 0.13472796859820943,
               -0.3115066214425307, 1.442615568404904, 0.23778872372311022, 0.02274976416778007, 0.7511752348500889}),
          mat(5, 5, {3.1226339225512962,  -0.17306034351115807, 1.2709904060692423, -1.651888250702166,
                     -0.2565923167266211, -0.17306034351115807, 6.832792452519189,  2.979881478201034,
                     -5.5089734098792995, 0.4444154611421849,   1.2709904060692423, 2.979881478201034,
                     4.248920403611804,   -2.0361747985615346,  1.70745969561418,   -1.651888250702166,
                     -5.5089734098792995, -2.0361747985615346,  8.112978267757702,  0.045385632343618365,
                     -0.2565923167266211, 0.4444154611421849,   1.70745969561418,   0.045385632343618365,
                     3.429031146326335}),
          mat(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), DenseMatrix()}},
        {"slow mode through a tiny input",
         {mat(4, 4, {0.9999999999, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}), mat(4, 1, {1e-10, 0, 0, 0}),
          mat(4, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), mat(1, 1, {0.25}), DenseMatrix()}},
        {"lightly damped pair",
         {mat(2, 2, {0.9989, -0.0998, 0.0998, 0.9989}), mat(2, 1, {0, 0.1}), mat(2, 2, {1, 0, 0, 1}), mat(1, 1, {0.01}),
          DenseMatrix()}},
        {"badly scaled", badlyScaled()},
    };
    // Each case runs the scaling and the Schur step by hand to obtain the answer before
    // refinement, then compares it with what the full solver returns.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [s, scaled] = scaleProblem(c.p);
        std::string why;
        const auto Ps = schurSolution(scaled, why);
        ASSERT_TRUE(Ps) << why;
        // The unrefined P is first taken back to the user's units, and its residual is formed with
        // the original matrices. That makes it comparable with the residual the solver reports.
        const double unrefined = dareResidual(c.p.A, c.p.B, c.p.Q, c.p.R, unscaleStateMatrix(*Ps, s));
        const DareSolution sol = solveDareReport(c.p.A, c.p.B, c.p.Q, c.p.R);
        // Equality is allowed, since refinement may find nothing to improve.
        EXPECT_LE(sol.residual, unrefined);
        // Ties the reported figure to the returned P itself. Without this, the comparison above
        // could pass on a residual that belongs to a different iterate.
        EXPECT_EQ(sol.residual, dareResidual(c.p.A, c.p.B, c.p.Q, c.p.R, sol.P));
    }
}

}  // namespace
}  // namespace blocksim
