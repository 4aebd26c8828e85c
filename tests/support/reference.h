// Plain double arithmetic in exactly the blocks' grouping, for tests that
// compare block results bit for bit: products summed from 0.0 with k
// ascending, sums and differences with the kernel's 1 x 1 scalar rule, the
// 1 x 1 inverse as one division. Independent of the kernel's code.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "engine/model/dense_matrix.h"

namespace blocksim::test::ref {

using Mat = DenseMatrix;

inline Mat mul(const Mat& a, const Mat& b)
{
    EXPECT_EQ(a.cols, b.rows) << "reference product of mismatched shapes";
    Mat r(a.rows, b.cols);
    for (std::int32_t i = 0; i < a.rows; ++i)
        for (std::int32_t j = 0; j < b.cols; ++j) {
            double s = 0.0;
            for (std::int32_t k = 0; k < a.cols; ++k) s += a.at(i, k) * b.at(k, j);
            r.at(i, j) = s;
        }
    return r;
}

namespace detail {

inline bool isScalar(const Mat& a)
{
    return a.rows == 1 && a.cols == 1;
}

template <typename Op>
Mat elementwise(const Mat& a, const Mat& b, Op op)
{
    if (isScalar(a)) {
        Mat r(b.rows, b.cols);
        for (std::size_t k = 0; k < r.data.size(); ++k) r.data[k] = op(a.data[0], b.data[k]);
        return r;
    }
    Mat r(a.rows, a.cols);
    if (isScalar(b)) {
        for (std::size_t k = 0; k < r.data.size(); ++k) r.data[k] = op(a.data[k], b.data[0]);
        return r;
    }
    EXPECT_TRUE(a.rows == b.rows && a.cols == b.cols) << "reference sum of mismatched shapes";
    for (std::size_t k = 0; k < r.data.size(); ++k) r.data[k] = op(a.data[k], b.data[k]);
    return r;
}

}  // namespace detail

inline Mat add(const Mat& a, const Mat& b)
{
    return detail::elementwise(a, b, [](double x, double y) { return x + y; });
}

inline Mat sub(const Mat& a, const Mat& b)
{
    return detail::elementwise(a, b, [](double x, double y) { return x - y; });
}

inline Mat tr(const Mat& a)
{
    Mat r(a.cols, a.rows);
    for (std::int32_t i = 0; i < a.rows; ++i)
        for (std::int32_t j = 0; j < a.cols; ++j) r.at(j, i) = a.at(i, j);
    return r;
}

inline Mat block(const Mat& x, std::int32_t r0, std::int32_t c0, std::int32_t h, std::int32_t w)
{
    Mat r(h, w);
    for (std::int32_t i = 0; i < h; ++i)
        for (std::int32_t j = 0; j < w; ++j) r.at(i, j) = x.at(r0 + i, c0 + j);
    return r;
}

inline Mat identity(std::int32_t n)
{
    Mat r(n, n, 0.0);
    for (std::int32_t k = 0; k < n; ++k) r.at(k, k) = 1.0;
    return r;
}

// The inverse of a 1 x 1 matrix: the one division LU with pivoting makes.
inline Mat inverse1(const Mat& a)
{
    EXPECT_TRUE(detail::isScalar(a)) << "the exact reference inverts 1 x 1 matrices only";
    Mat r(1, 1);
    r.data[0] = 1.0 / a.data[0];
    return r;
}

inline Mat column(const std::vector<double>& v, std::int32_t offset, std::int32_t count)
{
    Mat r(count, 1);
    for (std::int32_t k = 0; k < count; ++k) r.data[static_cast<std::size_t>(k)] = v[static_cast<std::size_t>(offset + k)];
    return r;
}

// Bit patterns, so that -0 differs from 0 and NaN equals itself.
inline std::vector<std::uint64_t> bits(const std::vector<double>& v)
{
    std::vector<std::uint64_t> out;
    for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

}  // namespace blocksim::test::ref
