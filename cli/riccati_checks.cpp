/*
 * Checks option values for a Riccati run and collects the extra results a caller asks for.
 * Rejected option values raise UsageError with the option named in the text. The series checks
 * stop an oversized request before the work starts, while the extras are built from a gain and
 * solutions that already exist. Nothing here keeps state between calls.
 */
#include "cli/riccati_checks.h"

#include <cmath>

#include "cli/options.h"
#include "engine/base/files.h"
#include "engine/base/message_text.h"
#include "engine/base/number_text.h"

namespace blocksim::cli {

// Row and column vectors are both accepted, as is a single 1x1 value, and entries keep their
// stored order.
std::vector<std::int32_t> partitionOption(const std::string& option, const DenseMatrix& V, int least)
{
    if (V.rows > 1 && V.cols > 1) {
        throw UsageError("option '" + option + "' must be a vector, got a " + std::to_string(V.rows) + "x" +
                         std::to_string(V.cols) + " matrix");
    }
    if (V.data.empty()) throw UsageError("option '" + option + "' must not be empty");
    std::vector<std::int32_t> out;
    for (double v : V.data) {
        // Written as a negated range test so that NaN, which fails both comparisons, is rejected
        // too. The 1e9 cap keeps the cast to int32 in range.
        if (!(v >= least && v <= 1e9) || v != std::floor(v)) {
            throw UsageError("option '" + option + "': entries must be whole numbers >= " + std::to_string(least) +
                             ", got " + numberText(v));
        }
        out.push_back(static_cast<std::int32_t>(v));
    }
    return out;
}

std::int64_t seriesHorizon(const std::string& text)
{
    const std::int64_t K = parseWholeTime("--horizon", text);
    if (K < 1) throw UsageError("option '--horizon' must be at least 1, got '" + text + "'");
    return K;
}

void checkSeriesOrder(const std::string& order)
{
    if (order != "forward" && order != "reversed") {
        throw UsageError("option '--order' must be 'forward' or 'reversed', got " + quotedForMessage(order));
    }
}

void checkSeriesSize(const DenseMatrix& A, bool local, std::int64_t K, const std::string& horizonText)
{
    // Ask the layout first, so a subsystem it cannot hold fails before a long run.
    if (!local && A.rows == A.cols && A.rows > 2) {
        // Called only for the exception it may throw; the result is dropped.
        layoutSeriesForward(std::vector<DenseMatrix>(2, DenseMatrix(A.rows, A.rows)));
    }
    // Beyond this a model file could not read the result back.
    const std::int64_t n = A.rows > 0 ? A.rows : 1;
    // Dividing the limit avoids overflow in K * 2n. With n = 4, each sample counts as 8 elements.
    if (K > kMaxMatrixElements / (2 * n)) {
        throw UsageError("option '--horizon': a series of " + horizonText + " samples would exceed the " +
                         std::to_string(kMaxMatrixElements) + " elements a model value may hold");
    }
    // Each element takes at most 25 bytes of literal text ("-2.2250738585072014e-308 ").
    if (K > static_cast<std::int64_t>(kMaxInputFileBytes - 65536) / (25 * 2 * n)) {
        throw UsageError("option '--horizon': a series of " + horizonText +
                         " samples would not fit in a model file the loader reads back (at most 1 GiB)");
    }
}

DareExtras dareExtras(bool gain, bool poles, bool report, const DenseMatrix& A, const DenseMatrix& B,
                      const DenseMatrix& K, const std::vector<DareSolution>& parts)
{
    DareExtras out;
    if (gain || report) out.K = K;
    std::vector<Eigenvalue> eig;
    // A report needs the poles even when they were not requested, because the spectral radius
    // below is taken from eig.
    if (poles || report) {
        eig = closedLoopPoles(A, B, K);
        out.poles = polesMatrix(eig);
    }
    if (!report) return out;
    out.spectralRadius = spectralRadiusOf(eig);
    // Index i in all three lists refers to the same entry of parts.
    for (const DareSolution& s : parts) {
        out.residual.push_back(s.residual);
        out.condition.push_back(s.condition);
        out.refinementSteps.push_back(s.refinementSteps);
    }
    return out;
}

}  // namespace blocksim::cli
