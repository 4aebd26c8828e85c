// The time-varying state block through the bench, on the built library.
#include "tests/blocks/state_fixtures.h"

namespace blocksim::test::state {
namespace {

const double kInf = std::numeric_limits<double>::infinity();
// Expected whenever the block of P for the current time does not lie wholly inside P.
const char* const kOutside = "Submatrix borders exceed matrix dimensions.";

// One subsystem: A = 2, B = 1, R = 1, Q2ui = 1, x0 = 1.
std::vector<DenseMatrix> scalarParams(DenseMatrix p)
{
    // P is a series laid out along its columns, and it may have any shape here because building
    // the block does not check it.
    return {scalar(2), scalar(1), std::move(p), scalar(1), scalar(1), row({1}),
            row({1}),  scalar(1), row({1}),     scalar(0), scalar(0)};
}

// With one state, P_k sits in column 2k: 3 for t = 0 and 5 for t = 1. The 0 in column 1 is
// skipped, and t = 2 would need column 4 of a three-column P.
TEST(StateblockTv, WorkedExampleEndsPastP)
{
    const auto live = liveArrayCount();
    // The true has readyBlock set the initial conditions as well, so the table and the state are
    // ready on return.
    auto b = readyBlock("stateblockTv", scalarParams(row({3, 0, 5})), true);
    ASSERT_NE(b, nullptr);
    // Fewer entries than the stationary block's nine: what depends on P is computed at each hit
    // and not stored.
    ASSERT_EQ(b->numPWork(), 5);
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 5);
    b->setInput(0, {0.5});
    b->setInput(1, {0});
    b->setInput(2, {0});

    ASSERT_TRUE(b->outputs(0).ok());
    EXPECT_EQ(b->output(0)[0], 1.0);
    EXPECT_NEAR(b->output(1)[0], -0.7, 1e-15);
    ASSERT_TRUE(b->update(0).ok());
    EXPECT_NEAR(b->states()[0], 1.3, 1e-15);

    ASSERT_TRUE(b->outputs(1).ok());
    EXPECT_NEAR(b->output(0)[0], 1.3, 1e-15);
    // S = 1 / (2 + 5) and K = 10 / 7, so u = 0.5 - 1.3 * 10 / 7 = -19 / 14.
    EXPECT_NEAR(b->output(1)[0], -19.0 / 14.0, 1e-15);
    ASSERT_TRUE(b->update(1).ok());
    // x' = 2 * 1.3 - 19 / 14 = 87 / 70.
    EXPECT_NEAR(b->states()[0], 87.0 / 70.0, 1e-15);
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 5);

    const CallOutcome out = b->outputs(2);
    EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
    EXPECT_EQ(out.message, kOutside);
    // The failed call must release its temporaries and leave the table whole, so that terminate
    // still frees five arrays.
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 5);
    ASSERT_TRUE(b->terminate().ok());
    EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    b.reset();
    EXPECT_EQ(liveArrayCount(), live);
}

TEST(StateblockTv, TimeTruncatesTowardZero)
{
    // P_k = 3, 5, 7 at columns 0, 2, 4; with x = 1 and v = 0, u = -2 P_k / (2 + P_k).
    auto b = readyBlock("stateblockTv", scalarParams(row({3, kNaN, 5, kNaN, 7})), true);
    ASSERT_NE(b, nullptr);
    b->setInput(0, {0});
    b->setInput(1, {0});
    b->setInput(2, {0});
    // Counted after the build, so a call that succeeds and a call that fails must both leave this
    // number unchanged.
    const auto live = liveArrayCount();
    struct Case {
        double t;
        double p;  // 0: outside P
    } cases[] = {{0, 3},     {0.99, 3}, {-0.5, 3},  {1, 5},     {2, 7},      {2.5, 7},
                 {2.999, 7}, {3, 0},    {-1, 0},    {-2.5, 0},  {kNaN, 0},   {kInf, 0},
                 {-kInf, 0}, {1e10, 0}, {-1e10, 0}, {1.5e9, 0}, {-1.5e9, 0}, {2147483647.5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        // Both calls look up P by time, so each time is tried through both.
        for (bool update : {false, true}) {
            // A successful update replaces the state, so it is put back to 1 for the formulas to
            // hold.
            b->mutableStates()[0] = 1.0;
            const CallOutcome out = update ? b->update(c.t) : b->outputs(c.t);
            if (c.p == 0) {
                EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
                EXPECT_EQ(out.message, kOutside);
            } else if (update) {
                ASSERT_TRUE(out.ok()) << out.message;
                // x' = 2 + u; for P_k = 3 that is 2 - 6 / 5 = 0.8.
                EXPECT_NEAR(b->states()[0], 2 - 2 * c.p / (2 + c.p), 1e-15);
            } else {
                ASSERT_TRUE(out.ok()) << out.message;
                EXPECT_NEAR(b->output(1)[0], -2 * c.p / (2 + c.p), 1e-15);
            }
            EXPECT_EQ(liveArrayCount(), live);
        }
    }
    b->terminate();
}

TEST(StateblockTv, TwoStatesTakeTwoColumnsPerSample)
{
    // One subsystem, N_i = 2, M_i = 1; a 2 x 10 P serves t = 0 .. 4.
    const DenseMatrix A = rows({{0.9, 0.2}, {-0.1, 0.8}}), B = rows({{1}, {0.5}});
    // Two columns per sample: P_k fills columns 2k and 2k + 1, so t = 4 uses the last two and t =
    // 5 starts past the end.
    DenseMatrix P(2, 10);
    // The blocks change with k, so using the wrong sample gives a different gain. For k = 2 the
    // block is {{4, 0.2}, {0.2, 2}}.
    auto Pk = [](int k) { return rows({{2.0 + k, 0.1 * k}, {0.1 * k, 1.0 + 0.5 * k}}); };
    for (int k = 0; k < 5; ++k)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) P.at(r, 2 * k + c) = Pk(k).at(r, c);
    auto b = readyBlock(
        "stateblockTv",
        {A, B, P, scalar(1), scalar(0.5), row({2}), row({1}), scalar(1), row({1, -1}), scalar(0), scalar(0)}, true);
    ASSERT_NE(b, nullptr);
    b->setInput(1, {0, 0});
    b->setInput(2, {0});
    // Starts at the same x0 as the block and is advanced by the test's own recursion, not copied
    // back, so a deviation is not hidden at the next hit.
    DenseMatrix x = column({1, -1});
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const double v = 0.1 * k;
        b->setInput(0, {v});
        // Against u = -S_k B^T P_k A x + v and x' = A x + B u, 1e-13 relative.
        const DenseMatrix S = inverse(add(scalar(1.5), mul(mul(tr(B), Pk(k)), B)));
        const DenseMatrix gain = mul(mul(mul(S, tr(B)), Pk(k)), A);
        // The 1.5 in S is R + Q2ui = 1 + 0.5.
        const double u = v - mul(gain, x).data[0];
        ASSERT_TRUE(b->outputs(k).ok());
        expectClose({b->output(1)[0]}, {u}, 1e-13);
        ASSERT_TRUE(b->update(k).ok());
        x = add(mul(A, x), mul(B, scalar(u)));
        expectClose(values(b->states()), x.data, 1e-13);
    }
    EXPECT_EQ(b->outputs(5).message, kOutside);
    b->terminate();
}

// A series that repeats one P_ii must reproduce the stationary block, which ties the two
// implementations together over a coupled run.
TEST(StateblockTv, RepeatedRiccatiBlocksGiveTheStationaryBlock)
{
    const CoupledSystem sys;
    const int hits = 25;
    const Trajectory stationary = coupledRun(
        sys, "stateblock", [&](std::size_t i) { return sys.params(i, sys.P); }, hits);
    // P_ii every two columns; with N_i = 1 the odd columns are never read.
    auto series = [&](std::size_t i) {
        const auto ni = sys.N[i];
        const auto s = sys.so[i];
        // Just wide enough for the last hit: with 25 hits and N_i = 1 that is 49 columns, the last
        // block being in column 48. Unwritten columns stay NaN.
        DenseMatrix p(ni, 2 * (hits - 1) + ni, kNaN);
        for (int k = 0; k < hits; ++k)
            for (std::int32_t r = 0; r < ni; ++r)
                for (std::int32_t c = 0; c < ni; ++c) p.at(r, 2 * k + c) = sys.P.at(s + r, s + c);
        // The series holds the own diagonal block alone, while the stationary block is given the
        // whole P.
        return sys.params(i, p);
    };
    const Trajectory varying = coupledRun(sys, "stateblockTv", series, hits);
    ASSERT_EQ(stationary.x.size(), static_cast<std::size_t>(hits) + 1);
    ASSERT_EQ(varying.x.size(), stationary.x.size());
    // The two group the gain's products differently: 1e-12 relative to each vector's largest element.
    for (std::size_t k = 0; k <= static_cast<std::size_t>(hits); ++k) {
        SCOPED_TRACE("hit " + std::to_string(k));
        expectClose(varying.x[k], stationary.x[k], 1e-12);
        if (k < static_cast<std::size_t>(hits)) expectClose(varying.u[k], stationary.u[k], 1e-12);
    }
    // Own slices of x and u, and the others' slices of d, are never read.
    EXPECT_EQ(coupledRun(sys, "stateblockTv", series, hits, true).x, varying.x);
}

// A P of any shape passes set-up, and a bad one shows up first as a submatrix error when outputs
// needs its block.
TEST(StateblockTv, NeverChecksP)
{
    expectMessages("stateblockTv", true);
    for (const DenseMatrix& p : {DenseMatrix(), zeros(0, 5), scalar(1), eye(4), zeros(3, 7)}) {
        SCOPED_TRACE(std::to_string(p.rows) + "x" + std::to_string(p.cols));
        auto b = readyBlock("stateblockTv", with(sizingParams(), pP, p), true);
        ASSERT_NE(b, nullptr);
        for (int port = 0; port < 3; ++port)
            b->setInput(port, std::vector<double>(static_cast<std::size_t>(b->inputPortWidth(port)), 1.0));
        // N_i = 2: the block for t = 0 needs two rows and two columns.
        const CallOutcome out = b->outputs(0);
        // Larger is fine, since the block is cut from the top left corner: 4 x 4 and 3 x 7 pass,
        // while 1 x 1, 0 x 5 and the empty P fail.
        if (p.rows >= 2 && p.cols >= 2) {
            EXPECT_TRUE(out.ok()) << out.message;
        } else {
            EXPECT_EQ(out.message, kOutside);
        }
        b->terminate();
    }
    // Skipping P must not skip its neighbours: even with an empty P, a 4 x 3 A is still reported.
    auto b = makeBlock("stateblockTv", with(with(sizingParams(), pP, DenseMatrix()), pA, zeros(4, 3)));
    EXPECT_EQ(b->initializeSizes().message, "Matrix A must be square.");
}

TEST(StateblockTv, TableIsTheSameWhateverP)
{
    // n = 3, m = 3, N = [2 1], M = [1 2], subsystem 2 (i = 1).
    DenseMatrix A(3, 3), B(3, 3), R(3, 3), Q(3, 3);
    // R and Q are not symmetric, so a transposed cut of either would be noticed.
    for (std::size_t k = 0; k < 9; ++k) {
        A.data[k] = 0.1 * static_cast<double>(k + 1);
        B.data[k] = 0.2 * static_cast<double>(k) - 0.5;
        R.data[k] = 0.3 * static_cast<double>(k);
        Q.data[k] = 1.0 / static_cast<double>(k + 1);
    }
    // Only P differs between the two builds, so a difference in their tables could come from
    // nothing else.
    auto build = [&](DenseMatrix p) {
        return readyBlock(
            "stateblockTv",
            {A, B, std::move(p), R, Q, row({2, 1}), row({1, 2}), scalar(2), row({7}), scalar(0), scalar(0)}, true);
    };
    auto b = build(DenseMatrix());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(values(b->states()), std::vector<double>{7.0});
    ASSERT_EQ(b->numPWork(), 7);
    // Slot 4 is the transpose of slot 3, stored as a separate 2 x 1 array. No slot holds P, the
    // inverse or the gain.
    const DenseMatrix want[] = {block(A, 2, 0, 1, 2), block(A, 2, 2, 1, 1),     block(B, 2, 0, 1, 1),
                                block(B, 2, 1, 1, 2), tr(block(B, 2, 1, 1, 2)), block(R, 1, 1, 2, 2),
                                block(Q, 1, 1, 2, 2)};
    DenseMatrix other(3, 9);
    for (std::size_t k = 0; k < other.size(); ++k) other.data[k] = static_cast<double>(k) - 4;
    auto c = build(other);
    ASSERT_NE(c, nullptr);
    // Both blocks are alive here, so this also shows that building the second does not disturb the
    // first one's table.
    for (int k = 0; k < 7; ++k) {
        SCOPED_TRACE(k);
        expectSame(slot(*b, k), want[k]);
        expectSame(slot(*c, k), want[k]);
    }
    b->terminate();
    c->terminate();
}

TEST(StateblockTv, NothingLeaksWhereverCreationFails)
{
    const CoupledSystem sys;
    // A short P will do.
    expectNoLeakWhereverCreationFails("stateblockTv", sys.params(1, row({1.5, 0})));
}

TEST(StateblockTv, ExportsOnlyTheGateway)
{
    EXPECT_EQ(definedDynamicSymbols(libraryDir() + "/stateblockTv.so"), (std::vector<std::string>{"mexFunction"}));
}

}  // namespace
}  // namespace blocksim::test::state
