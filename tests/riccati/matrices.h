// Small dense helpers the Riccati tests build their systems and compare results with.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/dense_matrix.h"

namespace blocksim::riccati_test {

// A matrix from its elements written row by row, as a system is written down.
inline DenseMatrix mat(std::int32_t rows, std::int32_t cols, std::vector<double> rowMajor)
{
    DenseMatrix M(rows, cols);
    for (std::int32_t r = 0; r < rows; ++r)
        for (std::int32_t c = 0; c < cols; ++c) M.at(r, c) = rowMajor[static_cast<std::size_t>(r * cols + c)];
    return M;
}

inline DenseMatrix eye(std::int32_t n)
{
    DenseMatrix M(n, n);
    for (std::int32_t i = 0; i < n; ++i) M.at(i, i) = 1.0;
    return M;
}

// The largest element difference relative to max(1, Y's largest element).
inline double maxRelDiff(const DenseMatrix& X, const DenseMatrix& Y)
{
    double scale = 1.0;
    double diff = 0.0;
    for (std::size_t i = 0; i < X.data.size(); ++i) {
        scale = std::max(scale, std::fabs(Y.data[i]));
        diff = std::max(diff, std::fabs(X.data[i] - Y.data[i]));
    }
    return diff / scale;
}

}  // namespace blocksim::riccati_test
