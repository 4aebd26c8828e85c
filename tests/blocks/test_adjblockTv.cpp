// adjblockTv through the bench: sizes without a P check, the P-free table, the
// choice of the Riccati block by time, and agreement with adjblock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/blocks/adjoint_bench.h"

namespace blocksim::test {
namespace {

// Runs the block through its life on the bench: parameters gathered in Params, started() to bring
// it up, then for each sample hit the inputs, outputs(t) and update(t), and terminate() at the
// end. P plays no part in the size checks or the stored table, so a P that is too small shows up
// during a hit, as the message below from outputs or update. Expected values come from hand-worked
// numbers, from a second instance of the same block, or from adjblock given the matching
// stationary P. The state moves in update, so a hit's outputs are compared with the state that the
// previous update left.
const char* const kOutside = "Submatrix borders exceed matrix dimensions.";

// A P holding the N_i x N_i block `own` at columns 2k .. 2k + N_i - 1 for
// k = 0 .. samples - 1 (N_i <= 2, so the blocks do not overlap).
Mat repeated(const Mat& own, std::int32_t samples)
{
    // Width is two columns per sample even when own has one: for N_i = 1 the odd columns are left
    // unwritten. With N_i = 3 the last sample would write at column 2 * samples, past the end,
    // hence the limit above.
    Mat p(own.rows, 2 * samples);
    for (std::int32_t k = 0; k < samples; ++k)
        for (std::int32_t c = 0; c < own.cols; ++c)
            for (std::int32_t r = 0; r < own.rows; ++r) p.at(r, 2 * k + c) = own.at(r, c);
    return p;
}

// ---------------------------------------------------------------- messages (sizes: test_sizes.cpp)

TEST(AdjblockTvSizes, MessagesNeverMentionP)
{
    // Starts from a valid parameter list and swaps entries by position: 0 A, 1 B, 2 P, 3 R, 4 Q1x,
    // 5 Q2x, 6 Q2u, 7 N, 8 M, 9 index, 10 conditions, 11 optional inputs.
    auto with = [](std::initializer_list<std::pair<std::size_t, Mat>> changes) {
        auto list = exampleSystem().list();
        for (const auto& [k, v] : changes) list[k] = v;
        return list;
    };
    struct Case {
        const char* name;
        std::vector<Mat> p;
        // A null message means that the sizes must be accepted.
        const char* message;
    };
    // The first four cases spoil P together with another matrix and expect the other matrix's
    // message; the last two spoil P alone and expect success. The first also spoils R, which fixes
    // the order: A is reported before R.
    const Case cases[] = {
        {"A, R and P not square", with({{0, zeros(4, 3)}, {3, zeros(2, 3)}, {2, zeros(4, 3)}}),
         "States matrix A must be square."},
        {"B rows, P not square", with({{1, zeros(3, 2)}, {2, zeros(2, 3)}}), "The M-dimension of matrix B is invalid."},
        {"R and P not square", with({{3, zeros(2, 3)}, {2, zeros(4, 3)}}), "Criterion matrix R must be square."},
        {"R 3x3, P 3x3", with({{3, eye(3)}, {2, eye(3)}}), "Criterion matrix R dimensions are invalid"},
        {"Q1x", with({{4, eye(3)}}), "Criterion matrix Q1x dimensions are invalid."},
        {"Q2x", with({{5, zeros(4, 3)}}), "Criterion matrix Q2x must be square."},
        {"Q2u", with({{6, eye(3)}}), "Criterion matrix Q2u dimensions are invalid."},
        {"N sum", with({{7, row({2, 3})}}), "The sum of elements in N is not equal to the number of states."},
        {"M column", with({{8, rows({{1}, {1}})}}), "M must be a row vector."},
        {"index", with({{9, scalar(3)}}), "Invalid subsytem index."},
        {"conditions", with({{10, row({1, 2, 3})}}), "Invalid number of terminal conditions."},
        {"optional", with({{11, scalar(-0.1)}}), "Optional inputs parameter must be positive or zero."},
        {"P 4x3 alone", with({{2, zeros(4, 3)}}), nullptr},
        {"P 3x3 alone", with({{2, eye(3)}}), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = makeBlock("adjblockTv", c.p);
        CallOutcome out = b->initializeSizes();
        if (c.message == nullptr) {
            EXPECT_TRUE(out.ok()) << out.message;
            continue;
        }
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorStatus);
        EXPECT_EQ(out.message, c.message);
        // A refused block must not have declared ports or work pointers before it failed.
        EXPECT_EQ(b->numInputPorts(), 0);
        EXPECT_EQ(b->numPWork(), 0);
    }
}

// ---------------------------------------------------------------- table

TEST(AdjblockTvTable, PFreeEntriesInOrder)
{
    // N = [2 1], M = [1 2], subsystem 2: n = 3, m = 3, so(1) = 2, co(1) = 1.
    Params p = coupledSystem({2, 1}, {1, 2}, 2);
    // Subsystem 2 has one state, so it takes a single terminal condition, and this value must come
    // back as the initial state.
    p.conditions = row({0.75});
    std::mt19937 rng(3);
    std::vector<Mat> first;
    // An empty P, a scalar and a 5 x 40 matrix, the last two with sizes unrelated to n = 3: the
    // block must start with each and build the same table.
    for (const Mat& P : {zeros(0, 0), scalar(4), randomMatrix(rng, 5, 40, 1.0)}) {
        Params q = p;
        q.P = P;
        auto b = started(q, "adjblockTv");
        ASSERT_EQ(b->numPWork(), 11);
        EXPECT_EQ(values(b->states()), Vec{0.75});
        std::vector<Mat> table;
        // Read the slots before terminate(), which releases the table's arrays.
        for (std::int32_t k = 0; k < 11; ++k) table.push_back(slot(*b, k));
        b->terminate();
        // The first pass supplies the reference table; later passes are compared with it entry by
        // entry.
        if (first.empty()) {
            first = table;
            continue;
        }
        for (std::int32_t k = 0; k < 11; ++k) expectSameMatrix(table[k], first[k], "entry " + std::to_string(k));
    }
    // The digits count subsystems from zero, so 1 is subsystem 2 and A_10 couples it to subsystem
    // 1.
    const char* names[] = {"A_10",   "A_11",   "B_10",   "B_11", "R_11", "Q2x_11",
                           "Q2u_11", "A_11^T", "B_11^T", "I_1",  "Z_1"};
    // Offsets follow from so = 2 and co = 1: A_10 is row 2, columns 0 to 1, and B_11 is row 2,
    // columns 1 to 2. A_11 is 1 x 1, so its transpose is expected as the same block, while B_11 is
    // 1 x 2 and needs tr(). I_1 has the size of the states, Z_1 that of the controls.
    const Mat expected[] = {block(p.A, 2, 0, 1, 2),
                            block(p.A, 2, 2, 1, 1),
                            block(p.B, 2, 0, 1, 1),
                            block(p.B, 2, 1, 1, 2),
                            block(p.R, 1, 1, 2, 2),
                            block(p.Q2x, 2, 2, 1, 1),
                            block(p.Q2u, 1, 1, 2, 2),
                            block(p.A, 2, 2, 1, 1),
                            tr(block(p.B, 2, 1, 1, 2)),
                            eye(1),
                            zeros(2, 2)};
    for (std::size_t k = 0; k < 11; ++k) expectSameMatrix(first[k], expected[k], names[k]);
}

// ---------------------------------------------------------------- laws

// N = [1], M = [1], A = 2, B = 1, R = 1, Q1x = 0, Q2x = 0.5, Q2u = 1, lambda_0 = 1.
Params scalarSystem(Mat P)
{
    Params p;
    p.A = scalar(2);
    p.B = scalar(1);
    p.P = std::move(P);
    p.R = scalar(1);
    p.Q1x = scalar(0);
    p.Q2x = scalar(0.5);
    p.Q2u = scalar(1);
    p.N = {1};
    p.M = {1};
    p.conditions = row({1});
    return p;
}

// Ports in order: e = 0.25, x = 2, g = 0.5, u = 1. With one subsystem there are no interaction
// sums, so these and the state settle the result.
void setScalarInputs(BlockInstance& b)
{
    b.setInput(0, {0.25});
    b.setInput(1, {2});
    b.setInput(2, {0.5});
    b.setInput(3, {1});
}

TEST(AdjblockTvLaw, WorkedExampleAndItsEnd)
{
    // Taken before the inner scope, whose end destroys the block, so the final count can show that
    // the host's arrays went too.
    const auto live = liveArrayCount();
    {
        auto b = started(scalarSystem(row({3, 7, 5})), "adjblockTv");
        setScalarInputs(*b);
        // Nine table entries: the eleven of the two-subsystem table less the two that couple to
        // another subsystem, one from A and one from B.
        const auto withTable = live + kHostArrays + 9;
        EXPECT_EQ(liveArrayCount(), withTable);
        // Up to the last bits: 1e-15 relative.
        struct Hit {
            double lambda, y, next;
        } hits[] = {{1, -0.1, 0.65}, {0.65, -3.0 / 140, 47.0 / 140}};
        for (int t = 0; t < 2; ++t) {
            SCOPED_TRACE("t = " + std::to_string(t));
            ASSERT_TRUE(b->outputs(t).ok());
            expectClose(values(b->output(0)), {hits[t].lambda}, 1e-15, "lambda_i");
            expectClose(values(b->output(1)), {hits[t].y}, 1e-15, "y_i");
            ASSERT_TRUE(b->update(t).ok());
            expectClose(values(b->states()), {hits[t].next}, 1e-15, "next");
            // Temporaries made during a hit must be gone by its end, or the count would climb with
            // every sample.
            EXPECT_EQ(liveArrayCount(), withTable);
        }
        CallOutcome out = b->outputs(2);
        // A hit outside P arrives as ErrorCall, unlike the ErrorStatus of a refused size check.
        // The failing call must still give back its temporaries, as the count below checks.
        EXPECT_EQ(out.kind, CallOutcome::Kind::ErrorCall);
        EXPECT_EQ(out.message, kOutside);
        EXPECT_EQ(liveArrayCount(), withTable);
        ASSERT_TRUE(b->terminate().ok());
        EXPECT_EQ(liveArrayCount(), live + kHostArrays);
    }
    EXPECT_EQ(liveArrayCount(), live);
}

TEST(AdjblockTvLaw, TimeTruncatesToTheSample)
{
    // P_i(k) = 3, 5, 11 for k = 0, 1, 2 (the odd columns are never read).
    const Mat P = row({3, 7, 5, 9, 11, 13});
    // A new block per use, so that each case starts from state 1 whatever the earlier ones did.
    auto fresh = [&] {
        auto b = started(scalarSystem(P), "adjblockTv");
        setScalarInputs(*b);
        return b;
    };
    struct Case {
        double t;
        int sample;  // -1: outside P
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Truncation is toward zero, so -0.5 still selects sample 0 while -1 is outside. The large
    // values guard the conversion to a column: 3e9 does not fit 32 bits, and -2147483648 does, but
    // doubling it in 32 bits would wrap to column 0 and pass for sample 0.
    const Case cases[] = {
        {0.5, 0},
        {-0.5, 0},
        {1.999, 1},
        {2.5, 2},
        {2.999, 2},
        {3, -1},
        {-1, -1},
        {-2.5, -1},
        {inf, -1},
        {-inf, -1},
        {std::numeric_limits<double>::quiet_NaN(), -1},
        {3e9, -1},
        {-3e9, -1},
        {2147483647.0, -1},
        {-2147483648.0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("t = " + std::to_string(c.t));
        auto b = fresh();
        if (c.sample < 0) {
            EXPECT_EQ(b->outputs(c.t).message, kOutside);
            // update must refuse the time on its own account and leave the state as it was.
            EXPECT_EQ(b->update(c.t).message, kOutside);
            EXPECT_EQ(values(b->states()), Vec{1});
            b->terminate();
            continue;
        }
        auto reference = fresh();
        ASSERT_TRUE(b->outputs(c.t).ok());
        ASSERT_TRUE(reference->outputs(c.sample).ok());
        // Exact equality is fair here: both instances run the same arithmetic on the same block of
        // P.
        EXPECT_EQ(values(b->output(1)), values(reference->output(1)));
        ASSERT_TRUE(b->update(c.t).ok());
        ASSERT_TRUE(reference->update(c.sample).ok());
        EXPECT_EQ(values(b->states()), values(reference->states()));
        b->terminate();
        reference->terminate();
    }
}

// Each hit against adjblock given the block that the time selects as P_ii and
// the same state: two columns per sample, rows from 0, whatever N_i.
TEST(AdjblockTvLaw, TwoColumnsPerSampleWhateverNi)
{
    struct Case {
        const char* name;
        std::vector<std::int32_t> N, M;
        double index;
        std::int32_t columns;
        int lastHit;
    };
    // The last hit is the largest t with 2t + N_i within the columns: 2 * 4 + 2 = 10, 2 * 2 + 1 =
    // 5, 2 * 3 + 3 = 9. With N_i = 3, sample t ends on column 2t + 2, where sample t + 1 begins.
    const Case cases[] = {
        {"N_i = 2, 2 x 10", {2}, {1}, 1, 10, 4},
        {"N_i = 1, 1 x 5", {1}, {1}, 1, 5, 2},
        {"N_i = 3 overlapping, 3 x 9", {3}, {2}, 1, 9, 3},
        {"second of two subsystems, 2 x 10", {1, 2}, {1, 1}, 2, 10, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Params p = coupledSystem(c.N, c.M, c.index, 41);
        const std::int32_t Ni = p.Ni(), si = p.so(p.i());
        std::mt19937 rng(43);
        const Mat series = randomMatrix(rng, Ni, c.columns, 1.0);
        Params tv = p;
        tv.P = series;
        auto b = started(tv, "adjblockTv");
        // Goes one hit past the last, where the block would run over the final column and the call
        // must fail.
        for (int t = 0; t <= c.lastHit + 1; ++t) {
            SCOPED_TRACE("t = " + std::to_string(t));
            const Inputs in = randomInputs(rng, p);
            setInputs(*b, p, in);
            if (t == c.lastHit + 1) {
                EXPECT_EQ(b->outputs(t).message, kOutside);
                break;
            }
            Params stationary = p;
            // The rest of P stays zero. The series has its rows from 0, whereas the stationary P
            // wants the block at the subsystem's own offset, 1 in the last case.
            stationary.P = zeros(p.A.rows, p.A.rows);
            for (std::int32_t r = 0; r < Ni; ++r)
                for (std::int32_t k = 0; k < Ni; ++k) stationary.P.at(si + r, si + k) = series.at(r, 2 * t + k);
            stationary.conditions = Mat(1, Ni);
            // The twin is rebuilt at every hit from the block's present state, so rounding
            // differences do not pile up and a mismatch points to this hit.
            stationary.conditions.data = values(b->states());
            auto twin = started(stationary);
            setInputs(*twin, p, in);
            ASSERT_TRUE(b->outputs(t).ok());
            ASSERT_TRUE(twin->outputs(t).ok());
            expectClose(values(b->output(1)), values(twin->output(1)), 1e-12, "y_i");
            ASSERT_TRUE(b->update(t).ok());
            ASSERT_TRUE(twin->update(t).ok());
            // A tolerance, not equality: adjblock adds the terms of the next state in another
            // order, so the last bits may differ.
            expectClose(values(b->states()), values(twin->states()), 1e-12, "next");
            twin->terminate();
        }
        b->terminate();
    }
}

TEST(AdjblockTvLaw, RepeatedStationaryBlockFollowsAdjblock)
{
    // Two subsystems, switch on, one optional input, 25 hits, each block on its
    // own state: outputs and states agree to 1e-12 relative.
    const std::int32_t hits = 25;
    for (double index : {1.0, 2.0}) {
        SCOPED_TRACE("index " + std::to_string(index));
        Params p = coupledSystem({2, 1}, {1, 1}, index, 47);
        p.extra = 1;
        p.optional = scalar(1);
        const std::int32_t Ni = p.Ni(), si = p.so(p.i());
        Params tv = p;
        // Index 1 takes the 2 x 2 block at offset 0, index 2 the 1 x 1 block at offset 2; 25 hits
        // need 50 columns.
        tv.P = repeated(block(p.P, si, si, Ni, Ni), hits);
        auto stationary = started(p);
        auto b = started(tv, "adjblockTv");
        std::mt19937 rng(53);
        for (int t = 0; t < hits; ++t) {
            SCOPED_TRACE("t = " + std::to_string(t));
            const Inputs in = randomInputs(rng, p);
            // Drawn once per hit and given to both blocks, since separate draws would feed them
            // different optional inputs. Port 5 is the optional one because the extra input holds
            // port 4.
            const Vec r = randomMatrix(rng, Ni, 1, 0.1).data;
            for (auto* x : {stationary.get(), b.get()}) {
                setInputs(*x, p, in);
                x->setInput(5, r);
                ASSERT_TRUE(x->outputs(t).ok());
            }
            expectClose(values(b->output(0)), values(stationary->output(0)), 1e-12, "lambda_i");
            expectClose(values(b->output(1)), values(stationary->output(1)), 1e-12, "y_i");
            ASSERT_TRUE(stationary->update(t).ok());
            ASSERT_TRUE(b->update(t).ok());
            expectClose(values(b->states()), values(stationary->states()), 1e-12, "next");
        }
        stationary->terminate();
        b->terminate();
    }
}

TEST(AdjblockTvLaw, SingleSubsystemServedWithAndWithoutExtraInput)
{
    // Against adjblock with the same block: with N_i = 2 and the switch off the
    // written law would multiply by the 1 x 1 zero.
    for (std::int32_t states : {1, 2})
        for (double extra : {0.0, 1.0}) {
            SCOPED_TRACE("N_i " + std::to_string(states) + " switch " + std::to_string(extra));
            Params p = coupledSystem({states}, {1}, 1, 59);
            p.extra = extra;
            Params tv = p;
            // With a single subsystem the whole P is the own block, so no cutting is needed.
            tv.P = repeated(p.P, 4);
            auto stationary = started(p);
            auto b = started(tv, "adjblockTv");
            std::mt19937 rng(61);
            for (int t = 0; t < 4; ++t) {
                const Inputs in = randomInputs(rng, p);
                for (auto* x : {stationary.get(), b.get()}) {
                    setInputs(*x, p, in);
                    ASSERT_TRUE(x->outputs(t).ok());
                    ASSERT_TRUE(x->update(t).ok());
                }
                expectClose(values(b->output(1)), values(stationary->output(1)), 1e-12, "y_i");
                expectClose(values(b->states()), values(stationary->states()), 1e-12, "next");
            }
            stationary->terminate();
            b->terminate();
        }
}

TEST(AdjblockTvExports, OnlyMexFunction)
{
    // The host enters a MEX library through mexFunction; any other exported name could clash with
    // one from another library in the same process.
    EXPECT_EQ(definedDynamicSymbols(libraryDir() + "/adjblockTv.so"), (std::vector<std::string>{"mexFunction"}));
}

}  // namespace
}  // namespace blocksim::test
