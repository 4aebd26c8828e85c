/*
 * Runs the Riccati recursion backwards from a terminal weight F over K steps, either for one
 * system or for each diagonal block of a partitioned one. The single-system routine iterates in
 * scaled coordinates and stores each result in the caller's units. The partitioned routine calls
 * it once per subsystem, then stacks the resulting layouts by rows into one matrix. Errors from a
 * subsystem are raised again with text naming that subsystem.
 */
#include "riccati/riccati.h"

// The finite-horizon difference series.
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

namespace blocksim {

using namespace riccati_detail;

std::vector<DenseMatrix> riccatiDifferenceSeries(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q,
                                                 const DenseMatrix& R, const DenseMatrix& F, int K)
{
    if (K < 1) fail("the horizon K must be at least 1 (is " + std::to_string(K) + ")");
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkStateSquare(F, "F", A.rows);
    checkFinite(A, "A");
    checkFinite(B, "B");
    checkFinite(Q, "Q");
    checkFinite(R, "R");
    checkFinite(F, "F");
    checkSymmetric(Q, "Q");
    checkSymmetric(R, "R");
    checkSymmetric(F, "F");

    // The recursion runs on the scaled problem: powers of two commute with rounding, so
    // the values are the unscaled ones, but intermediate terms stay within range.
    Problem original{A, B, Q, R, DenseMatrix()};
    Scaling scaling = chooseScaling(A, B, Q, R);
    std::optional<Problem> scaled = scaledProblem(original, scaling);
    DenseMatrix Fs(F.rows, F.cols);
    bool exact = scaled.has_value();
    // Entry (r, c) takes the sum of the two state exponents, so exponents 3 and -1 give a factor
    // of 2^2. The first entry that cannot be scaled exactly ends both loops.
    for (std::int32_t c = 0; c < F.cols && exact; ++c) {
        for (std::int32_t r = 0; r < F.rows && exact; ++r) {
            exact = scaleExactly(
                F.at(r, c), scaling.state[static_cast<std::size_t>(r)] + scaling.state[static_cast<std::size_t>(c)],
                Fs.at(r, c));
        }
    }
    // All-or-nothing: if the problem or F does not scale exactly, everything reverts to the given
    // values with zero exponents, so the unscaling below still applies unchanged.
    if (!exact) {
        scaling = Scaling{std::vector<int>(scaling.state.size(), 0), std::vector<int>(scaling.input.size(), 0)};
        scaled = original;
        Fs = F;
    }
    // Index k holds the matrix of step k, so K = 3 gives four entries, with F itself at index 3.
    std::vector<DenseMatrix> series(static_cast<std::size_t>(K) + 1);
    series.back() = F;
    DenseMatrix current = std::move(Fs);
    for (int k = K - 1; k >= 0; --k) {
        const auto idx = static_cast<std::size_t>(k);
        try {
            current = riccatiMap(scaled->A, scaled->B, scaled->Q, scaled->R, current);
        } catch (const RiccatiError& e) {
            fail(std::string(e.what()) + " at step k = " + std::to_string(k));
        }
        // Rounding would otherwise let P_k drift from symmetric over long horizons.
        symmetrise(current);
        // Only the stored copy is unscaled; `current` stays scaled because the next step feeds on
        // it.
        series[idx] = unscaleStateMatrix(current, scaling);
        // Both are tested because a finite scaled matrix can still overflow once it is unscaled.
        if (!allFinite(current) || !allFinite(series[idx])) {
            fail("the Riccati difference series overflowed at step k = " + std::to_string(k));
        }
    }
    return series;
}

DenseMatrix localSeriesLayout(const DenseMatrix& A, const DenseMatrix& B, const DenseMatrix& Q, const DenseMatrix& R,
                              const DenseMatrix& F, int K, const std::vector<std::int32_t>& N,
                              const std::vector<std::int32_t>& M, bool reversed)
{
    if (K < 1) fail("the horizon K must be at least 1 (is " + std::to_string(K) + ")");
    checkSystem(A, B, R);
    checkStateSquare(Q, "Q", A.rows);
    checkStateSquare(F, "F", A.rows);
    checkPartition(A, B, N, M);
    // Keeps 2 * K, the column count of the output, within 32 bits.
    if (K > std::numeric_limits<std::int32_t>::max() / 2) {
        fail("a series of " + std::to_string(K) + " samples is too long to lay out");
    }
    // Every layout is checked before the first series runs.
    for (std::size_t i = 0; i < N.size(); ++i) {
        if (N[i] > 2) {
            // These offsets serve only the error message, which locates the offending subsystem.
            std::int32_t r0 = 0, c0 = 0;
            for (std::size_t j = 0; j < i; ++j) {
                r0 += N[j];
                c0 += M[j];
            }
            fail(subsystemText(i, r0, N[i], c0, M[i]) + "a series for a subsystem of " + std::to_string(N[i]) +
                 " states cannot be laid out two columns per sample (only 1 or 2 states)");
        }
    }
    DenseMatrix out(A.rows, 2 * K);
    // Running state and input offsets: with N = {2, 1} and M = {1, 1}, the second subsystem starts
    // at state 2 and input 1.
    std::int32_t r0 = 0, c0 = 0;
    for (std::size_t i = 0; i < N.size(); ++i) {
        const std::int32_t ni = N[i], mi = M[i];
        DenseMatrix layout;
        try {
            // Only diagonal blocks are passed on, so coupling between subsystems does not affect
            // the result.
            const std::vector<DenseMatrix> series = riccatiDifferenceSeries(
                blockOf(A, r0, r0, ni, ni), blockOf(B, r0, c0, ni, mi), blockOf(Q, r0, r0, ni, ni),
                blockOf(R, c0, c0, mi, mi), blockOf(F, r0, r0, ni, ni), K);
            layout = reversed ? layoutSeriesReversed(series) : layoutSeriesForward(series);
        } catch (const RiccatiError& e) {
            fail(subsystemText(i, r0, ni, c0, mi) + e.what());
        }
        for (std::int32_t c = 0; c < layout.cols; ++c)
            for (std::int32_t r = 0; r < ni; ++r) out.at(r0 + r, c) = layout.at(r, c);
        r0 += ni;
        c0 += mi;
    }
    return out;
}

}  // namespace blocksim
