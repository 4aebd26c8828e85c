// The tests' reference arithmetic on DenseMatrix, independent of the kernel's
// code: products summed from 0.0 with k ascending, sums and differences with
// the kernel's 1 x 1 scalar rule, so that written in the blocks' grouping a
// formula gives their bits; the 1 x 1 inverse as one division (exact), a
// Gauss-Jordan inverse and an LU solve (to a tolerance).
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/base/dense_matrix.h"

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

// Gauss-Jordan with partial pivoting: not the runtime's LU.
inline Mat inverse(Mat a)
{
    const std::int32_t n = a.rows;
    Mat r = identity(n);
    for (std::int32_t c = 0; c < n; ++c) {
        std::int32_t p = c;
        for (std::int32_t k = c + 1; k < n; ++k)
            if (std::fabs(a.at(k, c)) > std::fabs(a.at(p, c))) p = k;
        for (std::int32_t k = 0; k < n; ++k) {
            std::swap(a.at(c, k), a.at(p, k));
            std::swap(r.at(c, k), r.at(p, k));
        }
        const double d = a.at(c, c);
        for (std::int32_t k = 0; k < n; ++k) {
            a.at(c, k) /= d;
            r.at(c, k) /= d;
        }
        for (std::int32_t q = 0; q < n; ++q) {
            if (q == c) continue;
            const double f = a.at(q, c);
            for (std::int32_t k = 0; k < n; ++k) {
                a.at(q, k) -= f * a.at(c, k);
                r.at(q, k) -= f * r.at(c, k);
            }
        }
    }
    return r;
}

// x with A x = b, by LU with partial pivoting.
inline Mat solve(Mat A, Mat b)
{
    const std::int32_t n = A.rows;
    for (std::int32_t k = 0; k < n; ++k) {
        std::int32_t p = k;
        for (std::int32_t r = k + 1; r < n; ++r)
            if (std::fabs(A.at(r, k)) > std::fabs(A.at(p, k))) p = r;
        for (std::int32_t c = 0; c < n; ++c) std::swap(A.at(k, c), A.at(p, c));
        for (std::int32_t c = 0; c < b.cols; ++c) std::swap(b.at(k, c), b.at(p, c));
        for (std::int32_t r = k + 1; r < n; ++r) {
            const double f = A.at(r, k) / A.at(k, k);
            for (std::int32_t c = k; c < n; ++c) A.at(r, c) -= f * A.at(k, c);
            for (std::int32_t c = 0; c < b.cols; ++c) b.at(r, c) -= f * b.at(k, c);
        }
    }
    for (std::int32_t k = n - 1; k >= 0; --k)
        for (std::int32_t c = 0; c < b.cols; ++c) {
            double s = b.at(k, c);
            for (std::int32_t j = k + 1; j < n; ++j) s -= A.at(k, j) * b.at(j, c);
            b.at(k, c) = s / A.at(k, k);
        }
    return b;
}

inline Mat operator*(const Mat& a, const Mat& b)
{
    return mul(a, b);
}

inline Mat operator+(const Mat& a, const Mat& b)
{
    return add(a, b);
}

inline Mat operator-(const Mat& a, const Mat& b)
{
    return sub(a, b);
}

// 0 - a, element by element.
inline Mat operator-(const Mat& a)
{
    return sub(Mat(a.rows, a.cols), a);
}

// A column of all of v, or of its elements offset .. offset + count - 1.
inline Mat column(const std::vector<double>& v)
{
    Mat r(static_cast<std::int32_t>(v.size()), 1);
    r.data = v;
    return r;
}

inline Mat column(const std::vector<double>& v, std::int32_t offset, std::int32_t count)
{
    Mat r(count, 1);
    for (std::int32_t k = 0; k < count; ++k)
        r.data[static_cast<std::size_t>(k)] = v[static_cast<std::size_t>(offset + k)];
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
