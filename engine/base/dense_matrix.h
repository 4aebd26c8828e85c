// A plain real double matrix for the host side (model files, Riccati solutions),
// column-major like the arrays the blocks see. Not used inside the blocks.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/base/large_allocator.h"

namespace blocksim {

// Limits that keep a literal (or any model value) from asking for absurd memory.
inline constexpr std::int64_t kMaxMatrixDimension = 2147483647;  // 2^31 - 1
inline constexpr std::int64_t kMaxMatrixElements = 100000000;    // 10^8

struct DenseMatrix {
    std::int32_t rows = 0;
    std::int32_t cols = 0;
    Elements data;  // rows * cols elements, element (r, c) at r + rows * c

    DenseMatrix() = default;
    DenseMatrix(std::int32_t r, std::int32_t c, double fill = 0.0)
        : rows(r), cols(c), data(static_cast<std::size_t>(r) * static_cast<std::size_t>(c), fill)
    {
    }

    double& at(std::int32_t r, std::int32_t c)
    {
        return data[static_cast<std::size_t>(r) + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c)];
    }
    double at(std::int32_t r, std::int32_t c) const
    {
        return data[static_cast<std::size_t>(r) + static_cast<std::size_t>(rows) * static_cast<std::size_t>(c)];
    }
    std::size_t size() const { return data.size(); }
};

}  // namespace blocksim
