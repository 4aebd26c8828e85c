/*
 * Evaluates the quadratic cost of a trajectory and finds the trajectory that minimises it by one
 * dense linear solve. The solve stacks dynamics, control stationarity and costate equations for
 * the whole horizon into a square system, then copies states and controls out and drops the
 * costates. The cost exists in a dense form and a sparse one for repeated use; the sparse form
 * takes weights from costWeights built for the same problem and falls back to the dense form on
 * non-finite records.
 */
#include "coord/centralised.h"

#include <stdexcept>

#include "coord/dense.h"

namespace blocksim::coord {

namespace {

double quadratic(const DenseMatrix& W, const std::vector<double>& v)
{
    double s = 0.0;
    for (int r = 0; r < W.rows; ++r) {
        double t = 0.0;
        for (int c = 0; c < W.cols; ++c) t += W.at(r, c) * v[static_cast<std::size_t>(c)];
        s += v[static_cast<std::size_t>(r)] * t;
    }
    return s;
}

std::vector<double> row(const DenseMatrix& X, int k)
{
    std::vector<double> out(static_cast<std::size_t>(X.cols));
    for (int c = 0; c < X.cols; ++c) out[static_cast<std::size_t>(c)] = X.at(k, c);
    return out;
}

// quadratic(W, row k of X) over W's nonzero elements.
double sparseQuadratic(const SparseRows& W, const DenseMatrix& X, int k)
{
    double s = 0.0;
    for (int r = 0; r < X.cols; ++r) {
        // Sums in the same row order as quadratic, so leaving out zero products does not change
        // the rounding. A row without nonzeros has equal start entries and leaves t at 0.
        double t = 0.0;
        for (std::size_t e = W.start[static_cast<std::size_t>(r)]; e < W.start[static_cast<std::size_t>(r) + 1]; ++e) {
            t += W.value[e] * X.at(k, static_cast<int>(W.column[e]));
        }
        s += X.at(k, r) * t;
    }
    return s;
}

}  // namespace

CostWeights costWeights(const Problem& p)
{
    return CostWeights{sparseRows(p.Q), sparseRows(add(p.R, p.Q2u)), sparseRows(p.F)};
}

double cost(const Problem& p, const CostWeights& w, const DenseMatrix& X, const DenseMatrix& U)
{
    // 0 * Inf is NaN: a record that is not finite takes every product.
    if (!allFinite(X) || !allFinite(U)) return cost(p, X, U);
    double J = 0.0;
    for (int k = 0; k < p.K; ++k) J += sparseQuadratic(w.Q, X, k) + sparseQuadratic(w.Rbar, U, k);
    return J + sparseQuadratic(w.F, X, p.K);
}

double cost(const Problem& p, const DenseMatrix& X, const DenseMatrix& U)
{
    const DenseMatrix Rbar = add(p.R, p.Q2u);
    double J = 0.0;
    // Controls are read for k < K only, so an extra last row in U has no effect; the final state
    // is weighted by F instead of Q.
    for (int k = 0; k < p.K; ++k) J += quadratic(p.Q, row(X, k)) + quadratic(Rbar, row(U, k));
    return J + quadratic(p.F, row(X, p.K));
}

Trajectory solveCentralised(const Problem& p)
{
    const int n = p.n(), m = p.m(), K = p.K;
    // Widened before multiplying by K, and checked before the narrowing to int and the allocation
    // of size * size elements.
    const long long unknowns = static_cast<long long>(2 * n + m) * K;
    if (unknowns > kMaxCentralisedUnknowns) {
        throw std::runtime_error("the centralised solution is computed densely and takes at most " +
                                 std::to_string(kMaxCentralisedUnknowns) +
                                 " unknowns ((2n + m) K = " + std::to_string(unknowns) + ")");
    }
    const int size = static_cast<int>(unknowns);
    // Column offsets of the unknowns. With n = 2, m = 1, K = 3 the states take columns 0 to 5, the
    // controls 6 to 8 and the costates 9 to 14, 15 in all.
    auto xi = [&](int k) { return (k - 1) * n; };                  // x(k), k = 1 .. K
    auto ui = [&](int k) { return n * K + k * m; };                // u(k), k = 0 .. K-1
    auto pi = [&](int k) { return n * K + m * K + (k - 1) * n; };  // costate p(k), k = 1 .. K
    const DenseMatrix Rbar = add(p.R, p.Q2u);
    DenseMatrix H(size, size);
    DenseMatrix rhs(size, 1);
    int eq = 0;
    // x(k+1) - A x(k) - B u(k) = z(k)
    for (int k = 0; k < K; ++k, eq += n) {
        for (int r = 0; r < n; ++r) {
            H.at(eq + r, xi(k + 1) + r) = 1.0;
            double known = p.z.at(k, r);
            for (int c = 0; c < n; ++c) {
                // x(0) is given and has no column (xi(0) would be -n), so A x(0) moves to the
                // right-hand side.
                if (k == 0) {
                    known += p.A.at(r, c) * p.x0[static_cast<std::size_t>(c)];
                } else {
                    H.at(eq + r, xi(k) + c) = -p.A.at(r, c);
                }
            }
            for (int c = 0; c < m; ++c) H.at(eq + r, ui(k) + c) = -p.B.at(r, c);
            rhs.at(eq + r, 0) = known;
        }
    }
    // (R + Q2u) u(k) + B' p(k+1) = 0
    for (int k = 0; k < K; ++k, eq += m) {
        for (int r = 0; r < m; ++r) {
            for (int c = 0; c < m; ++c) H.at(eq + r, ui(k) + c) = Rbar.at(r, c);
            for (int c = 0; c < n; ++c) H.at(eq + r, pi(k + 1) + c) = p.B.at(c, r);
        }
    }
    // Q x(k) + A' p(k+1) - p(k) = 0 for k < K; F x(K) - p(K) = 0
    for (int k = 1; k <= K; ++k, eq += n) {
        for (int r = 0; r < n; ++r) {
            H.at(eq + r, pi(k) + r) = -1.0;
            for (int c = 0; c < n; ++c) {
                // The last step has no p(K+1), whose columns would start at size, so F replaces Q
                // and the A' term is skipped.
                H.at(eq + r, xi(k) + c) = k < K ? p.Q.at(r, c) : p.F.at(r, c);
                if (k < K) H.at(eq + r, pi(k + 1) + c) += p.A.at(c, r);
            }
        }
    }
    DenseMatrix s;
    if (!solve(H, rhs, s)) throw std::runtime_error("the centralised optimality system is singular");
    // The residual needs the original H and rhs, so solve must leave both unchanged. If the
    // correction cannot be solved for, the first solution stands.
    DenseMatrix residual = subtract(rhs, multiply(H, s));
    DenseMatrix correction;
    if (solve(H, residual, correction)) s = add(s, correction);

    Trajectory t{DenseMatrix(K + 1, n), DenseMatrix(K, m)};
    // Row 0 comes from the problem because the solution vector starts at x(1).
    for (int r = 0; r < n; ++r) t.X.at(0, r) = p.x0[static_cast<std::size_t>(r)];
    for (int k = 1; k <= K; ++k) {
        for (int r = 0; r < n; ++r) t.X.at(k, r) = s.at(xi(k) + r, 0);
    }
    for (int k = 0; k < K; ++k) {
        for (int r = 0; r < m; ++r) t.U.at(k, r) = s.at(ui(k) + r, 0);
    }
    return t;
}

}  // namespace blocksim::coord
