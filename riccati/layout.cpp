/*
 * Copies a series P_0 .. P_K of equally sized square matrices, 1x1 or 2x2, into one wide matrix
 * with two columns for each of K samples. Both public functions share one routine and differ only
 * in the order in which samples are taken. That routine checks the whole series before it sizes or
 * indexes the result. P_0 is left out in either order.
 */
#include "riccati/riccati.h"

// Series laid out two columns per sample for the time-varying blocks.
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

namespace {

void checkSeries(const std::vector<DenseMatrix>& series)
{
    if (series.size() < 2) {
        fail("a series must hold P_0 .. P_K with K >= 1 (has " + std::to_string(series.size()) + " matrices)");
    }
    const std::int32_t n = series[0].rows;
    for (std::size_t k = 0; k < series.size(); ++k) {
        const std::string name = "P_" + std::to_string(k);
        checkStorage(series[k], name.c_str());
        if (series[k].rows != n || series[k].cols != n) {
            fail("series matrices must all be " + shapeOf(n, n) + " (" + name + " is " + shapeOf(series[k]) + ")");
        }
    }
    if (n == 0) fail("a series of 0x0 matrices cannot be laid out");
    if (n > 2) {
        fail("a series for a subsystem of " + std::to_string(n) +
             " states cannot be laid out two columns per sample (only 1 or 2 states)");
    }
    // The result has 2K columns counted in int32, so K may be at most 1073741823; below that limit
    // neither 2 * K nor 2 * k + c can overflow.
    if (series.size() - 1 > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) {
        fail("a series of " + std::to_string(series.size() - 1) + " samples is too long to lay out");
    }
}

// Block for hit k goes to columns 2k (and 2k + 1 when N = 2).
DenseMatrix layoutSeries(const std::vector<DenseMatrix>& series, bool reversed)
{
    checkSeries(series);
    const std::int32_t n = series[0].rows;
    const auto K = static_cast<std::int32_t>(series.size() - 1);
    DenseMatrix out(n, 2 * K);
    for (std::int32_t k = 0; k < K; ++k) {
        // With K = 3 the forward order reads P_1, P_2, P_3 and the reversed order P_3, P_2, P_1.
        const DenseMatrix& P = series[static_cast<std::size_t>(reversed ? K - k : k + 1)];
        for (std::int32_t c = 0; c < n; ++c) {
            // For n = 1 just column 2k is written, and column 2k + 1 keeps the value the
            // constructor gave it.
            for (std::int32_t r = 0; r < n; ++r) out.at(r, 2 * k + c) = P.at(r, c);
        }
    }
    return out;
}

}  // namespace

DenseMatrix layoutSeriesForward(const std::vector<DenseMatrix>& series)
{
    return layoutSeries(series, false);
}

DenseMatrix layoutSeriesReversed(const std::vector<DenseMatrix>& series)
{
    return layoutSeries(series, true);
}

}  // namespace blocksim
