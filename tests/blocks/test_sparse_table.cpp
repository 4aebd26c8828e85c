// Tables of sparse couplings: every slot A_ij and B_ij holds its cut, zero
// blocks included (a -0.0 stays -0.0), however the build orders the cuts, and
// nothing leaks wherever an array creation fails.
#include <cstring>

#include "tests/blocks/state_fixtures.h"

namespace blocksim::test::state {
namespace {

// n = 5, m = 3, N = [2 1 2], M = [1 1 1]. Subsystem 0's row couples only to
// subsystem 1 in A and to none in B; some zero blocks hold -0.0.
std::vector<DenseMatrix> sparseParams(double index)
{
    const DenseMatrix A = rows({{0.9, 0.1, 0.2, -0.0, 0.0},
                                {0.1, 0.8, 0.3, 0.0, -0.0},
                                {0.0, 0.0, 0.7, 0.1, 0.0},
                                {-0.0, 0.0, 0.2, 0.6, 0.1},
                                {0.0, 0.0, 0.0, 0.1, 0.5}});
    const DenseMatrix B = rows({{1.0, -0.0, 0.0}, {0.5, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}, {0.2, 0.0, 0.5}});
    DenseMatrix P = eye(5);
    return {A,
            B,
            P,
            eye(3),
            zeros(3, 3),
            row({2, 1, 2}),
            row({1, 1, 1}),
            scalar(index),
            index == 2 ? row({1}) : row({1, -1}),
            scalar(0),
            scalar(0)};
}

bool sameBits(const DenseMatrix& a, const DenseMatrix& b)
{
    return a.rows == b.rows && a.cols == b.cols &&
           std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(double)) == 0;
}

TEST(SparseTable, EveryCouplingSlotHoldsItsCut)
{
    const std::int32_t so[] = {0, 2, 3}, co[] = {0, 1, 2}, N[] = {2, 1, 2};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto params = sparseParams(i + 1);
        auto b = readyBlock("stateblock", params, true);
        ASSERT_NE(b, nullptr);
        for (int j = 0; j < 3; ++j) {
            EXPECT_TRUE(sameBits(slot(*b, j), ref::block(params[pA], so[i], so[j], N[i], N[j]))) << "A_" << i << j;
            EXPECT_TRUE(sameBits(slot(*b, 3 + j), ref::block(params[pB], so[i], co[j], N[i], 1))) << "B_" << i << j;
        }
        ASSERT_TRUE(b->terminate().ok());
    }
}

TEST(SparseTable, NothingLeaksWhereverCreationFails)
{
    expectNoLeakWhereverCreationFails("stateblock", sparseParams(1));
}

}  // namespace
}  // namespace blocksim::test::state
