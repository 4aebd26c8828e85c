// Every block, bit for bit: each law written out in plain doubles in the
// blocks' grouping (tests/support/reference.h) and replayed beside the block
// for a few hits. Three coupled subsystems with fractional partition entries,
// a fractional subsystem index and optional input count, the extra input on,
// every port a law reads nonzero and every element it must not read NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "tests/support/bench.h"
#include "tests/support/reference.h"

namespace blocksim::test {
namespace {

using namespace ref;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kHits = 6;

// n = 5, m = 3. N = [2.6 1.6 2.6] truncates to 2, 1, 2 with offsets 0, 2, 3
// (the untruncated sums would give 4 for the last); M = [1.6 1.6 1.6] to 1, 1, 1
// with offsets 0, 1, 2 (untruncated: 3, past the port). One control per
// subsystem keeps every inverse a single division.
struct System {
    std::vector<std::int32_t> N{2, 1, 2}, M{1, 1, 1}, so{0, 2, 3}, co{0, 1, 2};
    Mat Nparam = row({2.6, 1.6, 2.6}), Mparam = row({1.6, 1.6, 1.6});
    Mat A, B, P, R, Q1x, Q2x, Q2u;
    std::vector<Mat> series;  // subsystem i's Riccati blocks for t = 0 .. kHits-1, two columns apart
    std::vector<Mat> conditions;

    System()
    {
        std::mt19937 rng(2024);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        auto random = [&](std::int32_t r, std::int32_t c) {
            Mat x(r, c);
            for (double& v : x.data) v = u(rng);
            return x;
        };
        // Symmetric with a dominant diagonal: every S_i exists.
        auto weight = [&](std::int32_t n, double shift) {
            Mat x = random(n, n);
            Mat s = add(x, tr(x));
            for (std::int32_t k = 0; k < n; ++k) s.at(k, k) += shift;
            return s;
        };
        A = random(5, 5);
        B = random(5, 3);
        P = weight(5, 4.0);
        R = weight(3, 3.0);
        Q1x = random(5, 5);
        Q2x = weight(5, 2.0);
        Q2u = weight(3, 2.0);
        for (std::size_t i = 0; i < 3; ++i) {
            series.push_back(weight(N[i], 4.0));
            Mat s = random(N[i], 2 * kHits + N[i]);
            for (double& v : s.data) v = std::fabs(v) * 0.5;
            for (std::int32_t t = 0; t < kHits; ++t)
                for (std::int32_t r = 0; r < N[i]; ++r)
                    for (std::int32_t c = 0; c < N[i]; ++c) s.at(r, 2 * t + c) += (r == c ? 3.0 + t : 0.25 * (r + c));
            series.back() = s;
            conditions.push_back(random(1, N[i]));
        }
    }
};

const System& sys()
{
    static const System s;
    return s;
}

// The signals of one hit, whole-system vectors as the ports carry them.
struct Signals {
    std::vector<double> e, x, g, u, d, v, optional;
};

Signals signalsAt(std::size_t i, int hit)
{
    std::mt19937 rng(static_cast<unsigned>(100 * i + static_cast<std::size_t>(hit)));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Magnitudes spread over a few decades, so that a regrouped sum rounds differently.
    auto random = [&](std::int32_t n) {
        std::vector<double> out(static_cast<std::size_t>(n));
        for (double& v : out) v = u(rng) * std::exp(4.0 * u(rng));
        return out;
    };
    const System& s = sys();
    return {random(5), random(5), random(3), random(3), random(5), random(s.M[i]), random(s.N[i])};
}

// NaN in every element of v outside [offset, offset + count).
std::vector<double> onlySlice(std::vector<double> v, std::int32_t offset, std::int32_t count)
{
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(v.size()); ++k)
        if (k < offset || k >= offset + count) v[static_cast<std::size_t>(k)] = kNaN;
    return v;
}

// NaN in [offset, offset + count) of v.
std::vector<double> withoutSlice(std::vector<double> v, std::int32_t offset, std::int32_t count)
{
    for (std::int32_t k = offset; k < offset + count; ++k) v[static_cast<std::size_t>(k)] = kNaN;
    return v;
}

// What one block instance reads and computes for subsystem i.
struct Subsystem {
    std::size_t i;
    std::int32_t Ni, Mi, so, co;
    Mat Aii, Bii;

    explicit Subsystem(std::size_t index) : i(index)
    {
        const System& s = sys();
        Ni = s.N[i];
        Mi = s.M[i];
        so = s.so[i];
        co = s.co[i];
        Aii = block(s.A, so, so, Ni, Ni);
        Bii = block(s.B, so, co, Ni, Mi);
    }
    // Sum over j != i, ascending, of X_ij times slice j of the port, from a 1 x 1 zero;
    // rows of X from the own offset, columns and slices by the state or control partition.
    Mat interaction(const Mat& X, std::int32_t r0, std::int32_t rows, const std::vector<double>& port,
                    bool controlSlices) const
    {
        const System& s = sys();
        Mat acc(1, 1, 0.0);
        for (std::size_t j = 0; j < 3; ++j) {
            if (j == i) continue;
            const std::int32_t off = controlSlices ? s.co[j] : s.so[j], size = controlSlices ? s.M[j] : s.N[j];
            acc = add(acc, mul(block(X, r0, off, rows, size), column(port, off, size)));
        }
        return acc;
    }
    Mat sumA(const Signals& in) const { return interaction(sys().A, so, Ni, in.x, false); }
    Mat sumB(const Signals& in) const { return interaction(sys().B, so, Ni, in.u, true); }
    Mat sumR(const Signals& in) const { return interaction(sys().R, co, Mi, in.u, true); }
    Mat sumQ1x(const Signals& in) const { return interaction(sys().Q1x, so, Ni, in.x, false); }
    Mat own(const std::vector<double>& v, bool control) const
    {
        return control ? column(v, co, Mi) : column(v, so, Ni);
    }
};

struct Law {
    Mat y, next;  // next before the optional inputs
};

// ---------------------------------------------------------------- the written laws

// adjblock: the table once, then
//   y = (-S) w + (-S) ((B'P) a)
//   next = Theta ((Q2u u - g) - sum R) + ((((Phi lambda + Gamma a) - Q2x x) + e) + sum Q1x)
Law adjblockLaw(const Subsystem& b, const Mat& lambda, const Signals& in, int)
{
    const System& s = sys();
    const Mat Pii = block(s.P, b.so, b.so, b.Ni, b.Ni), Rii = block(s.R, b.co, b.co, b.Mi, b.Mi);
    const Mat Q2xii = block(s.Q2x, b.so, b.so, b.Ni, b.Ni), Q2uii = block(s.Q2u, b.co, b.co, b.Mi, b.Mi);
    const Mat S = inverse1(add(add(Rii, Q2uii), mul(mul(tr(b.Bii), Pii), b.Bii)));
    const Mat I = identity(b.Ni), Z = Mat(b.Mi, b.Mi), AT = tr(b.Aii), BT = tr(b.Bii), BTP = mul(BT, Pii);
    const Mat Phi = mul(AT, sub(I, mul(mul(mul(Pii, b.Bii), S), BT)));
    const Mat Gamma = mul(AT, mul(Pii, sub(I, mul(mul(mul(b.Bii, S), BT), Pii))));
    const Mat Theta = mul(mul(mul(AT, Pii), b.Bii), S);

    const Mat z = add(b.sumA(in), b.sumB(in));
    const Mat a = add(z, b.own(in.d, false));
    const Mat w = sub(add(add(mul(BT, lambda), b.own(in.g, true)), b.sumR(in)), mul(Q2uii, b.own(in.u, true)));
    const Mat t0 = sub(Z, S);
    const Mat y = add(mul(t0, w), mul(t0, mul(BTP, a)));

    const Mat t3 = add(mul(Phi, lambda), mul(Gamma, a));
    const Mat t6 = sub(sub(mul(Q2uii, b.own(in.u, true)), b.own(in.g, true)), b.sumR(in));
    const Mat t10 = add(add(sub(t3, mul(Q2xii, b.own(in.x, false))), b.own(in.e, false)), b.sumQ1x(in));
    return {y, add(mul(Theta, t6), t10)};
}

// adjblockTv at time t, with P_i(t) at column 2t:
//   y = (-S(t)) w + (-S(t)) ((B'P(t)) a)
//   next = ((((Phi(t) lambda - Q2x x) + e) + sum Q1x) + Gamma(t) a) + Theta(t) ((Q2u u - g) - sum R)
Law adjblockTvLaw(const Subsystem& b, const Mat& lambda, const Signals& in, int t)
{
    const System& s = sys();
    const Mat Pt = block(s.series[b.i], 0, 2 * t, b.Ni, b.Ni);
    const Mat Rii = block(s.R, b.co, b.co, b.Mi, b.Mi), Q2xii = block(s.Q2x, b.so, b.so, b.Ni, b.Ni);
    const Mat Q2uii = block(s.Q2u, b.co, b.co, b.Mi, b.Mi);
    const Mat AT = tr(b.Aii), BT = tr(b.Bii), I = identity(b.Ni), Z = Mat(b.Mi, b.Mi);
    const Mat S = inverse1(add(add(Rii, Q2uii), mul(mul(BT, Pt), b.Bii)));
    const Mat G = mul(mul(b.Bii, S), BT);

    const Mat z = add(b.sumA(in), b.sumB(in));
    const Mat a = add(z, b.own(in.d, false));
    const Mat w = sub(add(add(mul(BT, lambda), b.own(in.g, true)), b.sumR(in)), mul(Q2uii, b.own(in.u, true)));
    const Mat t0 = sub(Z, S);
    const Mat y = add(mul(t0, w), mul(t0, mul(mul(BT, Pt), a)));

    const Mat f1 = mul(mul(AT, sub(I, mul(Pt, G))), lambda);
    const Mat f2 = mul(mul(AT, mul(Pt, sub(I, mul(G, Pt)))), a);
    const Mat f3 = sub(sub(mul(Q2uii, b.own(in.u, true)), b.own(in.g, true)), b.sumR(in));
    const Mat f4 = mul(mul(mul(mul(AT, Pt), b.Bii), S), f3);
    const Mat s3 = add(add(sub(f1, mul(Q2xii, b.own(in.x, false))), b.own(in.e, false)), b.sumQ1x(in));
    return {y, add(add(s3, f2), f4)};
}

// stateblock: K = ((S B') P) A once, then
//   u = ((Z - K) x) + v
//   next = (((B v + (A x + Sx)) - (B K) x) + Su) + d
Law stateblockLaw(const Subsystem& b, const Mat& x, const Signals& in, int)
{
    const System& s = sys();
    const Mat Pii = block(s.P, b.so, b.so, b.Ni, b.Ni), Rii = block(s.R, b.co, b.co, b.Mi, b.Mi);
    const Mat Qii = block(s.Q2u, b.co, b.co, b.Mi, b.Mi);
    const Mat BT = tr(b.Bii);
    const Mat S = inverse1(add(add(Rii, Qii), mul(mul(BT, Pii), b.Bii)));
    const Mat K = mul(mul(mul(S, BT), Pii), b.Aii);
    const Mat v = column(in.v, 0, b.Mi);
    const Mat u = add(mul(sub(Mat(b.Mi, b.Ni), K), x), v);
    const Mat partial = add(mul(b.Bii, v), add(mul(b.Aii, x), b.sumA(in)));
    const Mat next = add(add(sub(partial, mul(mul(b.Bii, K), x)), b.sumB(in)), b.own(in.d, false));
    return {u, next};
}

// stateblockTv at time t:
//   u = ((((Z - S(t)) (B'P(t))) A) x) + v
//   next = (((B v + (A x + Sx)) - (((((B S(t)) B') P(t)) A) x)) + Su) + d
Law stateblockTvLaw(const Subsystem& b, const Mat& x, const Signals& in, int t)
{
    const System& s = sys();
    const Mat Pt = block(s.series[b.i], 0, 2 * t, b.Ni, b.Ni);
    const Mat Rii = block(s.R, b.co, b.co, b.Mi, b.Mi), Qii = block(s.Q2u, b.co, b.co, b.Mi, b.Mi);
    const Mat BT = tr(b.Bii);
    const Mat S = inverse1(add(add(Rii, Qii), mul(mul(BT, Pt), b.Bii)));
    const Mat v = column(in.v, 0, b.Mi);
    const Mat u = add(mul(mul(mul(sub(Mat(b.Mi, b.Mi), S), mul(BT, Pt)), b.Aii), x), v);
    const Mat partial = add(mul(b.Bii, v), add(mul(b.Aii, x), b.sumA(in)));
    const Mat feedback = mul(mul(mul(mul(mul(b.Bii, S), BT), Pt), b.Aii), x);
    const Mat next = add(add(sub(partial, feedback), b.sumB(in)), b.own(in.d, false));
    return {u, next};
}

// ---------------------------------------------------------------- the four blocks

struct BlockCase {
    const char* sfunction;
    bool adjoint;
    bool timeVarying;
    std::function<Law(const Subsystem&, const Mat&, const Signals&, int)> law;
};

std::vector<DenseMatrix> parameters(const BlockCase& c, std::size_t i)
{
    const System& s = sys();
    const Mat P = c.timeVarying ? s.series[i] : s.P;
    // Index i + 1.7 truncates to subsystem i; 1.8 optional inputs to one port.
    const Mat index = scalar(static_cast<double>(i) + 1.7), optional = scalar(1.8), extra = scalar(1);
    if (c.adjoint)
        return {s.A, s.B, P, s.R, s.Q1x, s.Q2x, s.Q2u, s.Nparam, s.Mparam, index, s.conditions[i], optional, extra};
    return {s.A, s.B, P, s.R, s.Q2u, s.Nparam, s.Mparam, index, s.conditions[i], optional, extra};
}

// The ports as the block sees them, with NaN wherever it must not read.
void setPorts(BlockInstance& b, const BlockCase& c, const Subsystem& sub, const Signals& in)
{
    if (c.adjoint) {
        b.setInput(0, onlySlice(in.e, sub.so, sub.Ni));
        b.setInput(1, in.x);
        b.setInput(2, onlySlice(in.g, sub.co, sub.Mi));
        b.setInput(3, in.u);
        b.setInput(4, onlySlice(in.d, sub.so, sub.Ni));
        b.setInput(5, in.optional);
    } else {
        b.setInput(0, in.v);
        b.setInput(1, withoutSlice(in.x, sub.so, sub.Ni));
        b.setInput(2, withoutSlice(in.u, sub.co, sub.Mi));
        b.setInput(3, onlySlice(in.d, sub.so, sub.Ni));
        b.setInput(4, in.optional);
    }
}

TEST(BitReplay, EveryBlockFollowsItsWrittenLawBitForBit)
{
    const std::vector<BlockCase> cases = {
        {"adjblock", true, false, adjblockLaw},
        {"adjblockTv", true, true, adjblockTvLaw},
        {"stateblock", false, false, stateblockLaw},
        {"stateblockTv", false, true, stateblockTvLaw},
    };
    for (const auto& c : cases) {
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(std::string(c.sfunction) + " subsystem " + std::to_string(i + 1));
            const Subsystem sub(i);
            auto b = makeBlock(c.sfunction, parameters(c, i));
            CallOutcome out = b->initializeSizes();
            ASSERT_TRUE(out.ok()) << out.message;
            ASSERT_EQ(b->numDiscStates(), sub.Ni);
            ASSERT_EQ(b->numInputPorts(), c.adjoint ? 6 : 5);
            ASSERT_TRUE(b->initializeSampleTimes().ok());
            out = b->initializeConditions();
            ASSERT_TRUE(out.ok()) << out.message;

            Mat state = sys().conditions[i];
            state.rows = sub.Ni;
            state.cols = 1;
            for (int t = 0; t < kHits; ++t) {
                SCOPED_TRACE("t = " + std::to_string(t));
                const Signals in = signalsAt(i, t);
                setPorts(*b, c, sub, in);
                const Law law = c.law(sub, state, in, t);
                out = b->outputs(t);
                ASSERT_TRUE(out.ok()) << out.message;
                EXPECT_EQ(bits({b->output(0).begin(), b->output(0).end()}), bits(state.data));
                EXPECT_EQ(bits({b->output(1).begin(), b->output(1).end()}), bits(law.y.data)) << "output law";
                out = b->update(t);
                ASSERT_TRUE(out.ok()) << out.message;
                state = law.next;
                for (std::size_t e = 0; e < state.data.size(); ++e) state.data[e] += in.optional[e];
                EXPECT_EQ(bits({b->states().begin(), b->states().end()}), bits(state.data)) << "update law";
                // Carry the block's own state on, so that one wrong hit does not hide the next.
                state.data.assign(b->states().begin(), b->states().end());
            }
            EXPECT_TRUE(b->terminate().ok());
        }
    }
}

}  // namespace
}  // namespace blocksim::test
