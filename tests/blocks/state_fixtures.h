// What the tests of the two state blocks share: parameter sets, the message
// table, and a coupled run of three block instances wired as a model wires
// them (the reference arithmetic is tests/support/reference.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/bench.h"
#include "tests/support/reference.h"

namespace blocksim::test::state {

// NaN survives additions and multiplications and compares unequal to everything, so one poisoned
// element that is read shows up in the results.
inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Parameter positions.
enum { pA, pB, pP, pR, pQ2ui, pN, pM, pIndex, pConditions, pOptional, pSwitch, kParams };

using namespace ref;

// What the host holds per instance: the 11 parameters and the host-call record.
inline constexpr std::uint64_t kHostArrays = 12;

// Sized, and with `start` also given its conditions; or null, the failure recorded.
inline std::unique_ptr<BlockInstance> readyBlock(const std::string& sfunction, const std::vector<DenseMatrix>& p,
                                                 bool start)
{
    // Each step runs only if the one before it succeeded, so the recorded message belongs to the
    // first failure. Callers have to test the result for null before using it.
    auto b = makeBlock(sfunction, p);
    CallOutcome out = b->initializeSizes();
    if (out.ok()) out = b->initializeSampleTimes();
    if (out.ok() && start) out = b->initializeConditions();
    if (!out.ok()) {
        ADD_FAILURE() << out.message;
        return nullptr;
    }
    return b;
}

// Compares without tolerance, for values that are copied or built by the same arithmetic. The
// shape is compared too, since a 2x3 and a 3x2 matrix hold the same number of elements.
inline void expectSame(const DenseMatrix& got, const DenseMatrix& want)
{
    EXPECT_EQ(got.rows, want.rows);
    EXPECT_EQ(got.cols, want.cols);
    EXPECT_EQ(got.data, want.data);
}

// Every element within tol times the largest magnitude in want.
inline void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol)
{
    ASSERT_EQ(got.size(), want.size());
    // The scale starts at 0, not 1, so the tolerance is purely relative: if want is all zeros, got
    // has to be exactly zero.
    double scale = 0.0;
    for (double w : want) scale = std::max(scale, std::fabs(w));
    for (std::size_t e = 0; e < got.size(); ++e) EXPECT_NEAR(got[e], want[e], tol * scale) << "element " << e;
}

// ---------------------------------------------------------------- sizing parameters

// n = 4, m = 2, N = [2 2], M = [1 1]; every matrix passes its check.
inline std::vector<DenseMatrix> sizingParams(double index = 2, double optional = 0, double extra = 0)
{
    DenseMatrix A = eye(4);
    A.at(0, 1) = 0.5;
    DenseMatrix B = rows({{1, 0}, {0, 1}, {1, 0}, {0, 2}});
    // The order has to match the position enum above, because with() and the message cases replace
    // entries by those names. The conditions hold two values because either subsystem has two
    // states.
    return {A,
            B,
            eye(4),
            eye(2),
            eye(2),
            row({2, 2}),
            row({1, 1}),
            scalar(index),
            row({0.5, -1}),
            scalar(optional),
            scalar(extra)};
}

// p is taken by value, so the caller's set stays unchanged and one base can feed many cases that
// differ in a single parameter.
inline std::vector<DenseMatrix> with(std::vector<DenseMatrix> p, int k, DenseMatrix v)
{
    p[static_cast<std::size_t>(k)] = std::move(v);
    return p;
}

// ---------------------------------------------------------------- message table

struct MessageCase {
    const char* name;
    std::vector<DenseMatrix> params;
    const char* message;    // stateblock's
    const char* tvMessage;  // stateblockTv's, which never checks P; nullptr = passes
};

// A marker recognised by its address, not its text, so table entries have to name kSame itself. It
// is distinct from nullptr, which means that sizing passes.
inline const char* const kSame = "";

inline std::vector<MessageCase> messageCases()
{
    const auto base = sizingParams();
    // Index 0 and optional -1 are wrong as well, so the message about A is reported only if A is
    // tested first.
    auto allWrong = sizingParams(0, -1);
    allWrong[pA] = zeros(4, 3);
    allWrong[pB] = zeros(3, 2);
    allWrong[pP] = zeros(2, 3);
    allWrong[pR] = zeros(1, 2);
    allWrong[pN] = rows({{2}, {2}});
    allWrong[pConditions] = row({1, 2, 3});
    // Both P and R are wrong here. stateblock stops at P, while stateblockTv leaves P unchecked
    // and goes on to R, so the two messages differ.
    auto pAndR = with(base, pP, zeros(4, 3));
    pAndR[pR] = zeros(2, 1);
    return {
        {"A not square, all else wrong", allWrong, "Matrix A must be square.", kSame},
        {"B rows", with(base, pB, zeros(3, 2)), "Matrix B dimensions are invalid.", kSame},
        {"P 4x3", with(base, pP, zeros(4, 3)), "Matrix P must be square.", nullptr},
        {"P 3x2, rows also wrong", with(base, pP, zeros(3, 2)), "Matrix P must be square.", nullptr},
        {"P 3x3", with(base, pP, eye(3)), "Matrix P dimensions are invalid.", nullptr},
        {"P then R", pAndR, "Matrix P must be square.", "Matrix R must be square."},
        {"R 2x1", with(base, pR, zeros(2, 1)), "Matrix R must be square.", kSame},
        {"R 3x3", with(base, pR, eye(3)), "Matrix R dimensions are invalid.", kSame},
        {"Q2ui 1x2", with(base, pQ2ui, zeros(1, 2)), "Criterion matrix Q2ui must be square.", kSame},
        {"Q2ui 3x3", with(base, pQ2ui, eye(3)), "Criterion matrix Q2ui has invalid dimensions.", kSame},
        {"N column", with(base, pN, rows({{2}, {2}})), "System states must be a vector.", kSame},
        {"N sum", with(base, pN, row({2, 3})), "Sum of elements in M is not equal to the number of states.", kSame},
        {"M column", with(base, pM, rows({{1}, {1}})), "System control must be a vcetor.", kSame},
        {"M sum", with(base, pM, row({1, 2})), "Sum of elements in M is not equal to the number of controls.", kSame},
        {"index 0", sizingParams(0), "Invalid subsystem index.", kSame},
        {"index 3", sizingParams(3), "Invalid subsystem index.", kSame},
        {"conditions column", with(base, pConditions, rows({{0.5}, {-1}})), "Initial conditions must be a vector.",
         kSame},
        {"conditions 1x3", with(base, pConditions, row({1, 2, 3})), "Invalid number of initial conditions.", kSame},
        {"optional 1x2", with(base, pOptional, row({0, 0})), "Optional inputs parameter must be a scalar.", kSame},
        {"optional negative", sizingParams(2, -0.1), "Optional inputs parameter must be positive or zero.", kSame},
    };
}

inline void expectMessages(const std::string& sfunction, bool timeVarying)
{
    for (const auto& c : messageCases()) {
        SCOPED_TRACE(c.name);
        // The comparison is of pointers, so a tvMessage of nullptr counts as different from kSame
        // and reaches the branch below that expects sizing to succeed.
        const char* want = timeVarying && c.tvMessage != kSame ? c.tvMessage : c.message;
        auto b = makeBlock(sfunction, c.params);
        CallOutcome out = b->initializeSizes();
        if (want == nullptr) {
            EXPECT_TRUE(out.ok()) << out.message;
            // With optional 0 and the switch off, the ports are v, x and u.
            EXPECT_EQ(b->numInputPorts(), 3);
            continue;
        }
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorStatus);
        EXPECT_EQ(out.message, want);
        // A rejected parameter has to leave nothing declared, so these sizes are still zero after
        // the error.
        EXPECT_EQ(b->numDiscStates(), 0);
        EXPECT_EQ(b->numInputPorts(), 0);
        EXPECT_EQ(b->numOutputPorts(), 0);
        EXPECT_EQ(b->numPWork(), 0);
    }
}

// ---------------------------------------------------------------- leaks

// Every array creation of conditions, one output and one update failing in
// turn: whatever the build or a law had made is gone after mdlTerminate.
inline void expectNoLeakWhereverCreationFails(const std::string& sfunction, const std::vector<DenseMatrix>& params)
{
    // Taken before the block exists, so the host arrays of the instance must be gone as well when
    // the count is compared.
    const auto live = liveArrayCount();
    bool completed = false;
    // Each round builds a fresh block and lets the failure come one creation later. The first
    // round that gets through ends the loop; 200 only bounds the search.
    for (std::uint64_t k = 1; k <= 200 && !completed; ++k) {
        auto b = makeBlock(sfunction, params);
        if (!b->initializeSizes().ok()) {
            ADD_FAILURE() << b->errorStatus();
            return;
        }
        // The inputs are filled before the failure is armed, so it can only fall in the three
        // calls that follow.
        for (int port = 0; port < b->numInputPorts(); ++port)
            b->setInput(port, std::vector<double>(static_cast<std::size_t>(b->inputPortWidth(port)), 0.5));
        failArrayCreationAfter(k);
        CallOutcome out = b->initializeConditions();
        if (out.ok()) out = b->outputs(0);
        if (out.ok()) out = b->update(0);
        // Reset before teardown, so that terminate() and the next round's makeBlock are not hit by
        // a count left over.
        failArrayCreationAfter(0);
        completed = out.ok();
        if (!completed) {
            EXPECT_EQ(out.message, "Out of memory.") << k;
        }
        EXPECT_TRUE(b->terminate().ok());
        b.reset();
        // Checked after reset(), because the host arrays live until the instance is destroyed.
        EXPECT_EQ(liveArrayCount(), live) << k;
    }
    // Without a completed round the sweep has stopped at 200 and later creations were not tried.
    EXPECT_TRUE(completed);
}

// ---------------------------------------------------------------- the coupled system

// n = 5, m = 4, N = [2 1 2], M = [1 2 1]: every subsystem coupled to the others.
struct CoupledSystem {
    // The unequal block sizes and the nonsymmetric A make a wrong offset or a missing transpose
    // change the trajectory.
    DenseMatrix A = rows({{0.9, 0.1, 0.05, 0, 0.02},
                          {-0.1, 0.8, 0, 0.03, 0},
                          {0.04, 0, 0.7, 0.1, 0},
                          {0, 0.02, -0.05, 0.85, 0.1},
                          {0.01, 0, 0.03, -0.1, 0.75}});
    DenseMatrix B = rows({{1, 0, 0.1, 0}, {0.5, 0.2, 0, 0}, {0, 1, 0.3, 0.1}, {0.1, 0, 0, 1}, {0, 0.2, 0, 0.5}});
    DenseMatrix P = rows({{2, 0.3, 0.1, 0, 0},
                          {0.3, 1.5, 0, 0.2, 0},
                          {0.1, 0, 1.8, 0.1, 0.05},
                          {0, 0.2, 0.1, 2.2, 0.3},
                          {0, 0, 0.05, 0.3, 1.6}});
    DenseMatrix R = rows({{1, 0.1, 0, 0}, {0.1, 0.5, 0.05, 0}, {0, 0.05, 0.8, 0}, {0, 0, 0, 1.2}});
    DenseMatrix Q2ui = rows({{0.1, 0, 0, 0.02}, {0, 0.2, 0.03, 0}, {0, 0.03, 0.1, 0}, {0.02, 0, 0, 0.3}});
    std::vector<std::int32_t> N{2, 1, 2}, M{1, 2, 1};
    // Running sums of N and M: so[2] = 2 + 1 = 3 and co[2] = 1 + 2 = 3. They are written out, so a
    // change to N or M has to be made here, in x0 and in the rows of params() too.
    std::vector<std::int32_t> so{0, 2, 3}, co{0, 1, 3};  // offsets
    std::vector<std::vector<double>> x0{{1, -0.5}, {0.8}, {-0.3, 0.6}};
    // Subsystem 0 and 1 take d; subsystem 1 has two optional inputs; 2.0 leaves subsystem 2's switch off.
    std::vector<double> extraSwitch{1, 1, 2};
    // Each entry counts ports of width N_i that come after the d port: subsystem 1 has v, x, u and
    // d at 0 to 3 and its optional inputs at 4 and 5.
    std::vector<double> optional{0, 2, 0};

    std::int32_t n() const { return A.rows; }
    std::int32_t m() const { return B.cols; }

    // Subsystem i's parameters with Riccati parameter p (P itself for stateblock).
    std::vector<DenseMatrix> params(std::size_t i, const DenseMatrix& p) const
    {
        DenseMatrix conditions(1, N[i]);
        conditions.data = x0[i];
        return {A,
                B,
                p,
                R,
                Q2ui,
                row({2, 1, 2}),
                row({1, 2, 1}),
                scalar(static_cast<double>(i) + 1),
                conditions,
                scalar(optional[i]),
                scalar(extraSwitch[i])};
    }

    // The signals at hit k.
    std::vector<double> v(std::size_t i, int k) const
    {
        std::vector<double> out;
        // The signals depend only on i, k and e, so referenceRun and coupledRun get identical
        // values without sharing any state.
        for (std::int32_t e = 0; e < M[i]; ++e) out.push_back(0.1 * std::sin(k + static_cast<double>(i) + 0.3 * e));
        return out;
    }
    std::vector<double> d(int k) const
    {
        std::vector<double> out;
        for (std::int32_t e = 0; e < n(); ++e) out.push_back(0.05 * std::cos(0.7 * k + e));
        return out;
    }
    // One value serves all elements of the port: q = 1 at k = 2 gives 0.01 * 2 * 3 = 0.06.
    double optionalInput(int q, int k) const { return 0.01 * (q + 1) * (k + 1); }

    // K_i = inv(R_ii + Q2ui_ii + B_ii^T P_ii B_ii) B_ii^T P_ii A_ii.
    DenseMatrix gain(std::size_t i) const
    {
        // For subsystem 1, s = 2, c = 1, ni = 1 and mi = 2: B_ii is [1 0.3], P_ii is 1.8, B_ii^T
        // P_ii is the column (1.8, 0.54), S_i is 2x2 and the gain is 2x1.
        const auto s = so[i], c = co[i];
        const auto ni = N[i], mi = M[i];
        const DenseMatrix Bii = block(B, s, c, ni, mi);
        const DenseMatrix Pii = block(P, s, s, ni, ni);
        const DenseMatrix BtP = mul(tr(Bii), Pii);
        const DenseMatrix Si = inverse(add(add(block(R, c, c, mi, mi), block(Q2ui, c, c, mi, mi)), mul(BtP, Bii)));
        return mul(mul(Si, BtP), block(A, s, s, ni, ni));
    }
};

struct Trajectory {
    // x has one entry more than u, because the state after the last update is appended.
    std::vector<std::vector<double>> x, u;  // whole-system, one per hit
};

// The whole system stacked: u = -diag(K_i) x + v, x' = A x + B u + d (where switched on) + optional inputs.
inline Trajectory referenceRun(const CoupledSystem& sys, int hits)
{
    std::vector<double> x;
    for (const auto& xi : sys.x0) x.insert(x.end(), xi.begin(), xi.end());
    std::vector<DenseMatrix> K;
    for (std::size_t i = 0; i < 3; ++i) K.push_back(sys.gain(i));
    Trajectory t;
    for (int k = 0; k < hits; ++k) {
        std::vector<double> u(static_cast<std::size_t>(sys.m()));
        for (std::size_t i = 0; i < 3; ++i) {
            const auto v = sys.v(i, k);
            for (std::int32_t r = 0; r < K[i].rows; ++r) {
                // Starting from v and subtracting each product gives row r of v_i - K_i x_i.
                double acc = v[static_cast<std::size_t>(r)];
                for (std::int32_t q = 0; q < K[i].cols; ++q) acc -= K[i].at(r, q) * x[sys.so[i] + q];
                u[sys.co[i] + r] = acc;
            }
        }
        // Recorded before the step, so x[k] and u[k] belong to the same hit.
        t.x.push_back(x);
        t.u.push_back(u);
        // The full matrices cover the own and the coupling parts in one product, which the blocks
        // have to reproduce from separate pieces.
        std::vector<double> next = add(mul(sys.A, column(x)), mul(sys.B, column(u))).data;
        const auto d = sys.d(k);
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::int32_t e = 0; e < sys.N[i]; ++e) {
                const auto g = static_cast<std::size_t>(sys.so[i] + e);
                // Exact comparison with 1: subsystem 2's value of 2 adds no d.
                if (sys.extraSwitch[i] == 1.0) next[g] += d[g];
                for (int q = 0; q < sys.optional[i]; ++q) next[g] += sys.optionalInput(q, k);
            }
        }
        x = next;
    }
    t.x.push_back(x);
    return t;
}

// Runs three instances of `sfunction` (parameters from params(i)) for `hits`
// hits at t = 0, 1, ...: at every hit the outputs of all three, then x and u
// concatenated onto ports 1 and 2 of each, then the updates of all three. The
// ports point into host buffers, as the engine wires them. With poison, each
// block sees NaN in its own slices of x and u and in the other subsystems'
// slices of d: none of them may be read.
template <typename Params>
Trajectory coupledRun(const CoupledSystem& sys, const std::string& sfunction, Params params, int hits,
                      bool poison = false)
{
    const auto n = static_cast<std::size_t>(sys.n()), m = static_cast<std::size_t>(sys.m());
    std::vector<std::unique_ptr<BlockInstance>> blocks;
    // These vectors must keep their size once connected, or the ports would point at released
    // memory; the later assignments copy the same number of elements.
    std::vector<std::vector<double>> xin(3, std::vector<double>(n)), uin(3, std::vector<double>(m)),
        din(3, std::vector<double>(n));
    std::vector<std::vector<std::vector<double>>> opt(3);
    for (std::size_t i = 0; i < 3; ++i) {
        auto b = makeBlock(sfunction, params(i), "sub" + std::to_string(i));
        CallOutcome out = b->initializeSizes();
        if (out.ok()) out = b->initializeSampleTimes();
        if (out.ok()) out = b->initializeConditions();
        if (!out.ok()) {
            ADD_FAILURE() << "sub" << i << ": " << out.message;
            return {};
        }
        b->connectInput(1, xin[i].data(), n);
        b->connectInput(2, uin[i].data(), m);
        // The ports after v, x and u depend on the parameters. The counter ends at 4 for subsystem
        // 0, 6 for subsystem 1 and 3 for subsystem 2, and has to equal the block's own count.
        int port = 3;
        if (sys.extraSwitch[i] == 1.0) b->connectInput(port++, din[i].data(), n);
        opt[i].assign(static_cast<std::size_t>(sys.optional[i]),
                      std::vector<double>(static_cast<std::size_t>(sys.N[i])));
        for (auto& o : opt[i]) b->connectInput(port++, o.data(), o.size());
        EXPECT_EQ(port, b->numInputPorts());
        blocks.push_back(std::move(b));
    }
    Trajectory t;
    std::vector<double> x(n), u(m);
    for (int k = 0; k < hits; ++k) {
        // All outputs come before any update, because each update needs the u of the other
        // subsystems at this hit, and an update overwrites the states that the outputs read.
        for (std::size_t i = 0; i < 3; ++i) {
            BlockInstance& b = *blocks[i];
            b.setInput(0, sys.v(i, k));
            const CallOutcome out = b.outputs(k);
            EXPECT_TRUE(out.ok()) << out.message;
            EXPECT_EQ(values(b.output(0)), values(b.states()));
            std::copy(b.output(0).begin(), b.output(0).end(), x.begin() + sys.so[i]);
            std::copy(b.output(1).begin(), b.output(1).end(), u.begin() + sys.co[i]);
        }
        t.x.push_back(x);
        t.u.push_back(u);
        const auto d = sys.d(k);
        for (std::size_t i = 0; i < 3; ++i) {
            // Fresh copies for each block, so the poisoning below touches neither x and u nor what
            // the next block receives.
            xin[i] = x;
            uin[i] = u;
            din[i] = d;
            if (poison) {
                // For subsystem 1 this blanks x[2], u[1] and u[2], and d at 0, 1, 3 and 4, leaving
                // d[2] as the one element of d it may use.
                for (std::int32_t e = 0; e < sys.N[i]; ++e) xin[i][sys.so[i] + e] = kNaN;
                for (std::int32_t e = 0; e < sys.M[i]; ++e) uin[i][sys.co[i] + e] = kNaN;
                for (std::int32_t g = 0; g < sys.n(); ++g)
                    if (g < sys.so[i] || g >= sys.so[i] + sys.N[i]) din[i][static_cast<std::size_t>(g)] = kNaN;
            }
            for (std::size_t q = 0; q < opt[i].size(); ++q)
                std::fill(opt[i][q].begin(), opt[i][q].end(), sys.optionalInput(static_cast<int>(q), k));
            const CallOutcome out = blocks[i]->update(k);
            EXPECT_TRUE(out.ok()) << out.message;
        }
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // Read before terminate(), and added as the final entry so that x lines up with
        // referenceRun.
        std::copy(blocks[i]->states().begin(), blocks[i]->states().end(), x.begin() + sys.so[i]);
        EXPECT_TRUE(blocks[i]->terminate().ok());
    }
    t.x.push_back(x);
    return t;
}

}  // namespace blocksim::test::state
