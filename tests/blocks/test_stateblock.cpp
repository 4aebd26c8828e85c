// The stationary state block through the bench, on the built library.
#include "tests/blocks/state_fixtures.h"

namespace blocksim::test::state {
namespace {

// One subsystem: A = 2, B = 1, P = 3, R = 1, Q2ui = 1, x0 = 1.
std::vector<DenseMatrix> scalarParams(double p = 3, double r = 1)
{
    // Order: A, B, P, R, Q2ui, N, M, subsystem, x0, optional, extra. P and R can be changed to
    // steer the matrix that gets inverted.
    return {scalar(2), scalar(1), scalar(p), scalar(r), scalar(1), row({1}),
            row({1}),  scalar(1), row({1}),  scalar(0), scalar(0)};
}

// Follows one block from set-up to destruction and checks the array count at each stage, together
// with numbers that can be worked out by hand.
TEST(Stateblock, WorkedExample)
{
    // Taken before the block exists, so that the last check can demand a return to exactly this
    // count.
    const auto live = liveArrayCount();
    // The false leaves initializeConditions to the test, which calls it on its own below.
    auto b = readyBlock("stateblock", scalarParams(), false);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->initializeConditions().ok());
    ASSERT_EQ(b->numPWork(), 9);
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 9);  // no temporary of the build survives
    // S = 1 / (R + Q2ui + B P B) = 1 / (1 + 1 + 3) = 0.2, and K = S B P A = 0.2 * 3 * 2 = 1.2.
    EXPECT_NEAR(slot(*b, 5).data[0], 0.2, 1e-15);         // S_i
    EXPECT_NEAR(slot(*b, 6).data[0], 1.2, 1e-15);         // K_i
    EXPECT_EQ(values(b->states()), std::vector<double>{1.0});

    b->setInput(0, {0.5});
    // This is the block's own slice of x. The results below leave no room for it: they use the
    // internal state instead.
    b->setInput(1, {1});
    b->setInput(2, {0});
    ASSERT_TRUE(b->outputs(0).ok());
    EXPECT_EQ(b->output(0)[0], 1.0);
    // u = v - K x = 0.5 - 1.2 * 1 = -0.7.
    EXPECT_NEAR(b->output(1)[0], -0.7, 1e-15);
    ASSERT_TRUE(b->update(0).ok());
    // x' = A x + B u = 2 * 1 - 0.7 = 1.3.
    EXPECT_NEAR(b->states()[0], 1.3, 1e-15);
    EXPECT_EQ(liveArrayCount(), live + kHostArrays + 9);

    ASSERT_TRUE(b->terminate().ok());
    // Terminate frees the nine table arrays; the host's arrays stay until the block object is
    // reset.
    EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    b.reset();
    EXPECT_EQ(liveArrayCount(), live);
}

TEST(Stateblock, CheckMessagesInOrder)
{
    expectMessages("stateblock", false);
}

// The unequal partitions give the cuts different shapes and offsets: the own state is row 2, and
// the own controls are columns 1 and 2.
TEST(Stateblock, TableInOrder)
{
    // n = 3, m = 3, N = [2 1], M = [1 2], subsystem 2 (i = 1).
    DenseMatrix A(3, 3), B(3, 3), P(3, 3), R(3, 3), Q(3, 3);
    // Entries within a matrix all differ, so a cut taken at a wrong offset shows up as a wrong
    // value.
    for (std::size_t k = 0; k < 9; ++k) {
        A.data[k] = 0.1 * static_cast<double>(k + 1);
        B.data[k] = 0.2 * static_cast<double>(k) - 0.5;
    }
    P = add(eye(3), rows({{0, 0.1, 0}, {0.1, 0, 0.2}, {0, 0.2, 1}}));
    R = add(eye(3), rows({{0, 0, 0}, {0, 0, 0.3}, {0, 0.3, 1}}));
    Q = rows({{0.1, 0, 0}, {0, 0.2, 0.05}, {0, 0.05, 0.3}});
    auto b = readyBlock("stateblock",
                        {A, B, P, R, Q, row({2, 1}), row({1, 2}), scalar(2), row({7}), scalar(0), scalar(0)}, false);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->initializeConditions().ok());
    EXPECT_EQ(values(b->states()), std::vector<double>{7.0});
    ASSERT_EQ(b->numPWork(), 11);

    expectSame(slot(*b, 0), block(A, 2, 0, 1, 2));  // A_10
    expectSame(slot(*b, 1), block(A, 2, 2, 1, 1));  // A_11
    expectSame(slot(*b, 2), block(B, 2, 0, 1, 1));  // B_10
    expectSame(slot(*b, 3), block(B, 2, 1, 1, 2));  // B_11
    expectSame(slot(*b, 4), block(P, 2, 2, 1, 1));  // P_11
    expectSame(slot(*b, 5), block(R, 1, 1, 2, 2));  // R_11
    expectSame(slot(*b, 6), block(Q, 1, 1, 2, 2));  // (Q2ui)_11

    // Derived entries against an independent computation, to 1e-13 relative.
    const DenseMatrix Bii = block(B, 2, 1, 1, 2), Pii = block(P, 2, 2, 1, 1), Aii = block(A, 2, 2, 1, 1);
    const DenseMatrix Si = inverse(add(add(block(R, 1, 1, 2, 2), block(Q, 1, 1, 2, 2)), mul(mul(tr(Bii), Pii), Bii)));
    const DenseMatrix Ki = mul(mul(mul(Si, tr(Bii)), Pii), Aii);
    // Slots 7 to 10 in order: the inverse, the gain, B_ii K_i, and a zero column with one row per
    // own control.
    const DenseMatrix derived[] = {Si, Ki, mul(Bii, Ki), zeros(2, 1)};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const DenseMatrix got = slot(*b, 7 + k);
        ASSERT_EQ(got.rows, derived[k].rows);
        ASSERT_EQ(got.cols, derived[k].cols);
        expectClose(got.data, derived[k].data, 1e-13);
    }
    EXPECT_EQ(slot(*b, 10).data, (std::vector<double>{0.0, 0.0}));
    b->terminate();
}

TEST(Stateblock, CoupledRunFollowsTheWholeSystem)
{
    const CoupledSystem sys;
    const int hits = 12;
    auto params = [&](std::size_t i) { return sys.params(i, sys.P); };
    const Trajectory got = coupledRun(sys, "stateblock", params, hits);
    const Trajectory want = referenceRun(sys, hits);
    // Sizes must agree before indexing. There is one more x than u, since x also holds the state
    // after the last hit, hence the k < hits guard below.
    ASSERT_EQ(got.x.size(), want.x.size());
    // Against the stacked recursion, 1e-12 relative to each vector's largest element.
    for (int k = 0; k <= hits; ++k) {
        SCOPED_TRACE("hit " + std::to_string(k));
        expectClose(got.x[static_cast<std::size_t>(k)], want.x[static_cast<std::size_t>(k)], 1e-12);
        if (k < hits) expectClose(got.u[static_cast<std::size_t>(k)], want.u[static_cast<std::size_t>(k)], 1e-12);
    }
    // NaN in every slice a block must not read changes no bit.
    const Trajectory poisoned = coupledRun(sys, "stateblock", params, hits, true);
    // Exact comparison is enough to catch a stray read: a NaN that reached a result would not
    // equal anything.
    EXPECT_EQ(poisoned.x, got.x);
    EXPECT_EQ(poisoned.u, got.u);
}

TEST(Stateblock, OwnControlFeedsThroughTheRestOnlyUpdates)
{
    const CoupledSystem sys;
    // Each run builds a fresh block, so the state starts from the same x0 and just the changed
    // input can make a difference. The own slices of x and u are held at 0.
    auto run = [&](double v, double x, double d) {
        auto b = readyBlock("stateblock", sys.params(0, sys.P), false);
        // A gtest ASSERT cannot be used in a lambda that returns a value. The empty result makes
        // the EXPECT_NE checks below fail instead.
        if (!b) return std::pair{0.0, std::vector<double>{}};
        EXPECT_TRUE(b->initializeConditions().ok());
        b->setInput(0, {v});
        b->setInput(1, {0, 0, x, x, x});
        b->setInput(2, {0, 1, 1, 1});
        b->setInput(3, {d, d, 0, 0, 0});
        EXPECT_TRUE(b->outputs(0).ok());
        const double u = b->output(1)[0];
        EXPECT_TRUE(b->update(0).ok());
        b->terminate();
        return std::pair{u, values(b->states())};
    };
    const auto base = run(0.1, 0.2, 0.3);
    const auto moreV = run(0.4, 0.2, 0.3);
    EXPECT_NE(moreV.first, base.first);
    const auto moreX = run(0.1, 0.5, 0.3);
    // Equality is exact: the others' states must not enter u at all, though they do move the next
    // state.
    EXPECT_EQ(moreX.first, base.first);
    EXPECT_NE(moreX.second, base.second);
    const auto moreD = run(0.1, 0.2, 0.6);
    EXPECT_EQ(moreD.first, base.first);
    EXPECT_NE(moreD.second, base.second);
}

TEST(Stateblock, NothingLeaksAfterFaults)
{
    const auto live = liveArrayCount();
    {
        // R_ii + (Q2ui)_ii + B_ii^T P_ii B_ii = -2 + 1 + 1 = 0: the inverse fails after P, R, Q2ui are stored.
        auto b = readyBlock("stateblock", scalarParams(1, -2), false);
        ASSERT_NE(b, nullptr);
        const CallOutcome out = b->initializeConditions();
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
        EXPECT_EQ(out.message, "Matrix is singular to working precision.");
        // The five are A, B, P, R and Q2ui. They stay in the table after the error, and terminate
        // must free them while the other four slots are still unfilled.
        EXPECT_EQ(liveArrayCount(), live + kHostArrays + 5);
        ASSERT_TRUE(b->terminate().ok());
        EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    }
    EXPECT_EQ(liveArrayCount(), live);

    const CoupledSystem sys;
    expectNoLeakWhereverCreationFails("stateblock", sys.params(1, sys.P));
}

// The host loads a MEX library through mexFunction, so any other exported name would be an
// unintended part of its interface.
TEST(Stateblock, ExportsOnlyTheGateway)
{
    EXPECT_EQ(definedDynamicSymbols(libraryDir() + "/stateblock.so"), (std::vector<std::string>{"mexFunction"}));
}

}  // namespace
}  // namespace blocksim::test::state
