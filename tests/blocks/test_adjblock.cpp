// adjblock through the bench: sizes and messages, the table, both laws against
// an independent computation of the written-out formulas, and ownership.
#include <gtest/gtest.h>

#include <iterator>

#include "tests/blocks/adjoint_bench.h"

namespace blocksim::test {
namespace {

struct Law {
    Vec y, next;
};

// Evaluates both laws from the full matrices, with its own cuts and grouping, so an error in the
// block's table or in its order of steps does not repeat here. lambdaValues is the block's own
// N_i-long state, taken before update() overwrites it.
Law writtenLaw(const Params& p, const Vec& lambdaValues, const Inputs& in)
{
    const std::int32_t i = p.i(), Ni = p.Ni(), Mi = p.Mi();
    const std::int32_t si = p.so(i), ci = p.co(i);
    const Mat Aii = block(p.A, si, si, Ni, Ni), Bii = block(p.B, si, ci, Ni, Mi);
    const Mat Pii = block(p.P, si, si, Ni, Ni), Rii = block(p.R, ci, ci, Mi, Mi);
    const Mat Q2xii = block(p.Q2x, si, si, Ni, Ni), Q2uii = block(p.Q2u, ci, ci, Mi, Mi);
    const Mat I = eye(Ni);

    // M_i x M_i. The positive definite R, Q2u and P of coupledSystem make the sum invertible; a
    // caller that replaces them has to keep it so.
    const Mat S = inverse(Rii + Q2uii + tr(Bii) * (Pii * Bii));
    // Phi (N_i x N_i) acts on the state, Gamma (N_i x N_i) on the coupling a, and Theta (N_i x
    // M_i) on the control terms.
    const Mat Phi = tr(Aii) * (I - Pii * (Bii * (S * tr(Bii))));
    const Mat Gamma = tr(Aii) * (Pii * (I - Bii * (S * (tr(Bii) * Pii))));
    const Mat Theta = tr(Aii) * (Pii * (Bii * S));

    // z gathers what the other subsystems add to this one's states. With a single subsystem the
    // loop contributes nothing to any of the three sums.
    Mat z(Ni, 1), sumR(Mi, 1), sumQ1x(Ni, 1);
    for (std::int32_t j = 0; j < p.nsub(); ++j) {
        if (j == i) continue;
        const std::int32_t Nj = p.N[static_cast<std::size_t>(j)], Mj = p.M[static_cast<std::size_t>(j)];
        const Mat xj = column(in.x, p.so(j), Nj), uj = column(in.u, p.co(j), Mj);
        z = z + block(p.A, si, p.so(j), Ni, Nj) * xj + block(p.B, si, p.co(j), Ni, Mj) * uj;
        sumR = sumR + block(p.R, ci, p.co(j), Mi, Mj) * uj;
        sumQ1x = sumQ1x + block(p.Q1x, si, p.so(j), Ni, Nj) * xj;
    }
    // d is whole-system, so just its own slice counts, and just when the switch is exactly 1.
    const Mat a = p.extra == 1 ? z + column(in.d, si, Ni) : z;
    const Mat lambda = column(lambdaValues);
    const Mat xi = column(in.x, si, Ni), ei = column(in.e, si, Ni);
    const Mat gi = column(in.g, ci, Mi), ui = column(in.u, ci, Mi);

    // The coupling a is kept out of w: y adds it through B_ii^T P_ii, next through Gamma.
    const Mat w = tr(Bii) * lambda + gi + sumR - Q2uii * ui;
    const Mat y = -S * (w + tr(Bii) * (Pii * a));
    // Theta multiplies Q2u_ii u_i - g_i - sumR, which is w without B_ii^T lambda and with the sign
    // turned; the lambda part is already inside Phi.
    const Mat next = Phi * lambda + Gamma * a - Q2xii * xi + ei + sumQ1x + Theta * (Q2uii * ui - gi - sumR);
    return {y.data, next.data};
}

// ---------------------------------------------------------------- messages (sizes: test_sizes.cpp)

TEST(AdjblockSizes, EveryMessageInCheckOrder)
{
    // Parameter positions in check order, each with a value failing its first test.
    struct Bad {
        std::size_t param;
        Mat value;
    };
    // Entry k is the k-th check and here also parameter k. Parameter 12, the switch, has no entry:
    // the 3x3 case below shows that its shape is accepted as it comes.
    const Bad firstFailure[] = {
        {0, zeros(4, 3)},      {1, zeros(3, 2)}, {2, zeros(4, 3)},       {3, zeros(2, 3)},
        {4, zeros(4, 3)},      {5, zeros(4, 3)}, {6, zeros(2, 1)},       {7, rows({{2}, {2}})},
        {8, rows({{1}, {1}})}, {9, scalar(0)},   {10, rows({{1}, {2}})}, {11, row({0, 0})},
    };
    auto with = [](std::initializer_list<std::pair<std::size_t, Mat>> changes) {
        // Starts from a fresh valid list each time, so a case differs from exampleSystem() just in
        // the entries it names.
        auto list = exampleSystem().list();
        for (const auto& [k, v] : changes) list[k] = v;
        return list;
    };
    // Every parameter from position `from` of the check order wrong at once.
    auto wrongFrom = [&](std::size_t from) {
        // Leaves the checks before from satisfied and breaks the rest. wrongFrom(3) has valid A, B
        // and P, so the message about R shows that R comes before Q1x and everything later; the
        // run from 0 to 10 pins the whole order.
        auto list = exampleSystem().list();
        for (std::size_t k = from; k < std::size(firstFailure); ++k)
            list[firstFailure[k].param] = firstFailure[k].value;
        return list;
    };
    struct Case {
        std::string name;
        std::vector<Mat> p;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"A not square", with({{0, zeros(4, 3)}}), "States matrix A must be square."},
        {"B rows", with({{1, zeros(3, 2)}}), "The M-dimension of matrix B is invalid."},
        {"P 4x3", with({{2, zeros(4, 3)}}), "Riccati equotion solution matrix P must be square."},
        {"P 3x2", with({{2, zeros(3, 2)}}), "Riccati equotion solution matrix P must be square."},
        {"P 3x3", with({{2, eye(3)}}), "Riccati equotion solution matrix P dimensions are invalid."},
        {"P empty", with({{2, zeros(0, 0)}}), "Riccati equotion solution matrix P dimensions are invalid."},
        {"R 2x3", with({{3, zeros(2, 3)}}), "Criterion matrix R must be square."},
        {"R 3x3", with({{3, eye(3)}}), "Criterion matrix R dimensions are invalid"},
        {"Q1x 4x3", with({{4, zeros(4, 3)}}), "Criterion matrix Q1x must be square."},
        {"Q1x 3x3", with({{4, eye(3)}}), "Criterion matrix Q1x dimensions are invalid."},
        {"Q2x 4x3", with({{5, zeros(4, 3)}}), "Criterion matrix Q2x must be square."},
        {"Q2x 5x5", with({{5, eye(5)}}), "Criterion matrix Q2x dimensions are invalid."},
        {"Q2u 2x1", with({{6, zeros(2, 1)}}), "Criterion matrix Q2u must be square."},
        {"Q2u 1x1", with({{6, eye(1)}}), "Criterion matrix Q2u dimensions are invalid."},
        {"N column", with({{7, rows({{2}, {2}})}}), "N must be a row vector."},
        {"N sum", with({{7, row({2, 3})}}), "The sum of elements in N is not equal to the number of states."},
        {"M column", with({{8, rows({{1}, {1}})}}), "M must be a row vector."},
        {"M sum", with({{8, row({1, 2})}}), "The sum of elements in M is not equal to the number of control inputs."},
        {"index 0", with({{9, scalar(0)}}), "Invalid subsytem index."},
        {"index 3", with({{9, scalar(3)}}), "Invalid subsytem index."},
        {"conditions column", with({{10, rows({{1}, {2}})}}), "Terminal conditions must be a row vector."},
        {"conditions 1x3", with({{10, row({1, 2, 3})}}), "Invalid number of terminal conditions."},
        {"optional 1x2", with({{11, row({0, 0})}}), "Optional inputs parameter must be a scalar."},
        {"optional 2x1", with({{11, rows({{0}, {0}})}}), "Optional inputs parameter must be a scalar."},
        {"optional -0.1", with({{11, scalar(-0.1)}}), "Optional inputs parameter must be positive or zero."},
        {"switch unchecked", with({{12, zeros(3, 3)}}), nullptr},
        {"order: all wrong from A", wrongFrom(0), "States matrix A must be square."},
        {"order: all wrong from B", wrongFrom(1), "The M-dimension of matrix B is invalid."},
        {"order: all wrong from P", wrongFrom(2), "Riccati equotion solution matrix P must be square."},
        {"order: all wrong from R", wrongFrom(3), "Criterion matrix R must be square."},
        {"order: all wrong from Q1x", wrongFrom(4), "Criterion matrix Q1x must be square."},
        {"order: all wrong from Q2x", wrongFrom(5), "Criterion matrix Q2x must be square."},
        {"order: all wrong from Q2u", wrongFrom(6), "Criterion matrix Q2u must be square."},
        {"order: all wrong from N", wrongFrom(7), "N must be a row vector."},
        {"order: all wrong from M", wrongFrom(8), "M must be a row vector."},
        {"order: all wrong from index", wrongFrom(9), "Invalid subsytem index."},
        {"order: all wrong from conditions", wrongFrom(10), "Terminal conditions must be a row vector."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = makeBlock("adjblock", c.p);
        CallOutcome out = b->initializeSizes();
        // Holds for rejected parameters as well, so the count has to be declared whatever the
        // checks find.
        EXPECT_EQ(b->numSFcnParams(), 13);
        if (c.message == nullptr) {
            EXPECT_TRUE(out.ok()) << out.message;
            continue;
        }
        // Parameter errors come back as an error status, unlike the singular matrix in the
        // ownership test, which arrives as an error call.
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorStatus);
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(b->numDiscStates(), 0);
        EXPECT_EQ(b->numInputPorts(), 0);
        EXPECT_EQ(b->numOutputPorts(), 0);
        EXPECT_EQ(b->numPWork(), 0);
    }
}

// ---------------------------------------------------------------- table

TEST(AdjblockTable, SlotsInOrder)
{
    // N = [1 2], M = [2 1], subsystem 2: N_i = 2, M_i = 1, so(1) = 1, co(1) = 2.
    Params p = coupledSystem({1, 2}, {2, 1}, 2);
    auto b = started(p);
    // Two coupling slots per subsystem, 2 * 2 = 4, followed by 13 of the block's own: 4 + 13 = 17.
    ASSERT_EQ(b->numPWork(), 17);
    const Mat Aii = block(p.A, 1, 1, 2, 2), Bii = block(p.B, 1, 2, 2, 1), Pii = block(p.P, 1, 1, 2, 2);
    const Mat Rii = block(p.R, 2, 2, 1, 1), Q2uii = block(p.Q2u, 2, 2, 1, 1);
    // Cuts, transposes and the one table product use the same arithmetic: exact.
    expectSameMatrix(slot(*b, 0), block(p.A, 1, 0, 2, 1), "A_10");
    // The A blocks of the subsystems come first, then the B blocks, so A_ij is slot j and B_ij is
    // slot nsub + j. The block's own pair is among them, here at 1 and 3.
    expectSameMatrix(slot(*b, 1), Aii, "A_11");
    expectSameMatrix(slot(*b, 2), block(p.B, 1, 0, 2, 2), "B_10");
    expectSameMatrix(slot(*b, 3), Bii, "B_11");
    expectSameMatrix(slot(*b, 4), Pii, "P_ii");
    expectSameMatrix(slot(*b, 5), Rii, "R_ii");
    expectSameMatrix(slot(*b, 6), block(p.Q2x, 1, 1, 2, 2), "Q2x_ii");
    expectSameMatrix(slot(*b, 7), Q2uii, "Q2u_ii");
    expectSameMatrix(slot(*b, 9), eye(2), "I_i");
    expectSameMatrix(slot(*b, 10), zeros(1, 1), "Z_i");
    expectSameMatrix(slot(*b, 11), tr(Aii), "A_ii^T");
    expectSameMatrix(slot(*b, 12), tr(Bii), "B_ii^T");
    expectSameMatrix(slot(*b, 13), tr(Bii) * Pii, "B_ii^T P_ii");
    // The gains against the definitions, grouped differently: 1e-12 relative.
    const Mat S = inverse(Rii + Q2uii + tr(Bii) * (Pii * Bii));
    expectCloseMatrix(slot(*b, 8), S, 1e-12, "S_i");
    expectCloseMatrix(slot(*b, 14), tr(Aii) * (eye(2) - Pii * (Bii * (S * tr(Bii)))), 1e-12, "Phi_i");
    expectCloseMatrix(slot(*b, 15), tr(Aii) * (Pii * (eye(2) - Bii * (S * (tr(Bii) * Pii)))), 1e-12, "Gamma_i");
    expectCloseMatrix(slot(*b, 16), tr(Aii) * (Pii * (Bii * S)), 1e-12, "Theta_i");
    b->terminate();
}

TEST(AdjblockTable, GainsWithoutRiccatiOrOwnControl)
{
    // P = 0: Phi = A_ii^T, Gamma = 0, Theta = 0; B_ii = 0: Phi = A_ii^T, Gamma = A_ii^T P_ii.
    // Both leave S_i = (R_ii + Q2u_ii)^-1 and Theta_i = 0.
    struct Case {
        const char* name;
        bool zeroP;
    };
    for (const Case c : {Case{"P = 0", true}, Case{"B_ii = 0", false}}) {
        SCOPED_TRACE(c.name);
        // Here N_i = 2 and M_i = 1, so S_i is 1x1 and B_ii is the 2x1 block at the top left.
        Params p = coupledSystem({2, 1}, {1, 2}, 1);
        if (c.zeroP) {
            p.P = zeros(3, 3);
        } else {
            // Clears just B_ii. The coupling blocks of B keep their values, since these gains do
            // not depend on them.
            p.B.at(0, 0) = 0;
            p.B.at(1, 0) = 0;
        }
        auto b = started(p);
        const std::int32_t first = 4;  // 2 * nsub
        const Mat Aii = block(p.A, 0, 0, 2, 2), Pii = block(p.P, 0, 0, 2, 2);
        // first + 4 is 8, the S_i slot; first + 10, 11 and 12 are Phi_i, Gamma_i and Theta_i at 14
        // to 16. The reciprocal of one number allows the tight 1e-15.
        expectCloseMatrix(slot(*b, first + 4), inverse(block(p.R, 0, 0, 1, 1) + block(p.Q2u, 0, 0, 1, 1)), 1e-15,
                          "S_i");
        expectSameMatrix(slot(*b, first + 10), tr(Aii), "Phi_i");
        expectSameMatrix(slot(*b, first + 11), c.zeroP ? zeros(2, 2) : tr(Aii) * Pii, "Gamma_i");
        expectSameMatrix(slot(*b, first + 12), zeros(2, 1), "Theta_i");
        b->terminate();
    }
}

// ---------------------------------------------------------------- laws

// Runs `hits` sample hits with fresh inputs each time (and one optional input
// port when p.optional says so) and compares both laws with the written-out
// formulas evaluated on the block's own state.
void expectWrittenLaws(const Params& p, int hits, unsigned seed)
{
    std::mt19937 rng(seed);
    auto b = started(p);
    for (int t = 0; t < hits; ++t) {
        SCOPED_TRACE("t = " + std::to_string(t));
        const Inputs in = randomInputs(rng, p);
        setInputs(*b, p, in);
        // Drawn whether or not a port takes it, so both settings consume the same random numbers
        // at each hit.
        const Vec r = randomMatrix(rng, p.Ni(), 1, 1.0).data;
        const bool optional = p.optional.at(0, 0) >= 1;
        // Port 4 belongs to d when the switch is on, so the optional input moves up by one. This
        // helper feeds one optional port, so p.optional has to be below 2.
        if (optional) b->setInput(p.extra == 1 ? 5 : 4, r);
        // A copy, because update() overwrites the states and the comparison needs the values from
        // before it.
        const Vec lambda = values(b->states());
        // The expected values start from the block's own state at each hit, so rounding
        // differences do not pile up from hit to hit.
        const Law expected = writtenLaw(p, lambda, in);
        ASSERT_TRUE(b->outputs(t).ok());
        EXPECT_EQ(values(b->output(0)), lambda);
        expectClose(values(b->output(1)), expected.y, 1e-12, "y_i");
        ASSERT_TRUE(b->update(t).ok());
        // The optional input is added straight to the new state, with no gain; it does not appear
        // in y.
        Vec next = expected.next;
        if (optional)
            for (std::size_t k = 0; k < next.size(); ++k) next[k] += r[k];
        expectClose(values(b->states()), next, 1e-12, "next lambda_i");
    }
    b->terminate();
}

TEST(AdjblockLaw, ThreeSubsystemsMatchTheWrittenFormulas)
{
    // Index 1 has its neighbours after it, 3 before it and 2 on both sides, so the cuts are tried
    // at each position of the partition.
    for (double index : {1.0, 2.0, 3.0})
        for (double extra : {0.0, 1.0}) {
            SCOPED_TRACE("index " + std::to_string(index) + " switch " + std::to_string(extra));
            Params p = coupledSystem({2, 1, 2}, {1, 2, 1}, index, 11);
            p.extra = extra;
            p.optional = scalar(1);
            expectWrittenLaws(p, 6, 3);
        }
}

TEST(AdjblockLaw, SingleSubsystemServedWithAndWithoutExtraInput)
{
    for (std::int32_t states : {1, 2})
        for (double extra : {0.0, 1.0}) {
            SCOPED_TRACE("N_i " + std::to_string(states) + " switch " + std::to_string(extra));
            // With one subsystem there is no coupling, so a is zero with the switch off and d
            // alone with it on. N_i = 1 makes each block a single number.
            Params p = coupledSystem({states}, {1}, 1, 5);
            p.extra = extra;
            expectWrittenLaws(p, 4, 9);
        }
}

TEST(AdjblockLaw, ReducedFormsForTwoSubsystems)
{
    std::mt19937 rng(21);
    for (double index : {1.0, 2.0}) {
        SCOPED_TRACE("index " + std::to_string(index));
        // P = 0: y = -(R_ii + Q2u_ii)^-1 w_i, next = A_ii^T lambda - Q2x_ii x_i + e_i + Q1x_ij x_j.
        Params p = coupledSystem({2, 1}, {1, 1}, index, 13);
        // P = 0 removes B_ii^T P_ii from S_i and makes Gamma_i and Theta_i zero, so the coupling
        // z_i has no effect on either law and Phi_i is A_ii^T.
        p.P = zeros(3, 3);
        const std::int32_t i = p.i(), j = 1 - i, Ni = p.Ni(), Nj = p.N[static_cast<std::size_t>(j)];
        const std::int32_t si = p.so(i), sj = p.so(j), ci = p.co(i), cj = p.co(j);
        auto b = started(p);
        for (int t = 0; t < 3; ++t) {
            const Inputs in = randomInputs(rng, p);
            setInputs(*b, p, in);
            const Mat lambda = column(values(b->states()));
            const Mat ui = column(in.u, ci, 1), uj = column(in.u, cj, 1);
            const Mat w = tr(block(p.B, si, ci, Ni, 1)) * lambda + column(in.g, ci, 1) + block(p.R, ci, cj, 1, 1) * uj -
                          block(p.Q2u, ci, ci, 1, 1) * ui;
            const Mat y = -(inverse(block(p.R, ci, ci, 1, 1) + block(p.Q2u, ci, ci, 1, 1)) * w);
            const Mat next = tr(block(p.A, si, si, Ni, Ni)) * lambda -
                             block(p.Q2x, si, si, Ni, Ni) * column(in.x, si, Ni) + column(in.e, si, Ni) +
                             block(p.Q1x, si, sj, Ni, Nj) * column(in.x, sj, Nj);
            ASSERT_TRUE(b->outputs(t).ok());
            expectClose(values(b->output(1)), y.data, 1e-12, "P = 0: y_i");
            ASSERT_TRUE(b->update(t).ok());
            expectClose(values(b->states()), next.data, 1e-12, "P = 0: next");
        }
        b->terminate();

        // The other slices of x and u zero: z_i, sum R and sum Q1x vanish, and
        // y = -S_i (B_ii^T lambda + g_i - Q2u_ii u_i),
        // next = Theta_i (Q2u_ii u_i - g_i) + Phi_i lambda - Q2x_ii x_i + e_i, with the table's gains.
        Params q = coupledSystem({2, 1}, {1, 1}, index, 17);
        auto c = started(q);
        // With two subsystems the own slots start at 4. The gains are read from the block, so this
        // half tests how the two laws combine them; their values are tested by the table tests.
        const Mat S = slot(*c, 8), Phi = slot(*c, 14), Theta = slot(*c, 16);
        for (int t = 0; t < 3; ++t) {
            Inputs in = randomInputs(rng, q);
            // Clears the other subsystem's slices and keeps the own ones, so a is zero and the
            // Gamma_i term drops out of next.
            for (std::int32_t k = 0; k < Nj; ++k) in.x[static_cast<std::size_t>(sj + k)] = 0;
            in.u[static_cast<std::size_t>(cj)] = 0;
            setInputs(*c, q, in);
            const Mat lambda = column(values(c->states()));
            const Mat gi = column(in.g, ci, 1), ui = column(in.u, ci, 1), Q2uii = block(q.Q2u, ci, ci, 1, 1);
            const Mat y = -(S * (tr(block(q.B, si, ci, Ni, 1)) * lambda + gi - Q2uii * ui));
            const Mat next = Theta * (Q2uii * ui - gi) + Phi * lambda -
                             block(q.Q2x, si, si, Ni, Ni) * column(in.x, si, Ni) + column(in.e, si, Ni);
            ASSERT_TRUE(c->outputs(t).ok());
            expectClose(values(c->output(1)), y.data, 1e-12, "other slices zero: y_i");
            ASSERT_TRUE(c->update(t).ok());
            expectClose(values(c->states()), next.data, 1e-12, "other slices zero: next");
        }
        c->terminate();
    }
}

TEST(AdjblockLaw, ZeroExtraInputAndOptionalInputs)
{
    // In lockstep: the switch off; on with d = 0; off with two optional ports
    // (h, h'); on with d = 0 and the same two ports, now at 5 and 6. Same bits.
    Params off = coupledSystem({2, 1}, {1, 2}, 1, 23);
    // Copies of one parameter set, so the four blocks share matrices and terminal conditions and
    // start from the same state.
    Params on = off;
    on.extra = 1;
    Params offOpt = off;
    offOpt.optional = scalar(2);
    Params onOpt = on;
    onOpt.optional = scalar(2);
    auto b0 = started(off), b1 = started(on), b2 = started(offOpt), b3 = started(onOpt);
    std::mt19937 rng(29);
    for (int t = 0; t < 5; ++t) {
        SCOPED_TRACE("t = " + std::to_string(t));
        Inputs in = randomInputs(rng, off);
        std::fill(in.d.begin(), in.d.end(), 0.0);
        const Vec h = randomMatrix(rng, 2, 1, 1.0).data, h2 = randomMatrix(rng, 2, 1, 1.0).data;
        setInputs(*b0, off, in);
        setInputs(*b1, on, in);
        setInputs(*b2, offOpt, in);
        setInputs(*b3, onOpt, in);
        b2->setInput(4, h);
        b2->setInput(5, h2);
        b3->setInput(5, h);
        b3->setInput(6, h2);
        // The optional blocks follow their own states; feed them the plain one.
        std::copy(b0->states().begin(), b0->states().end(), b2->mutableStates().begin());
        // b1 is left alone: it has to stay on b0's states by itself over the five hits, which the
        // comparison after update() checks.
        std::copy(b0->states().begin(), b0->states().end(), b3->mutableStates().begin());
        for (auto* b : {b0.get(), b1.get(), b2.get(), b3.get()}) ASSERT_TRUE(b->outputs(t).ok());
        for (auto* b : {b1.get(), b2.get(), b3.get()}) EXPECT_EQ(values(b->output(1)), values(b0->output(1)));
        for (auto* b : {b0.get(), b1.get(), b2.get(), b3.get()}) ASSERT_TRUE(b->update(t).ok());
        EXPECT_EQ(values(b1->states()), values(b0->states()));
        Vec withInputs = values(b0->states());
        // Exact equality holds only for this order of additions, h and then h2 onto the finished
        // state; floating-point sums depend on the grouping.
        for (std::size_t k = 0; k < withInputs.size(); ++k) withInputs[k] = withInputs[k] + h[k] + h2[k];
        EXPECT_EQ(values(b2->states()), withInputs);
        EXPECT_EQ(values(b3->states()), withInputs);
    }
    for (auto* b : {b0.get(), b1.get(), b2.get(), b3.get()}) b->terminate();
}

// ---------------------------------------------------------------- ownership

TEST(AdjblockOwnership, EveryArrayReleasedAlsoAfterAFault)
{
    const auto live = liveArrayCount();
    {
        Params p = coupledSystem({2, 1, 2}, {1, 2, 1}, 2);
        p.extra = 1;
        p.optional = scalar(1);
        auto b = makeBlock("adjblock", p.list());
        ASSERT_TRUE(b->initializeSizes().ok());
        ASSERT_TRUE(b->initializeConditions().ok());
        // Three subsystems give 2 * 3 coupling slots plus 13 own ones, 19 arrays, on top of the 14
        // that the host holds.
        const auto withTable = live + kHostArrays + 19;
        EXPECT_EQ(liveArrayCount(), withTable);
        std::mt19937 rng(31);
        for (int t = 0; t < 3; ++t) {
            setInputs(*b, p, randomInputs(rng, p));
            b->setInput(5, {1});
            ASSERT_TRUE(b->outputs(t).ok());
            // The count stays the same over a hit, so each law has to release the temporaries it
            // creates.
            EXPECT_EQ(liveArrayCount(), withTable);
            ASSERT_TRUE(b->update(t).ok());
            EXPECT_EQ(liveArrayCount(), withTable);
        }
        ASSERT_TRUE(b->terminate().ok());
        // terminate() gives back the table; the host's arrays go when b leaves the scope.
        EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    }
    {
        // R_ii + Q2u_ii + B_ii^T P_ii B_ii = 0: the inverse fails after the first slots.
        Params p = coupledSystem({1, 1}, {1, 1}, 1);
        // The sum is 1 + (-1) + 0 * P_ii * 0 = 0, a 1x1 matrix without an inverse.
        p.R.at(0, 0) = 1;
        p.Q2u.at(0, 0) = -1;
        p.B.at(0, 0) = 0;
        auto b = makeBlock("adjblock", p.list());
        ASSERT_TRUE(b->initializeSizes().ok());
        CallOutcome out = b->initializeConditions();
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
        EXPECT_EQ(out.message, "Matrix is singular to working precision.");
        // Slots filled before the error stay in place, and nothing of the half-finished inversion
        // remains beside them. terminate() has to release such a partly filled table.
        EXPECT_EQ(liveArrayCount(), live + kHostArrays + 4 + 4);  // coupling blocks, P_ii .. Q2u_ii
        ASSERT_TRUE(b->terminate().ok());
        EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    }
    EXPECT_EQ(liveArrayCount(), live);
}

TEST(AdjblockExports, OnlyMexFunction)
{
    // One exported name per block library keeps helpers that several blocks share from being bound
    // across libraries loaded together.
    EXPECT_EQ(definedDynamicSymbols(libraryDir() + "/adjblock.so"), (std::vector<std::string>{"mexFunction"}));
}

}  // namespace
}  // namespace blocksim::test
