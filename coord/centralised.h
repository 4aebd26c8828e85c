// The centralised optimum of a coordination problem, computed directly: the dense
// optimality (KKT) system of the whole horizon, solved by LU with one step of iterative
// refinement. The reference the iteration's fixed point is checked against.
#pragma once

#include "coord/dense.h"
#include "coord/problem.h"

namespace blocksim::coord {

struct Trajectory {
    DenseMatrix X;  // (K+1) x n, row k = x(k)
    DenseMatrix U;  // K x m, row k = u(k)
};

// The largest problem solveCentralised takes: (2n + m) K unknowns.
inline constexpr long long kMaxCentralisedUnknowns = 6000;

// Throws std::runtime_error when the system is too large or singular.
Trajectory solveCentralised(const Problem& problem);

// J = sum_{k<K} (x'Qx + u'(R + Q2u)u) + x_K' F x_K for X with K+1 rows and U with at
// least K rows.
double cost(const Problem& problem, const DenseMatrix& X, const DenseMatrix& U);

// The cost's weights with their zero elements left out, for a cost taken every pass.
struct CostWeights {
    SparseRows Q, Rbar, F;
};
CostWeights costWeights(const Problem& problem);
// cost(problem, X, U) bit for bit, over the weights' nonzero elements alone when X and U
// are finite.
double cost(const Problem& problem, const CostWeights& weights, const DenseMatrix& X, const DenseMatrix& U);

}  // namespace blocksim::coord
