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
    Problem original{A, B, Q, R};
    Scaling scaling = chooseScaling(A, B, Q, R);
    std::optional<Problem> scaled = scaledProblem(original, scaling);
    DenseMatrix Fs(F.rows, F.cols);
    bool exact = scaled.has_value();
    for (std::int32_t c = 0; c < F.cols && exact; ++c) {
        for (std::int32_t r = 0; r < F.rows && exact; ++r) {
            exact = scaleExactly(
                F.at(r, c), scaling.state[static_cast<std::size_t>(r)] + scaling.state[static_cast<std::size_t>(c)],
                Fs.at(r, c));
        }
    }
    if (!exact) {
        scaling = Scaling{std::vector<int>(scaling.state.size(), 0), std::vector<int>(scaling.input.size(), 0)};
        scaled = original;
        Fs = F;
    }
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
        series[idx] = unscaleStateMatrix(current, scaling);
        if (!allFinite(current) || !allFinite(series[idx])) {
            fail("the Riccati difference series overflowed at step k = " + std::to_string(k));
        }
    }
    return series;
}

}  // namespace blocksim
