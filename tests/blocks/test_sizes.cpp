// What mdlInitializeSizes of every block declares, as one table over the four
// S-functions: states, ports with their widths and feedthrough, the extra and
// optional input ports, sample time, work vectors and options; a time-varying
// block the same for any P.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/bench.h"

namespace blocksim::test {
namespace {

// One S-function under test. The adjoint flag picks the parameter list and the port layout,
// timeVarying adds the runs with odd shapes of P, and parameters is the count the block must
// report for a right and for a wrong list.
struct Kind {
    const char* sfunction;
    bool adjoint;
    bool timeVarying;
    int parameters;  // K
};

// The position in this array selects the entry of SizeCase::pwork, so adding or moving a row means
// changing the pwork lists of the cases too.
const Kind kKinds[] = {
    {"adjblock", true, false, 13},
    {"adjblockTv", true, true, 13},
    {"stateblock", false, false, 11},
    {"stateblockTv", false, true, 11},
};

DenseMatrix partition(const std::vector<double>& entries)
{
    DenseMatrix p(1, static_cast<std::int32_t>(entries.size()));
    p.data = entries;
    return p;
}

// The sum is cut to an integer after each addition, so fractions would be lost entry by entry; {1,
// 2, 1} gives 4.
std::int32_t total(const std::vector<double>& entries)
{
    std::int32_t s = 0;
    for (double v : entries) s = static_cast<std::int32_t>(v + s);
    return s;
}

// The index counts subsystems from 1. The optional and extra values are doubles so that a case can
// pass 2.7 or 0.5 and pin how a fraction is read.
struct SizeCase {
    const char* name;
    std::vector<double> N, M;
    double index, optional, extra;
    // In the cases below each further subsystem adds two entries: 15, 17 and 19 for the first
    // block with one, two and three subsystems. Optional and extra ports add none.
    int pwork[4];  // in kKinds order
};

// Valid parameters of `kind` for the case, with P replaced by `P` when given.
std::vector<DenseMatrix> parameters(const Kind& kind, const SizeCase& c, const DenseMatrix* P = nullptr)
{
    const std::int32_t n = total(c.N), m = total(c.M);
    // Needs index >= 1: a 0 would wrap to a huge unsigned value and read past the end of N.
    const auto i = static_cast<std::size_t>(c.index) - 1;
    DenseMatrix A = eye(n), B(n, m, 0.0);
    if (n > 1) A.at(0, 1) = 0.5;
    // B is rarely square, so the diagonal stops at the shorter side: a 4 x 2 B gets two ones.
    for (std::int32_t k = 0; k < std::min(n, m); ++k) B.at(k, k) = 1.0;
    const DenseMatrix p = P != nullptr ? *P : eye(n);
    const DenseMatrix conditions(1, static_cast<std::int32_t>(c.N[i]), 0.5);
    // The lists are positional. The adjoint one has two more n x n matrices between the two m x m
    // ones, which makes 13 entries against 11; P is third in both.
    if (kind.adjoint)
        return {A,
                B,
                p,
                eye(m),
                eye(n),
                eye(n),
                eye(m),
                partition(c.N),
                partition(c.M),
                scalar(c.index),
                conditions,
                scalar(c.optional),
                scalar(c.extra)};
    return {A,
            B,
            p,
            eye(m),
            eye(m),
            partition(c.N),
            partition(c.M),
            scalar(c.index),
            conditions,
            scalar(c.optional),
            scalar(c.extra)};
}

// Expectations come from the case alone, before the block exists. A failed ASSERT leaves just this
// helper, so the caller's loops go on to the next combination.
void expectDeclared(const Kind& kind, const SizeCase& c, int pwork, const std::vector<DenseMatrix>& params)
{
    const std::int32_t n = total(c.N), m = total(c.M);
    const auto i = static_cast<std::size_t>(c.index) - 1;
    const int Ni = static_cast<int>(c.N[i]), Mi = static_cast<int>(c.M[i]);
    // For N = [2 2], M = [1 1] this gives {4, 4, 2, 2} for an adjoint block and {1, 4, 2} for a
    // state block. The feed list must grow in step with it.
    std::vector<int> widths = kind.adjoint ? std::vector<int>{n, n, m, m} : std::vector<int>{Mi, n, m};
    std::vector<bool> feed =
        kind.adjoint ? std::vector<bool>{false, true, true, true} : std::vector<bool>{true, false, false};
    // Just the exact value 1 adds this port, so 2 and 0.5 add nothing. It comes before the
    // optional ports, which fixes their numbers.
    if (c.extra == 1.0) {
        widths.push_back(n);
        feed.push_back(kind.adjoint);
    }
    // The cast truncates: 2.7 gives two ports and 0.5 gives none.
    for (int k = 0; k < static_cast<int>(c.optional); ++k) {
        widths.push_back(Ni);
        feed.push_back(kind.adjoint);
    }

    auto b = makeBlock(kind.sfunction, params);
    const CallOutcome out = b->initializeSizes();
    ASSERT_TRUE(out.ok()) << out.message;
    EXPECT_EQ(b->numSFcnParams(), kind.parameters);
    EXPECT_EQ(b->numContStates(), 0);
    EXPECT_EQ(b->numDiscStates(), Ni);
    // The count must match before the loop, which indexes widths and feed by the block's own port
    // number.
    ASSERT_EQ(b->numInputPorts(), static_cast<int>(widths.size()));
    for (int k = 0; k < b->numInputPorts(); ++k) {
        EXPECT_EQ(b->inputPortWidth(k), widths[static_cast<std::size_t>(k)]) << "port " << k;
        EXPECT_EQ(b->directFeedThrough(k), feed[static_cast<std::size_t>(k)]) << "port " << k;
    }
    ASSERT_EQ(b->numOutputPorts(), 2);
    EXPECT_EQ(b->outputPortWidth(0), Ni);
    EXPECT_EQ(b->outputPortWidth(1), Mi);
    EXPECT_EQ(b->numSampleTimes(), 1);
    EXPECT_EQ(b->numRWork(), 0);
    EXPECT_EQ(b->numIWork(), 0);
    EXPECT_EQ(b->numPWork(), pwork);
    EXPECT_EQ(b->numModes(), 0);
    EXPECT_EQ(b->numNonsampledZCs(), 0);
    EXPECT_EQ(b->options(), 2u);
    ASSERT_TRUE(b->initializeSampleTimes().ok());
    EXPECT_EQ(b->sampleTime(0), 1.0);
    EXPECT_EQ(b->offsetTime(0), 0.0);
}

TEST(Sizes, EveryBlockDeclaresPortsStatesAndTable)
{
    const std::vector<SizeCase> cases = {
        {"example: N = [2 2], M = [1 1], subsystem 2", {2, 2}, {1, 1}, 2, 0, 0, {17, 11, 11, 7}},
        {"switch 1 and two optional", {2, 2}, {1, 1}, 2, 2, 1, {17, 11, 11, 7}},
        {"optional 2.7, switch 2", {2, 2}, {1, 1}, 1, 2.7, 2, {17, 11, 11, 7}},
        {"optional 1, switch 2", {2, 2}, {1, 1}, 1, 1, 2, {17, 11, 11, 7}},
        {"optional 0.5, switch 0.5", {2, 2}, {1, 1}, 1, 0.5, 0.5, {17, 11, 11, 7}},
        {"three states, one control", {1, 3}, {1, 1}, 2, 0, 0, {17, 11, 11, 7}},
        {"one subsystem", {3}, {2}, 1, 0, 0, {15, 9, 9, 5}},
        {"three subsystems", {1, 2, 1}, {1, 1, 2}, 3, 0, 0, {19, 13, 13, 9}},
    };
    for (const auto& c : cases) {
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            const Kind& kind = kKinds[k];
            SCOPED_TRACE(std::string(kind.sfunction) + ", " + c.name);
            expectDeclared(kind, c, c.pwork[k], parameters(kind, c));
            if (!kind.timeVarying) continue;
            // P is never checked: any shape, an empty one included.
            const std::int32_t n = total(c.N);
            // The expectations are the ones used for the valid P. The list outlives the loop body,
            // so passing the address of P is fine.
            for (const DenseMatrix& P : {DenseMatrix(), scalar(3), zeros(0, 5), zeros(n, n + 1), zeros(1, 17)}) {
                SCOPED_TRACE("P " + std::to_string(P.rows) + "x" + std::to_string(P.cols));
                expectDeclared(kind, c, c.pwork[k], parameters(kind, c, &P));
            }
        }
    }
}

// One parameter too few or too many: no error status of the block's own, and
// nothing declared but the expected count.
TEST(Sizes, WrongParameterCountDeclaresNothing)
{
    // The pwork list is left empty because this test does not read it.
    const SizeCase example{"example", {2, 2}, {1, 1}, 2, 0, 0, {}};
    for (const Kind& kind : kKinds) {
        for (int delta : {-1, 1}) {
            SCOPED_TRACE(std::string(kind.sfunction) + " with " + std::to_string(kind.parameters + delta));
            auto params = parameters(kind, example);
            // Shrinking drops the last parameter and growing appends a zero scalar, so an
            // 11-parameter block is given 10 and then 12.
            params.resize(static_cast<std::size_t>(kind.parameters + delta), scalar(0));
            auto b = makeBlock(kind.sfunction, params);
            EXPECT_TRUE(b->initializeSizes().ok());
            EXPECT_EQ(b->errorStatus(), nullptr);
            EXPECT_EQ(b->numSFcnParams(), kind.parameters);
            EXPECT_EQ(b->numDiscStates(), 0);
            EXPECT_EQ(b->numInputPorts(), 0);
            EXPECT_EQ(b->numOutputPorts(), 0);
            EXPECT_EQ(b->numPWork(), 0);
        }
    }
}

}  // namespace
}  // namespace blocksim::test
