#include "matrix/matrix_kernel.h"

#include <cstddef>

namespace {

const char* const kSubmatrixFault = "Submatrix borders exceed matrix dimensions.";
const char* const kInnerFault = "Inner matrix dimensions must agree.";

std::size_t count(std::int32_t n)
{
    return static_cast<std::size_t>(n);
}

Matrix create(std::int32_t rows, std::int32_t cols)
{
    return mxCreateDoubleMatrix(count(rows), count(cols), mxREAL);
}

bool isScalar(const mxArray* a)
{
    return mxGetM(a) == 1 && mxGetN(a) == 1;
}

bool sameShape(const mxArray* a, const mxArray* b)
{
    return mxGetM(a) == mxGetM(b) && mxGetN(a) == mxGetN(b);
}

// The scalar rule and shape test shared by matAdd and matSubtract.
template <typename Op>
Matrix elementwise(const mxArray* a, const mxArray* b, Op op)
{
    const double* pa = mxGetPr(a);
    const double* pb = mxGetPr(b);
    if (isScalar(a)) {
        Matrix result = create(matRows(b), matCols(b));
        double* pr = mxGetPr(result);
        const double s = pa[0];
        const std::size_t n = mxGetM(b) * mxGetN(b);
        for (std::size_t k = 0; k < n; ++k) pr[k] = op(s, pb[k]);
        return result;
    }
    if (isScalar(b)) {
        Matrix result = create(matRows(a), matCols(a));
        double* pr = mxGetPr(result);
        const double s = pb[0];
        const std::size_t n = mxGetM(a) * mxGetN(a);
        for (std::size_t k = 0; k < n; ++k) pr[k] = op(pa[k], s);
        return result;
    }
    if (!sameShape(a, b)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    Matrix result = create(matRows(a), matCols(a));
    double* pr = mxGetPr(result);
    const std::size_t n = mxGetM(a) * mxGetN(a);
    for (std::size_t k = 0; k < n; ++k) pr[k] = op(pa[k], pb[k]);
    return result;
}

}  // namespace

std::int32_t matRows(const mxArray* a)
{
    return static_cast<std::int32_t>(mxGetM(a));
}

std::int32_t matCols(const mxArray* a)
{
    return static_cast<std::int32_t>(mxGetN(a));
}

Matrix matSubmatrix(const mxArray* source, std::int32_t rowOffset, std::int32_t colOffset, std::int32_t rows,
                    std::int32_t cols)
{
    const std::int64_t sourceRows = matRows(source);
    const std::int64_t sourceCols = matCols(source);
    if (rowOffset < 0 || colOffset < 0 || rows < 0 || cols < 0 ||
        std::int64_t{rowOffset} + rows > sourceRows || std::int64_t{colOffset} + cols > sourceCols) {
        mexErrMsgTxt(kSubmatrixFault);
        return nullptr;
    }
    Matrix result = create(rows, cols);
    const double* ps = mxGetPr(source);
    double* pr = mxGetPr(result);
    const std::size_t stride = static_cast<std::size_t>(sourceRows);
    for (std::size_t c = 0; c < count(cols); ++c) {
        const double* from = ps + (count(colOffset) + c) * stride + count(rowOffset);
        double* to = pr + c * count(rows);
        for (std::size_t r = 0; r < count(rows); ++r) to[r] = from[r];
    }
    return result;
}

Matrix matTranspose(const mxArray* a)
{
    const std::size_t rows = mxGetM(a);
    const std::size_t cols = mxGetN(a);
    Matrix result = create(matCols(a), matRows(a));
    const double* pa = mxGetPr(a);
    double* pr = mxGetPr(result);
    for (std::size_t c = 0; c < cols; ++c) {
        for (std::size_t r = 0; r < rows; ++r) pr[c + cols * r] = pa[r + rows * c];
    }
    return result;
}

Matrix matMultiply(const mxArray* a, const mxArray* b)
{
    if (mxGetN(a) != mxGetM(b)) {
        mexErrMsgTxt(kInnerFault);
        return nullptr;
    }
    const std::size_t rows = mxGetM(a);
    const std::size_t inner = mxGetN(a);
    const std::size_t cols = mxGetN(b);
    Matrix result = create(matRows(a), matCols(b));
    const double* pa = mxGetPr(a);
    const double* pb = mxGetPr(b);
    double* pr = mxGetPr(result);
    // Loop order c, k, r keeps one accumulator per element with k ascending,
    // exactly the sum 0.0 + a(r,0)b(0,c) + a(r,1)b(1,c) + ..., while walking
    // both operands column-major.
    for (std::size_t c = 0; c < cols; ++c) {
        double* out = pr + c * rows;
        for (std::size_t r = 0; r < rows; ++r) out[r] = 0.0;
        for (std::size_t k = 0; k < inner; ++k) {
            const double bkc = pb[k + inner * c];
            const double* acol = pa + k * rows;
            for (std::size_t r = 0; r < rows; ++r) out[r] += acol[r] * bkc;
        }
    }
    return result;
}

Matrix matInverse(const mxArray* a)
{
    mxArray* in[1] = {const_cast<mxArray*>(a)};
    mxArray* out[1] = {nullptr};
    mexCallMATLAB(1, out, 1, in, "inv");
    return out[0];
}

Matrix matAdd(const mxArray* a, const mxArray* b)
{
    return elementwise(a, b, [](double x, double y) { return x + y; });
}

Matrix matSubtract(const mxArray* a, const mxArray* b)
{
    return elementwise(a, b, [](double x, double y) { return x - y; });
}
