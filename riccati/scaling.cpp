// Power-of-two scaling of states and controls, chosen by balancing the symplectic pencil.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "riccati/fortran.h"
#include "riccati/riccati_internal.h"

namespace blocksim::riccati_detail {

// ---- power-of-two scaling ----

namespace {

// Sum over the four groups of entries state i's scale acts on, for a change of 2^k:
// a f^2 + b f^4 + c f^-2 + e f^-4 with f = 2^k.
long double balanceCost(long double a, long double b, long double c, long double e, int k)
{
    const long double f2 = std::ldexp(1.0L, 2 * k);
    return a * f2 + b * f2 * f2 + c / f2 + e / (f2 * f2);
}

}  // namespace

// Balancing of the symplectic pencil under the similarity diag(D^-1, D), which keeps its
// structure: state i's scale d_i multiplies column i of A and row and column i of Q and
// divides row i of A and row and column i of G = B diag(R)^-1 B'. Each sweep picks, per
// state, the power of two that minimises the sum of squares of those entries. Controls
// are then scaled so that the larger of |B~(:, k)| and sqrt|R~(k, k)| is near 1.
Scaling chooseScaling(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R)
{
    const std::int32_t n = A.rows, m = B.cols;
    const auto nz = static_cast<std::size_t>(n);
    Scaling s{std::vector<int>(nz, 0), std::vector<int>(static_cast<std::size_t>(m), 0)};
    std::vector<long double> G(nz * nz, 0.0L);
    for (std::int32_t k = 0; k < m; ++k) {
        const long double r = std::fabs(static_cast<long double>(R.at(k, k)));
        if (r == 0.0L) continue;
        for (std::int32_t j = 0; j < n; ++j) {
            const long double bj = B.at(j, k) / r;
            if (bj == 0.0L) continue;
            for (std::int32_t i = 0; i < n; ++i)
                G[static_cast<std::size_t>(i) + nz * static_cast<std::size_t>(j)] += B.at(i, k) * bj;
        }
    }
    auto sq = [](long double v, int e) { return std::ldexp(v * v, 2 * e); };
    // One common scale first, d^4 ||Q||^2 = ||G||^2 / d^4: the per-state sweeps below move
    // one state against its neighbours and would take long to shift them all together.
    long double qq = 0.0L, gg = 0.0L;
    for (std::int32_t j = 0; j < n; ++j) {
        for (std::int32_t i = 0; i < n; ++i) {
            qq += sq(Q.at(i, j), 0);
            const long double g = G[static_cast<std::size_t>(i) + nz * static_cast<std::size_t>(j)];
            gg += g * g;
        }
    }
    if (qq > 0.0L && gg > 0.0L && std::isfinite(qq) && std::isfinite(gg)) {
        const int common = static_cast<int>(std::lround(std::clamp(std::log2(gg / qq) / 8.0L, -400.0L, 400.0L)));
        std::fill(s.state.begin(), s.state.end(), common);
    }
    for (int sweep = 0; sweep < 20; ++sweep) {
        bool changed = false;
        for (std::int32_t i = 0; i < n; ++i) {
            const int si = s.state[static_cast<std::size_t>(i)];
            long double a = 0.0L, b = 0.0L, c = 0.0L, e = 0.0L;
            for (std::int32_t j = 0; j < n; ++j) {
                const int sj = s.state[static_cast<std::size_t>(j)];
                const long double g = G[static_cast<std::size_t>(i) + nz * static_cast<std::size_t>(j)];
                if (j == i) {
                    b += sq(Q.at(i, i), 2 * si);
                    e += sq(g, -2 * si);
                    continue;
                }
                a += sq(A.at(j, i), si - sj) + sq(Q.at(i, j), si + sj);
                c += sq(A.at(i, j), sj - si) + sq(g, -si - sj);
            }
            if (a + b == 0.0L || c + e == 0.0L || !std::isfinite(a + b + c + e)) continue;
            const long double ratio = std::log2((c + e) / (a + b));
            const int centre = static_cast<int>(std::lround(std::clamp(ratio / 4.0L, -400.0L, 400.0L)));
            int best = 0;
            long double bestCost = balanceCost(a, b, c, e, 0);
            for (int k = centre - 3; k <= centre + 3; ++k) {
                const long double cost = balanceCost(a, b, c, e, k);
                if (cost < 0.9L * bestCost) {
                    best = k;
                    bestCost = cost;
                }
            }
            if (best != 0 && std::abs(si + best) <= 500) {
                s.state[static_cast<std::size_t>(i)] = si + best;
                changed = true;
            }
        }
        if (!changed) break;
    }
    // Control k's column of the pencil holds B~(:, k) (scales with e) and R~(k, k) (with
    // e^2); the larger of the two is brought near 1, so the compression of those columns
    // in the Schur solver sees neither a tiny nor a huge one.
    for (std::int32_t k = 0; k < m; ++k) {
        long double norm2 = 0.0L;
        for (std::int32_t i = 0; i < n; ++i) norm2 += sq(B.at(i, k), -s.state[static_cast<std::size_t>(i)]);
        const long double r = std::fabs(static_cast<long double>(R.at(k, k)));
        long double size = -std::numeric_limits<long double>::infinity();  // log2 of what e must undo
        if (norm2 > 0.0L && std::isfinite(norm2)) size = std::log2(norm2) / 2.0L;
        if (r > 0.0L && std::isfinite(r)) size = std::max(size, std::log2(r) / 2.0L);
        if (std::isfinite(size)) {
            s.input[static_cast<std::size_t>(k)] = -static_cast<int>(std::lround(std::clamp(size, -500.0L, 500.0L)));
        }
    }
    return s;
}

// v * 2^e, or nothing when that would round (a result below the normal range) or overflow.
bool scaleExactly(double v, int e, double& out)
{
    out = std::ldexp(v, e);
    return std::isfinite(out) && std::ldexp(out, -e) == v;
}

// The problem in the scaled coordinates: A~ = D^-1 A D, B~ = D^-1 B E, Q~ = D Q D, R~ = E R E.
// Nothing when some entry would not scale exactly.
std::optional<Problem> scaledProblem(const Problem& p, const Scaling& s)
{
    Problem out{p.A, p.B, p.Q, p.R, p.S};
    const auto ds = [&](std::int32_t i) { return s.state[static_cast<std::size_t>(i)]; };
    const auto es = [&](std::int32_t k) { return s.input[static_cast<std::size_t>(k)]; };
    bool ok = true;
    for (std::int32_t c = 0; c < p.A.cols && ok; ++c) {
        for (std::int32_t r = 0; r < p.A.rows && ok; ++r) {
            ok = scaleExactly(p.A.at(r, c), ds(c) - ds(r), out.A.at(r, c)) &&
                 scaleExactly(p.Q.at(r, c), ds(r) + ds(c), out.Q.at(r, c));
        }
    }
    for (std::int32_t c = 0; c < p.B.cols && ok; ++c) {
        for (std::int32_t r = 0; r < p.B.rows && ok; ++r)
            ok = scaleExactly(p.B.at(r, c), es(c) - ds(r), out.B.at(r, c));
        for (std::int32_t r = 0; r < p.R.rows && ok; ++r)
            ok = scaleExactly(p.R.at(r, c), es(r) + es(c), out.R.at(r, c));
    }
    for (std::int32_t k = 0; k < p.S.cols && ok; ++k) {
        for (std::int32_t r = 0; r < p.S.rows && ok; ++r)
            ok = scaleExactly(p.S.at(r, k), ds(r) + es(k), out.S.at(r, k));
    }
    if (!ok) return std::nullopt;
    return out;
}

namespace {

// Element (r, c) of P times 2^(sign (d_r + d_c)), exactly.
DenseMatrix rescaleState(const DenseMatrix& P, const Scaling& s, int sign)
{
    DenseMatrix out(P.rows, P.cols);
    for (std::int32_t c = 0; c < P.cols; ++c) {
        for (std::int32_t r = 0; r < P.rows; ++r) {
            const int e = s.state[static_cast<std::size_t>(r)] + s.state[static_cast<std::size_t>(c)];
            out.at(r, c) = std::ldexp(P.at(r, c), sign * e);
        }
    }
    return out;
}

}  // namespace

// P = D^-1 P~ D^-1 (an n x n matrix in scaled coordinates back to the user's).
DenseMatrix unscaleStateMatrix(const DenseMatrix& Ps, const Scaling& s)
{
    return rescaleState(Ps, s, -1);
}

DenseMatrix scaleStateMatrix(const DenseMatrix& P, const Scaling& s)
{
    return rescaleState(P, s, 1);
}

// The scaling of a problem, or none (all exponents 0) when it cannot be applied exactly.
std::pair<Scaling, Problem> scaleProblem(const Problem& p)
{
    Scaling s = chooseScaling(p.A, p.B, p.Q, p.R);
    if (auto scaled = scaledProblem(p, s)) return {std::move(s), std::move(*scaled)};
    Scaling none{std::vector<int>(s.state.size(), 0), std::vector<int>(s.input.size(), 0)};
    return {std::move(none), p};
}

}  // namespace blocksim::riccati_detail
