// Bench helpers for the two adjoint blocks: a coupled test system, inputs and
// comparisons (the reference arithmetic is tests/support/reference.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "tests/support/bench.h"
#include "tests/support/reference.h"

namespace blocksim::test {

using Mat = DenseMatrix;
using Vec = std::vector<double>;

using namespace ref;

// ---------------------------------------------------------------- parameters

struct Params {
    Mat A, B, P, R, Q1x, Q2x, Q2u;
    std::vector<std::int32_t> N, M;
    // One-based and a double, because list() hands it over as a scalar parameter; i() turns it
    // into the zero-based position that the accessors use.
    double index = 1;
    Mat conditions;
    Mat optional = scalar(0);
    // The value 1 adds the d input as port 4, which moves the optional inputs from port 4 to port
    // 5.
    double extra = 0;

    std::int32_t i() const { return static_cast<std::int32_t>(index) - 1; }
    std::int32_t so(std::int32_t j) const { return offset(N, j); }
    std::int32_t co(std::int32_t j) const { return offset(M, j); }
    // Sums the first j sizes, so j equal to the length gives the total. For p = [2 1 2], offset(p,
    // 2) is 3 and offset(p, 3) is 5.
    static std::int32_t offset(const std::vector<std::int32_t>& p, std::int32_t j)
    {
        std::int32_t s = 0;
        for (std::int32_t k = 0; k < j; ++k) s += p[static_cast<std::size_t>(k)];
        return s;
    }
    std::int32_t Ni() const { return N[static_cast<std::size_t>(i())]; }
    std::int32_t Mi() const { return M[static_cast<std::size_t>(i())]; }
    std::int32_t nsub() const { return static_cast<std::int32_t>(N.size()); }

    // The order is positional and the tests replace entries by number: the seven matrices at 0 to
    // 6, N at 7, M at 8, then index, conditions, optional and extra at 9 to 12.
    std::vector<Mat> list() const
    {
        Mat n(1, nsub()), m(1, static_cast<std::int32_t>(M.size()));
        for (std::int32_t k = 0; k < n.cols; ++k) n.at(0, k) = N[static_cast<std::size_t>(k)];
        for (std::int32_t k = 0; k < m.cols; ++k) m.at(0, k) = M[static_cast<std::size_t>(k)];
        return {A, B, P, R, Q1x, Q2x, Q2u, n, m, scalar(index), conditions, optional, scalar(extra)};
    }
};

inline Mat randomMatrix(std::mt19937& rng, std::int32_t r, std::int32_t c, double scale)
{
    std::uniform_real_distribution<double> dist(-scale, scale);
    Mat x(r, c);
    for (double& v : x.data) v = dist(rng);
    return x;
}

inline Mat spd(std::mt19937& rng, std::int32_t n, double shift)
{
    Mat x = randomMatrix(rng, n, n, 1.0);
    // x times its transpose has no negative eigenvalue, so adding shift to the diagonal lifts them
    // to at least shift. That keeps R_ii + Q2u_ii + B_ii^T P_ii B_ii invertible.
    Mat s = x * tr(x);
    for (std::int32_t k = 0; k < n; ++k) s.at(k, k) += shift;
    return s;
}

// A coupled system with the given partitions; the block computes subsystem index.
inline Params coupledSystem(std::vector<std::int32_t> N, std::vector<std::int32_t> M, double index, unsigned seed = 7)
{
    // One generator serves the matrices in the order written below, so adding or moving a draw
    // changes the later ones for the same seed.
    std::mt19937 rng(seed);
    Params p;
    p.N = std::move(N);
    p.M = std::move(M);
    p.index = index;
    const std::int32_t n = Params::offset(p.N, p.nsub()),
                       m = Params::offset(p.M, static_cast<std::int32_t>(p.M.size()));
    p.A = randomMatrix(rng, n, n, 0.6);
    p.B = randomMatrix(rng, n, m, 1.0);
    p.P = spd(rng, n, 1.0);
    p.R = spd(rng, m, 1.0);
    p.Q1x = randomMatrix(rng, n, n, 0.5);
    p.Q2x = spd(rng, n, 0.5);
    p.Q2u = spd(rng, m, 0.5);
    // The one draw whose length depends on the index; coming last, it leaves the matrices the same
    // whichever subsystem is chosen.
    p.conditions = randomMatrix(rng, 1, p.Ni(), 1.0);
    return p;
}

// n = 4, m = 2, N = [2 2], M = [1 1], subsystem 2.
inline Params exampleSystem()
{
    return coupledSystem({2, 2}, {1, 1}, 2);
}

// ---------------------------------------------------------------- the written-out formulas

struct Inputs {
    Vec e, x, g, u, d;
};

inline Inputs randomInputs(std::mt19937& rng, const Params& p)
{
    const std::int32_t n = p.A.rows, m = p.B.cols;
    auto v = [&](std::int32_t k) { return randomMatrix(rng, k, 1, 2.0).data; };
    // Braces evaluate left to right, which fixes the draw order. d is drawn even when the block
    // has no port for it, so both switch settings see the same e, x, g and u.
    return {v(n), v(n), v(m), v(m), v(n)};
}

// ---------------------------------------------------------------- bench helpers

// max |actual - expected| <= tol * max(|expected|_inf, 1)
inline void expectClose(const Vec& actual, const Vec& expected, double tol, const std::string& what)
{
    ASSERT_EQ(actual.size(), expected.size()) << what;
    // Starting scale at 1 makes the bound absolute for small values: with a largest expected
    // magnitude of 0.2 it is tol, with 5 it is 5 tol.
    double diff = 0.0, scale = 1.0;
    for (std::size_t k = 0; k < actual.size(); ++k) {
        diff = std::max(diff, std::abs(actual[k] - expected[k]));
        scale = std::max(scale, std::abs(expected[k]));
    }
    EXPECT_LE(diff, tol * scale) << what;
}

// A failing step is recorded but the block is still returned, because the fatal gtest assertions
// cannot be used in a function that returns a value.
inline std::unique_ptr<BlockInstance> started(const Params& p, const std::string& sfunction = "adjblock")
{
    auto b = makeBlock(sfunction, p.list());
    CallOutcome sized = b->initializeSizes();
    EXPECT_TRUE(sized.ok()) << sized.message;
    EXPECT_TRUE(b->initializeSampleTimes().ok());
    CallOutcome built = b->initializeConditions();
    EXPECT_TRUE(built.ok()) << built.message;
    return b;
}

inline void setInputs(BlockInstance& b, const Params& p, const Inputs& in)
{
    b.setInput(0, in.e);
    b.setInput(1, in.x);
    b.setInput(2, in.g);
    b.setInput(3, in.u);
    if (p.extra == 1) b.setInput(4, in.d);
}

inline void expectSameMatrix(const Mat& actual, const Mat& expected, const std::string& what)
{
    EXPECT_EQ(actual.rows, expected.rows) << what;
    EXPECT_EQ(actual.cols, expected.cols) << what;
    EXPECT_EQ(actual.data, expected.data) << what;
}

inline void expectCloseMatrix(const Mat& actual, const Mat& expected, double tol, const std::string& what)
{
    EXPECT_EQ(actual.rows, expected.rows) << what;
    EXPECT_EQ(actual.cols, expected.cols) << what;
    expectClose(actual.data, expected.data, tol, what);
}

// 13 parameters and the host-call record.
inline constexpr std::uint64_t kHostArrays = 14;

}  // namespace blocksim::test
